// Scrolls a document from top to bottom in the continuous view, offscreen, one viewport
// height per step with the events processed in between, and reports the GUI thread's time per
// step (the frames), how many steps showed a row still blank in the viewport, rows rendered
// per second (rows render as jobs and land when drawn) and resident memory.
//
// usage: scroll_bench FILE [--generate PAGES | --repeat PAGES] [--zoom PERCENT] [--dual] [--settle]
//   --generate PAGES  first write an A4 text document of PAGES pages to FILE (one standard
//                     font, not embedded: cheaper pages than real documents have)
//   --repeat PAGES    scroll FILE's own pages repeated to PAGES pages (joined by mutool merge
//                     into a temporary file): a long document with the real one's embedded
//                     fonts, pictures and contents
//   --settle          after each step also wait for the 60 ms fill and the upgrade queue
//                     (not counted in the step's time)
//   --bare            instead, render every page once with PDFium alone (what the document
//                     itself costs in memory when every page has been drawn)
// The last line sums it up: pages, rows per second, step median/95th/worst in ms, steps
// over a 60 Hz frame, blank steps and peak memory.
#include "bench_pdf.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "view/continuous_row_label.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"

namespace {

// Runs the event loop for a while, as a user pausing would.
void wait_ms(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

long peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;  // kilobytes on Linux
}

long current_rss_mib() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  const QList<QByteArray> parts = statm.readAll().split(' ');
  if (parts.size() < 2) return -1;
  return parts[1].toLong() * 4096 / (1024 * 1024);
}

// FILE's pages repeated to `pages` pages into `out` with mutool merge; false after saying why.
bool write_repeated(const QString& file, int pages, const QString& out) {
  PdfiumOpenResult opened = open_pdfium_document_safe(file);
  const int count = opened.doc ? opened.doc->page_count() : 0;
  opened.doc.reset();
  if (count <= 0 || pages <= 0) {
    std::fprintf(stderr, "cannot read the pages of %s\n", qPrintable(file));
    return false;
  }
  QStringList args{QStringLiteral("merge"), QStringLiteral("-o"), out};
  for (int left = pages; left > 0; left -= count) {
    args << file;
    if (left < count) args << QStringLiteral("1-%1").arg(left);
  }
  QProcess merge;
  merge.start(QStringLiteral("mutool"), args);
  if (!merge.waitForFinished(600000) || merge.exitStatus() != QProcess::NormalExit || merge.exitCode() != 0) {
    std::fprintf(stderr, "mutool merge failed: %s\n", merge.readAllStandardError().constData());
    return false;
  }
  return true;
}

// The q-quantile of sorted values (nearest rank).
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: scroll_bench FILE [--generate PAGES | --repeat PAGES] [--zoom PERCENT] [--dual] [--settle]\n");
    return 2;
  }
  QString path = args[1];
  QTemporaryDir scratch;
  double zoom = 1.0;
  bool dual = false;
  bool settle = false;
  bool bare = false;
  for (int i = 2; i < args.size(); ++i) {
    if (args[i] == "--generate" && i + 1 < args.size()) {
      QFile f(path);
      if (!f.open(QIODevice::WriteOnly) || f.write(make_a4_text_pdf(args[++i].toInt())) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
      }
    } else if (args[i] == "--repeat" && i + 1 < args.size()) {
      const QString repeated = scratch.filePath(QStringLiteral("repeated.pdf"));
      if (!scratch.isValid() || !write_repeated(path, args[++i].toInt(), repeated)) return 1;
      path = repeated;
    } else if (args[i] == "--zoom" && i + 1 < args.size()) {
      zoom = args[++i].toDouble() / 100.0;
    } else if (args[i] == "--dual") {
      dual = true;
    } else if (args[i] == "--settle") {
      settle = true;
    } else if (args[i] == "--bare") {
      bare = true;
    }
  }

  auto doc = std::make_shared<PDFDocument>(path);
  if (!doc->load_pdf()) {
    std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
    return 1;
  }
  if (bare) {
    const long rss_start = current_rss_mib();
    auto handle = doc->handle();
    QElapsedTimer clock;
    clock.start();
    PdfRenderOptions options;
    options.scale = zoom;
    const int count = doc->get_page_count();
    for (int i = 0; i < count; ++i) {
      std::lock_guard<std::recursive_mutex> doc_guard(doc->pdf_access_lock);
      std::lock_guard<std::recursive_mutex> pdfium_guard(_PDFIUM_GLOBAL_LOCK);
      if (render_pdf_page(*handle, i, options).isNull()) return 1;
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    std::printf("bare PDFium: %d pages in %.2f s, %.1f pages/s; resident %ld MiB before, %ld MiB after, peak %ld MiB\n",
                count, seconds, count / seconds, rss_start, current_rss_mib(), peak_rss_mib());
    return 0;
  }

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* widget = new PDFPageWidget(doc, nullptr, &window);
  widget->set_render_error_handler([](const QString&, const QString& text) {
    std::fprintf(stderr, "render error: %s\n", qPrintable(text));
  });
  layout->addWidget(widget);
  window.resize(1200, 900);
  window.show();
  wait_ms(50);
  const long rss_before = current_rss_mib();

  QElapsedTimer build_clock;
  build_clock.start();
  ViewState view = widget->view();
  view.user_has_changed_zoom = true;
  view.is_fit_to_height = view.is_fit_to_width = false;
  view.zoom_level = zoom;
  view.is_dual_page_mode = dual;
  widget->restore_view(view);
  widget->set_continuous_mode();
  QApplication::processEvents();
  const qint64 build_ms = build_clock.elapsed();
  const long rss_built = current_rss_mib();

  QScrollBar* bar = widget->scroll_area()->verticalScrollBar();
  const int step = std::max(1, widget->scroll_area()->viewport()->height());
  const int renders_before = widget->pdfium_render_count();
  std::vector<double> step_ms;
  int max_images = 0;
  int blank_steps = 0;
  QElapsedTimer clock;
  clock.start();
  for (int value = 0; value < bar->maximum();) {
    value = std::min(bar->maximum(), value + step);
    QElapsedTimer one;
    one.start();
    bar->setValue(value);
    QApplication::processEvents();
    step_ms.push_back(one.nsecsElapsed() / 1e6);
    // What this frame shows: a row in the viewport still without its image is a blank one.
    const auto& tops = widget->continuous_strip().row_tops();
    const auto& heights = widget->continuous_strip().row_heights();
    const auto& labels = widget->continuous_strip().labels();
    const int shown_top = bar->value(), shown_bottom = bar->value() + step;
    bool blank = false;
    for (int r = 0; r < labels.size() && r < tops.size() && r < heights.size(); ++r)
      if (tops[r] < shown_bottom && tops[r] + heights[r] > shown_top && !labels[r]->hasImage()) blank = true;
    blank_steps += blank ? 1 : 0;
    // A user pausing on the screen: the fill and the upgrades land before the next step.
    if (settle) {
      wait_ms(70);
      while (widget->continuous_strip().upgrade_scheduled()) wait_ms(45);
    }
    int images = 0;
    for (auto* label : widget->continuous_strip().labels()) images += label->hasImage() ? 1 : 0;
    max_images = std::max(max_images, images);
  }
  const double seconds = clock.nsecsElapsed() / 1e9;
  // Rows render as jobs: the last ones asked for land after the scroll has ended.
  QElapsedTimer landing;
  landing.start();
  while (widget->continuous_rows_pending() && landing.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double landing_ms = landing.nsecsElapsed() / 1e6;
  const int renders = widget->pdfium_render_count() - renders_before;
  std::sort(step_ms.begin(), step_ms.end());
  const double median = quantile(step_ms, 0.5);
  const double p95 = quantile(step_ms, 0.95);
  const double worst = step_ms.empty() ? 0 : step_ms.back();
  const auto over_frame = std::count_if(step_ms.begin(), step_ms.end(), [](double ms) { return ms > 1000.0 / 60; });

  std::printf("file: %s\n", qPrintable(path));
  std::printf("pages: %d, rows: %d, zoom: %.0f%%%s, viewport: %dx%d\n", widget->page_count(),
              static_cast<int>(widget->continuous_strip().labels().size()), zoom * 100, dual ? " (dual)" : "",
              widget->scroll_area()->viewport()->width(), widget->scroll_area()->viewport()->height());
  std::printf("build: %lld ms, canvas %dx%d\n", static_cast<long long>(build_ms), widget->continuous_strip().canvas()->width(),
              widget->continuous_strip().canvas()->height());
  std::printf("scroll: %zu steps of %d px in %.2f s, step median %.2f ms, 95th %.2f ms, worst %.2f ms, %lld over 16.7 ms\n",
              step_ms.size(), step, seconds, median, p95, worst, static_cast<long long>(over_frame));
  std::printf("steps that showed a blank row: %d of %zu\n", blank_steps, step_ms.size());
  std::printf("rows rendered: %d, %.1f rows/s; the last rows landed %.0f ms after the scroll ended\n", renders,
              seconds > 0 ? renders / seconds : 0.0, landing_ms);
  std::printf("rows holding an image at most: %d\n", max_images);
  std::printf("resident memory: %ld MiB before the strip, %ld MiB built, %ld MiB at the end, peak %ld MiB\n",
              rss_before, rss_built, current_rss_mib(), peak_rss_mib());
  const long peak = peak_rss_mib();
  malloc_trim(0);
  std::printf("after malloc_trim: %ld MiB\n", current_rss_mib());
  std::printf("pages=%d rows_per_s=%.1f step_median_ms=%.2f step_p95_ms=%.2f step_worst_ms=%.2f over_frame=%lld "
              "blank_steps=%d/%zu peak_rss_mib=%ld\n",
              widget->page_count(), seconds > 0 ? renders / seconds : 0.0, median, p95, worst,
              static_cast<long long>(over_frame), blank_steps, step_ms.size(), peak);
  return 0;
}
