// The page widget offscreen: paged renders, caches, facing pairs, errors, wheel and zoom box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <memory>
#include <vector>

#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/highlight_overlay.h"
#include "view/pdf_page_widget.h"
#include "support/view_edit.h"

namespace {

// Drives a real page widget over small generated PDFs and reads back what it shows: label size,
// pixels, per-page metrics, scroll position and a count of PDFium renders. The fixture's open()
// has to come first, since it creates both the document and the widget that the tests use. Tests
// then change the view state or call the widget's navigation, zoom and wheel paths, and compare
// the result with sizes worked out from the page dimensions. Render failures are collected in the
// fixture's error list, so a test can check that there were none, or how many. GREY is the ground
// expected around and between pages.
const QColor GREY(0x40, 0x40, 0x40);

// Sizes are in PDF units. At zoom 1.0 one unit becomes one label pixel, so a 200 by 100 page is
// expected as a 200 by 100 label.
TestPdfPage plain_page(double w, double h) {
  TestPdfPage p;
  p.width = w;
  p.height = h;
  return p;
}

// Holds one document and one widget per test. Helpers that edit the view state do not count as a
// render: tests call render_page() afterwards before they read the label or the metrics.
class PageWidgetTest : public ::testing::Test {
 protected:
  void open(const std::vector<TestPdfPage>& pages, QSize size = QSize(800, 900)) {
    // Counts up across the tests of a run, so each call writes its PDF under its own directory
    // name.
    static int n = 0;
    const QString path = write_test_pdf(make_test_dir(QStringLiteral("view%1").arg(++n)) + "/doc.pdf", pages);
    doc = std::make_shared<PDFDocument>(path);
    ASSERT_TRUE(doc->load_pdf());
    widget = std::make_unique<PDFPageWidget>(doc, nullptr);
    // Installed before the first show, so a failure in the fit render that follows the show is
    // recorded as well.
    widget->set_render_error_handler([this](const QString& title, const QString& text) {
      errors.push_back({title, text});
    });
    widget->resize(size);
    widget->show();
    // The viewport has its real size only once the window is up, and the fit and centring checks
    // depend on that size.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
  }

  // Shows the document at a fixed percentage, as the zoom box would.
  void set_zoom(double zoom) {
    // Both fit flags go off along with the user flag going on. With the user flag set, a pending
    // or later refit leaves this zoom alone, which keeps the expected pixel sizes exact.
    edit_view(*widget, [&](ViewState& v) {
      v.user_has_changed_zoom = true;
      v.is_fit_to_height = v.is_fit_to_width = false;
      v.zoom_level = zoom;
    });
  }

  // These are the pixels of the pixmap, not of the label. The two sizes differ when the label
  // stretches a capped image.
  QImage label_image() const { return widget->shown_pixmap().toImage(); }

  // One notch is 120; a negative delta moves forward through the document. sendEvent delivers at
  // once, so the page and scroll bar can be checked right after the call.
  void wheel(int delta) {
    QWidget* port = widget->scroll_area()->viewport();
    const QPointF at(port->width() / 2.0, port->height() / 2.0);
    // The pixel delta is left null, so the angle delta is the only movement the event carries.
    QWheelEvent ev(at, port->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(port, &ev);
  }

  // Members are destroyed in reverse order, so the widget goes before the fixture's own reference
  // to the document.
  std::shared_ptr<PDFDocument> doc;
  std::unique_ptr<PDFPageWidget> widget;
  std::vector<std::pair<QString, QString>> errors;
};

}  // namespace

TEST_F(PageWidgetTest, RedSquareRendersRedInTheLabelWithOneMetricsEntry) {
  TestPdfPage page = plain_page(200, 100);
  // The square spans 50 to 150 across and 25 to 75 up, so its centre is the page centre (100, 50).
  // That point stays the centre after a quarter turn, at (50, 100).
  page.rects.push_back({50, 25, 100, 50, QColor(255, 0, 0)});
  open({page});
  set_zoom(1.0);
  widget->render_page();
  ASSERT_TRUE(errors.empty());
  const QImage img = label_image();
  EXPECT_EQ(widget->page_label()->size(), QSize(200, 100));
  EXPECT_EQ(QColor(img.pixel(100, 50)), QColor(255, 0, 0));
  EXPECT_EQ(QColor(img.pixel(5, 5)), QColor(255, 255, 255));
  ASSERT_EQ(widget->render_metrics().size(), 1u);
  const PageRenderMetric& m = widget->render_metrics().at(0);
  EXPECT_EQ(QRect(m.x, m.y, m.w, m.h), QRect(0, 0, 200, 100));
  EXPECT_DOUBLE_EQ(m.page_h_pdf, 100.0);
  // The page sits centred on the grey viewport, with the read-aloud overlay laid over it.
  QWidget* port = widget->scroll_area()->viewport();
  const QRect on_port(widget->page_label()->mapTo(port, QPoint(0, 0)), widget->page_label()->size());
  EXPECT_EQ(on_port.center(), port->rect().center());
  EXPECT_EQ(widget->highlight_overlay()->geometry(), on_port);
  const QImage shot = port->grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(3, 3)), GREY);
  EXPECT_EQ(QColor(shot.pixel(on_port.center())), QColor(255, 0, 0));

  // Rotated a quarter turn, the red stays red and the label turns with the page.
  edit_view(*widget, [&](ViewState& v) { v.rotation = 90; });
  widget->render_page();
  EXPECT_EQ(widget->page_label()->size(), QSize(100, 200));
  EXPECT_EQ(QColor(label_image().pixel(50, 100)), QColor(255, 0, 0));
}

TEST_F(PageWidgetTest, ZoomsThatRoundToTheSamePercentRenderOnce) {
  open({plain_page(595.28, 841.89)});
  // The fit after the first show renders once whenever its timer comes; a user's zoom then
  // stops it. Renders are counted from here.
  ASSERT_TRUE(pump_until([&] { return !widget->refit_pending(); }));
  set_zoom(1.0);
  // Taken after the first fit has settled; a fit render landing later would be counted as one of
  // this test's own.
  const int before = widget->pdfium_render_count();
  widget->render_page();
  EXPECT_EQ(widget->pdfium_render_count() - before, 1);
  const QSize natural = widget->page_label()->size();
  EXPECT_FALSE(widget->page_label()->hasScaledContents());

  // 100.4 rounds to 100, the percentage already cached, so no new render is due. Laid out by the
  // exact zoom the label would be about 598 px wide instead of keeping its natural size.
  set_zoom(1.004);
  widget->render_page();
  EXPECT_EQ(widget->pdfium_render_count() - before, 1);
  EXPECT_EQ(widget->single_render_cache_key()->percent, 100);
  // The cached image is shown at its own pixel size (the ratio uses the uncapped render zoom).
  EXPECT_FALSE(widget->page_label()->hasScaledContents());
  EXPECT_EQ(widget->page_label()->size(), natural);

  // 100.6 rounds to 101, a different cache key, so this one does render.
  set_zoom(1.006);
  widget->render_page();
  EXPECT_EQ(widget->pdfium_render_count() - before, 2);
}

TEST_F(PageWidgetTest, FitFollowsViewportDualViewAndRotation) {
  open({plain_page(595.28, 841.89), plain_page(595.28, 841.89)}, QSize(1212, 800));
  const QSize port = widget->scroll_area()->viewport()->size();
  ASSERT_EQ(port, QSize(1200, 800));  // the 12 px side bar takes the rest
  widget->auto_fit_to_window();
  // Fit to height leaves 4 px of the viewport free: 800 - 4 = 796. No flag was set before, so this
  // also pins fit to height as the starting mode.
  EXPECT_NEAR(widget->view().zoom_level, 796 / 841.89, 1e-6);
  edit_view(*widget, [&](ViewState& v) {
    v.is_dual_page_mode = true;
    v.is_fit_to_height = false;
    v.is_fit_to_width = true;
  });
  widget->auto_fit_to_window();
  // The pair is two page widths plus the 2 px gap, 1192.56 in all, which gives about 1.006. The
  // fit to width uses the full 1200 px, without the 4 px taken off the height.
  EXPECT_NEAR(widget->view().zoom_level, 1200 / (2 * 595.28 + 2), 1e-6);
  // After a percentage zoom a switch to dual view fits the whole pair.
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = false; });
  set_zoom(1.5);
  widget->set_dual_page_mode();
  EXPECT_FALSE(widget->view().user_has_changed_zoom);
  // The width alone would allow about 1.006 and the height about 0.945. The smaller one wins so
  // that neither side is cut off, and it reads as 95%.
  EXPECT_NEAR(widget->view().zoom_level, std::min(1200 / (2 * 595.28 + 2), 796 / 841.89), 1e-6);
  EXPECT_EQ(widget->zoom_display_text(), QStringLiteral("95%"));
  widget->set_single_page_mode();
  edit_view(*widget, [&](ViewState& v) {
    v.is_fit_to_width = false;
    v.is_fit_to_height = true;
  });
  // A quarter turn swaps the page sides: the height to fit is now 595.28 and the width 841.89. The
  // rotation refits by itself, with no call to auto_fit_to_window() here.
  widget->rotate_right();
  EXPECT_EQ(widget->view().rotation, 90);
  EXPECT_NEAR(widget->view().zoom_level, 796 / 595.28, 1e-6);
  EXPECT_NEAR(*widget->calculate_fit_width_zoom(), 1200 / 841.89, 1e-6);
}

TEST_F(PageWidgetTest, LoneLastPageInDualViewIsCentredWithOneMetricsEntry) {
  open({plain_page(200, 300), plain_page(200, 300), plain_page(200, 300)});
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = true; });
  set_zoom(1.0);
  // Index 2 is the last of three pages, so its pair has no right page.
  edit_view(*widget, [&](ViewState& v) { v.current_page = 2; });
  widget->render_page();
  ASSERT_TRUE(errors.empty());
  // The canvas keeps the width of a full pair, 200 + 2 + 200 = 402. The lone page is centred in it
  // at (402 - 200) / 2 = 101, so x = 50 is ground and x = 201 is paper.
  EXPECT_EQ(widget->page_label()->size(), QSize(402, 300));
  ASSERT_EQ(widget->render_metrics().size(), 1u);
  // Metrics are keyed by page index, not by position in the pair, hence 2 for a single entry.
  const PageRenderMetric& m = widget->render_metrics().at(2);
  EXPECT_EQ(QRect(m.x, m.y, m.w, m.h), QRect(101, 0, 200, 300));
  const QImage img = label_image();
  EXPECT_EQ(QColor(img.pixel(50, 150)), GREY);
  EXPECT_EQ(QColor(img.pixel(201, 150)), QColor(255, 255, 255));
  EXPECT_FALSE(widget->dual_render_cache_meta()->has_right_page);

  // A full pair: left at 0, right after the 2 px gap.
  edit_view(*widget, [&](ViewState& v) { v.current_page = 0; });
  widget->render_page();
  ASSERT_EQ(widget->render_metrics().size(), 2u);
  EXPECT_EQ(widget->render_metrics().at(1).x, 202);
  EXPECT_EQ(QColor(label_image().pixel(201, 150)), GREY);
}

TEST_F(PageWidgetTest, UnequalFacingPagesAreShownWholeAndCentredVertically) {
  TestPdfPage small = plain_page(200, 100);
  TestPdfPage large = plain_page(300, 400);
  // Rectangles are measured from the bottom of the page, so y = 0 is its lower edge. In the pair
  // image the square covers x 482 to 502 and y 380 to 400.
  large.rects.push_back({280, 0, 20, 20, QColor(255, 0, 0)});  // bottom-right corner of the larger page
  open({small, large});
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = true; });
  set_zoom(1.0);
  widget->render_page();
  ASSERT_TRUE(errors.empty());
  EXPECT_EQ(widget->page_label()->size(), QSize(502, 400));
  ASSERT_EQ(widget->render_metrics().size(), 2u);
  const PageRenderMetric& l = widget->render_metrics().at(0);
  const PageRenderMetric& r = widget->render_metrics().at(1);
  // The canvas takes the height of the taller page, and the shorter one is centred in it: (400 -
  // 100) / 2 = 150.
  EXPECT_EQ(QRect(l.x, l.y, l.w, l.h), QRect(0, 150, 200, 100));
  EXPECT_EQ(QRect(r.x, r.y, r.w, r.h), QRect(202, 0, 300, 400));
  EXPECT_DOUBLE_EQ(r.page_h_pdf, 400.0);
  const QImage img = label_image();
  EXPECT_EQ(QColor(img.pixel(492, 390)), QColor(255, 0, 0));  // not cut off
  EXPECT_EQ(QColor(img.pixel(100, 50)), GREY);                // above the shorter page
  EXPECT_EQ(QColor(img.pixel(100, 200)), QColor(255, 255, 255));
}

TEST_F(PageWidgetTest, PageChangePastTheEndShowsTheErrorBoxAndKeepsTheImage) {
  open({plain_page(200, 300), plain_page(200, 300)});
  set_zoom(1.0);
  widget->render_page();
  // The cache key changes when a pixmap is replaced or altered, so an equal key later means the
  // failed render left the shown image alone.
  const qint64 shown = widget->shown_pixmap().cacheKey();
  // Set directly to an index beyond the two pages, so that the step back to 4 still fails to
  // render.
  edit_view(*widget, [&](ViewState& v) { v.current_page = 5; });
  widget->prev_page();  // page 4 and its bottom: past the end too
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, QStringLiteral("错误"));
  EXPECT_TRUE(errors[0].second.startsWith(QStringLiteral("渲染页面失败:\n"))) << errors[0].second.toStdString();
  EXPECT_EQ(widget->shown_pixmap().cacheKey(), shown);
  EXPECT_EQ(widget->scroll_after_render(), PDFPageWidget::ScrollAfterRender::Bottom) << "the scroll waits for a render that lands";
}

TEST_F(PageWidgetTest, UnrepresentableDisplaySizeFailsTheRenderInsteadOfOverflowing) {
  open({plain_page(200, 300)});
  set_zoom(1.0);
  widget->render_page();
  const QSize shown = widget->page_label()->size();
  // A size too large for an int, one that is not a number, and a negative one. Each must be caught
  // before it becomes a pixel size, and each reports its own error while the last good label
  // stays.
  for (double zoom : {1e30, std::nan(""), -1.0}) {
    edit_view(*widget, [&](ViewState& v) { v.zoom_level = zoom; });
    widget->render_page();
  }
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_TRUE(e.second.startsWith(QStringLiteral("渲染页面失败:\n")));
  EXPECT_EQ(widget->page_label()->size(), shown);
}

TEST_F(PageWidgetTest, WheelAtAPageEndTurnsThePage) {
  open({plain_page(200, 300), plain_page(200, 300), plain_page(200, 300), plain_page(200, 300)});
  set_zoom(1.0);
  widget->render_page();
  // At zoom 1.0 the page fits in the viewport, so it is at its top and bottom end at once and a
  // single notch turns it.
  wheel(-120);
  EXPECT_EQ(widget->view().current_page, 1);
  wheel(120);
  EXPECT_EQ(widget->view().current_page, 0);
  wheel(120);  // first page: nothing to turn to
  EXPECT_EQ(widget->view().current_page, 0);
  wheel(0);
  EXPECT_EQ(widget->view().current_page, 0);

  // A page taller than the viewport scrolls first and turns only at its end.
  set_zoom(4.0);
  widget->render_page();
  QScrollBar* bar = widget->scroll_area()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  wheel(-120);
  EXPECT_EQ(widget->view().current_page, 0);
  EXPECT_GT(bar->value(), 0);
  bar->setValue(bar->maximum());
  wheel(-120);
  EXPECT_EQ(widget->view().current_page, 1);
  EXPECT_EQ(bar->value(), 0);  // the next page from its top
  wheel(120);
  EXPECT_EQ(widget->view().current_page, 0);
  EXPECT_EQ(bar->value(), bar->maximum());  // the previous page from its bottom

  // Two pages at a time in dual view.
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = true; });
  set_zoom(1.0);
  widget->render_page();
  wheel(-120);
  EXPECT_EQ(widget->view().current_page, 2);
}

TEST_F(PageWidgetTest, DragPansOnlyAPageLargerThanTheViewport) {
  open({plain_page(200, 300)});
  set_zoom(1.0);
  widget->render_page();
  EXPECT_FALSE(widget->scroll_area()->should_enable_drag());
  // 1000 by 1500 px, larger than the viewport both ways.
  set_zoom(5.0);
  widget->render_page();
  ASSERT_TRUE(widget->scroll_area()->should_enable_drag());
  QScrollBar* bar = widget->scroll_area()->verticalScrollBar();
  bar->setValue(100);
  QWidget* port = widget->scroll_area()->viewport();
  QTest::mousePress(port, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
  // Built by hand so that it states the left button as held; for a move the changed button is
  // NoButton. Dragging down 30 px pulls the page down with it, so the bar goes from 100 to 70.
  QMouseEvent move(QEvent::MouseMove, QPointF(100, 130), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(port, &move);
  EXPECT_EQ(bar->value(), 70);
  QTest::mouseRelease(port, Qt::LeftButton, Qt::NoModifier, QPoint(100, 130));
  EXPECT_FALSE(widget->scroll_area()->dragging);
}

TEST_F(PageWidgetTest, ZoomBoxTextsApplyAndTheBoxIsWrittenSilently) {
  open({plain_page(595.28, 841.89)});
  QComboBox box;
  box.setEditable(true);
  box.addItems({QStringLiteral("适应高度"), QStringLiteral("适应宽度"), QStringLiteral("100%"), QStringLiteral("150%")});
  widget->set_zoom_box(&box);
  // Attached after the box is handed over. The count of zero at the end shows that the widget's
  // own writes to the box raise no text signal, which could otherwise come back as a new zoom
  // request.
  QSignalSpy spy(&box, &QComboBox::currentTextChanged);

  // Full-width digits without a percent sign are read as 150.
  widget->zoom_changed(QStringLiteral("１５０"));
  EXPECT_DOUBLE_EQ(widget->view().zoom_level, 1.5);
  EXPECT_TRUE(widget->view().user_has_changed_zoom);
  EXPECT_EQ(box.currentText(), QStringLiteral("150%"));
  // Numbers out of range are clamped rather than refused: 3 becomes 5%, and 99999 becomes 6400%, a
  // zoom of 64.0.
  widget->zoom_changed(QStringLiteral("3"));
  EXPECT_DOUBLE_EQ(widget->view().zoom_level, 0.05);
  EXPECT_EQ(box.currentText(), QStringLiteral("5%"));  // no such item: the edit field
  widget->zoom_changed(QStringLiteral("99999"));
  EXPECT_DOUBLE_EQ(widget->view().zoom_level, 64.0);
  // A fraction and plain letters are ignored: the zoom stays at 64.0 from the line before and no
  // error is raised.
  widget->zoom_changed(QStringLiteral("150.5"));
  widget->zoom_changed(QStringLiteral("abc"));
  EXPECT_DOUBLE_EQ(widget->view().zoom_level, 64.0);
  widget->zoom_changed(QStringLiteral("适应高度"));
  EXPECT_FALSE(widget->view().user_has_changed_zoom);
  EXPECT_TRUE(widget->view().is_fit_to_height);
  EXPECT_EQ(box.currentText(), QStringLiteral("适应高度"));
  EXPECT_EQ(spy.count(), 0);
  EXPECT_TRUE(errors.empty());

  // A zoom step out of fit height lands on a percentage, and back in on the fit stop.
  const double fit = widget->view().zoom_level;
  widget->zoom_out_clicked();
  EXPECT_TRUE(widget->view().user_has_changed_zoom);
  widget->zoom_in_clicked();
  EXPECT_FALSE(widget->view().user_has_changed_zoom);
  EXPECT_DOUBLE_EQ(widget->view().zoom_level, fit);
}

TEST_F(PageWidgetTest, ResizeBurstRefitsOnceAfterTheLast) {
  open({plain_page(595.28, 841.89)});
  widget->auto_fit_to_window();
  widget->render_page();
  const int before = widget->pdfium_render_count();
  // A burst: the resizes reach the widget before its event loop runs a timer again (a wait
  // between them outlasted the 10 ms delay on a busy machine).
  for (int h : {700, 650, 600}) {
    widget->resize(800, h);
    QCoreApplication::sendPostedEvents();
  }
  EXPECT_EQ(widget->pdfium_render_count(), before);
  // Waits up to about five seconds for the first refit. The further 40 ms gives a wrongly queued
  // second one time to show up in the count.
  for (int i = 0; i < 500 && widget->pdfium_render_count() == before; ++i) QTest::qWait(10);
  QTest::qWait(40);
  EXPECT_EQ(widget->pdfium_render_count(), before + 1);
  EXPECT_NEAR(widget->view().zoom_level, 596 / 841.89, 1e-6);

  // With a user zoom a resize starts nothing.
  set_zoom(1.0);
  widget->resize(800, 500);
  EXPECT_FALSE(widget->refit_pending());
}

TEST_F(PageWidgetTest, ZoomBeyondTheEdgeCapStretchesTheCappedImage) {
  open({plain_page(200, 5000)});
  set_zoom(2.0);
  widget->render_page();
  ASSERT_TRUE(errors.empty());
  // At zoom 2.0 the page would be 10000 px tall, over the 8192 px limit for an edge. The render
  // zoom drops to 1.6384, which rounds to 164 in the cache key.
  EXPECT_EQ(widget->single_render_cache_key()->percent, 164);  // 8192 / 5000
  EXPECT_EQ(widget->shown_pixmap().height(), 8192);
  EXPECT_TRUE(widget->page_label()->hasScaledContents());
  // Label and metrics keep the zoom that was asked for, 400 by 10000, and the smaller image is
  // stretched to fill it. Code placing things on the page must therefore use the metrics, not the
  // pixmap size.
  EXPECT_EQ(widget->page_label()->size(), QSize(400, 10000));
  EXPECT_EQ(widget->render_metrics().at(0).h, 10000);
}

TEST_F(PageWidgetTest, DualViewNavigationWithAnOddLastPage) {
  open(std::vector<TestPdfPage>(9, plain_page(200, 300)));
  widget->page_bar()->setRange(0, 8);  // as the opening road does
  widget->page_bar()->setEnabled(true);
  set_zoom(1.0);
  widget->set_dual_page_mode();
  // Switching to dual view drops the user zoom and fits the pair, so the fixed zoom is set again.
  set_zoom(1.0);
  // PageNumber counts from 1 while current_page counts from 0. Page 8 is index 7, the right page
  // of the pair starting at 6; page 9 is index 8, alone, and -3 is clamped to the first page.
  widget->goto_page(PageNumber(8));
  EXPECT_EQ(widget->view().current_page, 6);
  EXPECT_EQ(widget->render_metrics().size(), 2u);
  widget->page_bar()->setValue(8);  // the user drags the side bar
  EXPECT_EQ(widget->view().current_page, 8);
  EXPECT_EQ(widget->render_metrics().size(), 1u);
  const int renders = widget->pdfium_render_count();
  widget->next_page();  // the lone last page: nothing further
  EXPECT_EQ(widget->view().current_page, 8);
  EXPECT_EQ(widget->pdfium_render_count(), renders);
  widget->prev_page();
  EXPECT_EQ(widget->view().current_page, 6);
  EXPECT_EQ(widget->page_bar()->value(), 6);
  // The bar is written back to 6 as well, so it agrees with the left page of the pair shown.
  widget->page_bar()->setValue(7);  // a right page shows its pair
  EXPECT_EQ(widget->view().current_page, 6);
  EXPECT_EQ(widget->page_bar()->value(), 6);
  widget->goto_page(PageNumber(9));
  EXPECT_EQ(widget->view().current_page, 8);
  widget->goto_page(PageNumber(-3));
  EXPECT_EQ(widget->view().current_page, 0);
  widget->prev_page();
  EXPECT_EQ(widget->view().current_page, 0);
  EXPECT_TRUE(errors.empty());
}

TEST_F(PageWidgetTest, OverlayFollowsTheLabelBeyondItsTolerance) {
  open({plain_page(200, 300)});
  set_zoom(1.0);
  widget->render_page();
  QWidget* port = widget->scroll_area()->viewport();
  const QRect target(widget->page_label()->mapTo(port, QPoint(0, 0)), widget->page_label()->size());
  ASSERT_EQ(widget->highlight_overlay()->geometry(), target);
  struct Case {
    QRect last;
    bool moves;
  };
  // A shift of 1 px or a size change of 2 px is tolerated; a shift of 2 px or a size change of 3
  // px moves the overlay.
  const std::vector<Case> cases = {
      {target.translated(1, 0), false}, {target.translated(0, -1), false},
      {target.adjusted(0, 0, 2, 0), false}, {target.adjusted(0, 0, 0, -2), false},
      {target.translated(2, 0), true}, {target.adjusted(0, 0, 3, 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay_needs_move(c.last, target), c.moves) << c.last.x() << "," << c.last.width();
}
