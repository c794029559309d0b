// Pages through the page renderer, the way the reader draws them, beside `mutool draw` on the
// same pages at the same resolution (neither writes its pictures), in one run:
//   paged   the paged view's picture as the view makes it: a job on the job runner draws the
//           page in lock slices and leaves it in the view's mailbox, and the GUI thread takes it
//           and makes the label's pixmap of it
//   worker  a worker's render (continuous rows, sharp renders): the page in lock slices
//   direct  the page in one PDFium call, as the view draws it only when no thread can start
//   pdfium  PDFium alone, as its own sample program calls it (one reused white bitmap, no
//           wrapper, no lock): the floor of any render through this library
// Each round opens the document and draws the chosen pages; every side times the same steps
// (open, then per page: load, a fresh white picture, draw, close the page; the document's close
// is not timed). The sides take turns, each round in another order, so none always runs right
// after the peer's child. The pages are spread over the whole document. The best round of each
// counts. Times are wall and CPU (ours: this process; the peer: its process, start-up included).
//
// usage: render_bench FILE [--scale S] [--pages N] [--rounds R] [--no-peer]
//   --pages N: N pages spread evenly over the document (default: every page)
#include <QGuiApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "bench_stall.h"
#include "core/pdf_document.h"
#include "core/page_renderer.h"
#include "core/job_runner.h"
#include "core/pdfium_api.h"
#include "view/fast_pixmap_view.h"
#include "view/paged_render_job.h"

namespace {

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double children_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double wall_s = std::numeric_limits<double>::infinity();
  double cpu_s = std::numeric_limits<double>::infinity();
  qint64 pixels = 0;
  int failed = 0;
  int lock_holds = 0;
  void keep_best(double wall, double cpu) {
    wall_s = std::min(wall_s, wall);
    cpu_s = std::min(cpu_s, cpu);
  }
};

// A round of a side that opens the document through the wrapper: the clocks start before the
// open, and the document is closed after the timing, as the other sides. A document that does
// not open counts as a failure and leaves no time.
class TimedRound {
 public:
  TimedRound(const QString& file, Run& run) : run_(run), cpu0_(process_cpu_s()) {
    wall_.start();
    document_ = std::make_shared<PDFDocument>(file);
    if (!document_->load_pdf()) {
      ++run_.failed;
      document_.reset();
    }
  }
  const std::shared_ptr<PDFDocument>& document() const { return document_; }
  void finish(qint64 pixels) {
    run_.keep_best(wall_.nsecsElapsed() / 1e9, process_cpu_s() - cpu0_);
    run_.pixels = pixels;
    document_.reset();
  }

 private:
  Run& run_;
  QElapsedTimer wall_;
  double cpu0_;
  std::shared_ptr<PDFDocument> document_;
};

// Opens the document and draws the pages through the page renderer.
void run_ours(const QString& file, const std::vector<int>& pages, double scale, int lock_slice_ms, Run& run) {
  TimedRound round(file, run);
  const std::shared_ptr<PDFDocument>& doc = round.document();
  if (!doc) return;
  qint64 pixels = 0;
  int holds = 0;
  for (const int i : pages) {
    PageRenderRequest request;
    request.document = doc;
    request.first_page = i;
    request.zoom = scale;
    request.lock_slice_ms = lock_slice_ms;
    const PageRenderResult result = render_pages(request);
    if (!result.ok()) {
      std::fprintf(stderr, "page %d: %s\n", i + 1, qPrintable(result.message));
      ++run.failed;
      continue;
    }
    pixels += static_cast<qint64>(result.image.width()) * result.image.height();
    holds += result.lock_holds;
  }
  run.lock_holds = holds;
  round.finish(pixels);
}

// The paged view's road for each page: the job, the mailbox, the pixmap on this (GUI) thread.
void run_paged(const QString& file, const std::vector<int>& pages, double scale, Run& run) {
  TimedRound round(file, run);
  const std::shared_ptr<PDFDocument>& doc = round.document();
  if (!doc) return;
  qint64 pixels = 0;
  QObject receiver;
  for (const int i : pages) {
    PagedRenderAsk ask;
    ask.document = doc;
    ask.first_page = i;
    ask.target_zoom = scale;
    auto mailbox = std::make_shared<PagedRenderMailbox>();
    bool ended = false;
    JobHandlers<int> handlers;
    handlers.done = [&](JobId, int) { ended = true; };
    handlers.failed = [&](JobId, const JobFailure&) { ended = true; };
    JobRunner::instance().start<int>(
        JobKind::PageRender, &receiver,
        [ask, mailbox](JobContext& ctx) {
          run_paged_render(ask, ctx.token(), *mailbox);
          return 0;
        },
        std::move(handlers));
    // The view sleeps in its event loop meanwhile, as the reader's does.
    while (!ended) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    std::optional<PagedRenderOutcome> outcome = mailbox->take();
    if (!outcome || !outcome->rendered.ok()) {
      ++run.failed;
      continue;
    }
    const QPixmap pixmap = pixmap_from_image(std::move(outcome->rendered.image));
    if (pixmap.isNull()) ++run.failed;
    pixels += static_cast<qint64>(pixmap.width()) * pixmap.height();
  }
  round.finish(pixels);
}

// The same pages through PDFium's C functions only.
void run_bare(const QString& file, const std::vector<int>& pages, double scale, Run& run) {
  const PdfiumApi* a = pdfium_api();
  if (!a) {
    ++run.failed;
    return;
  }
  QElapsedTimer wall;
  wall.start();
  const double cpu0 = process_cpu_s();
  std::lock_guard<std::recursive_mutex> lock(_PDFIUM_GLOBAL_LOCK);
  FPDF_DOCUMENT doc = a->FPDF_LoadDocument(QFile::encodeName(file).constData(), nullptr);
  if (!doc) {
    ++run.failed;
    return;
  }
  for (const int i : pages) {
    FPDF_PAGE page = a->FPDF_LoadPage(doc, i);
    if (!page) {
      ++run.failed;
      continue;
    }
    const int w = static_cast<int>(std::ceil(a->FPDF_GetPageWidthF(page) * scale - 1e-6));
    const int h = static_cast<int>(std::ceil(a->FPDF_GetPageHeightF(page) * scale - 1e-6));
    // A fresh white picture per page, as the renderer allocates one.
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(0xFFFFFFFFu);
    FPDF_BITMAP bitmap = a->FPDFBitmap_CreateEx(w, h, OLVEN_FPDFBitmap_BGRx, image.bits(), image.bytesPerLine());
    a->FPDF_RenderPageBitmap(bitmap, page, 0, 0, w, h, 0, OLVEN_FPDF_ANNOT);
    a->FPDFBitmap_Destroy(bitmap);
    a->FPDF_ClosePage(page);
  }
  run.keep_best(wall.nsecsElapsed() / 1e9, process_cpu_s() - cpu0);
  a->FPDF_CloseDocument(doc);
}

// N pages spread evenly over a document of `count` (every page when N is not below it).
std::vector<int> spread_pages(int count, int wanted) {
  std::vector<int> out;
  if (wanted <= 0 || wanted >= count) {
    for (int i = 0; i < count; ++i) out.push_back(i);
    return out;
  }
  for (int k = 0; k < wanted; ++k) out.push_back(static_cast<int>((static_cast<qint64>(k) * count) / wanted));
  return out;
}

// mutool's page list ("1,9,17") for 0-based pages.
QString mutool_page_list(const std::vector<int>& pages) {
  QStringList parts;
  for (const int p : pages) parts << QString::number(p + 1);
  return parts.join(QLatin1Char(','));
}

bool run_peer(const QString& mutool, const QString& file, const std::vector<int>& pages, double scale, Run& run) {
  const QStringList args{QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"),
                         QString::number(scale * 72.0, 'g', 6), file, mutool_page_list(pages)};
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  const double cpu0 = children_cpu_s();
  QElapsedTimer wall;
  wall.start();
  p.start(mutool, args);
  if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return false;
  run.keep_best(wall.nsecsElapsed() / 1e9, children_cpu_s() - cpu0);
  return true;
}

void print_line(const char* name, const Run& run, int pages, const Run* peer) {
  std::printf("%-7s best wall %.3f s (%.1f pages/s), best CPU %.3f s", name, run.wall_s, pages / run.wall_s, run.cpu_s);
  if (peer && std::isfinite(peer->wall_s))
    std::printf(", vs mutool: wall %.2fx, CPU %.2fx", run.wall_s / peer->wall_s, run.cpu_s / peer->cpu_s);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The pixmaps need a GUI; none is shown.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  QString file;
  double scale = 1.0;
  int pages = -1, rounds = 3;
  bool peer = true;
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--scale" && i + 1 < args.size()) scale = args[++i].toDouble();
    else if (args[i] == "--pages" && i + 1 < args.size()) pages = args[++i].toInt();
    else if (args[i] == "--rounds" && i + 1 < args.size()) rounds = std::max(1, args[++i].toInt());
    else if (args[i] == "--no-peer") peer = false;
    else file = args[i];
  }
  if (file.isEmpty() || !(scale > 0)) {
    std::fprintf(stderr, "usage: render_bench FILE [--scale S] [--pages N] [--rounds R] [--no-peer]\n");
    return 2;
  }
  int count = 0, in_document = 0;
  {
    PDFDocument probe(file);
    if (!probe.load_pdf()) {
      std::fprintf(stderr, "cannot open %s\n", qPrintable(file));
      return 1;
    }
    in_document = probe.get_page_count();
    count = pages > 0 ? std::min(pages, in_document) : in_document;
  }
  const std::vector<int> chosen = spread_pages(in_document, count);
  const QString mutool = peer ? QStandardPaths::findExecutable(QStringLiteral("mutool")) : QString();
  std::printf("file: %s\npages: %d of %d, spread over the document\nscale: %.3f (%.0f dpi)\nrounds: %d\nload average at start: %s\n",
              qPrintable(file), count, in_document, scale, scale * 72, rounds, qPrintable(load_average()));
  Run paged, worker, direct, bare, theirs;
  bool peer_ok = !mutool.isEmpty();
  // The sides take turns, starting each round one further along.
  const std::vector<std::function<void()>> sides = {
      [&] { run_paged(file, chosen, scale, paged); },
      [&] { run_ours(file, chosen, scale, WORKER_RENDER_LOCK_SLICE_MS, worker); },
      [&] { run_ours(file, chosen, scale, 0, direct); },
      [&] { run_bare(file, chosen, scale, bare); },
      [&] {
        if (peer_ok) peer_ok = run_peer(mutool, file, chosen, scale, theirs);
      },
  };
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < sides.size(); ++k) sides[(r + k) % sides.size()]();
  }
  std::printf("load average at end: %s\n", qPrintable(load_average()));
  const Run* peer_run = peer_ok ? &theirs : nullptr;
  if (peer_ok) print_line("mutool", theirs, count, nullptr);
  else if (peer) std::printf("mutool: not run (not found or failed)\n");
  print_line("paged", paged, count, peer_run);
  print_line("worker", worker, count, peer_run);
  print_line("direct", direct, count, peer_run);
  print_line("pdfium", bare, count, peer_run);
  if (std::isfinite(bare.cpu_s) && bare.cpu_s > 0) {
    std::printf("against PDFium alone, CPU: paged %.2fx, worker %.2fx, direct %.2fx\n", paged.cpu_s / bare.cpu_s,
                worker.cpu_s / bare.cpu_s, direct.cpu_s / bare.cpu_s);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("megapixels per round: %.1f\nworker lock holds per round: %d\nfailed pages: %d\npeak_rss_mb: %.1f\n",
              paged.pixels / 1e6, worker.lock_holds, paged.failed + worker.failed + direct.failed + bare.failed,
              usage.ru_maxrss / 1024.0);
  JobRunner::instance().shutdown(3000);
  return paged.failed + worker.failed + direct.failed + bare.failed ? 1 : 0;
}
