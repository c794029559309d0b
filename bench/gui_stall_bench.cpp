// Measures the GUI thread's longest stall (a 1 ms timer's worst lateness) while background
// renders run: (a) a sharp render of a dense page at 900 % with wheel, scroll, key and
// toolbar-like calls arriving, (b) a job rendering 50 pages at 264 dpi beside a continuous
// view being scrolled, (c) the AI panel's start (on X11 its browser process started and
// embedded; elsewhere in process: module, engine, browser), (d) the print dialog opening for
// the system's printers, and the paged view's own pictures: (e) turning onto a generated page
// that takes seconds to draw, resizing and zooming while it draws, (f) a zoom to the render
// cap, (g) a window resized in steps with the page refitted. (c) to (g) report the own share
// of the stall (not waiting for a CPU) beside the whole stall.
//
// usage: gui_stall_bench [FILE] [--web-and-print] [--paged]   (without a file a 50-page dense
// document is generated; --web-and-print runs (c) and (d) alone, best under xvfb-run with
// QT_QPA_PLATFORM=xcb; --paged runs (e) to (g) alone)
// Line (b0) is the scrolling strip alone, for scale (its rows render as jobs). The last line
// is longest_stall_ms=N, the larger of (a) and (b).
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "bench_stall.h"
#include "bench_view.h"
#include "aipanel/ai_browser.h"
#include "aipanel/ai_web_panel.h"
#include "aipanel/remote_ai_browser.h"
#include "core/job_runner.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/program_icon.h"
#include "core/render_bounds.h"
#include "platform/capabilities.h"
#include "print/print_dialog.h"
#include "print/printer_catalog.h"
#include "support/hostile_pdfs.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"
#include "view/zoom_wheel_state.h"

namespace {

// A4 pages sharing one dense content stream: thousands of stroked curves and text runs.
constexpr int FILLED_SHAPES = 500;

QByteArray make_dense_pdf(int pages) {
  QByteArray content;
  content.reserve(1 << 20);
  std::uint32_t seed = 12345;
  auto rnd = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(n));
  };
  content += "0.3 w\n";
  // Thin curves: cheap at 100 %, their cost grows with the zoom.
  for (int i = 0; i < 1500; ++i) {
    const int x = rnd(560) + 10, y = rnd(800) + 20;
    content += QByteArray::number(rnd(100) / 100.0) + " " + QByteArray::number(rnd(100) / 100.0) + " " +
               QByteArray::number(rnd(100) / 100.0) + " RG " + QByteArray::number(x) + " " + QByteArray::number(y) +
               " m " + QByteArray::number(x + rnd(60) - 30) + " " + QByteArray::number(y + rnd(60) - 30) + " " +
               QByteArray::number(x + rnd(60) - 30) + " " + QByteArray::number(y + rnd(60) - 30) + " " +
               QByteArray::number(x + rnd(40) - 20) + " " + QByteArray::number(y + rnd(40) - 20) + " c S\n";
  }
  // Filled curved shapes: their cost follows the pixels they cover.
  for (int i = 0; i < FILLED_SHAPES; ++i) {
    const int x = rnd(500) + 10, y = rnd(760) + 20, w = rnd(120) + 20, h = rnd(120) + 20;
    content += QByteArray::number(rnd(100) / 100.0) + " " + QByteArray::number(rnd(100) / 100.0) + " 0.8 rg " +
               QByteArray::number(x) + " " + QByteArray::number(y) + " m " + QByteArray::number(x + w) + " " +
               QByteArray::number(y) + " " + QByteArray::number(x + w) + " " + QByteArray::number(y + h) + " " +
               QByteArray::number(x + w / 2) + " " + QByteArray::number(y + h) + " c " + QByteArray::number(x) + " " +
               QByteArray::number(y + h / 2) + " l h f\n";
  }
  content += "0 g BT /F1 6 Tf 7 TL 20 830 Td\n";
  for (int line = 0; line < 115; ++line)
    content += "(Line " + QByteArray::number(line) + " dense text run with many glyphs to draw at any zoom ok) '\n";
  content += "ET\n";

  QByteArray out = "%PDF-1.4\n";
  std::vector<qint64> offsets;
  auto add = [&](const QByteArray& body) {
    offsets.push_back(out.size());
    out += QByteArray::number(static_cast<int>(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
  };
  QByteArray kids;
  for (int i = 0; i < pages; ++i) kids += QByteArray::number(5 + i) + " 0 R ";
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>");
  add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  add("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
  for (int i = 0; i < pages; ++i) {
    add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents 4 0 R >>");
  }
  const qint64 xref = out.size();
  out += "xref\n0 " + QByteArray::number(static_cast<int>(offsets.size()) + 1) + "\n0000000000 65535 f \n";
  for (qint64 off : offsets) out += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
  out += "trailer\n<< /Size " + QByteArray::number(static_cast<int>(offsets.size()) + 1) +
         " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
  return out;
}

// ---- the three things the bench asks of the view ----
void start_sharp_render(ZoomWheelController* ctl, PDFPageWidget* w) { ctl->request_sharp_render_now(w); }
bool sharp_render_running(const PDFPageWidget& w) { return w.sharp_render_running(); }
bool render_page_for_worker(const std::shared_ptr<PDFDocument>& doc, int page, double scale, const CancelToken& token) {
  PageRenderRequest request;
  request.document = doc;
  request.first_page = page;
  request.zoom = scale;
  request.cancel = token;
  request.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  return render_pages(request).ok();
}

void send_wheel(PDFPageWidget& w, int delta) {
  QWidget* port = w.scroll_area()->viewport();
  const QPoint at(port->width() / 2, port->height() / 2);
  QWheelEvent ev(QPointF(at), QPointF(port->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                 Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(port, &ev);
}

// What the window does on the GUI thread many times a second: wheel, scroll, keys, toolbar.
void user_traffic(PDFPageWidget& w, int tick) {
  send_wheel(w, tick % 2 ? 120 : -120);
  QKeyEvent key(QEvent::KeyPress, tick % 2 ? Qt::Key_Down : Qt::Key_Up, Qt::NoModifier);
  QApplication::sendEvent(&w, &key);
  QScrollBar* h = w.scroll_area()->horizontalScrollBar();
  h->setValue(h->value() + (tick % 2 ? 7 : -7));
  volatile bool open = w.has_document();
  volatile int pages = w.page_count() + w.document()->get_page_count();
  volatile bool loaded = w.document()->handle() != nullptr;
  (void)open;
  (void)pages;
  (void)loaded;
  w.update_zoom_display();
}

// (a) The sharp render of page 1 at 900 %, three times, with traffic every 4 ms.
double phase_sharp_render(const std::shared_ptr<PDFDocument>& doc) {
  PDFPageWidget widget(doc, nullptr);
  QComboBox zoom_box;
  zoom_box.setEditable(true);
  widget.set_zoom_box(&zoom_box);
  widget.resize(1200, 900);
  widget.show();
  wait_until([] { return false; }, 100);
  ZoomWheelController* ctl = widget.zoom_wheel_controller();

  double worst = 0;
  for (int round = 0; round < 3; ++round) {
    set_zoom(widget, 1.0);
    widget.render_page();
    wait_until([] { return false; }, 50);
    // The settled gesture at 900 %: a stretched preview, then the sharp render in the back.
    const double zoom = 9.0 - round * 0.25;
    widget.render_paged_zoom_preview(zoom);
    QScrollBar* v = widget.scroll_area()->verticalScrollBar();
    v->setValue(v->maximum() / 2);
    StallProbe probe;
    probe.start();
    start_sharp_render(ctl, &widget);
    int tick = 0;
    double slowest_call = 0;
    QTimer traffic;
    traffic.setInterval(4);
    QObject::connect(&traffic, &QTimer::timeout, [&] {
      QElapsedTimer call;
      call.start();
      user_traffic(widget, ++tick);
      slowest_call = std::max(slowest_call, call.nsecsElapsed() / 1e6);
    });
    traffic.start();
    QElapsedTimer t;
    t.start();
    wait_until([&] { return !sharp_render_running(widget); }, 30000);
    const double ms = t.nsecsElapsed() / 1e6;
    wait_until([] { return false; }, 50);
    traffic.stop();
    const double stall = probe.stop();
    std::printf("(a) round %d: sharp render at %.0f %% took %.0f ms, longest GUI stall %.1f ms "
                "(slowest traffic call %.1f ms, page %d)\n",
                round + 1, zoom * 100, ms, stall, slowest_call, widget.view().current_page + 1);
    std::printf("    %s\n", qPrintable(probe.summary()));
    worst = std::max(worst, stall);
  }
  return worst;
}

// (b) A job renders 50 pages at 264 dpi while the continuous view scrolls.
double phase_worker_beside_strip(const std::shared_ptr<PDFDocument>& doc, bool with_worker) {
  PDFPageWidget widget(doc, nullptr);
  widget.resize(1000, 800);
  widget.show();
  wait_until([] { return false; }, 100);
  set_zoom(widget, 1.0);
  widget.set_continuous_mode();
  wait_until([] { return false; }, 200);

  std::atomic<int> rendered{0};
  JobRunner runner;
  JobId job = 0;
  bool finished = !with_worker;
  StallProbe probe;
  probe.start();
  if (with_worker) {
    const int count = doc->get_page_count();
    job = runner.start<int>(
        JobKind::PageOcr, &widget,
        [doc, count, &rendered](JobContext& ctx) {
          for (int i = 0; i < 50; ++i) {
            ctx.throw_if_cancelled();
            if (!render_page_for_worker(doc, i % count, 264.0 / 72.0, ctx.token())) return -1;
            rendered.fetch_add(1);
          }
          return 50;
        },
        JobHandlers<int>{[&finished](JobId, int) { finished = true; },
                         [&finished](JobId, const JobFailure&) { finished = true; }, {}});
  }
  QScrollBar* v = widget.scroll_area()->verticalScrollBar();
  int tick = 0;
  QTimer traffic;
  traffic.setInterval(16);
  QObject::connect(&traffic, &QTimer::timeout, [&] {
    ++tick;
    v->setValue((v->value() + 60) % std::max(1, v->maximum()));
    volatile bool open = widget.has_document();
    volatile int pages = widget.page_count();
    (void)open;
    (void)pages;
    widget.update_zoom_display();
  });
  traffic.start();
  QElapsedTimer t;
  t.start();
  wait_until([&] { return finished && (with_worker || t.elapsed() > 3000); }, 120000);
  traffic.stop();
  const double stall = probe.stop();
  if (job) runner.wait(job, 10000);
  if (with_worker) {
    std::printf("(b) 50 pages at 264 dpi in %.0f ms beside the scrolling strip: longest GUI stall %.1f ms "
                "(%d strip rows drawn)\n",
                t.nsecsElapsed() / 1e6, stall, widget.pdfium_render_count());
  } else {
    std::printf("(b0) the scrolling strip alone: longest GUI stall %.1f ms (%d strip rows drawn)\n", stall,
                widget.pdfium_render_count());
  }
  std::printf("    %s\n", qPrintable(probe.summary()));
  return stall;
}

// ---- the web panel's start and the print dialog's opening ----

// Runs the event loop until `done` (or `bound_ms`), with the probe on; the probe's worst gaps.
StallProbe::Gap run_probed(StallProbe& probe, const std::function<bool()>& done, int bound_ms) {
  probe.start();
  wait_until(done, bound_ms);
  wait_until([] { return false; }, 50);
  probe.stop();
  return probe.worst_own();
}

// (c) On X11 the browser runs in its own process: the panel made, the process started and its
// window embedded, until the page has loaded there.
double phase_web_panel_start_in_own_process(QWidget& window) {
  // The reader's window shows Chinese text everywhere before the panel starts: the fonts for
  // it are loaded already, as they are here.
  QLabel chinese(QStringLiteral("正在启动网页组件… 请配置 AI 网页地址。"), &window);
  chinese.show();
  wait_until([] { return false; }, 200);
  StallProbe probe;
  AIWebPanel* panel = nullptr;
  QElapsedTimer t;
  QTimer::singleShot(0, &window, [&] {
    t.start();
    panel = new AIWebPanel(&window, QString(), &window);
    panel->resize(720, 760);
    panel->show();
    panel->set_url(QStringLiteral("data:text/html,<title>panel</title><body>panel</body>"));
  });
  const StallProbe::Gap start = run_probed(
      probe, [&] { return panel && (!panel->browser || panel->browser->page_title() == QLatin1String("panel")); },
      60000);
  const bool shown = panel && panel->browser && panel->browser->page_title() == QLatin1String("panel");
  std::printf("(c) web panel in its own process (olven-web): page %s in %.0f ms, longest own stall %.1f ms\n    %s\n",
              shown ? "shown" : "NOT shown", t.nsecsElapsed() / 1e6, start.own_ms(), qPrintable(probe.summary()));
  if (panel && panel->browser) panel->browser->shut_down();
  delete panel;
  return start.own_ms();
}

// (c) The AI panel's warm-up as the window runs it: the module mapped on a worker, then the
// engine started and the browser made on later turns, until the page has loaded.
double phase_web_panel_start() {
  QWidget window;
  window.resize(1000, 800);
  window.show();
  wait_until([] { return false; }, 100);
  WEBVIEW2_AVAILABLE = probe_webengine().isEmpty();
  if (web_engine_start_problem(current_web_engine_start_facts()) != WebEngineStartProblem::None) {
    std::printf("(c) web panel: the engine cannot start here (not installed, or as root without "
                "QTWEBENGINE_DISABLE_SANDBOX=1)\n");
    return 0;
  }
  if (use_remote_ai_browser()) return phase_web_panel_start_in_own_process(window);
  StallProbe probe;
  bool loaded = false, module_done = false;
  QElapsedTimer t;
  t.start();
  load_ai_web_module_in_background(&window, [&](bool ok) {
    module_done = true;
    loaded = ok;
  });
  const StallProbe::Gap module = run_probed(probe, [&] { return module_done; }, 60000);
  const double module_ms = t.nsecsElapsed() / 1e6;
  std::printf("(c) web module mapped in %.0f ms: longest own stall %.1f ms\n    %s\n", module_ms, module.own_ms(),
              qPrintable(probe.summary()));
  if (!loaded) {
    std::printf("(c) the web module did not load\n");
    return module.own_ms();
  }
  // The engine's start is one call on the GUI thread; its length is the stall.
  QElapsedTimer engine_call;
  bool engine_done = false;
  double engine_ms = 0;
  QTimer::singleShot(0, &window, [&] {
    engine_call.start();
    start_ai_web_engine();
    engine_ms = engine_call.nsecsElapsed() / 1e6;
    engine_done = true;
  });
  const StallProbe::Gap engine = run_probed(probe, [&] { return engine_done; }, 60000);
  std::printf("(c) web engine start: %.0f ms on the GUI thread, longest own stall %.1f ms\n    %s\n", engine_ms,
              engine.own_ms(), qPrintable(probe.summary()));
  AIWebPanel* panel = nullptr;
  QTimer::singleShot(0, &window, [&] {
    panel = new AIWebPanel(&window, QString(), &window);
    panel->resize(720, 760);
    panel->show();
    panel->set_url(QStringLiteral("data:text/html,<title>panel</title><body>panel</body>"));
  });
  const StallProbe::Gap browser = run_probed(
      probe, [&] { return panel && (!panel->browser || panel->browser->page_title() == QLatin1String("panel")); },
      30000);
  std::printf("(c) browser made and its page loaded: longest own stall %.1f ms\n    %s\n", browser.own_ms(),
              qPrintable(probe.summary()));
  return std::max({module.own_ms(), engine.own_ms(), browser.own_ms()});
}

// The one print dialog, kept between print commands as the program keeps it.
PrintDialog* g_kept_print_dialog = nullptr;

// The reader by the time it prints: its start loaded the image plugins on a job, and after
// its first page it warmed printing (the print support mapped on a job, then the dialog to
// keep made on the GUI thread, whose stall is told here); its window shows its icon and
// Chinese text.
void be_the_reader_after_its_first_page() {
  static bool done = false;
  if (done) return;
  done = true;
  const JobId plugins = JobRunner::instance().start<int>(
      JobKind::Other, QCoreApplication::instance(),
      [](JobContext&) {
        QByteArray nothing("\0", 1);
        QBuffer buffer(&nothing);
        buffer.open(QIODevice::ReadOnly);
        (void)QImageReader(&buffer).format();
        return 0;
      },
      JobHandlers<int>{});
  wait_until([&] { return !JobRunner::instance().is_running(plugins); }, 120000);
  QWidget reader;
  reader.resize(1000, 800);
  const QString icon = program_icon_path(QCoreApplication::applicationDirPath());
  if (!icon.isEmpty()) reader.setWindowIcon(QIcon(icon));
  QLabel chinese(QStringLiteral("第 1 页，共 50 页 — 打开文件、另存为、朗读"), &reader);
  reader.show();
  wait_until([] { return false; }, 200);
  StallProbe probe;
  bool warmed = false;
  QElapsedTimer t;
  t.start();
  warm_up_print_support([&] {
    PrintDialog::make_kept(nullptr, nullptr, nullptr, [&](PrintDialog* made) {
      g_kept_print_dialog = made;
      warmed = true;
    });
  });
  const StallProbe::Gap warm = run_probed(probe, [&] { return warmed; }, 120000);
  std::printf("(d) printing warmed after the first page in %.0f ms: longest own stall %.1f ms\n    %s\n",
              t.nsecsElapsed() / 1e6, warm.own_ms(), qPrintable(probe.summary()));
}

// (d) The print dialog opening for the system's printers, until its lists and preview came.
double phase_print_dialog_open(const std::shared_ptr<PDFDocument>& doc, int round) {
  be_the_reader_after_its_first_page();
  QWidget window;
  window.resize(1000, 800);
  window.show();
  wait_until([] { return false; }, 100);
  StallProbe probe;
  // The program starts its kept dialog over at each print command.
  PrintDialog*& dialog = g_kept_print_dialog;
  bool opened = false;
  QElapsedTimer t;
  QTimer::singleShot(0, &window, [&] {
    t.start();
    opened = true;
    if (dialog) {
      dialog->start_over(doc, 0);
    } else {
      dialog = new PrintDialog(nullptr, doc);
    }
    dialog->show();
  });
  const StallProbe::Gap open = run_probed(
      probe, [&] { return opened && !dialog->catalog_loading() && !dialog->paper_loading() && !dialog->preview_rendering(); },
      120000);
  dialog->hide();
  dialog->put_away();
  std::printf("(d) round %d: print dialog with %d printer entries ready in %.0f ms: longest own stall %.1f ms\n    %s\n",
              round, dialog ? dialog->printer_combo->count() : 0, t.nsecsElapsed() / 1e6, open.own_ms(),
              qPrintable(probe.summary()));
  return open.own_ms();
}

// ---- the paged view's pictures ----

struct PagedFigure {
  double own_ms = 0;
  double whole_ms = 0;
  double own_beside_display_ms = 0;  // less the display server's own wait for a CPU
};

PagedFigure figure_of(const StallProbe& probe) {
  return {probe.worst_own().own_ms(), probe.worst().wall_ms,
          probe.worst_own_beside_display().own_beside_display_ms()};
}

void print_figure(const char* what, double took_ms, const StallProbe& probe) {
  const PagedFigure f = figure_of(probe);
  std::printf("%s in %.0f ms: longest own stall %.1f ms, whole stall %.1f ms\n    %s\n", what, took_ms, f.own_ms,
              f.whole_ms, qPrintable(probe.summary()));
}

// A window showing the document's first page fitted, its picture landed; then `act` with the
// probe on, until the view has its picture (and refit) again.
PagedFigure measure_paged(const std::shared_ptr<PDFDocument>& doc, const char* what,
                          const std::function<void(PDFPageWidget&)>& act) {
  PDFPageWidget widget(doc, nullptr);
  widget.resize(1200, 900);
  widget.show();
  wait_until([] { return false; }, 100);
  widget.auto_fit_to_window();
  widget.render_page();
  wait_until([&] { return !widget.paged_render_pending(); }, 60000);
  StallProbe probe;
  probe.start();
  QElapsedTimer t;
  t.start();
  act(widget);
  wait_until([&] { return !widget.refit_pending() && !widget.paged_render_pending(); }, 600000);
  const double took = t.nsecsElapsed() / 1e6;
  wait_until([] { return false; }, 50);
  probe.stop();
  print_figure(what, took, probe);
  return figure_of(probe);
}

// (e) Onto a page of 150,000 stroked lines, with a resize, a zoom step and a turn while it draws.
PagedFigure phase_heavy_page(const QString& path) {
  auto doc = std::make_shared<PDFDocument>(path);
  if (!doc->load_pdf()) return {};
  return measure_paged(doc, "(e) the heavy page turned to, resized, zoomed and drawn", [](PDFPageWidget& w) {
    w.next_page();
    wait_until([] { return false; }, 300);
    w.resize(1100, 840);  // the refit asks for the page again at its new size
    wait_until([] { return false; }, 300);
    w.zoom_in_clicked();
    wait_until([] { return false; }, 300);
    w.next_page();  // a light page, then back onto the heavy one
    wait_until([] { return false; }, 300);
    w.prev_page();
  });
}

// (f) A zoom to 6400 %: the picture is the capped 40-megapixel render, stretched.
PagedFigure phase_zoom_to_cap(const std::shared_ptr<PDFDocument>& doc) {
  return measure_paged(doc, "(f) zoom to 6400 % (the capped render)", [](PDFPageWidget& w) { w.set_zoom(64.0); });
}

// (g) The window resized in 12 steps of a drag, the page refitted after each burst.
PagedFigure phase_resize(const std::shared_ptr<PDFDocument>& doc) {
  return measure_paged(doc, "(g) 12 resize steps refitted and drawn", [](PDFPageWidget& w) {
    for (int step = 1; step <= 12; ++step) {
      w.resize(1200 - step * 25, 900 + step * 30);
      wait_until([] { return false; }, step % 4 == 0 ? 40 : 16);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QString path;
  // --web-and-print: only (c) and (d), which want a real display (xvfb-run) for the engine.
  bool only_web_and_print = false;
  bool only_paged = false;
  for (int i = 1; i < argc; ++i) {
    if (QLatin1String(argv[i]) == QLatin1String("--paged")) {
      only_paged = true;
    } else if (QLatin1String(argv[i]) == QLatin1String("--web-and-print")) {
      only_web_and_print = true;
    } else {
      path = QString::fromLocal8Bit(argv[i]);
    }
  }
  if (!path.isEmpty()) {
  } else {
    path = QDir::temp().filePath(QStringLiteral("olven_gui_stall_bench_dense.pdf"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(make_dense_pdf(50)) < 0) return 1;
  }
  auto doc = std::make_shared<PDFDocument>(path);
  if (!doc->load_pdf()) {
    std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
    return 1;
  }
  {
    PdfRenderOptions options;
    options.scale = 1.0;
    for (const double scale : {1.0, 1.0, 9.0}) {
      options.scale = scale;
      QElapsedTimer t;
      t.start();
      render_pdf_page(*doc->handle(), 0, options);
      std::printf("bare load and render of page 1 at %.0f %%: %.1f ms\n", scale * 100, t.nsecsElapsed() / 1e6);
    }
  }
  std::printf("load average at start: %s\n", qPrintable(load_average()));
  if (!only_web_and_print) {
    // The measure is the stall, not the bound: a page slower than it is drawn to its end.
    set_paged_render_time_limit_ms(3600000);
    const QString heavy_path = QDir::temp().filePath(QStringLiteral("olven_gui_stall_bench_heavy.pdf"));
    QFile heavy(heavy_path);
    if (!heavy.open(QIODevice::WriteOnly) || heavy.write(make_heavy_lines_pdf({false, true, false}, 150000)) < 0) return 1;
    heavy.close();
    const PagedFigure e = phase_heavy_page(heavy_path);
    const PagedFigure f = phase_zoom_to_cap(doc);
    const PagedFigure g = phase_resize(doc);
    std::printf("own_stall_ms heavy_page=%d zoom_to_cap=%d resize=%d (whole stall %d, %d, %d ms)\n",
                static_cast<int>(std::ceil(e.own_ms)), static_cast<int>(std::ceil(f.own_ms)),
                static_cast<int>(std::ceil(g.own_ms)), static_cast<int>(std::ceil(e.whole_ms)),
                static_cast<int>(std::ceil(f.whole_ms)), static_cast<int>(std::ceil(g.whole_ms)));
    if (StallProbe().splits_display_wait()) {
      std::printf("own_stall_ms with neither the GUI thread nor the display server waiting for a CPU: heavy_page=%d "
                  "zoom_to_cap=%d resize=%d\n",
                  static_cast<int>(std::ceil(e.own_beside_display_ms)), static_cast<int>(std::ceil(f.own_beside_display_ms)),
                  static_cast<int>(std::ceil(g.own_beside_display_ms)));
    }
    if (only_paged) {
      std::printf("load average at end: %s\n", qPrintable(load_average()));
      std::printf("longest_own_stall_ms=%d\n", static_cast<int>(std::ceil(std::max({e.own_ms, f.own_ms, g.own_ms}))));
      return 0;
    }
  }
  double a = 0, b = 0;
  if (!only_web_and_print) {
    a = phase_sharp_render(doc);
    phase_worker_beside_strip(doc, false);
    b = phase_worker_beside_strip(doc, true);
  }
  const double c = phase_web_panel_start();
  // The first opening in a process meets the dialog's widget kinds and styles for the first time.
  double d = 0;
  for (int round = 1; round <= 3; ++round) d = std::max(d, phase_print_dialog_open(doc, round));
  std::printf("own_stall_ms web_panel=%d print_dialog=%d\n", static_cast<int>(std::ceil(c)),
              static_cast<int>(std::ceil(d)));
  std::printf("load average at end: %s\n", qPrintable(load_average()));
  std::printf("longest_stall_ms=%d\n", static_cast<int>(std::ceil(std::max(a, b))));
  return 0;
}
