// What export_bench's formats share: memory peaks, the page count of the file, and running a
// worker to its end on the GUI thread's event loop.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QString>

#include <sys/resource.h>

#include <cstdio>
#include <memory>

#include "core/pdf_document.h"
#include "export/save_as_worker.h"

namespace export_bench {

inline long self_peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The largest peak of any child waited for so far.
inline long children_peak_kb() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_maxrss;
}

// The file's page count, or -1 after saying why it could not be opened.
inline int page_count_or_report(const QString& file) {
  PdfiumOpenResult opened = open_pdfium_document_safe(file);
  if (!opened.doc) {
    std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(file), qPrintable(opened.error));
    return -1;
  }
  return opened.doc->page_count();
}

// Runs the worker to its end (W::export_done or error); the failure text, empty on success.
template <class W>
QString run_worker(QApplication& app, W& worker) {
  bool ended = false;
  QString failure;
  QObject::connect(&worker, &W::export_done, [&](const auto&...) { ended = true; });
  QObject::connect(&worker, &SaveAsWorker::error, [&](const QString& m) {
    failure = m;
    ended = true;
  });
  worker.start();
  while (!ended) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
  worker.wait(10000);
  return failure;
}

}  // namespace export_bench
