// Pages of an image-only PDF through the page-OCR worker (render + local recognition + OCR
// cache) beside `pdftoppm -r DPI` + `tesseract` on the same pages, page after page in turn
// (worker, pipeline, worker, ...): time, CPU, peak memory, the GUI thread's longest stall while
// the worker runs, and, when the page's own text is known, the share of its CJK characters and
// Latin words each side recognised, as a whole and in order.
//
// usage: ocr_page_bench FILE --pages N [--first P] [--dpi D] [--text-out PATH] [--no-cli]
//                       [--cli-threads T] [--source SRC]
//                       [--make-scan-from SRC [--scan lossless|jpeg|skewed|turned] [--scan-dpi D]
//                                             [--skew DEG]]
//        ocr_page_bench --photos-from SRC --first P [--dpi D] [--text-out PATH] [--no-cli] ...
//   --source SRC          the PDF whose text layer holds the pages' text (page for page)
//   --make-scan-from SRC  first writes FILE: pages P.. of SRC drawn at --scan-dpi (200) as
//                         pictures only: lossless (Flate, grey), JPEG (quality 75), lossless
//                         skewed by --skew degrees (1.5) or turned by a quarter turn (--skew 90,
//                         180 or 270); SRC's text layer is then the source. The command line
//                         reads a turned scan with its orientation detection (--psm 1).
//   --photo JPEG          (repeated) photos of one's own, their text in JPEG.txt when known
//   --photos-from SRC     three phone photographs of page P of SRC (JPEG), opened as the reader
//                         opens an image; the command line reads the JPEG itself
//   --cli-threads T       OMP_THREAD_LIMIT of the command-line tesseract (our engine runs one
//                         thread per page; 0 leaves tesseract its own default)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QTransform>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench_stall.h"
#include "support/photo_fixture.h"
#include "convert/convert_image.h"
#include "core/page_renderer.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_page_job.h"
#include "ocr/ocr_text_share.h"
#include "platform/capabilities.h"
#include "platform/local_ocr_engine.h"
#include "text/text_normalize.h"

namespace {

// The caller picks RUSAGE_SELF or RUSAGE_CHILDREN. Linux gives ru_maxrss in KiB, hence the
// division. It is a high-water mark that never falls, and for children it is the largest single
// child waited for, not their sum.
long peak_rss_mib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss / 1024;
}

// User and system time together, over all threads of the process for RUSAGE_SELF. 3 s + 1 s and
// 700000 us + 500000 us give 5.2. The figure is a running total, so callers take it before and
// after a step and subtract.
double cpu_s(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int usage() {
  std::fprintf(stderr,
               "usage: ocr_page_bench FILE --pages N [--first P] [--dpi D] [--text-out PATH] [--no-cli] "
               "[--cli-threads T] [--source SRC] [--make-scan-from SRC [--scan lossless|jpeg|skewed] "
               "[--scan-dpi D] [--skew DEG]]\n");
  return 2;
}

// An image-only PDF of grey pictures, Flate-compressed: no loss, as a lossless scanner writes.
bool write_lossless_pdf(const std::vector<QImage>& pages, const QString& target, double dpi) {
  ImagePdfOptions options;
  options.dpi = dpi;
  options.filter = PdfImageFilter::FlateGrey;
  options.binary_marker = false;
  // No value means the PDF could not be built. The return below tests `out` before dereferencing
  // it, and a short write also counts as failure.
  const std::optional<QByteArray> out = image_only_pdf_bytes(pages, options);
  QFile f(target);
  return out && f.open(QIODevice::WriteOnly) && f.write(*out) == out->size();
}

// Angles that round to 90, 180 or 270 take the quarter-turn road, which moves whole pixels and
// swaps width and height for 90 and 270. Any other angle, such as 1.5 (rounds to 2), is drawn with
// smoothing on a canvas of the page's own size: corners that swing outside are cut, and uncovered
// ones stay white.
QImage turned(const QImage& page, double degrees) {
  const QImage src = page.convertToFormat(QImage::Format_RGB32);
  const int quarter = static_cast<int>(std::lround(degrees));
  if (quarter == 90 || quarter == 180 || quarter == 270) return src.transformed(QTransform().rotate(quarter));
  QImage out(src.size(), QImage::Format_RGB32);
  out.fill(Qt::white);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The painter applies these to the page in reverse: its centre is moved to the origin, it is
  // rotated there, then moved to the middle of the canvas. In any other order the page would turn
  // about its corner.
  p.translate(out.width() / 2.0, out.height() / 2.0);
  p.rotate(degrees);
  p.translate(-src.width() / 2.0, -src.height() / 2.0);
  p.drawImage(0, 0, src);
  return out;
}

// `first` counts from 0: first 4 with 3 pages draws pages 4, 5 and 6. The loop stops early at the
// end of the source, so the scan can hold fewer pages than asked, while one page that fails to
// render fails the whole scan. A kind other than jpeg, skewed or turned is written as lossless.
bool make_scan(const QString& source, int first, int pages, const QString& kind, double dpi, double skew,
               const QString& target) {
  const PdfiumOpenResult opened = open_pdfium_document_safe(source, 1);
  if (!opened.doc) return false;
  std::vector<QImage> images;
  for (int p = first; p < first + pages && p < opened.doc->page_count(); ++p) {
    PageRenderRequest r;
    r.handle = opened.doc;
    r.first_page = p;
    // Zoom 1 is 72 dots per inch, the PDF point, so 200 dpi is a zoom of about 2.78.
    r.zoom = dpi / 72;
    PageRenderResult out = render_pages(r);
    if (!out.ok()) return false;
    const bool turn = kind == QLatin1String("skewed") || kind == QLatin1String("turned");
    images.push_back(turn ? turned(out.image, skew) : out.image);
  }
  if (kind == QLatin1String("jpeg")) return write_images_as_pdf(images, target, dpi, nullptr, 75);
  return write_lossless_pdf(images, target, dpi);
}

// An unreadable source gives an empty list, not an error. The caller reads it with value(i), so
// those pages merely count as having no known text.
QStringList source_texts(const QString& pdf, int first, int pages) {
  QStringList out;
  PDFDocument doc(pdf);
  if (!doc.load_pdf()) return out;
  for (int p = first; p < first + pages; ++p) out << page_text(doc, p).text();
  return out;
}

// Running totals of one contestant over all items. texts[i] belongs to items[i], so each side must
// append exactly one entry per item, even when nothing was recognised.
struct Side {
  double wall_s = 0;
  double cpu_s = 0;
  QStringList texts;
};

// A page without any CJK characters, or without Latin words, has a whole of 0 and shows "-"
// instead of dividing by zero. percent(1, 3) gives "33.3 %".
QString percent(int part, int whole) { return whole > 0 ? QString::asprintf("%.1f %%", 100.0 * part / whole) : "-"; }

}  // namespace

// One recognition of the comparison: a page of a PDF for the worker, and what the command line
// reads of it (the page drawn by pdftoppm, or the photo itself).
struct Item {
  QString pdf;
  // Counts from 0; pdftoppm is given page + 1.
  int page = 0;
  QString cli_image;  // empty: pdftoppm draws the page
  QString expected;   // the page's own text, empty when unknown
  // Only for the printed table. For PDF pages it is already the number in the source counted from
  // 1; for photos it counts from 0 and the table adds 1.
  int label_page = 0;
};

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform plugin when constructed. A platform
  // set by the user is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QStringList args = app.arguments();
  args.removeFirst();
  QString input, text_out, scan_source, source, photos_source, scan_kind = QStringLiteral("lossless");
  QStringList photo_files;
  int pages = 0, dpi = 264, first = 0;
  double scan_dpi = 200, skew = 1.5;
  bool cli = true;
  int cli_threads = 1;
  // An option missing its value matches no branch that takes one, and since it starts with "--" it
  // is not taken as the input either, so it ends in usage(). So does a second plain argument. Text
  // that is no number becomes 0, which for --pages is refused below.
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == "--pages" && i + 1 < args.size()) pages = args[++i].toInt();
    else if (a == "--text-out" && i + 1 < args.size()) text_out = args[++i];
    else if (a == "--dpi" && i + 1 < args.size()) dpi = args[++i].toInt();
    else if (a == "--first" && i + 1 < args.size()) first = args[++i].toInt();
    else if (a == "--make-scan-from" && i + 1 < args.size()) scan_source = args[++i];
    else if (a == "--photos-from" && i + 1 < args.size()) photos_source = args[++i];
    else if (a == "--photo" && i + 1 < args.size()) photo_files << args[++i];
    else if (a == "--scan" && i + 1 < args.size()) scan_kind = args[++i];
    else if (a == "--scan-dpi" && i + 1 < args.size()) scan_dpi = args[++i].toDouble();
    else if (a == "--skew" && i + 1 < args.size()) skew = args[++i].toDouble();
    else if (a == "--source" && i + 1 < args.size()) source = args[++i];
    else if (a == "--no-cli") cli = false;
    else if (a == "--cli-threads" && i + 1 < args.size()) cli_threads = args[++i].toInt();
    else if (input.isEmpty() && !a.startsWith("--")) input = a;
    else return usage();
  }
  // The "-" only marks photo mode for the later tests of photos_source: the argument check, the
  // row labels and the pipeline's printed name. It is not opened as a path, because photo_files is
  // looked at first.
  if (!photo_files.isEmpty() && photos_source.isEmpty()) photos_source = QStringLiteral("-");
  if (photos_source.isEmpty() && (input.isEmpty() || pages <= 0)) return usage();
  // An empty answer from the probe means the engine can be used. The flags are set by hand here,
  // before the conversions and jobs below.
  WINDOWS_OCR_AVAILABLE = probe_local_ocr().isEmpty();
  OCR_AVAILABLE = true;
  EPUB_SUPPORT = true;
  if (!WINDOWS_OCR_AVAILABLE) {
    std::fprintf(stderr, "the local OCR engine is not available\n");
    return 1;
  }
  // The cache directory is new for each run, so text recognised in an earlier run cannot shorten
  // this one. Both directories are removed when main returns.
  QTemporaryDir cache_dir, work;
  QStringList cli_options;
  std::vector<Item> items;
  if (!photo_files.isEmpty()) {
    // Photos of one's own; their text, when known, in PHOTO.txt beside each.
    for (const QString& jpeg : photo_files) {
      const ConversionResult converted = convert_image_to_pdf(jpeg);
      if (!converted.ok) {
        std::fprintf(stderr, "could not open %s: %s\n", qPrintable(jpeg), qPrintable(converted.error));
        return 1;
      }
      // The suffix is added to the full name: page.jpg looks for page.jpg.txt. Without that file
      // the expected text stays empty.
      QFile t(jpeg + ".txt");
      const QString text = t.open(QIODevice::ReadOnly) ? QString::fromUtf8(t.readAll()) : QString();
      // Both sides start from the same photo: the worker gets it wrapped as page 0 of a converted
      // PDF, the command line gets the JPEG. The path is made absolute for the child process.
      items.push_back(Item{converted.pdf_path, 0, QFileInfo(jpeg).absoluteFilePath(), text, int(items.size())});
    }
  } else if (!photos_source.isEmpty()) {
    const std::vector<PhotoShot> shots = standard_photo_shots();
    for (size_t k = 0; k < shots.size(); ++k) {
      const PagePhoto photo = photograph_pdf_page(photos_source, first, shots[k]);
      // When this variable names a directory, the photos are written there and outlive the run;
      // otherwise they go to the temporary work directory.
      const QString keep = qEnvironmentVariable("OCR_BENCH_KEEP_PHOTOS");
      const QString jpeg = (keep.isEmpty() ? work.path() : keep) + QStringLiteral("/photo%1.jpg").arg(k + 1);
      QFile f(jpeg);
      if (photo.jpeg.isEmpty() || !f.open(QIODevice::WriteOnly) || f.write(photo.jpeg) != photo.jpeg.size()) {
        std::fprintf(stderr, "could not make photo %d\n", int(k + 1));
        return 1;
      }
      // Closing flushes what QFile still buffers, so the conversion that follows reads the whole
      // JPEG.
      f.close();
      const ConversionResult converted = convert_image_to_pdf(jpeg);
      if (!converted.ok) {
        std::fprintf(stderr, "could not open photo %d: %s\n", int(k + 1), qPrintable(converted.error));
        return 1;
      }
      items.push_back(Item{converted.pdf_path, 0, jpeg, photo.text, int(k)});
    }
    std::printf("photos: %d of page %d of %s\n", int(items.size()), first + 1, qPrintable(photos_source));
  } else {
    // Kept apart from `first` because a scan made here starts at its own page 0 while its text
    // still lies at the old position in the source. With --first 4, page 0 of FILE is compared
    // with page 4 of SRC and labelled page 5.
    int source_first = first;
    if (!scan_source.isEmpty()) {
      if (!make_scan(scan_source, first, pages, scan_kind, scan_dpi, skew, input)) {
        std::fprintf(stderr, "could not make the scanned PDF\n");
        return 1;
      }
      std::printf("scan: pages %d-%d of %s, %s at %.0f dpi%s\n", first + 1, first + pages, qPrintable(scan_source),
                  qPrintable(scan_kind), scan_dpi,
                  scan_kind == QLatin1String("skewed") || scan_kind == QLatin1String("turned")
                      ? qPrintable(QStringLiteral(", turned %1°").arg(skew))
                      : "");
      source = scan_source;
      first = 0;
      if (scan_kind == QLatin1String("turned")) cli_options << "--psm" << "1";
    }
    const QString pdf = QFileInfo(input).absoluteFilePath();
    PDFDocument doc(pdf);
    if (!doc.load_pdf()) {
      std::fprintf(stderr, "cannot open %s\n", qPrintable(pdf));
      return 1;
    }
    // A 10-page file with first 8 and 5 pages asked for leaves 2. It runs after `first` was reset,
    // so it measures against FILE and not against the source.
    pages = std::min(pages, doc.get_page_count() - first);
    const QStringList expected = source.isEmpty() ? QStringList() : source_texts(source, source_first, pages);
    for (int i = 0; i < pages; ++i)
      items.push_back(Item{pdf, first + i, QString(), expected.value(i), source_first + i + 1});
  }
  // If either tool is absent from /usr/bin, the comparison is dropped without a message and only
  // the worker is measured.
  cli = cli && QFileInfo("/usr/bin/pdftoppm").isExecutable() && QFileInfo("/usr/bin/tesseract").isExecutable();

  OcrConfig config;
  config.ocr_dpi = dpi;
  config.cache_dir = cache_dir.path();
  OcrCacheState cache;
  cache.set_text_formatter([](const QString& t) { return normalize_text_spacing(t); });
  // As the window's cache: the result handler's saves go to the job runner.
  cache.set_background_writes(true);
  for (const Item& item : items) cache.load_cache_file(item.pdf, config.cache_dir);

  // The GUI thread's heartbeat while the worker runs, and the longest result handler on it.
  StallProbe probe;
  // The longest stall and worst_own are tracked separately and may come from different pages, so
  // the summary printed beside the longest stall need not describe that same gap.
  double slowest_handler_ms = 0;
  double longest_stall_ms = 0;
  StallProbe::Gap worst_own;
  QString worst_summary;

  Side worker, pipeline;
  // Since the peak never falls, it already includes making the scan or converting photos. The
  // worker's final peak says something about recognition only where it exceeds this value.
  const long rss_before = peak_rss_mib(RUSAGE_SELF);
  const int count = static_cast<int>(items.size());
  int index = 0;
  OcrPageJobServices services;
  QElapsedTimer wall;
  double cpu_at = 0;
  // Declared before either is assigned because each schedules the other. They and the state they
  // share, such as `index` and `wall`, live in main's frame and are captured by reference, which
  // holds because app.exec() returns before main does.
  std::function<void()> next_worker, next_cli;

  // Starts the item at `index` and returns at once; the finished handler carries on. With the
  // command line on, next_cli takes the same item and advances `index`; otherwise the handler
  // advances it. The two sides therefore never overlap, and one `wall` timer serves both.
  next_worker = [&] {
    if (index == count) {
      app.quit();
      return;
    }
    const Item& item = items[static_cast<size_t>(index)];
    OcrPageJobSpec spec;
    spec.pdfium_path = item.pdf;
    spec.cache_filepath = _normalize_ocr_cache_filepath(item.pdf);
    spec.page_num = item.page;
    spec.ocr_dpi = dpi;
    spec.memory_cache = cache.ocr_cache_copy(item.pdf);
    auto* th = new OcrPlaybackExtractThread(spec, services, &app);
    // The slot is added before the job starts, so a page that fails or yields no result keeps an
    // empty entry and later texts stay aligned with `items`. The result handler appends to back(),
    // which is right only because one job runs at a time.
    worker.texts << QString();
    // With `app` as the context, the handler runs on the GUI thread even though the job emits from
    // its own. Its merging time thus blocks the event loop and can show up as a stall.
    QObject::connect(th, &OcrPlaybackExtractThread::extract_done, &app, [&, item](const OcrJobResult& r) {
      QElapsedTimer handler;
      handler.start();
      for (const OcrPageResult& one : r.results) {
        cache.merge_page_result(item.pdf, item.page, &one, config, true);
        worker.texts.back() += one.text;
      }
      slowest_handler_ms = std::max(slowest_handler_ms, handler.nsecsElapsed() / 1e6);
    });
    QObject::connect(th, &OcrPlaybackExtractThread::failed, &app,
                     [](const QString& m) { std::fprintf(stderr, "failed: %s\n", qPrintable(m)); });
    QObject::connect(th, &OcrPlaybackExtractThread::finished, &app, [&, th] {
      worker.wall_s += wall.nsecsElapsed() / 1e9;
      worker.cpu_s += cpu_s(RUSAGE_SELF) - cpu_at;
      const double stall = probe.stop();
      if (stall > longest_stall_ms) longest_stall_ms = stall;
      // The gap is judged by its own time, not its whole length; on a tie the later page's summary
      // is kept.
      if (probe.worst_own().own_ms() >= worst_own.own_ms()) {
        worst_own = probe.worst_own();
        worst_summary = probe.summary();
      }
      // The thread object is still delivering its own signal here, so it is deleted later from the
      // event loop.
      th->deleteLater();
      if (cli) {
        // The zero timer lets this handler return before the next step starts, so pages do not
        // nest inside one another's handlers.
        QTimer::singleShot(0, &app, next_cli);
      } else {
        ++index;
        QTimer::singleShot(0, &app, next_worker);
      }
    });
    // Probe, clock and CPU reading are all set before the thread starts, so its start-up cost is
    // counted too. The CPU figure covers the whole process, the GUI thread's share included.
    probe.start();
    wall.start();
    cpu_at = cpu_s(RUSAGE_SELF);
    th->start();
  };

  // The pipeline runs as child processes while the event loop idles.
  next_cli = [&] {
    const Item& item = items[static_cast<size_t>(index)];
    // Both tools add their own suffix to this stem: pdftoppm writes p0.png, tesseract reads it and
    // writes p0.txt.
    const QString base = work.path() + QStringLiteral("/p%1").arg(index);
    auto* render = new QProcess(&app);
    auto* tess = new QProcess(&app);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With 0 the child simply inherits whatever OMP_THREAD_LIMIT the bench was started with.
    if (cli_threads > 0) env.insert("OMP_THREAD_LIMIT", QString::number(cli_threads));
    tess->setProcessEnvironment(env);
    // Child CPU time is added only once a child has ended and been waited for. Reading it before
    // either tool starts and again after tesseract finishes gives the sum of both.
    const double children_cpu = cpu_s(RUSAGE_CHILDREN);
    const QString image = item.cli_image.isEmpty() ? base + ".png" : item.cli_image;
    const QStringList tess_args =
        QStringList{image, base, "-l", QString::fromLatin1(LOCAL_OCR_FALLBACK_LANGUAGES)} + cli_options;
    // Captures by value, because next_cli has long returned when the signal arrives and its locals
    // are gone.
    QObject::connect(render, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &app, [=] {
      render->deleteLater();
      tess->start("/usr/bin/tesseract", tess_args);
    });
    QObject::connect(tess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &app, [&, tess, base, children_cpu] {
      tess->deleteLater();
      pipeline.wall_s += wall.nsecsElapsed() / 1e9;
      pipeline.cpu_s += cpu_s(RUSAGE_CHILDREN) - children_cpu;
      // An output file that cannot be opened still adds an empty text, which keeps the pipeline's
      // list in step with `items`.
      QFile f(base + ".txt");
      pipeline.texts << (f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString());
      ++index;
      QTimer::singleShot(0, &app, next_worker);
    });
    wall.start();
    if (item.cli_image.isEmpty()) {
      render->start("/usr/bin/pdftoppm", {"-r", QString::number(dpi), "-f", QString::number(item.page + 1), "-l",
                                          QString::number(item.page + 1), "-png", "-singlefile", item.pdf, base});
    } else {
      // A photo needs no drawing, so the unused render process is released and tesseract starts
      // directly; its finished handler is the same in both cases.
      render->deleteLater();
      tess->start("/usr/bin/tesseract", tess_args);
    }
  };

  std::printf("load average at start: %s\n", qPrintable(load_average()));
  QTimer::singleShot(0, &app, next_worker);
  app.exec();
  // Saves were set to run in the background, so they are dealt with here, after the last page and
  // before cache_dir is removed at the end of main.
  cache.finish_writes(EXIT_JOB_REPORT_AFTER_MS);

  // Only the worker's text is saved. The headings number the items of this run from 1, not the
  // pages of the PDF. The text is the last arg(), so a "%1" inside it is not replaced.
  if (!text_out.isEmpty()) {
    QFile f(text_out);
    if (f.open(QIODevice::WriteOnly))
      for (int i = 0; i < worker.texts.size(); ++i)
        f.write(QStringLiteral("==== 第 %1 页 ====\n%2\n").arg(i + 1).arg(worker.texts[i]).toUtf8());
  }
  // The rate uses the worker's turns alone: 10 pages in 30 s is 20 pages/min, however long the
  // pipeline took in between.
  std::printf("worker: %d pages in %.2f s = %.2f pages/min, CPU %.2f s, peak RSS %ld MiB (before %ld MiB)\n", count,
              worker.wall_s, count * 60.0 / worker.wall_s, worker.cpu_s, peak_rss_mib(RUSAGE_SELF), rss_before);
  std::printf("GUI thread while the worker ran: longest stall %.1f ms; %s; slowest result handler %.1f ms\n",
              longest_stall_ms, qPrintable(worst_summary), slowest_handler_ms);
  if (cli) {
    std::printf("%stesseract%s (OMP_THREAD_LIMIT %d): %d pages in %.2f s = %.2f pages/min, CPU %.2f s, "
                "peak child RSS %ld MiB\n",
                photos_source.isEmpty() ? qPrintable(QStringLiteral("pdftoppm -r %1 + ").arg(dpi)) : "",
                qPrintable(cli_options.isEmpty() ? QString() : QLatin1Char(' ') + cli_options.join(QLatin1Char(' '))),
                cli_threads, count, pipeline.wall_s, count * 60.0 / pipeline.wall_s, pipeline.cpu_s,
                peak_rss_mib(RUSAGE_CHILDREN));
    // Below 1 means the worker needed less. The memory ratio compares this whole process, Qt
    // included, with the largest single child.
    std::printf("worker/pipeline: time %.2f, CPU %.2f, peak memory %.2f\n", worker.wall_s / pipeline.wall_s,
                worker.cpu_s / std::max(1e-9, pipeline.cpu_s),
                double(peak_rss_mib(RUSAGE_SELF)) / std::max(1L, peak_rss_mib(RUSAGE_CHILDREN)));
  }
  const bool known = std::any_of(items.begin(), items.end(), [](const Item& i) { return !i.expected.isEmpty(); });
  if (known) {
    OcrPageShare ours_total, theirs_total;
    // Counts are summed, not percentages, so long pages weigh more: 90 of 100 and 5 of 10 give 95
    // of 110, 86.4 %, not the mean of 70 %.
    auto add = [](OcrTextShare& total, const OcrTextShare& one) {
      total.source += one.source;
      total.kept += one.kept;
      total.in_order += one.in_order;
    };
    std::printf("share of the source text (CJK characters | Latin words), kept / in order:\n");
    for (int i = 0; i < count && i < worker.texts.size(); ++i) {
      const QString& expected = items[static_cast<size_t>(i)].expected;
      const OcrPageShare ours = ocr_text_share(expected, worker.texts[i]);
      add(ours_total.cjk, ours.cjk);
      add(ours_total.latin, ours.latin);
      QString line = QStringLiteral("  %1 %2 (%3 CJK, %4 words): worker %5 / %6 | %7 / %8")
                         .arg(photos_source.isEmpty() ? QStringLiteral("page") : QStringLiteral("photo"))
                         .arg(items[static_cast<size_t>(i)].label_page + (photos_source.isEmpty() ? 0 : 1))
                         .arg(ours.cjk.source).arg(ours.latin.source)
                         .arg(percent(ours.cjk.kept, ours.cjk.source), percent(ours.cjk.in_order, ours.cjk.source),
                              percent(ours.latin.kept, ours.latin.source),
                              percent(ours.latin.in_order, ours.latin.source));
      // With the command line off the pipeline has no texts, and the row ends after the worker's
      // shares.
      if (i < pipeline.texts.size()) {
        const OcrPageShare theirs = ocr_text_share(expected, pipeline.texts[i]);
        add(theirs_total.cjk, theirs.cjk);
        add(theirs_total.latin, theirs.latin);
        line += QStringLiteral("; pipeline %1 / %2 | %3 / %4")
                    .arg(percent(theirs.cjk.kept, theirs.cjk.source), percent(theirs.cjk.in_order, theirs.cjk.source),
                         percent(theirs.latin.kept, theirs.latin.source),
                         percent(theirs.latin.in_order, theirs.latin.source));
      }
      // The row contains percent signs of its own, so it is passed as an argument and not as the
      // format.
      std::printf("%s\n", qPrintable(line));
    }
    const OcrPageShare& o = ours_total;
    const OcrPageShare& t = theirs_total;
    std::printf("all pages: worker CJK %s / %s, Latin %s / %s\n", qPrintable(percent(o.cjk.kept, o.cjk.source)),
                qPrintable(percent(o.cjk.in_order, o.cjk.source)), qPrintable(percent(o.latin.kept, o.latin.source)),
                qPrintable(percent(o.latin.in_order, o.latin.source)));
    if (cli) {
      std::printf("all pages: pipeline CJK %s / %s, Latin %s / %s\n", qPrintable(percent(t.cjk.kept, t.cjk.source)),
                  qPrintable(percent(t.cjk.in_order, t.cjk.source)), qPrintable(percent(t.latin.kept, t.latin.source)),
                  qPrintable(percent(t.latin.in_order, t.latin.source)));
      // Here the pipeline's in-order count is the whole, so the result can pass 100 %: 950 against
      // 900 prints 105.6 %. If the pipeline got nothing in order, it prints "-".
      std::printf("worker's in-order share as a part of the pipeline's: CJK %s, Latin %s\n",
                  qPrintable(percent(o.cjk.in_order, t.cjk.in_order)),
                  qPrintable(percent(o.latin.in_order, t.latin.in_order)));
    }
  }
  std::printf("load average at end: %s\n", qPrintable(load_average()));
  return 0;
}
