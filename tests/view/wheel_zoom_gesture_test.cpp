// The Ctrl+wheel gesture on a page widget offscreen: throttle and timers, preview sources,
// preview metrics of unequal pairs, anchors and the zoom limit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <memory>
#include <vector>

#include "core/job_runner.h"
#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/continuous_layout.h"
#include "view/continuous_row_label.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/hq_render_workers.h"
#include "view/pdf_page_widget.h"
#include "view/zoom_wheel_state.h"

#include "page_widget_fixture.h"
#include "wait_for.h"
#include "support/view_edit.h"
namespace {

TestPdfPage page_of(double w, double h) {
  TestPdfPage p;
  p.width = w;
  p.height = h;
  p.rects.push_back({w / 4, h / 4, w / 2, h / 2, QColor(0, 0, 255)});
  return p;
}

class WheelGestureTest : public PageWidgetFixture {
 protected:
  void notch(int delta, QPoint at = QPoint(-1, -1)) {
    QWidget* port = widget->scroll_area()->viewport();
    if (at.x() < 0) at = QPoint(port->width() / 2, port->height() / 2);
    QWheelEvent ev(QPointF(at), QPointF(port->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                   Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(port, &ev);
  }
};

}  // namespace

TEST_F(WheelGestureTest, ThrottledNotchWaitsForTheMergeTimerAndSettleArmsTheSharpRender) {
  open({page_of(400, 300)});
  set_zoom(1.0);
  widget->render_page();
  const int renders = widget->pdfium_render_count();

  notch(120);  // first notch: previewed at once
  EXPECT_DOUBLE_EQ(widget->view().zoom_level, 1.25);
  EXPECT_EQ(widget->page_label()->size(), QSize(500, 375));
  EXPECT_TRUE(ctl->merge_pending());
  EXPECT_TRUE(ctl->settle_pending());
  EXPECT_FALSE(ctl->sharp_render_armed());

  now += 0.010;  // 10 ms later: within the 22 ms throttle, so only the merge timer shows it
  notch(120);
  EXPECT_DOUBLE_EQ(widget->view().zoom_level, 1.56);
  EXPECT_EQ(widget->page_label()->size(), QSize(500, 375));
  EXPECT_EQ(ctl->merge_interval_ms(), 24);
  now += 0.024;
  ASSERT_TRUE(wait_for([&] { return widget->page_label()->size() == QSize(624, 468); }, 1000));
  EXPECT_EQ(widget->pdfium_render_count(), renders) << "a preview of a cached page costs no PDFium render";

  // The settle timer hands the paged gesture over to the sharp render.
  ASSERT_TRUE(wait_for([&] { return ctl->sharp_render_armed(); }, 1000));
  EXPECT_EQ(ctl->gesture_state().hq_widget.data(), widget.get());
  EXPECT_FALSE(ctl->gesture_state().pending_widget);
  EXPECT_EQ(ctl->gesture_state().burst_count, 0);
  EXPECT_FALSE(ctl->gesture_state().anchor_gesture.base_anchor);

  // A notch while armed stops the sharp step and clears the hand-over.
  now += 0.2;
  notch(-120);
  EXPECT_FALSE(ctl->sharp_render_armed());
  EXPECT_FALSE(ctl->gesture_state().hq_widget);
}

TEST_F(WheelGestureTest, SharpStepWaitsForQuietAndLongerAfterADirectionFlip) {
  open({page_of(400, 300)});
  set_zoom(1.0);
  widget->render_page();
  notch(120);
  now += 0.05;
  notch(-120);  // a flip
  ctl->flush_merged_render();
  ASSERT_EQ(ctl->gesture_state().hq_widget.data(), widget.get());
  const int req = widget->sharp_renders().request_id(false);
  now += 0.200;  // 200 ms quiet: enough without a flip, not after one (320 ms)
  ctl->flush_sharp_render();
  EXPECT_TRUE(ctl->sharp_render_armed());
  EXPECT_EQ(widget->sharp_renders().request_id(false), req);
  EXPECT_FALSE(widget->sharp_render_running());
  now += 0.150;
  ctl->flush_sharp_render();
  EXPECT_FALSE(ctl->gesture_state().hq_widget);
  EXPECT_EQ(widget->sharp_renders().request_id(false), req + 1);
  ASSERT_TRUE(widget->sharp_render_running());
  EXPECT_TRUE(JobRunner::instance().wait(widget->sharp_renders().job(false), 10000));
}

TEST_F(WheelGestureTest, PreviewSourceIsTheCacheElseOneQuickRenderAtTheReducedZoom) {
  open({page_of(400, 300)});
  set_zoom(1.0);
  widget->render_page();
  const int renders = widget->pdfium_render_count();

  widget->render_paged_zoom_preview(1.25);
  EXPECT_EQ(widget->pdfium_render_count(), renders);
  EXPECT_EQ(widget->shown_pixmap().size(), QSize(400, 300)) << "the cached 100 % image, stretched";
  EXPECT_EQ(widget->page_label()->size(), QSize(500, 375));
  EXPECT_TRUE(widget->page_label()->hasScaledContents());
  EXPECT_EQ(widget->render_metrics().at(0).w, 500);
  EXPECT_DOUBLE_EQ(widget->render_metrics().at(0).sx, 1.25);

  // Neither cache nor label image: one quick render at 35 % of the capped zoom, not cached.
  widget->drop_render_caches();
  widget->page_label()->setPixmap(QPixmap());
  widget->render_paged_zoom_preview(2.0);
  EXPECT_EQ(widget->pdfium_render_count(), renders + 1);
  EXPECT_EQ(widget->shown_pixmap().size(), QSize(280, 210));
  EXPECT_EQ(widget->page_label()->size(), QSize(800, 600));
  EXPECT_FALSE(widget->single_render_cache_key());
}

TEST_F(WheelGestureTest, UnequalPairPreviewMetricsFollowTheStretchedPair) {
  open({page_of(400, 300), page_of(200, 100)});
  set_zoom(1.0);
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = true; });
  widget->render_page();
  const int renders = widget->pdfium_render_count();
  widget->render_paged_zoom_preview(2.0);
  EXPECT_EQ(widget->pdfium_render_count(), renders);
  // The 100 % pair (400 + 2 + 200 by 300) stretched by 2: the gap grows with it.
  EXPECT_EQ(widget->page_label()->size(), QSize(1204, 600));
  const PageRenderMetrics& m = widget->render_metrics();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(QRect(m.at(0).x, m.at(0).y, m.at(0).w, m.at(0).h), QRect(0, 0, 800, 600));
  EXPECT_EQ(QRect(m.at(1).x, m.at(1).y, m.at(1).w, m.at(1).h), QRect(804, 200, 400, 200))
      << "the shorter right page keeps its own size and sits centred";
  EXPECT_DOUBLE_EQ(m.at(1).sx, 2.0);

  // From a quick render (no cache, no label image) the cells come from that render.
  widget->drop_render_caches();
  widget->page_label()->setPixmap(QPixmap());
  widget->render_paged_zoom_preview(2.0);
  EXPECT_EQ(widget->pdfium_render_count(), renders + 2);
  EXPECT_EQ(m.at(1).h, 200);
  EXPECT_NEAR(m.at(1).y, 200, 3);
}

TEST_F(WheelGestureTest, AnchorKeepsThePointUnderTheCursorAndSmallContentStaysCentred) {
  open({page_of(400, 300)}, QSize(600, 500));
  set_zoom(3.0);
  widget->render_page();
  QScrollBar* h = widget->scroll_area()->horizontalScrollBar();
  QScrollBar* v = widget->scroll_area()->verticalScrollBar();
  h->setValue(100);
  v->setValue(50);
  const QPoint cursor(200, 150);
  const auto anchor = widget->capture_zoom_anchor(cursor, 3.0, 3.75);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->cx, 300);
  EXPECT_EQ(anchor->cy, 200);
  widget->render_paged_zoom_preview(3.75);
  widget->apply_zoom_anchor(anchor);
  EXPECT_EQ(h->value(), 175);  // 300 × 1.25 − 200
  EXPECT_EQ(v->value(), 100);  // 200 × 1.25 − 150

  // Visible part of the label in label pixels.
  const auto vis = widget->visible_rect_in_label();
  ASSERT_TRUE(vis);
  EXPECT_EQ(vis->topLeft(), QPoint(175, 100));
  EXPECT_EQ(vis->size(), widget->scroll_area()->viewport()->size());

  set_zoom(0.5);
  widget->render_page();
  const auto small = widget->capture_zoom_anchor(QPoint(10, 10), 0.5, 0.625);
  widget->render_paged_zoom_preview(0.625);
  widget->apply_zoom_anchor(small);
  EXPECT_EQ(h->value(), 0);
  EXPECT_EQ(v->value(), 0);
}

TEST_F(WheelGestureTest, NotchAtTheZoomLimitLeavesARenderInFlightCurrent) {
  open({page_of(400, 300)});
  set_zoom(64.0);
  const int single = widget->sharp_renders().request_id(false);
  const int dual = widget->sharp_renders().request_id(true);
  notch(120);
  EXPECT_DOUBLE_EQ(widget->view().zoom_level, 64.0);
  EXPECT_EQ(widget->sharp_renders().request_id(false), single) << "a notch that changes nothing must not stale the render";
  EXPECT_EQ(widget->sharp_renders().request_id(true), dual);
  EXPECT_FALSE(ctl->settle_pending());
  notch(-120);
  EXPECT_EQ(widget->sharp_renders().request_id(false), single + 1);
  EXPECT_EQ(widget->sharp_renders().request_id(true), dual + 1);
}

TEST_F(WheelGestureTest, ContinuousGestureSuspendsTheScrollHookOnlyUntilSettle) {
  open({page_of(400, 300), page_of(400, 300)});
  set_zoom(1.0);
  widget->set_continuous_mode();
  notch(120);
  EXPECT_TRUE(widget->continuous_strip().scroll_suspended());
  EXPECT_EQ(ctl->gesture_state().pending_mode, ZoomWheelMode::Continuous);
  now += 0.1;
  ctl->flush_merged_render();
  EXPECT_FALSE(widget->continuous_strip().scroll_suspended());
  EXPECT_FALSE(ctl->sharp_render_armed()) << "the strip has no background render";
}

TEST_F(WheelGestureTest, NotchPassingFitWidthStopsThereAndKeepsTheFitMode) {
  open({page_of(400, 300)});
  const auto fit = widget->calculate_fit_width_zoom();
  ASSERT_TRUE(fit);
  // One step below the fit: the next step would pass it.
  set_zoom(std::round(*fit * 100 / 1.25 + 1) / 100.0);
  widget->render_page();
  const int renders = widget->pdfium_render_count();
  notch(120);
  EXPECT_TRUE(widget->view().is_fit_to_width);
  EXPECT_FALSE(widget->view().is_fit_to_height);
  EXPECT_FALSE(widget->view().user_has_changed_zoom);
  EXPECT_DOUBLE_EQ(widget->view().zoom_level, *fit);
  EXPECT_EQ(widget->pdfium_render_count(), renders) << "the snap itself renders nothing";
}

namespace {

enum class AnchorView { Paged, Facing, Continuous, ContinuousFacing };

// Where a page is drawn in the viewport, read from what the widget shows: the paged label's
// page metrics, or the strip row's label (a row of uniform pages: the page fills it; a pair:
// two halves with the 2 px gap between them).
std::optional<QRectF> page_rect_in_viewport(PDFPageWidget& w, int page) {
  QWidget* port = w.scroll_area()->viewport();
  if (w.scroll_area()->widget() == w.page_label()) {
    const auto it = w.render_metrics().find(page);
    if (it == w.render_metrics().end()) return std::nullopt;
    const QPoint at = w.page_label()->mapTo(port, QPoint(0, 0));
    return QRectF(at.x() + it->second.x, at.y() + it->second.y, it->second.w, it->second.h);
  }
  const bool dual = w.view().is_dual_page_mode;
  const int row = dual ? page / 2 : page;
  if (row >= w.continuous_strip().labels().size()) return std::nullopt;
  QWidget* label = w.continuous_strip().labels()[row];
  const QPointF at = label->mapTo(port, QPoint(0, 0));
  if (!dual) return QRectF(at, QSizeF(label->size()));
  const double half = (label->width() - CONTINUOUS_PAIR_GAP) / 2.0;
  return QRectF(at.x() + (page % 2 ? half + CONTINUOUS_PAIR_GAP : 0), at.y(), half, label->height());
}

// A point of a page as fractions of its width and height.
struct TrackedPoint {
  int page = 0;
  double fx = 0, fy = 0;
};

}  // namespace

TEST_F(WheelGestureTest, PointUnderTheCursorDriftedWithTheRowGapsThePairGapAndCentring) {
  // 251 pages; a page of 500 × 700 pt is narrower than the viewport at 100 % and wider from
  // 195 %, so the centring gives way to scrolling during the gesture.
  std::vector<TestPdfPage> pages(251, page_of(500, 700));
  open(pages, QSize(800, 600));
  struct Case {
    AnchorView view;
    int page;
    double zoom;
    int direction;
    const char* why;
  };
  const Case cases[] = {
      {AnchorView::Paged, 0, 1.0, 1, "a centred page grows past the viewport"},
      {AnchorView::Paged, 100, 4.0, -1, "zooming out far down the document"},
      {AnchorView::Facing, 0, 1.0, 1, "the cursor over the right page: the pair's gap"},
      {AnchorView::Facing, 100, 1.0, 1, "a pair far down"},
      {AnchorView::Continuous, 0, 1.0, 1, "the first row"},
      {AnchorView::Continuous, 100, 1.0, 1, "100 row gaps above the cursor"},
      {AnchorView::Continuous, 100, 4.0, -1, "zooming out far down the strip"},
      {AnchorView::ContinuousFacing, 100, 1.0, 1, "pairs in the strip: row and pair gaps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const bool continuous = c.view == AnchorView::Continuous || c.view == AnchorView::ContinuousFacing;
    const bool dual = c.view == AnchorView::Facing || c.view == AnchorView::ContinuousFacing;
    if (widget->view().is_continuous_page_mode) widget->set_page_by_page_mode(true);
    edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = dual; });
    set_zoom(c.zoom);
    edit_view(*widget, [&](ViewState& v) { v.current_page = c.page; });
    if (continuous) {
      widget->set_continuous_mode();
    } else {
      widget->render_page();
    }
    QApplication::processEvents();
    QScrollBar* h = widget->scroll_area()->horizontalScrollBar();
    QScrollBar* v = widget->scroll_area()->verticalScrollBar();
    if (!continuous) v->setValue(v->maximum() / 3);
    h->setValue(dual ? h->maximum() : h->maximum() / 2);  // a facing pair: its right page in view
    QApplication::processEvents();

    const QPoint cursor(420, 330);
    const int page = dual ? c.page + 1 : c.page;  // a right page where there is one
    const auto start = page_rect_in_viewport(*widget, page);
    ASSERT_TRUE(start);
    ASSERT_TRUE(start->contains(cursor)) << "the cursor starts on page " << page;
    const TrackedPoint tracked{page, (cursor.x() - start->x()) / start->width(),
                               (cursor.y() - start->y()) / start->height()};

    int checked = 0;
    // Per axis: within 2 px of the cursor wherever the scroll bar can put it there, else the
    // bar at the end it would have to pass.
    auto check = [&](const char* when) {
      const auto rect = page_rect_in_viewport(*widget, tracked.page);
      ASSERT_TRUE(rect) << when;
      const QPointF at(rect->x() + tracked.fx * rect->width(), rect->y() + tracked.fy * rect->height());
      auto axis = [&](QScrollBar* bar, double pos, int want, const char* name) {
        const double ideal = bar->value() + (pos - want);
        if (ideal >= bar->minimum() - 0.5 && ideal <= bar->maximum() + 0.5) {
          EXPECT_NEAR(pos, want, 2.0) << when << ", " << name << " at " << widget->view().zoom_level * 100 << " %";
          ++checked;
        } else {
          EXPECT_EQ(bar->value(), ideal < bar->minimum() ? bar->minimum() : bar->maximum()) << when << ", " << name;
        }
      };
      axis(h, at.x(), cursor.x(), "x");
      axis(v, at.y(), cursor.y(), "y");
    };

    for (int i = 0; i < 4; ++i) {
      now += 0.030;  // a quick run: one frozen anchor
      notch(120 * c.direction, cursor);
      check("after a notch");
    }
    now += 1.0;
    ASSERT_TRUE(wait_for([&] { return !ctl->gesture_pending(); }, 2000));
    if (!continuous) {
      ASSERT_TRUE(wait_for([&] { return !ctl->sharp_render_armed() && !widget->sharp_render_running(); }, 10000));
      EXPECT_EQ(widget->sharp_renders().job(dual), 0u);
    }
    QApplication::processEvents();
    check("after the gesture settled");
    EXPECT_GE(checked, 6) << "most checks can be met";
  }
}
