// Renders pages through the shared render helper and reports pages per second and peak memory.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <sys/resource.h>

#include "core/pdfium.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: render_bench FILE [--scale S] [--pages N]\n");
    return 2;
  }
  QString file;
  double scale = 1.0;
  int pages = -1;
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--scale" && i + 1 < args.size()) {
      scale = args[++i].toDouble();
    } else if (args[i] == "--pages" && i + 1 < args.size()) {
      pages = args[++i].toInt();
    } else {
      file = args[i];
    }
  }
  QString error;
  auto doc = PdfiumDocument::open(file, &error);
  if (!doc) {
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
  }
  const int count = pages > 0 ? std::min(pages, doc->page_count()) : doc->page_count();
  PdfRenderOptions options;
  options.scale = scale;
  QElapsedTimer timer;
  timer.start();
  qint64 pixels = 0;
  for (int i = 0; i < count; ++i) {
    const QImage img = render_pdf_page(*doc, i, options, &error);
    if (img.isNull()) {
      std::fprintf(stderr, "page %d: %s\n", i + 1, qPrintable(error));
      continue;
    }
    pixels += static_cast<qint64>(img.width()) * img.height();
  }
  const double secs = timer.nsecsElapsed() / 1e9;
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("pages: %d\nscale: %.3f\nseconds: %.3f\npages_per_second: %.2f\nmegapixels: %.1f\npeak_rss_mb: %.1f\n",
              count, scale, secs, secs > 0 ? count / secs : 0.0, pixels / 1e6, usage.ru_maxrss / 1024.0);
  return 0;
}
