// Times the wheel zoom on an A4 text page offscreen: from the last notch to the sharp image
// at 300 %, and the GUI thread's longest stall during a 20-notch gesture (1 ms probe timer).
//
// usage: wheel_bench [file.pdf]   (without a file an A4 text page is generated)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_view.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"
#include "view/zoom_wheel_state.h"

namespace {

// Objects get their numbers from the order of the add calls: catalog 1, page tree 2, font 3, page
// 4, content 5. The references such as "4 0 R" are written by hand, so adding or moving an object
// means changing them too.
QByteArray make_a4_text_pdf() {
  QByteArray out = "%PDF-1.4\n";
  std::vector<qint64> offsets;
  auto add = [&](const QByteArray& body) {
    // The offset is stored before the object is appended, because the xref table needs the
    // position of its first byte. The size after the push is then the object's number, starting at
    // 1.
    offsets.push_back(out.size());
    out += QByteArray::number(static_cast<int>(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
  };
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add("<< /Type /Pages /Kids [4 0 R] /Count 1 >>");
  add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // The quote operator moves down by the leading of 12 before it shows its string. From 800 the 60
  // lines therefore sit at 788 down to 80, all within the page height of 841.89.
  QByteArray content = "0.85 0.9 1 rg 50 700 495 90 re f 0 g\nBT /F1 10 Tf 12 TL 56 800 Td\n";
  for (int line = 0; line < 60; ++line)
    content += "(Line " + QByteArray::number(line + 1) + ": The quick brown fox jumps over the lazy dog, again.) '\n";
  content += "ET\n";
  add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 3 0 R >> >> "
      "/Contents 5 0 R >>");
  // The length counts the content alone, without the newline put before endstream.
  add("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
  const qint64 xref = out.size();
  // The count is one more than the objects, here 6, because entry 0 is the head of the free list.
  out += "xref\n0 " + QByteArray::number(static_cast<int>(offsets.size()) + 1) + "\n0000000000 65535 f \n";
  // Each xref entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the
  // letter, a space and the newline. Dropping the trailing space would break the table.
  for (qint64 off : offsets) out += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
  out += "trailer\n<< /Size " + QByteArray::number(static_cast<int>(offsets.size()) + 1) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";
  return out;
}

// Sends one wheel event with Ctrl held; a delta of 120 is one notch. sendEvent returns only after
// the event has been handled, so callers can time the call or look at the widget right after it.
void notch(PDFPageWidget& w, int delta) {
  QWidget* port = w.scroll_area()->viewport();
  const QPoint at(port->width() / 2, port->height() / 3);
  QWheelEvent ev(QPointF(at), QPointF(port->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                 Qt::ControlModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(port, &ev);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before QApplication, which picks its platform plugin when constructed. A value the
  // user has set is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QString path;
  if (argc > 1) {
    path = QString::fromLocal8Bit(argv[1]);
  } else {
    path = QDir::temp().filePath(QStringLiteral("olven_wheel_bench_a4.pdf"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(make_a4_text_pdf()) < 0) return 1;
  }
  auto doc = std::make_shared<PDFDocument>(path);
  if (!doc->load_pdf()) {
    std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
    return 1;
  }
  PDFPageWidget widget(doc, nullptr);
  widget.resize(1280, 900);
  widget.show();
  wait_until([] { return false; }, 100);

  // 0. The bare PDFium render of the whole page at 300 % on this machine, for scale.
  {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      PdfRenderOptions options;
      options.scale = 3.0;
      QElapsedTimer t;
      t.start();
      const QImage image = render_pdf_page(*doc->handle(), 0, options);
      ms.push_back(t.nsecsElapsed() / 1e6);
      if (image.isNull()) return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("bare PDFium render of the page at 300 %%: median %.1f ms\n", ms[ms.size() / 2]);
  }

  // 1. Last notch (240 % -> 300 %) to the sharp image.
  std::vector<double> band_ms, whole_ms, start_ms;
  for (int round = 0; round < 5; ++round) {
    set_zoom(widget, 2.4);
    // Without this, later rounds could find the 300 % image of an earlier one and would time a
    // cache hit.
    widget.drop_render_caches();
    widget.render_page();
    wait_until([] { return false; }, 50);
    const int renders = widget.pdfium_render_count();
    QElapsedTimer t;
    t.start();
    notch(widget, 120);
    if (widget.pdfium_render_count() != renders) std::printf("!! the preview rendered with PDFium\n");
    // Taken straight after the notch, while the preview is showing. A different cacheKey later
    // means the label has got another pixmap.
    const qint64 preview_key = widget.shown_pixmap().cacheKey();
    // The three waits share one timer, so the times add up: worker started, first new pixmap
    // shown, whole page cached at 300 %. Each includes the ones before it.
    wait_until([&] { return widget.sharp_render_running(); });
    start_ms.push_back(t.nsecsElapsed() / 1e6);
    wait_until([&] { return widget.shown_pixmap().cacheKey() != preview_key; });
    band_ms.push_back(t.nsecsElapsed() / 1e6);
    // The key may be absent, so it is tested before percent is read.
    wait_until([&] { return widget.single_render_cache_key() && widget.single_render_cache_key()->percent == 300; });
    whole_ms.push_back(t.nsecsElapsed() / 1e6);
    // Lets the worker finish, so that its work doesn't run into the next round's measurement.
    wait_until([&] { return !widget.sharp_render_running(); }, 2000);
  }
  std::sort(start_ms.begin(), start_ms.end());
  std::sort(band_ms.begin(), band_ms.end());
  std::sort(whole_ms.begin(), whole_ms.end());
  std::printf("A4 at 300 %%, last notch -> sharp visible band: median %.1f ms; -> whole sharp page: median %.1f ms\n",
              band_ms[band_ms.size() / 2], whole_ms[whole_ms.size() / 2]);
  std::printf("  (the worker starts %.1f ms after the notch: the gesture's 90 ms settle and 180 ms quiet)\n",
              start_ms[start_ms.size() / 2]);

  // 2. A 20-notch gesture, 30 ms apart, with a 1 ms probe measuring the GUI thread's stalls.
  for (const double start : {0.5, 3.0}) {
    set_zoom(widget, start);
    widget.drop_render_caches();
    widget.render_page();
    wait_until([] { return false; }, 100);
    QElapsedTimer clock;
    clock.start();
    // A gap is the time between two probe ticks. The probe runs in the GUI thread's event loop, so
    // a blocked thread delays it: ticks at 10 ms and 45 ms give a gap of 35 ms. These variables
    // are declared before the timers whose lambdas refer to them, and so outlive them.
    qint64 last_tick = clock.nsecsElapsed(), worst_gap = 0, worst_notch = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      worst_gap = std::max(worst_gap, now - last_tick);
      last_tick = now;
    });
    probe.start();
    const int renders = widget.pdfium_render_count();
    int sent = 0;
    QTimer driver;
    driver.setInterval(30);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      const qint64 before = clock.nsecsElapsed();
      // Starts at 50 % zoom in and those at 300 % zoom out.
      notch(widget, start < 1.0 ? 120 : -120);
      worst_notch = std::max(worst_notch, clock.nsecsElapsed() - before);
      if (++sent == 20) driver.stop();
    });
    driver.start();
    wait_until([&] { return sent == 20; });
    // Read before the wait below, so renders that begin after the gesture aren't counted.
    const int gesture_renders = widget.pdfium_render_count() - renders;
    const double end_zoom = widget.view().zoom_level;
    wait_until([&] { return false; }, 800);  // the settle and the sharp render
    // The probe has run through the settle as well, so the longest stall may come from that phase
    // and not from a notch.
    probe.stop();
    std::printf("20 notches from %.0f %% to %.0f %%: longest GUI stall %.1f ms, slowest notch %.1f ms, "
                "PDFium renders during the gesture %d\n",
                start * 100, end_zoom * 100, worst_gap / 1e6, worst_notch / 1e6, gesture_renders);
  }
  return 0;
}
