// Times a page change in the paged view (page change to the new pixmap in the label) at
// 100 % and 200 %, beside the bare PDFium render and `mutool draw` at the same resolution.
//
// usage: view_bench [file.pdf] [pages]   (without a file an A4 text document is generated)
#include "bench_pdf.h"
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"
#include "core/render_scale.h"

namespace {

constexpr int ROUNDS = 5;

struct Stats {
  double mean = 0, median = 0, min = 0;
};

Stats stats(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  s.mean = sum / ms.size();
  s.median = ms[ms.size() / 2];
  s.min = ms.front();
  return s;
}

// mutool's own per-page render time (no output file) and the wall time of the PNG run.
void run_mutool(const QString& pdf, int pages, int dpi) {
  const QString mutool = QStandardPaths::findExecutable(QStringLiteral("mutool"));
  if (mutool.isEmpty()) {
    std::printf("  mutool: not found\n");
    return;
  }
  const QString range = QStringLiteral("1-%1").arg(pages);
  QProcess p;
  QElapsedTimer t;
  t.start();
  p.start(mutool, {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"), QString::number(dpi),
                   QStringLiteral("-o"), QDir::temp().filePath(QStringLiteral("olven_view_bench_o%d.png")), pdf, range});
  p.waitForFinished(-1);
  const double png_ms = t.elapsed() / static_cast<double>(pages);
  // Without an output file mutool renders and discards; -s t prints its own timings.
  QProcess q;
  t.restart();
  q.start(mutool, {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("t"),
                   QStringLiteral("-r"), QString::number(dpi), pdf, range});
  q.waitForFinished(-1);
  const double bare_ms = t.elapsed() / static_cast<double>(pages);
  std::printf("  mutool draw -r %d: %.2f ms/page rendering only, %.2f ms/page with PNG output (wall, incl. start-up)\n",
              dpi, bare_ms, png_ms);
  const QByteArray report = q.readAllStandardOutput() + q.readAllStandardError();
  const int at = report.lastIndexOf("total ");
  if (at >= 0) std::printf("  mutool's own report: %s\n", report.mid(at, report.indexOf('\n', at) - at).trimmed().constData());
  for (int i = 1; i <= pages; ++i) QFile::remove(QDir::temp().filePath(QStringLiteral("olven_view_bench_o%1.png").arg(i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QString pdf = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  int pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  if (pdf.isEmpty()) {
    pdf = QDir::temp().filePath(QStringLiteral("olven_view_bench_a4.pdf"));
    QFile f(pdf);
    if (!f.open(QIODevice::WriteOnly) || f.write(make_a4_text_pdf(pages)) < 0) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(pdf));
      return 1;
    }
  }

  auto doc = std::make_shared<PDFDocument>(pdf);
  if (!doc->load_pdf()) return 1;
  pages = std::min(pages, doc->get_page_count());
  PDFPageWidget widget(doc, nullptr);
  widget.resize(1200, 900);
  widget.show();
  app.processEvents();
  std::printf("view_bench: %s, %d pages, %d rounds\n", qPrintable(pdf), pages, ROUNDS);

  for (double zoom : {1.0, 2.0}) {
    ViewState view = widget.view();
    view.user_has_changed_zoom = true;
    view.is_fit_to_height = view.is_fit_to_width = false;
    view.zoom_level = zoom;
    view.current_page = pages - 1;
    widget.restore_view(view);
    widget.render_page();  // warm-up, and the next page change misses the cache

    std::vector<double> to_pixmap, bare;
    QElapsedTimer t;
    auto handle = doc->handle();
    for (int round = 0; round < ROUNDS; ++round) {
      for (int p = 0; p < pages; ++p) {
        t.start();
        widget.go_to_page(PageIndex(p));
        to_pixmap.push_back(t.nsecsElapsed() / 1e6);
      }
      // The same pages loaded and rendered bare by PDFium at the same scale, nothing else.
      for (int p = 0; p < pages; ++p) {
        t.start();
        auto page = handle->load_page(p);
        PdfRenderOptions options;
        options.scale = clamp_pdfium_render_scale(page.get(), zoom);
        QImage img = render_pdf_page(*page, options);
        bare.push_back(t.nsecsElapsed() / 1e6);
      }
    }
    const Stats v = stats(to_pixmap), b = stats(bare);
    const QSize px = widget.shown_pixmap().size();
    std::printf("zoom %.0f %% (%d x %d px, %d dpi):\n", zoom * 100, px.width(), px.height(), static_cast<int>(72 * zoom));
    std::printf("  page change -> pixmap: mean %.2f ms, median %.2f ms, min %.2f ms\n", v.mean, v.median, v.min);
    std::printf("  bare PDFium render:    mean %.2f ms, median %.2f ms, min %.2f ms\n", b.mean, b.median, b.min);
    std::printf("  view overhead:         %.2f ms/page median (cache key, pixmap, label)\n", v.median - b.median);
    run_mutool(pdf, pages, static_cast<int>(72 * zoom));
  }
  return 0;
}
