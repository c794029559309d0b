// What export_bench's formats share: memory peaks, the page count of the file, and running a
// worker to its end on the GUI thread's event loop.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QString>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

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
// The GUI thread sleeps in its event loop meanwhile, as the reader's does: a polling loop here
// would spin a CPU beside the export and slow it on a loaded machine.
template <class W>
QString run_worker(QApplication& app, W& worker) {
  (void)app;
  bool ended = false;
  QString failure;
  QEventLoop loop;
  QObject::connect(&worker, &W::export_done, &loop, [&](const auto&...) {
    ended = true;
    loop.quit();
  });
  QObject::connect(&worker, &SaveAsWorker::error, &loop, [&](const QString& m) {
    failure = m;
    ended = true;
    loop.quit();
  });
  worker.start();
  if (!ended) loop.exec();
  worker.wait(10000);
  return failure;
}

inline QString read_utf8(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The CJK characters of a text, each with its count.
inline QHash<QString, long long> chinese_characters(const QString& text) {
  QHash<QString, long long> out;
  for (uint c : text.toUcs4())
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) ++out[QString::fromUcs4(&c, 1)];
  return out;
}

// Runs of Latin letters, each with its count.
inline QHash<QString, long long> latin_words(const QString& text) {
  QHash<QString, long long> out;
  static const QRegularExpression word(QStringLiteral("[A-Za-z]+"));
  auto it = word.globalMatch(text);
  while (it.hasNext()) ++out[it.next().captured(0)];
  return out;
}

// (how many the reference has, how many of them the text has too).
template <typename Count>
std::pair<long long, long long> kept_share(const QString& text, const QString& reference, Count count) {
  const QHash<QString, long long> ours = count(text);
  const QHash<QString, long long> theirs = count(reference);
  long long total = 0, kept = 0;
  for (auto it = theirs.begin(); it != theirs.end(); ++it) {
    total += it.value();
    kept += std::min(it.value(), ours.value(it.key()));
  }
  return {total, kept};
}

}  // namespace export_bench
