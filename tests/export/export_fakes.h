// Fakes and helpers of the export tests: a window context, test documents, running a worker.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/pdf_document.h"
#include "export/export_context.h"
#include "export/export_controller.h"
#include "export/save_as_line_dock.h"
#include "export/save_as_txt_worker.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "support/fake_user_prompts.h"
#include "support/test_support.h"
#include "view/pdf_page_widget.h"

// The window's thin line as a docked export sees it: what it shows and its click.
struct FakeExportLine : ExportLineSink {
  void show_export_progress(int v, int m, const QString& t) override {
    held = shown = true;
    value = v;
    maximum = m;
    tooltip = t;
    ++shows;
  }
  void clear_export_progress() override {
    held = shown = false;
    value = 0;
    maximum = 100;
    tooltip.clear();
  }
  void set_export_line_click(std::function<void()> handler) override { on_click = std::move(handler); }
  std::optional<QRect> export_line_screen_rect() const override { return QRect(0, 0, 100, 3); }
  // A left click on the line; false when nothing listens.
  bool click() {
    if (!on_click) return false;
    const std::function<void()> handler = on_click;
    handler();
    return true;
  }

  bool held = false;   // a docked export holds the line
  bool shown = false;
  int value = 0;
  int maximum = 100;
  QString tooltip;
  int shows = 0;
  std::function<void()> on_click;
};

class FakeViewer : public OcrContext, public ExportContext, public FakeUserPrompts {
 public:
  FakeViewer() : ocr(*this) {}
  ~FakeViewer() override { widget.reset(); }

  void open(const QString& path) {
    auto doc = std::make_shared<PDFDocument>(path);
    doc->load_pdf();
    widget = std::make_unique<PDFPageWidget>(doc, nullptr);
  }
  PDFDocument* current_document() const override { return widget ? widget->document().get() : nullptr; }
  PDFDocument* document_for_path(const QString& p) const override {
    return widget && widget->document()->filepath == p ? widget->document().get() : nullptr;
  }
  QList<PDFDocument*> open_documents() const override {
    return widget ? QList<PDFDocument*>{widget->document().get()} : QList<PDFDocument*>{};
  }
  UserPrompts& prompts() override { return *this; }
  bool is_cloud_logged_in() const override { return false; }
  PDFPageWidget* get_current_pdf_widget() const override { return widget.get(); }
  CloudOcrCredentials cloud_credentials() const override { return cloud_ocr_environment(); }
  // The page view's answers, as the window gives them.
  void rerender_current_page() override {
    if (PDFPageWidget* w = get_current_pdf_widget()) w->render_page();
  }
  ExportLineSink* export_line() override { return &line; }

  OcrController ocr;
  std::unique_ptr<PDFPageWidget> widget;
  FakeExportLine line;
};

// Runs the event loop until `cond` holds or `ms` pass.
inline bool spin_until(const std::function<bool()>& cond, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!cond() && t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return cond();
}

// What a worker's run sent, in order.
struct WorkerRun {
  std::vector<std::pair<int, QString>> progress;
  bool done = false;
  QString path;
  bool partial = false;
  bool canceled = false;
  QString error;
  int flushes = 0;
  OcrPageResultItems flushed;
  bool ended() const { return done || canceled || !error.isEmpty(); }
};

// Connects a recorder to the worker; the recorder lives as long as the returned pointer.
// Its slots run on the GUI thread, as the window's do: a worker emits from its own threads,
// several at once, and a recorder called there would race with itself and with the test.
inline std::shared_ptr<WorkerRun> record_worker(SaveAsWorker* w) {
  auto run = std::make_shared<WorkerRun>();
  QObject* gui = new QObject(w);  // lives on the worker's (GUI) thread, goes with it
  QObject::connect(w, &SaveAsWorker::progress, gui, [run](int v, const QString& l) { run->progress.emplace_back(v, l); });
  QObject::connect(w, &SaveAsWorker::export_done, gui, [run](const QString& p, bool partial) {
    run->done = true;
    run->path = p;
    run->partial = partial;
  });
  QObject::connect(w, &SaveAsWorker::canceled, gui, [run] { run->canceled = true; });
  QObject::connect(w, &SaveAsWorker::error, gui, [run](const QString& m) { run->error = m; });
  QObject::connect(w, &SaveAsWorker::flush_ocr_page_caches, gui, [run](const QString&, const OcrPageResultItems& items) {
    ++run->flushes;
    run->flushed = items;
  });
  return run;
}

// Builds, starts and runs a text worker to its end (and a little beyond, for the flush).
inline std::shared_ptr<WorkerRun> run_txt_worker(SaveAsExportRequest req,
                                                 const std::function<void(SaveAsTxtWorker&)>& before_start = {}) {
  auto worker = make_save_as_worker<SaveAsTxtWorker>(std::move(req));
  auto run = record_worker(worker.get());
  if (before_start) before_start(*worker);
  worker->start();
  spin_until([&] { return run->ended() && !worker->is_running(); });
  QCoreApplication::processEvents();
  return run;
}

// A PDF whose page i (0-based) is 300 + 10 i points wide and carries "Page {i+1} text".
inline QString write_numbered_pdf(const QString& path, int pages, bool with_text = true) {
  std::vector<TestPdfPage> list;
  for (int i = 0; i < pages; ++i) {
    TestPdfPage p;
    p.width = 300 + 10 * i;
    p.height = 400;
    if (with_text) p.texts.push_back({40, 300, 18, QStringLiteral("Page %1 text").arg(i + 1)});
    list.push_back(p);
  }
  return write_test_pdf(path, list);
}

// The 0-based page of a render of write_numbered_pdf at any scale.
inline int numbered_page_of(const QImage& image) {
  const double ratio = double(image.width()) / image.height();  // (300 + 10 i) / 400
  return int(std::lround((ratio * 400 - 300) / 10));
}

inline QString read_text_file(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}
