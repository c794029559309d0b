// Printing beside a live window: the print job draws N pages of a document onto a printer
// (a PDF file by default, or a named CUPS queue) while the GUI thread keeps a page view
// redrawing, and the GUI thread's longest stall is measured (a 1 ms timer's worst lateness).
// The headline is the longest stall the program caused: the part of a gap not spent waiting
// for a CPU (from the thread's scheduler statistics), which other work on a shared machine
// does not inflate; the whole stall stands beside it.
//
//   print_bench FILE [--pages N] [--from P] [--printer QUEUE] [--slow-print-server MS]
//
// --slow-print-server MS points CUPS at a server of the bench's own that takes every
// connection and closes it MS ms later without an answer, as a slow or unreachable print
// server does: each question the print command asks of CUPS then takes MS ms.
//
// Last line: own_stall_ms=N longest_stall_ms=N pages=N seconds=S load=L
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench_prompts.h"
#include "bench_stall.h"
#include "core/pdf_document.h"
#include "print/print_controller.h"
#include "print/print_host.h"
#include "print/printer_catalog.h"
#include "print/slow_print_server.h"
#include "view/pdf_page_widget.h"

namespace {

class BenchPrintHost : public PrintHost {
 public:
  explicit BenchPrintHost(std::shared_ptr<PDFDocument> doc) : doc_(std::move(doc)) {}
  std::shared_ptr<PDFDocument> current_print_document() override { return doc_; }
  UserPrompts& prompts() override { return prompts_; }

 private:
  std::shared_ptr<PDFDocument> doc_;
  PrintedPrompts prompts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Before anything asks CUPS, which reads its server once.
  std::unique_ptr<SlowPrintServer> slow_server;
  for (int i = 1; i + 1 < argc; ++i) {
    if (QLatin1String(argv[i]) == QLatin1String("--slow-print-server")) {
      slow_server = std::make_unique<SlowPrintServer>(std::max(1, std::atoi(argv[i + 1])));
      if (slow_server->port() == 0) {
        std::fprintf(stderr, "cannot start the slow print server\n");
        return 2;
      }
      ::setenv("CUPS_SERVER", qPrintable(slow_server->address()), 1);
    }
  }
  QApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  QString file, queue;
  int pages = 20, from = 1;
  for (int i = 0; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--pages") && i + 1 < args.size()) {
      pages = std::max(1, args[++i].toInt());
    } else if (args[i] == QLatin1String("--from") && i + 1 < args.size()) {
      from = std::max(1, args[++i].toInt());
    } else if (args[i] == QLatin1String("--printer") && i + 1 < args.size()) {
      queue = args[++i];
    } else if (args[i] == QLatin1String("--slow-print-server") && i + 1 < args.size()) {
      ++i;  // taken above
    } else {
      file = QFileInfo(args[i]).absoluteFilePath();
    }
  }
  if (file.isEmpty()) {
    std::fprintf(stderr, "usage: print_bench FILE [--pages N] [--from P] [--printer QUEUE] [--slow-print-server MS]\n");
    return 2;
  }
  auto doc = std::make_shared<PDFDocument>(file);
  if (!doc->load_pdf()) {
    std::fprintf(stderr, "cannot open %s\n", qPrintable(file));
    return 1;
  }
  const int last = std::min(doc->get_page_count(), from + pages - 1);

  // The window beside the job: a page view that redraws every frame.
  QWidget window;
  window.resize(1000, 800);
  auto* view = new PDFPageWidget(doc, nullptr, &window);
  view->resize(window.size());
  window.show();
  view->render_page();
  QTimer redraw;
  redraw.setInterval(16);
  QObject::connect(&redraw, &QTimer::timeout, view, [view] { view->update(); });

  QTemporaryDir scratch;
  const QString out = scratch.filePath(QStringLiteral("print_bench.pdf"));
  BenchPrintHost host(doc);
  PrintController controller(host);
  if (queue.isEmpty()) {
    controller.set_printer_preparer([&](QPrinter& p) {
      p.setOutputFormat(QPrinter::PdfFormat);
      p.setOutputFileName(out);
    });
  }
  PrintSettings settings;
  settings.printer_name = queue.isEmpty() ? DEFAULT_PRINTER_NAME : queue;
  settings.page_range = PageRange::from_to(from, last);

  StallProbe probe;
  redraw.start();
  // For scale: the same window with no job, as long as the machine lets it be.
  {
    probe.start();
    QEventLoop idle;
    QTimer::singleShot(3000, &idle, &QEventLoop::quit);
    idle.exec();
    probe.stop();
    std::printf("without a job (3 s): own_stall_ms=%.1f longest_stall_ms=%.1f\n", probe.worst_own().own_ms(),
                probe.worst().wall_ms);
  }
  probe.start();
  QElapsedTimer t;
  t.start();
  controller.execute_print(settings);
  QEventLoop loop;
  QTimer done_check;
  QObject::connect(&done_check, &QTimer::timeout, &loop, [&] {
    if (!controller.print_job_running()) loop.quit();
  });
  done_check.start(10);
  loop.exec();
  const double seconds = t.nsecsElapsed() / 1e9;
  const double stall = probe.stop();
  redraw.stop();
  const auto& result = controller.last_print_result();
  const int sheets = result ? result->sheets : 0;
  std::printf("printed %d sheets (pages %d-%d) to %s in %.2f s (%.2f pages/s), failed pages %d\n", sheets, from, last,
              queue.isEmpty() ? qPrintable(out) : qPrintable(queue), seconds, sheets / std::max(1e-9, seconds),
              result ? result->failed_pages : 0);
  std::printf("%s\n", qPrintable(probe.summary()));
  std::printf("own_stall_ms=%d longest_stall_ms=%d pages=%d seconds=%.2f load=%s\n",
              static_cast<int>(std::ceil(probe.worst_own().own_ms())), static_cast<int>(std::ceil(stall)), sheets,
              seconds, qPrintable(load_average()));
  return result && result->outcome == PrintJobOutcome::Printed ? 0 : 1;
}
