// Whole-document search through the search worker on the job runner (text layers, no OCR),
// beside `pdfgrep -i` (the search ignores case too), with the GUI thread's longest stall (a
// 1 ms timer's worst lateness) while the search runs and the GUI draws a thumbnail of the
// document every 20 ms.
//
// usage: search_bench FILE KEYWORD [RUNS] [--second KEYWORD2] [--scan] [--busy N] [--in-process]
// Side by side, interleaved in one run (pdfgrep, OLVEN, pdfgrep, OLVEN...): the first search
// of the document (its page texts not yet kept), then a second keyword (KEYWORD2, default the
// first one's upper case) on the kept texts, each beside `pdfgrep -i -p` of the same keyword;
// wall and CPU times (the search's thread and its page-text children), the ratios, the GUI's
// longest stall during the first search and whether both found the same pages, each line with
// the load average; --busy N runs the pairs beside N busy loops; --in-process also times the
// first search read by the search's own thread alone (what reading ahead in the reader costs);
// and in each pair the floor: PDFium alone reading every page's text (the steps the first
// search cannot do without), timed the same way, against pdfgrep and against the first search.
// With --scan the document is a scan: its pages come from a search OCR cache of the size a
// real scan leaves (made once in the temporary folder), and the stall also covers building
// the search on the GUI thread.
// Lines: pair N ..., first_cpu_ratio / second_cpu_ratio (medians), same_pages,
// pdfium_floor_ratio / first_over_floor (medians), search_ms per
// run (best and median), thumbnail_ms_alone / thumbnail_ms_during (the GUI's own PDFium work,
// without and with the search), longest_stall_ms; the last line is matched_pages=N.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_busy.h"
#include "bench_stall.h"
#include "core/job_runner.h"
#include "core/page_renderer.h"
#include "core/pdfium.h"
#include "core/pdf_document.h"
#include "platform/capabilities.h"
#include "search/document_search_worker.h"
#include "search/search_page_texts.h"

namespace {

// A small picture of one page through the document's shared handle, as the view makes.
double draw_thumbnail(const std::shared_ptr<PDFDocument>& doc, int page) {
  QElapsedTimer t;
  t.start();
  PageRenderRequest request;
  request.document = doc;
  request.first_page = page;
  request.zoom = 0.25;
  render_pages(request);
  return t.nsecsElapsed() / 1e6;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double children_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct Run {
  double ms = 0;
  double cpu_ms = 0;  // the worker thread's own processor time and its children's
  int matched = -1;
  std::vector<int> pages;  // 0-based
  double stall_ms = 0;
  double own_stall_ms = 0;  // the part of the longest gap not spent waiting for a CPU
  QString own_stall_parts;  // that gap's parts
  double worst_thumbnail_ms = 0;
};

// Scanned documents: pages come from the search OCR cache (filled once, below), never from the
// engine, and the probe also covers the worker's construction on the GUI thread.
struct ScanMode {
  bool on = false;
  QString cache_dir;
  bool cold = false;  // the shared map emptied first: the cache file must be read again
};

SearchRecognizer no_recognition() {
  return [](const QImage&, bool) {
    SearchRecognition r;
    r.error = QStringLiteral("not recognised in the benchmark");
    return r;
  };
}

// A search cache as a real scan leaves it: every page with a page of text and its word boxes.
void fill_scan_cache(const QString& file, const QString& keyword, const OcrConfig& config, int pages) {
  DocumentSearchWorker writer(file, keyword, config);
  if (QFileInfo(writer.cache_file_path).isFile()) return;
  const QString line = QStringLiteral("第%1页 扫描文本 %2 的一行文字，含有数字 12345 与 English words。");
  for (int p = 0; p < pages; ++p) {
    QString text;
    QVector<OcrPixelRect> boxes;
    for (int l = 0; l < 40; ++l) {
      text += line.arg(p + 1).arg(l == 7 ? keyword : QStringLiteral("内容")) + QLatin1Char('\n');
      for (int w = 0; w < 12; ++w) boxes.push_back(OcrPixelRect{QStringLiteral("词%1").arg(w), 10.0 * w, 30.0 * l, 9.0, 20.0});
    }
    writer.store_record(writer.page_cache_key(p), text, 3300, boxes, 264.0);
  }
  writer.save_cache_file();
  std::printf("search_cache_file_bytes=%lld\n", static_cast<long long>(QFileInfo(writer.cache_file_path).size()));
}

Run search_once(const QString& file, const QString& keyword, const std::shared_ptr<PDFDocument>& doc,
                bool with_thumbnails, const ScanMode& scan = ScanMode(), int children = -1) {
  OcrConfig config;
  if (scan.on) config.cache_dir = scan.cache_dir;
  if (scan.cold) SearchOcrTextCache::instance().clear();
  StallProbe probe;
  if (scan.on) probe.start();
  auto worker = std::make_shared<DocumentSearchWorker>(file, keyword, config);
  if (scan.on) worker->recognize_page = no_recognition();
  worker->text_children.children = children;
  Run run;
  bool ended = false;
  QObject receiver;
  JobHandlers<DocumentSearchResult> handlers;
  handlers.done = [&](JobId, DocumentSearchResult result) {
    run.matched = static_cast<int>(result.matches.size());
    run.pages = result.matches;
    ended = true;
  };
  handlers.failed = [&](JobId, const JobFailure& f) {
    std::fprintf(stderr, "search failed: %s\n", f.message.toUtf8().constData());
    ended = true;
  };
  QTimer thumbnails;
  int page = 0;
  QObject::connect(&thumbnails, &QTimer::timeout, [&] {
    run.worst_thumbnail_ms = std::max(run.worst_thumbnail_ms, draw_thumbnail(doc, page));
    page = (page + 7) % std::max(1, doc->get_page_count());
  });
  QElapsedTimer t;
  t.start();
  const double children0 = children_cpu_ms();
  if (!scan.on) probe.start();
  if (with_thumbnails) thumbnails.start(20);
  JobRunner::instance().start<DocumentSearchResult>(
      JobKind::Search, &receiver,
      [worker, &run](JobContext& ctx) {
        const double cpu0 = thread_cpu_ms();
        DocumentSearchResult r = worker->run(ctx);
        run.cpu_ms = thread_cpu_ms() - cpu0;
        return r;
      },
      std::move(handlers),
      worker->cancel_token());
  while (!ended) QApplication::processEvents(QEventLoop::AllEvents, 1);
  run.ms = t.nsecsElapsed() / 1e6;
  thumbnails.stop();
  run.stall_ms = probe.stop();
  run.own_stall_ms = probe.worst_own().own_ms();
  run.own_stall_parts = StallProbe::describe(probe.worst_own());
  run.cpu_ms += children_cpu_ms() - children0;
  return run;
}

// The floor: PDFium alone reading every page's text as the search needs it (open, each page
// loaded with its text page, its characters counted and its text taken, closed), on a job
// thread timed the same way as the search, with the PDFium lock held as the search holds it.
Run pdfium_floor_once(const QString& file) {
  Run run;
  bool ended = false;
  QObject receiver;
  JobHandlers<int> handlers;
  handlers.done = [&](JobId, int) { ended = true; };
  handlers.failed = [&](JobId, const JobFailure&) { ended = true; };
  QElapsedTimer t;
  t.start();
  JobRunner::instance().start<int>(
      JobKind::Search, &receiver,
      [file, &run](JobContext&) {
        const double cpu0 = thread_cpu_ms();
        const PdfiumApi& api = *pdfium_api();
        RenderLockGuard lock(_PDFIUM_GLOBAL_LOCK);
        FPDF_DOCUMENT doc = api.FPDF_LoadDocument(QFile::encodeName(file).constData(), nullptr);
        const int pages = doc ? api.FPDF_GetPageCount(doc) : 0;
        std::vector<unsigned short> buffer;
        for (int p = 0; p < pages; ++p) {
          FPDF_PAGE page = api.FPDF_LoadPage(doc, p);
          if (!page) continue;
          if (FPDF_TEXTPAGE text = api.FPDFText_LoadPage(page)) {
            const int n = api.FPDFText_CountChars(text);
            buffer.assign(static_cast<size_t>(std::max(0, n)) + 1, 0);
            if (n > 0) api.FPDFText_GetText(text, 0, n, buffer.data());
            api.FPDFText_ClosePage(text);
          }
          api.FPDF_ClosePage(page);
        }
        if (doc) api.FPDF_CloseDocument(doc);
        run.cpu_ms = thread_cpu_ms() - cpu0;
        return pages;
      },
      std::move(handlers));
  while (!ended) QApplication::processEvents(QEventLoop::AllEvents, 1);
  run.ms = t.nsecsElapsed() / 1e6;
  return run;
}

struct PeerRun {
  double ms = 0;
  double cpu_ms = 0;
  std::vector<int> pages;  // 0-based
};

// `pdfgrep -i -p KEYWORD FILE`: its CPU time and the pages it lists ("page:count" lines).
PeerRun run_pdfgrep(const QString& pdfgrep, const QString& keyword, const QString& file) {
  PeerRun out;
  QProcess p;
  const double cpu0 = children_cpu_ms();
  QElapsedTimer t;
  t.start();
  p.start(pdfgrep, {QStringLiteral("-i"), QStringLiteral("-p"), keyword, file});
  p.waitForFinished(300000);
  out.ms = t.nsecsElapsed() / 1e6;
  out.cpu_ms = children_cpu_ms() - cpu0;
  for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
    bool ok = false;
    const int page = line.split(':').value(0).toInt(&ok);
    if (ok && page > 0) out.pages.push_back(page - 1);
  }
  std::sort(out.pages.begin(), out.pages.end());
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = app.arguments();
  ScanMode scan;
  scan.on = args.removeAll(QStringLiteral("--scan")) > 0;
  const bool in_process_too = args.removeAll(QStringLiteral("--in-process")) > 0;
  int busy = 0;
  if (const int at = args.indexOf(QStringLiteral("--busy")); at > 0 && at + 1 < args.size()) {
    busy = std::max(0, args[at + 1].toInt());
    args.removeAt(at + 1);
    args.removeAt(at);
  }
  QString second_keyword;
  if (const int at = args.indexOf(QStringLiteral("--second")); at > 0 && at + 1 < args.size()) {
    second_keyword = args[at + 1];
    args.removeAt(at + 1);
    args.removeAt(at);
  }
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: search_bench FILE KEYWORD [RUNS] [--second KEYWORD2] [--scan] [--busy N] [--in-process]\n");
    return 2;
  }
  const QString file = QFileInfo(args[1]).absoluteFilePath();
  const QString keyword = args[2];
  const int runs = args.size() > 3 ? std::max(1, args[3].toInt()) : 3;
  // Text layers only: pages without text are not recognised here. With --scan the pages
  // without text come from the search OCR cache.
  OCR_AVAILABLE = scan.on;
  WINDOWS_OCR_AVAILABLE = scan.on;

  auto doc = std::make_shared<PDFDocument>(file);
  if (!doc->load_pdf()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  double alone = 0;
  for (int i = 0; i < 20; ++i) alone = std::max(alone, draw_thumbnail(doc, (i * 7) % doc->get_page_count()));
  if (scan.on) {
    scan.cache_dir = QDir::temp().filePath(QStringLiteral("search_bench_scan_cache"));
    QDir().mkpath(scan.cache_dir);
    OcrConfig config;
    config.cache_dir = scan.cache_dir;
    fill_scan_cache(file, keyword, config, doc->get_page_count());
    // Each search starts with the map empty, as the first search after a start does.
    scan.cold = true;
    // What reading the file costs where it is read (before: on the GUI thread, at every start).
    SearchOcrTextCache::instance().clear();
    QElapsedTimer load;
    load.start();
    DocumentSearchWorker reader(file, keyword, config);
    reader.load_cache_file();
    std::printf("cache_file_read_ms=%.1f\n", load.nsecsElapsed() / 1e6);
    // The GUI thread's own lateness on this machine now, with nothing running.
    StallProbe idle;
    idle.start();
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 1);
    std::printf("idle_stall_ms=%.1f\n", idle.stop());
  }

  // Side by side with pdfgrep, interleaved: the first search (no kept texts), the second keyword.
  const QString pdfgrep = QStandardPaths::findExecutable(QStringLiteral("pdfgrep"));
  if (second_keyword.isEmpty()) second_keyword = keyword.toUpper();
  if (!pdfgrep.isEmpty() && !scan.on) {
    std::vector<double> first_ratio, first_wall_ratio, second_ratio, floor_ratio, over_floor, inproc_wall_ratio;
    double first_stall = 0, first_own_stall = 0;
    QString first_own_parts;
    bool same_pages = true;
    auto loops = std::make_unique<BenchBusyLoops>(busy);
    std::printf("pairs beside %d busy loops, load at the start %s\n", busy, load_average().toUtf8().constData());
    for (int i = 0; i < std::max(runs, 5); ++i) {
      const PeerRun peer = run_pdfgrep(pdfgrep, keyword, file);
      // The floor and the first search take turns at the place right after the peer.
      Run floor;
      if (i % 2 == 1) floor = pdfium_floor_once(file);
      SearchPageTextCache::instance().clear();
      const Run first = search_once(file, keyword, doc, false);
      if (i % 2 == 0) floor = pdfium_floor_once(file);
      Run inproc;
      if (in_process_too) {
        SearchPageTextCache::instance().clear();
        inproc = search_once(file, keyword, doc, false, ScanMode(), 0);
        inproc_wall_ratio.push_back(inproc.ms / std::max(1.0, peer.ms));
      }
      const PeerRun peer2 = run_pdfgrep(pdfgrep, second_keyword, file);
      const Run second = search_once(file, second_keyword, doc, false);
      first_stall = std::max(first_stall, first.stall_ms);
      if (first.own_stall_ms >= first_own_stall) first_own_parts = first.own_stall_parts;
      first_own_stall = std::max(first_own_stall, first.own_stall_ms);
      floor_ratio.push_back(floor.cpu_ms / std::max(1.0, peer.cpu_ms));
      over_floor.push_back(first.cpu_ms / std::max(1.0, floor.cpu_ms));
      const bool same = peer.pages == first.pages && peer2.pages == second.pages &&
                        (!in_process_too || inproc.pages == peer.pages);
      same_pages = same_pages && same;
      first_ratio.push_back(first.cpu_ms / std::max(1.0, peer.cpu_ms));
      first_wall_ratio.push_back(first.ms / std::max(1.0, peer.ms));
      second_ratio.push_back(second.cpu_ms / std::max(1.0, peer2.cpu_ms));
      std::printf("pair %d: pdfgrep_wall_ms=%.0f first_wall_ms=%.0f (%.2fx) pdfgrep_cpu_ms=%.0f first_cpu_ms=%.0f "
                  "(%.2fx) first_stall_ms=%.1f (own %.1f) | pdfgrep2_cpu_ms=%.0f second_cpu_ms=%.1f (%.3fx) pages %d/%d %d/%d%s | "
                  "pdfium_floor_wall_ms=%.0f cpu_ms=%.0f (%.2fx pdfgrep)",
                  i + 1, peer.ms, first.ms, first_wall_ratio.back(), peer.cpu_ms, first.cpu_ms, first_ratio.back(),
                  first.stall_ms, first.own_stall_ms, peer2.cpu_ms, second.cpu_ms, second_ratio.back(), first.matched,
                  static_cast<int>(peer.pages.size()), second.matched, static_cast<int>(peer2.pages.size()),
                  same ? "" : " DIFFERENT PAGES", floor.ms, floor.cpu_ms, floor_ratio.back());
      if (in_process_too) {
        std::printf(" | in_process_wall_ms=%.0f (%.2fx) cpu_ms=%.0f stall_ms=%.1f (own %.1f)", inproc.ms,
                    inproc_wall_ratio.back(), inproc.cpu_ms, inproc.stall_ms, inproc.own_stall_ms);
      }
      std::printf(" (load %s)\n", load_average().toUtf8().constData());
    }
    loops.reset();
    std::printf("first_wall_ratio=%.2f first_cpu_ratio=%.2f second_cpu_ratio=%.3f first_longest_stall_ms=%.1f "
                "(own %.1f) same_pages=%s (medians against pdfgrep -i, %d busy loops)\n",
                median(first_wall_ratio), median(first_ratio), median(second_ratio), first_stall,
                first_own_stall, same_pages ? "yes" : "no", busy);
    std::printf("first search's longest own stall: %s\n", first_own_parts.toUtf8().constData());
    if (in_process_too) std::printf("in_process_wall_ratio=%.2f (median)\n", median(inproc_wall_ratio));
    std::printf("pdfium_floor_ratio=%.2f first_over_floor=%.2f (medians: PDFium alone against pdfgrep -i, the first "
                "search against PDFium alone, CPU)\n",
                median(floor_ratio), median(over_floor));
  }
  SearchPageTextCache::instance().clear();

  // The time of the search alone, then the GUI's stalls while it draws beside a search.
  std::vector<Run> all;
  std::vector<double> times, cpu;
  double stall = 0, during = 0;
  for (int i = 0; i < runs; ++i) {
    all.push_back(search_once(file, keyword, doc, false, scan));
    times.push_back(all.back().ms);
    cpu.push_back(all.back().cpu_ms);
    stall = std::max(stall, all.back().stall_ms);
    std::printf("run %d: search_ms=%.0f stall_ms=%.1f\n", i + 1, all.back().ms, all.back().stall_ms);
  }
  for (int i = 0; i < runs; ++i) {
    // Each beside a whole reading of the document: kept texts would leave the GUI nothing to race.
    SearchPageTextCache::instance().clear();
    const Run r = search_once(file, keyword, doc, true, scan);
    stall = std::max(stall, r.stall_ms);
    during = std::max(during, r.worst_thumbnail_ms);
    std::printf("run %d with thumbnails: search_ms=%.0f stall_ms=%.1f worst_thumbnail_ms=%.1f\n", i + 1, r.ms,
                r.stall_ms, r.worst_thumbnail_ms);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("search_ms best=%.0f median=%.0f cpu_best=%.0f cpu_median=%.0f\n", times.front(),
              times[times.size() / 2], cpu.front(), cpu[cpu.size() / 2]);
  std::printf("thumbnail_ms_alone=%.1f thumbnail_ms_during=%.1f\n", alone, during);
  std::printf("longest_stall_ms=%.1f\n", stall);
  std::printf("matched_pages=%d\n", all.back().matched);
  JobRunner::instance().shutdown(3000);
  return 0;
}
