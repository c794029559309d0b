// Pages of an image-only PDF through the page-OCR worker (render + local recognition + OCR
// cache), pages per minute, peak memory and the GUI thread's longest stall meanwhile, beside
// `pdftoppm -r DPI` + `tesseract` on the same pages.
//
// usage: ocr_page_bench FILE --pages N [--text-out PATH] [--dpi D] [--first P]
//                       [--make-scan-from SRC] [--no-cli] [--cli-threads T]
//   --cli-threads T       OMP_THREAD_LIMIT of the command-line tesseract (our engine runs one
//                         thread per page; 0 leaves tesseract its own default)
//   --make-scan-from SRC  first writes FILE: pages P.. of SRC rendered at 150 dpi, as pictures only
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench_stall.h"
#include "convert/convert_image.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_page_job.h"
#include "platform/capabilities.h"
#include "platform/local_ocr_engine.h"
#include "text/text_normalize.h"

namespace {

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

long children_peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_maxrss / 1024;
}

int usage() {
  std::fprintf(stderr,
               "usage: ocr_page_bench FILE --pages N [--text-out PATH] [--dpi D] [--first P] "
               "[--make-scan-from SRC] [--no-cli]\n");
  return 2;
}

bool make_scan(const QString& source, int first, int pages, const QString& target) {
  const PdfiumOpenResult opened = open_pdfium_document_safe(source, 1);
  if (!opened.doc) return false;
  std::vector<QImage> images;
  for (int p = first; p < first + pages && p < opened.doc->page_count(); ++p) {
    PageRenderRequest r;
    r.handle = opened.doc;
    r.first_page = p;
    r.zoom = 150.0 / 72;
    PageRenderResult out = render_pages(r);
    if (!out.ok()) return false;
    images.push_back(out.image);
  }
  return write_images_as_pdf(images, target, 150);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QStringList args = app.arguments();
  args.removeFirst();
  QString input, text_out, scan_source;
  int pages = 0, dpi = 264, first = 0;
  bool cli = true;
  int cli_threads = 1;
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == "--pages" && i + 1 < args.size()) pages = args[++i].toInt();
    else if (a == "--text-out" && i + 1 < args.size()) text_out = args[++i];
    else if (a == "--dpi" && i + 1 < args.size()) dpi = args[++i].toInt();
    else if (a == "--first" && i + 1 < args.size()) first = args[++i].toInt();
    else if (a == "--make-scan-from" && i + 1 < args.size()) scan_source = args[++i];
    else if (a == "--no-cli") cli = false;
    else if (a == "--cli-threads" && i + 1 < args.size()) cli_threads = args[++i].toInt();
    else if (input.isEmpty() && !a.startsWith("--")) input = a;
    else return usage();
  }
  if (input.isEmpty() || pages <= 0) return usage();
  if (!scan_source.isEmpty()) {
    if (!make_scan(scan_source, first, pages, input)) {
      std::fprintf(stderr, "could not make the scanned PDF\n");
      return 1;
    }
    first = 0;
  }
  WINDOWS_OCR_AVAILABLE = probe_local_ocr().isEmpty();
  OCR_AVAILABLE = true;
  if (!WINDOWS_OCR_AVAILABLE) {
    std::fprintf(stderr, "the local OCR engine is not available\n");
    return 1;
  }
  const QString pdf = QFileInfo(input).absoluteFilePath();
  PDFDocument doc(pdf);
  if (!doc.load_pdf()) {
    std::fprintf(stderr, "cannot open %s\n", qPrintable(pdf));
    return 1;
  }
  pages = std::min(pages, doc.get_page_count() - first);

  QTemporaryDir cache_dir;
  OcrConfig config;
  config.ocr_dpi = dpi;
  config.cache_dir = cache_dir.path();
  OcrCacheState cache;
  cache.set_text_formatter([](const QString& t) { return normalize_text_spacing(t); });
  cache.load_cache_file(pdf, config.cache_dir);

  // The GUI thread's heartbeat while the worker runs, and the longest result handler on it.
  StallProbe probe;
  double slowest_handler_ms = 0;

  QString texts;
  QElapsedTimer wall;
  wall.start();
  const long rss_before = peak_rss_mib();
  int page = first, done = 0;
  OcrPageJobServices services;
  std::function<void()> next = [&] {
    if (done == pages) {
      app.quit();
      return;
    }
    OcrPageJobSpec spec;
    spec.pdfium_path = pdf;
    spec.cache_filepath = _normalize_ocr_cache_filepath(pdf);
    spec.page_num = page;
    spec.ocr_dpi = dpi;
    spec.memory_cache = cache.ocr_cache_copy(pdf);
    auto* th = new OcrPlaybackExtractThread(spec, services, &app);
    QObject::connect(th, &OcrPlaybackExtractThread::extract_done, &app, [&, p = page](const OcrJobResult& r) {
      QElapsedTimer handler;
      handler.start();
      for (const OcrPageResult& one : r.results) {
        cache.merge_page_result(pdf, p, &one, config, true);
        texts += QStringLiteral("==== 第 %1 页 ====\n%2\n").arg(p + 1).arg(one.text);
      }
      slowest_handler_ms = std::max(slowest_handler_ms, handler.nsecsElapsed() / 1e6);
    });
    QObject::connect(th, &OcrPlaybackExtractThread::failed, &app,
                     [](const QString& m) { std::fprintf(stderr, "failed: %s\n", qPrintable(m)); });
    QObject::connect(th, &OcrPlaybackExtractThread::finished, &app, [&, th] {
      th->deleteLater();
      ++done;
      ++page;
      QTimer::singleShot(0, &app, next);
    });
    th->start();
  };
  std::printf("load average at start: %s\n", qPrintable(load_average()));
  probe.start();
  QTimer::singleShot(0, &app, next);
  app.exec();
  const double longest = probe.stop();
  const double worker_s = wall.elapsed() / 1000.0;
  if (!text_out.isEmpty()) {
    QFile f(text_out);
    if (f.open(QIODevice::WriteOnly)) f.write(texts.toUtf8());
  }
  std::printf("worker: %d pages in %.2f s = %.2f pages/min, peak RSS %ld MiB (before %ld MiB), "
              "longest GUI stall %.1f ms, %d characters\n",
              pages, worker_s, pages * 60.0 / worker_s, peak_rss_mib(), rss_before, longest,
              static_cast<int>(texts.size()));
  std::printf("GUI thread: %s; slowest result handler %.1f ms\n", qPrintable(probe.summary()), slowest_handler_ms);

  if (cli && QFileInfo("/usr/bin/pdftoppm").isExecutable() && QFileInfo("/usr/bin/tesseract").isExecutable()) {
    QTemporaryDir work;
    QElapsedTimer t;
    t.start();
    for (int p = first; p < first + pages; ++p) {
      const QString base = work.path() + QStringLiteral("/p%1").arg(p);
      QProcess::execute("/usr/bin/pdftoppm", {"-r", QString::number(dpi), "-f", QString::number(p + 1), "-l",
                                              QString::number(p + 1), "-png", "-singlefile", pdf, base});
      QProcess tess;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      if (cli_threads > 0) env.insert("OMP_THREAD_LIMIT", QString::number(cli_threads));
      tess.setProcessEnvironment(env);
      tess.start("/usr/bin/tesseract", {base + ".png", base, "-l", QString::fromLatin1(LOCAL_OCR_FALLBACK_LANGUAGES)});
      tess.waitForFinished(-1);
    }
    const double cli_s = t.elapsed() / 1000.0;
    std::printf("pdftoppm -r %d + tesseract (OMP_THREAD_LIMIT %d): %d pages in %.2f s = %.2f pages/min, peak child RSS %ld MiB\n", dpi,
                cli_threads, pages, cli_s, pages * 60.0 / cli_s, children_peak_rss_mib());
    std::printf("ratio worker/cli time: %.2f\n", worker_s / cli_s);
    std::printf("load average at end: %s\n", qPrintable(load_average()));
  }
  return 0;
}
