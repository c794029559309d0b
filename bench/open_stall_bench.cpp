// Measures the GUI thread's longest stall (a 1 ms timer's worst lateness) while the main window
// opens a document through its real opening road: from the call until the first page is
// drawn. Each run opens it converted afresh (its conversion cache removed first) and then once
// more from the cache, closing the tab after each.
//
// usage: open_stall_bench FILE [--runs N]
// The last line is longest_stall_ms=N (the worst of every run) with the medians beside it.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench_prompts.h"
#include "bench_stall.h"
#include "convert/conversion_cache.h"
#include "core/job_runner.h"
#include "core/pdf_document.h"
#include "core/temp_dir.h"
#include "platform/capabilities.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"

namespace {

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct OpenRun {
  bool ok = false;
  double stall_ms = 0;
  double own_ms = 0;  // the longest stall less its wait for a CPU
  QString detail;
  double total_ms = 0;
};

// Opens `path`, waits for its first page on screen, closes its tab.
OpenRun open_once(PDFViewer& window, const QString& path) {
  OpenRun run;
  StallProbe probe;
  probe.start();
  QElapsedTimer t;
  t.start();
  window.open_pdf_file(path);
  PDFPageWidget* page = nullptr;
  run.ok = wait_until(
      [&] {
        if (!page) page = window.find_pdf_widget_by_filepath(path);
        return page && !page->shown_pixmap().isNull();
      },
      120000);
  run.total_ms = t.nsecsElapsed() / 1e6;
  // A little of the time after the page, where the deferred work of the opening runs.
  wait_until([] { return false; }, 300);
  run.stall_ms = probe.stop();
  run.own_ms = probe.worst_own().own_ms();
  run.detail = probe.summary();
  if (page) window.tabs()->close_tab(window.tabs()->indexOf(page));
  wait_until([] { return false; }, 200);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QString path;
  int runs = 5;
  const QStringList args = app.arguments().mid(1);
  for (int i = 0; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--runs") && i + 1 < args.size()) runs = std::max(1, args[++i].toInt());
    else path = QFileInfo(args[i]).absoluteFilePath();
  }
  if (path.isEmpty() || !QFileInfo::exists(path)) {
    std::fprintf(stderr, "usage: open_stall_bench FILE [--runs N]\n");
    return 2;
  }
  EPUB_SUPPORT = true;  // MuPDF is linked in; the start-up probe is not run here
  PrintedPrompts prompts;
  int worst = 0;
  double worst_own = 0;
  {
    PDFViewer window;
    window.use_prompts(prompts);
    window.resize(1400, 900);
    window.show();
    wait_until([] { return false; }, 500);
    std::vector<double> fresh, cached, fresh_own, cached_own;
    for (int i = 0; i <= runs; ++i) {
      for (const char* name : {EPUB_CACHE_DIR_NAME, MUPDF_CACHE_DIR_NAME, MD_STORY_CACHE_DIR_NAME})
        QDir(olven_temp_path(QString::fromLatin1(name))).removeRecursively();
      const OpenRun a = open_once(window, path);
      const OpenRun b = open_once(window, path);
      if (!a.ok || !b.ok) {
        std::fprintf(stderr, "run %d: the document did not open within 120 s (tabs %d)\n", i,
                     window.tabs()->count());
        return 1;
      }
      // The first round warms the file system and font caches; it is not counted.
      std::printf("%s %d: converted %.0f ms, longest GUI stall %.1f ms; from the cache %.0f ms, stall %.1f ms "
                  "(load %s)\n",
                  i == 0 ? "warm-up" : "run", i, a.total_ms, a.stall_ms, b.total_ms, b.stall_ms,
                  qPrintable(load_average()));
      std::printf("  converted: %s\n  from the cache: %s\n", qPrintable(a.detail), qPrintable(b.detail));
      std::fflush(stdout);
      if (i == 0) continue;
      fresh.push_back(a.stall_ms);
      cached.push_back(b.stall_ms);
      fresh_own.push_back(a.own_ms);
      cached_own.push_back(b.own_ms);
      worst_own = std::max(worst_own, std::max(a.own_ms, b.own_ms));
      worst = std::max(worst, static_cast<int>(std::ceil(std::max(a.stall_ms, b.stall_ms))));
    }
    std::printf("median stall: converted %.1f ms, from the cache %.1f ms\n", median(fresh), median(cached));
    std::printf("median stall not waiting for a CPU: converted %.1f ms, from the cache %.1f ms; worst %.1f ms\n",
                median(fresh_own), median(cached_own), worst_own);
    window.close();
  }
  JobRunner::instance().shutdown_and_join(EXIT_JOB_REPORT_AFTER_MS);
  std::printf("longest_stall_ms=%d\n", worst);
  return 0;
}
