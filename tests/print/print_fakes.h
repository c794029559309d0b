// Fakes for the print tests: a main window that records its boxes, and a print support
// with printers, sizes and named paper sources of the test's choosing.
#pragma once

#include <QCoreApplication>
#include <QMap>
#include <QMutex>
#include <QThread>
#include <QPrintEngine>
#include <QPrinter>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "core/pdf_document.h"
#include "print/print_controller.h"
#include "print/print_dialog.h"
#include "print/print_host.h"
#include "print/print_job.h"
#include "print/printer_catalog.h"
#include "support/fake_user_prompts.h"
#include "support/test_support.h"

// The main window as printing sees it; its prompts are the one fake of the tests.
class FakePrintHost : public PrintHost, public FakeUserPrompts {
 public:
  std::shared_ptr<PDFDocument> current_print_document() override { return document; }
  UserPrompts& prompts() override { return *this; }
  // A print dialog is answered once its printer lists have come, as a person would see them;
  // its questions to the test's catalog are over before the catalog goes.
  int run_modal(QDialog& dialog) override;

  std::shared_ptr<PDFDocument> document;
};

class FakePrinterCatalog : public PrinterCatalog {
 public:
  // Jobs that ask it (a printer still being made for a command that was turned down) end
  // before it goes.
  ~FakePrinterCatalog() override {
    pump_until([] { return JobRunner::instance().running_count() == 0; }, 30000);
  }
  QStringList printer_names() const override { return _asked(), printers; }
  QString default_printer_name() const override { return _asked(), default_printer; }
  std::optional<QList<QPageSize>> supported_page_sizes(const QString& name) const override {
    _asked(name);
    if (!sizes.contains(name)) return std::nullopt;
    return sizes.value(name);
  }
  std::optional<QVector<PaperSourceInfo>> paper_sources(const QString& name) const override {
    _asked(name);
    if (!sources.contains(name)) return std::nullopt;
    return sources.value(name);
  }
  // Whether any question came on the GUI thread (the one a slow print support freezes).
  bool asked_on_gui_thread() const {
    QMutexLocker lock(&_mutex);
    return _asked_on_gui;
  }
  // Leaves the printer as it is, so a test's PDF printer stays a PDF printer; a name in
  // `unselectable` fails as a queue the print support does not know.
  bool select_printer(QPrinter&, const QString& name, QString* error) const override {
    _asked(name);
    QMutexLocker lock(&_mutex);
    selected << name;
    if (unselectable.contains(name)) {
      if (error) *error = QStringLiteral("找不到打印机 '%1'").arg(name);
      return false;
    }
    return true;
  }
  bool set_paper_source(QPrinter&, const PaperSourceInfo& source, QString*) const override {
    sources_set << source.name;
    return true;
  }

  QStringList printers;
  QString default_printer;
  QMap<QString, QList<QPageSize>> sizes;
  QMap<QString, QVector<PaperSourceInfo>> sources;
  QStringList unselectable;
  mutable QStringList selected;  // read once the jobs that select have ended
  mutable QStringList sources_set;
  // Runs at every question with the printer asked about (empty for the list), on the asking
  // thread; a test holds an answer back here. Set before the dialog is built.
  std::function<void(const QString& printer)> on_ask;

 private:
  void _asked(const QString& printer = QString()) const {
    {
      QMutexLocker lock(&_mutex);
      if (QThread::currentThread() == qApp->thread()) _asked_on_gui = true;
    }
    if (on_ask) on_ask(printer);
  }
  mutable QMutex _mutex;
  mutable bool _asked_on_gui = false;
};

// Engines a RecordingPrinter forwards to; a base class, so they outlive the QPrinter part.
struct RecordingPrinterEngines {
  struct Engine : QPrintEngine {
    QPrintEngine* inner = nullptr;
    QMap<int, QVariant> kept;
    QList<int> set_keys;
    void setProperty(PrintEnginePropertyKey key, const QVariant& value) override {
      set_keys << key;
      kept[key] = value;
      inner->setProperty(key, value);
    }
    QVariant property(PrintEnginePropertyKey key) const override {
      return key == PPK_Duplex && kept.contains(key) ? kept[key] : inner->property(key);
    }
    int new_pages = 0;
    int fail_new_page_at = 0;  // the 1-based sheet whose start fails; 0: none
    bool newPage() override {
      ++new_pages;
      if (fail_new_page_at > 0 && new_pages + 1 >= fail_new_page_at) return false;
      return inner->newPage();
    }
    bool abort() override { return inner->abort(); }
    int metric(QPaintDevice::PaintDeviceMetric m) const override { return inner->metric(m); }
    QPrinter::PrinterState printerState() const override { return inner->printerState(); }
  };
  explicit RecordingPrinterEngines(const QString& pdf_path) {
    pdf.setOutputFormat(QPrinter::PdfFormat);
    pdf.setOutputFileName(pdf_path);
    engine.inner = pdf.printEngine();
  }
  QPrinter pdf;
  Engine engine;
};

// A PDF-file printer that records which printer properties were set on it: the PDF engine
// itself forgets some (duplex), so a test could not tell "left alone" from "set".
class RecordingPrinter : private RecordingPrinterEngines, public QPrinter {
 public:
  explicit RecordingPrinter(const QString& pdf_path) : RecordingPrinterEngines(pdf_path) {
    setEngines(&engine, pdf.paintEngine());
  }
  int times_set(QPrintEngine::PrintEnginePropertyKey key) const { return engine.set_keys.count(key); }
  // The start of sheet `sheet` (1-based, 2 or later) fails, as a printer that went away.
  void fail_new_page_at(int sheet) { engine.fail_new_page_at = sheet; }
};

// A loaded document of the given pages in a fresh folder.
inline std::shared_ptr<PDFDocument> make_print_test_document(const QString& name, const std::vector<TestPdfPage>& pages) {
  const QString path = write_test_pdf(make_test_dir(name) + QStringLiteral("/doc.pdf"), pages);
  auto doc = std::make_shared<PDFDocument>(path);
  doc->load_pdf();
  return doc;
}

// A document of `n` plain portrait pages.
inline std::shared_ptr<PDFDocument> make_print_test_document(const QString& name, int n) {
  std::vector<TestPdfPage> pages(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pages[static_cast<size_t>(i)].texts.push_back({72, 720, 24, QStringLiteral("Page %1").arg(i + 1)});
  return make_print_test_document(name, pages);
}

// The dialog has its printer list and the chosen printer's paper lists (read on a worker).
inline bool wait_for_printer_lists(const PrintDialog& dialog, int timeout_ms = 30000) {
  return pump_until([&] { return !dialog.catalog_loading() && !dialog.paper_loading(); }, timeout_ms);
}

inline int FakePrintHost::run_modal(QDialog& dialog) {
  if (auto* print = qobject_cast<PrintDialog*>(&dialog)) wait_for_printer_lists(*print);
  return FakeUserPrompts::run_modal(dialog);
}

// The job of `controller` has ended and told its outcome (the job runs on the job runner).
inline bool wait_for_print_job(const PrintController& controller, int timeout_ms = 60000) {
  return pump_until([&] { return !controller.print_job_running(); }, timeout_ms);
}

// The job for `settings` on `document`, drawn onto `printer` on the calling thread.
inline PrintJobResult print_now(QPrinter& printer, const std::shared_ptr<PDFDocument>& document,
                                const PrintSettings& settings, const CancelToken& cancel = CancelToken()) {
  PrintJobOutcome why = PrintJobOutcome::Printed;
  const auto plan = plan_print_job(document, 0, settings, &why);
  if (!plan) {
    PrintJobResult r;
    r.outcome = why;
    return r;
  }
  return run_print_job(printer, *plan, cancel);
}
