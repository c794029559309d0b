// Rules of the Ctrl+wheel zoom gesture.
#include <gtest/gtest.h>

#include "view/wheel_zoom_rules.h"

// 120 units make one step, so 240 gives 2 and -360 gives 3 downwards. A half step of 60 and even a
// delta of 0 still count as one step, and 0 takes the direction -1.
TEST(WheelZoomRules, StepsFromDelta) {
  const struct {
    int delta, steps, direction;
  } cases[] = {{0, 1, -1}, {60, 1, 1}, {120, 1, 1}, {240, 2, 1}, {-120, 1, -1}, {-360, 3, -1}};
  for (const auto& c : cases) {
    const WheelSteps s = wheel_steps_from_delta(c.delta);
    EXPECT_EQ(s.steps, c.steps) << c.delta;
    EXPECT_EQ(s.direction, c.direction) << c.delta;
  }
}

// Plays ten notches 30 ms apart, then breaks the run in turn by a pause, a flip, another widget
// and a missing anchor. Each break changes one thing while the others stay within the run's
// limits, so the new base can be put down to that cause.
TEST(WheelZoomRules, GestureAnchorBaseIsTakenOncePerQuickRun) {
  ZoomGestureAnchorState st;
  // Just the addresses are used, as two distinct widget identities.
  int widget_a = 0, widget_b = 0;
  ZoomAnchor raw;
  raw.vx = 100;
  raw.cx = 500;
  double zoom = 1.0;
  double t = 10.0;
  for (int i = 0; i < 10; ++i) {
    ZoomAnchor r = raw;
    r.cx = 500 + i * 37;  // where the previous notch put the content: ignored within the run
    auto a = build_zoom_gesture_anchor(st, &widget_a, r, zoom, zoom * 1.1, 1, i + 1, t);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cx, 500);
    // The old zoom also stays that of the first notch, so it matches the frozen content point; a
    // later zoom paired with that point would scale it wrongly.
    EXPECT_DOUBLE_EQ(*a->old_zoom, 1.0);
    EXPECT_EQ(a->event_id, i + 1);
    // The test records the time of each notch itself, so the pause is measured from the previous
    // notch, 30 ms back. Measured from the first notch, the sixth would already be 150 ms away and
    // start a new base.
    st.last_ts = t;
    zoom *= 1.1;
    t += 0.030;
  }
  // A pause of more than 140 ms starts a new base.
  raw.cx = 900;
  auto a = build_zoom_gesture_anchor(st, &widget_a, raw, zoom, zoom * 1.1, 1, 11, t + 0.2);
  EXPECT_EQ(a->cx, 900);
  st.last_ts = t + 0.2;
  // A change of direction or of widget does too.
  raw.cx = 50;
  // 10 ms after the last recorded notch, so the pause rule can't be what takes the new base.
  EXPECT_EQ(build_zoom_gesture_anchor(st, &widget_a, raw, 2.0, 1.8, -1, 12, t + 0.21)->cx, 50);
  raw.cx = 60;
  EXPECT_EQ(build_zoom_gesture_anchor(st, &widget_b, raw, 2.0, 1.8, -1, 13, t + 0.22)->cx, 60);
  // No raw anchor resets the gesture.
  EXPECT_FALSE(build_zoom_gesture_anchor(st, &widget_b, std::nullopt, 2.0, 1.8, -1, 14, t + 0.23));
  // The state is emptied too, so a later notch can't pick up the old base.
  EXPECT_FALSE(st.base_anchor);
  EXPECT_EQ(st.direction, 0);
}

// Pins both sides of each limit: a burst goes on after 150 ms and restarts at 1 after 151 ms, and
// it counts as fast from 8 notches. A preview is held back after 10 ms and due after 23 ms.
TEST(WheelZoomRules, BurstAndThrottle) {
  EXPECT_EQ(next_wheel_burst_count(3, 1.0, 1.15), 4);
  EXPECT_EQ(next_wheel_burst_count(3, 1.0, 1.151), 1);
  EXPECT_FALSE(wheel_burst_is_fast(7));
  EXPECT_TRUE(wheel_burst_is_fast(8));
  EXPECT_TRUE(wheel_preview_due(0.0, 5.0));
  EXPECT_FALSE(wheel_preview_due(5.0, 5.010));
  EXPECT_TRUE(wheel_preview_due(5.0, 5.023));
  EXPECT_FALSE(wheel_preview_due(5.0, 5.007, 1)) << "the interval is at least 8 ms";
}

TEST(WheelZoomRules, AnchorArithmetic) {
  // The cursor is first clamped into the 800 × 600 viewport, giving (799, 0). Taking off the
  // label's position gives 799 + 200 = 999 and 0 - 50 = -50, and the latter is clamped to 0, the
  // label's top edge.
  auto a = capture_zoom_anchor_values(QPoint(900, -5), QSize(800, 600), QPoint(-200, 50), QSize(1200, 400), 1.0, 2.0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->vx, 799);
  EXPECT_EQ(a->vy, 0);
  EXPECT_EQ(a->cx, 999);
  EXPECT_EQ(a->cy, 0);
  EXPECT_FALSE(capture_zoom_anchor_values(QPoint(1, 1), QSize(0, 600), QPoint(), QSize(10, 10), 1.0, 2.0));

  ZoomAnchor z;
  z.vx = 400;
  z.vy = 300;
  z.cx = 1000;
  z.cy = 700;
  z.old_zoom = 1.0;
  z.new_zoom = 1.5;
  auto v = zoom_anchor_scroll_values(z, std::nullopt, {0, 5000}, {0, 5000});
  ASSERT_TRUE(v);
  // Without a shown zoom the anchor's new zoom counts: 1000 × 1.5 - 400 = 1100 and 700 × 1.5 - 300
  // = 750.
  EXPECT_EQ(*v, QPoint(1100, 750));
  // A given zoom of 2.0 replaces the anchor's 1.5: 1000 × 2 - 400 = 1600 is clamped to 1000, and
  // 700 × 2 - 300 = 1100 fits.
  EXPECT_EQ(*zoom_anchor_scroll_values(z, 2.0, {0, 1000}, {0, 5000}), QPoint(1000, 1100));
  EXPECT_EQ(*zoom_anchor_scroll_values(z, 2.0, {0, 0}, {0, 0}), QPoint(0, 0)) << "small content stays centred";
  EXPECT_FALSE(zoom_anchor_scroll_values(z, 1.0, {0, 5000}, {0, 5000}));
  z.old_zoom.reset();
  EXPECT_FALSE(zoom_anchor_scroll_values(z, 2.0, {0, 5000}, {0, 5000}));
}

TEST(WheelZoomRules, VisibleBandPreviewZoomAndDualCells) {
  // The second corner of a QRect built from two points is inclusive, so 100 to 899 by 50 to 649 is
  // the full 800 × 600 viewport.
  EXPECT_EQ(*visible_rect_in_label(QPoint(-100, -50), QSize(2000, 3000), QSize(800, 600)),
            QRect(QPoint(100, 50), QPoint(899, 649)));
  EXPECT_EQ(*visible_rect_in_label(QPoint(100, 20), QSize(300, 200), QSize(800, 600)), QRect(0, 0, 300, 200));
  EXPECT_FALSE(visible_rect_in_label(QPoint(900, 0), QSize(300, 200), QSize(800, 600)));

  // 2.0 × 0.35 = 0.7. A factor of 5.0 is held to 1.6, below the target zoom, and a target of 0.01
  // stays at 0.01 instead of falling to 0.0035.
  EXPECT_DOUBLE_EQ(zoom_preview_quick_zoom(2.0, 0.35), 0.7);
  EXPECT_DOUBLE_EQ(zoom_preview_quick_zoom(2.0, 5.0), 1.6);
  EXPECT_DOUBLE_EQ(zoom_preview_quick_zoom(0.01, 0.35), 0.01);

  // With no page size or gap given, 1202 px is read as 600 + 2 + 600, and 600 × 1.25 = 750.
  auto cells = dual_preview_cells(QSize(1202, 800), std::nullopt, std::nullopt, 1.25, QSize(1503, 1000), true);
  EXPECT_EQ(cells.page_w, 750);
  EXPECT_EQ(cells.gap, 2);  // 2.5 rounds to even
  EXPECT_EQ(cells.right_x, 752);
  auto lone = dual_preview_cells(QSize(1202, 800), QSize(600, 800), 2, 1.0, QSize(1202, 800), false);
  // A page without a partner is centred in the pair's width: (1202 - 600) / 2 = 301.
  EXPECT_EQ(lone.left_x, 301);
}

TEST(WheelZoomRules, SharpStepQuietAndVisibleBand) {
  EXPECT_EQ(hq_required_quiet_ms(0.0, 10.0), 180) << "no flip recorded";
  EXPECT_EQ(hq_required_quiet_ms(9.9, 10.0), 320) << "a flip 100 ms ago";
  EXPECT_EQ(hq_required_quiet_ms(9.5, 10.0), 180) << "a flip 500 ms ago";

  // The band is used while less than 90 % of the label's height is visible: 899 of 1000 px gives
  // one, 900 doesn't.
  const struct {
    std::optional<QRect> visible;
    int label_h;
    bool band;
  } cases[] = {
      {QRect(0, 0, 800, 950), 1000, false},  // 95 %: the whole page at once
      {QRect(0, 250, 800, 500), 1000, true},  // 50 %: band first
      {QRect(0, 0, 800, 899), 1000, true},
      {QRect(0, 0, 800, 900), 1000, false},
      {std::nullopt, 1000, false},
      {QRect(0, 0, 1, 1), 1, false},
  };
  for (const auto& c : cases) {
    const auto band = hq_visible_band(c.visible, c.label_h);
    EXPECT_EQ(band.has_value(), c.band) << c.label_h << " " << (c.visible ? c.visible->height() : -1);
    if (band && c.visible) {
      EXPECT_EQ(band->top, c.visible->y());
      // The band's bottom is exclusive, one more than QRect::bottom(): 250 + 500 = 750, not 749.
      EXPECT_EQ(band->bottom, c.visible->y() + c.visible->height());
    }
  }

  // 800 pt over 1000 px is 0.8 pt per px, so the 250 px above the band and the 250 px below it are
  // 200 pt each.
  const auto trims = hq_band_trims(VisibleBand{250, 750, 1000}, 800.0);
  ASSERT_TRUE(trims);
  EXPECT_DOUBLE_EQ(trims->top, 200.0);
  EXPECT_DOUBLE_EQ(trims->bottom, 200.0);
  EXPECT_FALSE(hq_band_trims(VisibleBand{250, 750, 1000}, 0.0)) << "unreadable page height";
  EXPECT_FALSE(hq_band_trims(VisibleBand{500, 400, 1000}, 800.0));
}

TEST(WheelZoomRules, UnequalDualCellsAreCentredVertically) {
  // 400 × 300 beside 200 × 100 at 100 %, stretched by 2.
  const auto c = dual_preview_cells(QSize(602, 300), QSize(400, 300), 2, 2.0, QSize(1204, 600), true, QSize(200, 100));
  EXPECT_EQ(QRect(c.left_x, c.left_y, c.page_w, c.page_h), QRect(0, 0, 800, 600));
  // The gap is stretched as well, so the right page starts at 800 + 4 = 804; its top is (600 -
  // 200) / 2 = 200.
  EXPECT_EQ(QRect(c.right_x, c.right_y, c.right_w, c.right_h), QRect(804, 200, 400, 200));
}

TEST(WheelZoomRules, DocumentPointsMapThroughWherePagesAreDrawn) {
  // Two 100 × 200 pt pages drawn at 2 px per point with a 2 px gap between them.
  const PagePlacements pair = {{4, QRectF(0, 0, 200, 400), QSizeF(100, 200)},
                               {5, QRectF(202, 0, 200, 400), QSizeF(100, 200)}};
  const struct {
    QPointF at;
    DocumentPoint point;
    const char* why;
  } cases[] = {
      {QPointF(50, 100), {4, 25, 50}, "on the left page"},
      {QPointF(302, 400), {5, 50, 200}, "the right page's bottom edge"},
      {QPointF(201.5, 10), {5, -0.25, 5}, "in the gap, nearer the right page"},
      {QPointF(-40, 100), {4, -20, 50}, "beside the left page: its distance in points"},
      {QPointF(300, 480), {5, 49, 240}, "below the right page"},
  };
  // Each point goes to document points and back through a second layout. The one in the gap lies
  // 0.5 px left of page 5, which is -0.25 pt; at 3 px per point it returns as 302 - 0.75 = 301.25.
  for (const auto& c : cases) {
    const auto p = document_point_at(c.at, pair);
    ASSERT_TRUE(p) << c.why;
    EXPECT_EQ(p->page, c.point.page) << c.why;
    EXPECT_DOUBLE_EQ(p->x_pt, c.point.x_pt) << c.why;
    EXPECT_DOUBLE_EQ(p->y_pt, c.point.y_pt) << c.why;
    // Drawn at 3 px per point, the gap still 2 px and the pair 10 px lower: the gap does not scale.
    const PagePlacements bigger = {{4, QRectF(0, 10, 300, 600), QSizeF(100, 200)},
                                   {5, QRectF(302, 10, 300, 600), QSizeF(100, 200)}};
    const auto back = content_point_of(*p, bigger);
    ASSERT_TRUE(back) << c.why;
    const double left = p->page == 4 ? 0 : 302;
    EXPECT_DOUBLE_EQ(back->x(), left + p->x_pt * 3) << c.why;
    EXPECT_DOUBLE_EQ(back->y(), 10 + p->y_pt * 3) << c.why;
  }
  EXPECT_FALSE(document_point_at(QPointF(1, 1), {}));
  // A page drawn with no width has no px per point to convert with.
  EXPECT_FALSE(document_point_at(QPointF(1, 1), {{0, QRectF(0, 0, 0, 10), QSizeF(100, 200)}})) << "an empty page";
  EXPECT_FALSE(content_point_of(DocumentPoint{7, 1, 1}, pair)) << "a page not placed";
}

TEST(WheelZoomRules, ScrollValuesPutTheContentPointUnderTheCursor) {
  const struct {
    QPointF at;
    ScrollRange h, v;
    QPoint values;
    const char* why;
  } cases[] = {
      {QPointF(1000.4, 700.6), {0, 5000}, {0, 5000}, QPoint(600, 401), "content point minus cursor"},
      {QPointF(1000.5, 700.5), {0, 5000}, {0, 5000}, QPoint(600, 400), "halves to even"},
      {QPointF(100, 100), {0, 5000}, {0, 5000}, QPoint(0, 0), "clamped at the start"},
      {QPointF(9000, 9000), {0, 5000}, {0, 300}, QPoint(5000, 300), "clamped at the end"},
      {QPointF(1000, 700), {0, 0}, {0, 0}, QPoint(0, 0), "small content stays centred"},
  };
  // The cursor stays at (400, 300), so 1000.4 and 700.6 leave 600.4 and 400.6, rounded to 600 and
  // 401.
  for (const auto& c : cases)
    EXPECT_EQ(scroll_values_for_content_point(c.at, 400, 300, c.h, c.v), c.values) << c.why;

  ZoomAnchor a;
  a.old_zoom = 1.0;
  a.new_zoom = 1.25;
  // With no shown zoom, the anchor's own 1.0 and 1.25 are compared.
  EXPECT_TRUE(zoom_anchor_changes_zoom(a, std::nullopt));
  EXPECT_FALSE(zoom_anchor_changes_zoom(a, 1.0)) << "back at the anchor's zoom";
  a.old_zoom.reset();
  // Without an old zoom there is nothing to compare with, so the answer is no change.
  EXPECT_FALSE(zoom_anchor_changes_zoom(a, 2.0));
}
