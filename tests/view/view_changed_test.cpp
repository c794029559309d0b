// Which of the page widget's commands tell which ViewChange flags, each in one view_changed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/continuous_strip.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"
#include "support/view_edit.h"

namespace {

// Wide enough that a facing pair and a turned page fit by height without a scroll bar, so
// the fit zoom depends on the height alone.
const QSize WINDOW(1600, 900);

// Polls in 10 ms steps for at most 500 rounds, about 5 s, until neither a refit nor continuous
// rows are pending, then handles what is still queued. A timeout is not reported: the caller
// simply goes on with the work still pending.
void settle(PDFPageWidget& w) {
  for (int i = 0; i < 500 && (w.refit_pending() || w.continuous_rows_pending()); ++i) QTest::qWait(10);
  QApplication::processEvents();
}

// Returns a shown widget in paged view with its first render done, or null when the document
// doesn't load or the window isn't exposed in time. Fitting, rendering and settling happen here,
// before a caller can connect, so the signals of the start-up don't reach a test's list. The
// counter gives each call its own directory, since one test opens many widgets.
std::unique_ptr<PDFPageWidget> open_widget(std::shared_ptr<PDFDocument>& doc) {
  static int n = 0;
  std::vector<TestPdfPage> pages(6);
  for (TestPdfPage& p : pages) {
    p.width = 300;
    p.height = 400;
  }
  const QString path = write_test_pdf(make_test_dir(QStringLiteral("view_changed%1").arg(++n)) + "/doc.pdf", pages);
  doc = std::make_shared<PDFDocument>(path);
  if (!doc->load_pdf()) return nullptr;
  auto w = std::make_unique<PDFPageWidget>(doc, nullptr);
  // Set before the first render, so an error during the set-up fails the test as well.
  w->set_render_error_handler([](const QString&, const QString& text) { ADD_FAILURE() << text.toStdString(); });
  w->resize(WINDOW);
  w->show();
  if (!QTest::qWaitForWindowExposed(w.get())) return nullptr;
  w->auto_fit_to_window();
  w->render_page();
  settle(*w);
  return w;
}

}  // namespace

// Runs each case on a fresh widget, so no mode, zoom or page carries over. The whole list of
// signals is compared: the same flags split over two signals fail just as a missing or an extra
// flag does.
TEST(ViewChanged, EachCommandTellsItsFlagsOnce) {
  using Step = void (*)(PDFPageWidget&);
  struct Case {
    const char* what;
    Step before;  // brings the view where the command starts; not observed
    Step command;
    ViewChanges expected;  // 0: no view_changed at all
  };
  const Step paged = [](PDFPageWidget&) {};
  // Settles before the observation starts, because rows still pending from the mode switch could
  // otherwise add signals to those of the command.
  const Step continuous = [](PDFPageWidget& w) {
    w.set_continuous_mode();
    settle(w);
  };
  const Case cases[] = {
      {"a page turn in paged view draws the new page", paged, [](PDFPageWidget& w) { w.next_page(); },
       ViewChangePage | ViewChangeRedrawn},
      {"a page turn past the last page does nothing",
       [](PDFPageWidget& w) { w.go_to_page(PageIndex(5)); }, [](PDFPageWidget& w) { w.next_page(); }, 0},
      {"a render of the same state is only a redraw", paged, [](PDFPageWidget& w) { w.render_page(); },
       ViewChangeRedrawn},
      {"a zoom lays the page out anew", paged, [](PDFPageWidget& w) { w.set_zoom(1.5); },
       ViewChangeZoom | ViewChangeRedrawn | ViewChangeLayout},
      {"the same zoom again still lays it out", [](PDFPageWidget& w) { w.set_zoom(1.5); },
       [](PDFPageWidget& w) { w.set_zoom(1.5); }, ViewChangeRedrawn | ViewChangeLayout},
      {"two-page view keeps the fit-height zoom", paged, [](PDFPageWidget& w) { w.set_dual_page_mode(); },
       ViewChangeMode | ViewChangeRedrawn | ViewChangeLayout},
      {"the mode already shown is laid out again", paged, [](PDFPageWidget& w) { w.set_single_page_mode(); },
       ViewChangeRedrawn | ViewChangeLayout},
      {"a turn refits the turned page", paged, [](PDFPageWidget& w) { w.rotate_right(); },
       ViewChangeRotation | ViewChangeZoom | ViewChangeRedrawn | ViewChangeLayout},
      {"a resize that keeps the fit-height zoom", paged,
       [](PDFPageWidget& w) {
         // The height stays at 900 while the width drops to 1500, so the fit-height zoom comes out
         // the same and the zoom flag must be absent.
         w.resize(WINDOW.width() - 100, WINDOW.height());
         // A refit may still be pending when resize returns; waiting inside the command lets its
         // signal be recorded.
         settle(w);
       },
       ViewChangeRedrawn | ViewChangeLayout},
      {"fullscreen draws nothing", paged, [](PDFPageWidget& w) { w.set_fullscreen(true); }, ViewChangeFullscreen},
      {"continuous view", paged, [](PDFPageWidget& w) { w.set_continuous_mode(); },
       ViewChangeMode | ViewChangeLayout},
      {"a page turn in continuous view only scrolls", continuous, [](PDFPageWidget& w) { w.next_page(); },
       ViewChangePage},
      {"a scroll of the bar onto a later page", continuous,
       [](PDFPageWidget& w) {
         QScrollBar* bar = w.scroll_area()->verticalScrollBar();
         // Moves the bar itself to the top of the third row instead of calling a page command, so
         // the page change has to come from the scroll position.
         bar->setValue(w.continuous_strip().row_tops().value(2));
       },
       ViewChangePage},
      {"a render in continuous view is a redraw", continuous, [](PDFPageWidget& w) { w.render_page(); },
       ViewChangeRedrawn},
      {"back to paged view", continuous, [](PDFPageWidget& w) { w.set_page_by_page_mode(); },
       ViewChangeMode | ViewChangeRedrawn | ViewChangeLayout},
      {"a wheel-zoom preview draws the stretched page; its zoom is told when the sharp page lands", paged,
       [](PDFPageWidget& w) {
         w.set_wheel_zoom(1.2);
         w.show_zoom_preview(1.2, std::nullopt);
       },
       ViewChangeRedrawn},
  };
  for (const Case& c : cases) {
    // Declared before the widget so that it is destroyed after it.
    std::shared_ptr<PDFDocument> doc;
    std::unique_ptr<PDFPageWidget> w = open_widget(doc);
    ASSERT_TRUE(w) << c.what;
    c.before(*w);
    std::vector<ViewChanges> told;
    // Connected after the preparing step, which keeps the signals of that step out of the list.
    QObject::connect(w.get(), &PDFPageWidget::view_changed, [&told](ViewChanges changes) { told.push_back(changes); });
    c.command(*w);
    // An expected 0 becomes an empty list, not a list holding 0, so a signal without flags would
    // fail too.
    const std::vector<ViewChanges> expected = c.expected ? std::vector<ViewChanges>{c.expected} : std::vector<ViewChanges>{};
    EXPECT_EQ(told, expected) << c.what;
  }
}
