// Rules of the continuous strip.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "view/continuous_layout.h"

namespace {
// Checks the arithmetic of the continuous strip on plain numbers, without a document or a widget.
// Page sizes in points become row sizes in pixels, continuous_rows_from_sizes() stacks these into
// tops, centres and a canvas size, and scrolling, the rows to keep and the order of rendering are
// worked out from that stack. sizes() plays the document: pages listed in `special` have their own
// size, the others `normal`, and each page asked for is noted in `asked`, which must outlive the
// returned function because only the pointer is held.
PageSizePt sizes(std::map<int, std::pair<double, double>> special, std::pair<double, double> normal, std::set<int>* asked) {
  return [special, normal, asked](int p) -> std::optional<std::pair<double, double>> {
    if (asked) asked->insert(p);
    auto it = special.find(p);
    return it == special.end() ? normal : it->second;
  };
}
}  // namespace

TEST(ContinuousLayout, UniformTestSamplesThreePages) {
  std::set<int> asked;
  auto rows = continuous_row_geometries(sizes({}, {600, 800}, &asked), 1000, 1.0, 0, false);
  EXPECT_EQ(rows.size(), 1000u);
  // First, middle (1000 / 2) and last page: the uniform test must not ask for the other 997.
  EXPECT_EQ(asked, (std::set<int>{0, 500, 999}));
  // A different middle page makes the document non-uniform: each row its own size.
  asked.clear();
  // With 5 pages the middle one is page 2 (5 / 2), so its odd size is noticed and the pages are
  // then measured one by one.
  rows = continuous_row_geometries(sizes({{2, {300, 400}}}, {600, 800}, &asked), 5, 1.0, 0, false);
  EXPECT_EQ(rows[2], QSize(300, 400));
  EXPECT_EQ(rows[1], QSize(600, 800));
  // A page that is not sampled is hidden by the uniform test (its image is fitted later).
  rows = continuous_row_geometries(sizes({{1, {300, 400}}}, {600, 800}, nullptr), 5, 1.0, 0, false);
  EXPECT_EQ(rows[1], QSize(600, 800));
  // Half the zoom makes 600 x 800 into 300 x 400, and the turn by 90 degrees swaps the sides.
  EXPECT_EQ(continuous_row_geometries(sizes({}, {600, 800}, nullptr), 1, 0.5, 90, false)[0], QSize(400, 300));
  EXPECT_TRUE(continuous_row_geometries(sizes({}, {600, 800}, nullptr), 0, 1.0, 0, false).empty());
}

TEST(ContinuousLayout, FivePagesInDualView) {
  auto geo = continuous_row_geometries(sizes({}, {100, 200}, nullptr), 5, 1.0, 0, true);
  ASSERT_EQ(geo.size(), 3u);
  for (const QSize& s : geo) EXPECT_EQ(s, QSize(202, 200));  // the lone last page too
  ContinuousRows rows = continuous_rows_from_sizes(geo);
  // Each row adds its height and a gap of 2: 200 + 2 = 202. The canvas has no gap after the last
  // row, 3 * 200 + 2 * 2 = 604, and the centre of row 1 is 202 + 100.
  EXPECT_EQ(rows.tops, (std::vector<int>{0, 202, 404}));
  EXPECT_EQ(rows.canvas_width, 202);
  EXPECT_EQ(rows.canvas_height, 604);
  EXPECT_DOUBLE_EQ(rows.centers[1], 302);
  // Unequal pair: widths add with the gap, height is the taller.
  auto mixed = continuous_row_geometries(sizes({{4, {50, 300}}}, {100, 200}, nullptr), 5, 1.0, 0, true);
  EXPECT_EQ(mixed[0], QSize(202, 200));
  // Page 4 stands alone in its row, yet the row is as wide as a pair of such pages: 2 * 50 + 2 =
  // 102.
  EXPECT_EQ(mixed[2], QSize(102, 300));
  auto pair = continuous_row_geometries(sizes({{3, {50, 300}}}, {100, 200}, nullptr), 4, 1.0, 0, true);
  EXPECT_EQ(pair[1], QSize(152, 300));

  // Scroll to page 3 in dual view: row 1 one fiftieth of the viewport below the top.
  EXPECT_EQ(continuous_scroll_value_for_page(rows, 3, 5, 500, true), 202 - 10);
  // A page number past the end is taken as the last page, in row 2. For page 0 the margin of 10
  // would lead to -10, so the value stops at 0.
  EXPECT_EQ(continuous_scroll_value_for_page(rows, 99, 5, 500, true), 404 - 10);
  EXPECT_EQ(continuous_scroll_value_for_page(rows, 0, 5, 500, true), 0);
  // The centre row decides the current page: its left page.
  EXPECT_EQ(continuous_page_at_scroll(rows, 0, 500, 5, true), 2);
  // The deciding point is the scroll value plus half the viewport: 0 + 50 lies in row 0, while
  // 5000 + 50 is below the canvas and falls to the last row, whose left page is 4.
  EXPECT_EQ(continuous_page_at_scroll(rows, 0, 100, 5, true), 0);
  EXPECT_EQ(continuous_page_at_scroll(rows, 5000, 100, 5, true), 4);
  // The gap below a row belongs to that row.
  EXPECT_EQ(continuous_page_at_scroll(rows, 0, 402, 5, false), 0);
}

TEST(ContinuousLayout, KeepRangeAndFillLimits) {
  std::vector<QSize> geo(50, QSize(600, 800));
  ContinuousRows rows = continuous_rows_from_sizes(geo);
  // Viewport at row 10's top, 700 px high: band meets rows 9..11, widened to 8..12.
  const int scroll = rows.tops[10];
  auto keep = continuous_keep_rows(rows, scroll, 700, 10);
  EXPECT_EQ(keep, std::make_pair(8, 12));
  // Without rows the range is (-1, -1), which cannot be mistaken for row 0. In the next check the
  // widening stops at row 0.
  EXPECT_EQ(continuous_keep_rows(ContinuousRows{}, 0, 700, 0), std::make_pair(-1, -1));
  EXPECT_EQ(continuous_keep_rows(rows, 0, 700, 0), std::make_pair(0, 2));

  std::vector<bool> rendered(50, false);
  bool boost = false;
  auto c = continuous_fill_candidates(rows, keep, rendered, scroll, 700, std::nullopt, &boost);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], 10);  // nearest the viewport centre first
  c = continuous_fill_candidates(rows, keep, rendered, scroll, 700, 1, &boost);
  EXPECT_EQ(c.size(), 1u);
  // The boost outranks the limit of 1 that is passed with it, and the call clears the flag, so it
  // works for a single fill.
  boost = true;
  c = continuous_fill_candidates(rows, keep, rendered, scroll, 700, 1, &boost);
  EXPECT_EQ(c.size(), 5u) << "the boosted fill renders the whole keep range";
  EXPECT_FALSE(boost);
  // Rows already rendered are no candidates: of 8..12 only 8, 11 and 12 remain.
  rendered[10] = rendered[9] = true;
  c = continuous_fill_candidates(rows, keep, rendered, scroll, 700, std::nullopt, &boost);
  EXPECT_EQ(std::set<int>(c.begin(), c.end()), (std::set<int>{11, 8, 12}));
  // The boost is capped at 32 rows.
  std::vector<QSize> small(200, QSize(100, 10));
  // Rows of 10 px plus the gap lie 12 px apart, so a viewport of 2000 px shows over 160 of them,
  // far more than the cap.
  ContinuousRows many = continuous_rows_from_sizes(small);
  boost = true;
  auto wide = continuous_keep_rows(many, 0, 2000, 0);
  c = continuous_fill_candidates(many, wide, std::vector<bool>(200, false), 0, 2000, std::nullopt, &boost);
  EXPECT_EQ(c.size(), 32u);

  auto queue = continuous_upgrade_queue(rows, keep, scroll, 700, 10);
  EXPECT_EQ(queue.size(), 5u);
  EXPECT_EQ(queue.front(), 10);
}

TEST(ContinuousLayout, ZoomOnlyRelayoutAndCanvasLimit) {
  std::vector<QSize> geo = {QSize(600, 800), QSize(601, 799)};
  auto out = continuous_relayout_sizes(geo, 1.0, 1.25);
  EXPECT_EQ(out[0], QSize(750, 1000));
  EXPECT_EQ(out[1], QSize(751, 999));  // 751.25 and 998.75 rounded
  // A side never shrinks to nothing; the smallest cell is 1 x 1.
  EXPECT_EQ(continuous_relayout_sizes({QSize(0, 0)}, 1.0, 0.5)[0], QSize(1, 1));

  // 1000 pages of 792 pt at 6400 % would be ~50 million px tall: the zoom is limited.
  const int rows = 1000;
  // Counted in 64 bits: 1000 * 50688 plus 1998 for the gaps is 50689998 px.
  const long long height_at_64 = 1000LL * static_cast<long long>(792 * 64.0) + 2 * (rows - 1);
  const double z = continuous_zoom_limited_for_canvas(64.0, height_at_64, rows);
  EXPECT_LT(z, 64.0);
  std::vector<QSize> at_z(rows, QSize(612, static_cast<int>(792 * z)));
  EXPECT_LE(static_cast<long long>(continuous_rows_from_sizes(at_z).canvas_height), QT_WIDGET_MAX_SIDE_PX);
  long long total = 0;
  for (const QSize& s : at_z) total += s.height() + CONTINUOUS_ROW_GAP;
  EXPECT_LE(total - CONTINUOUS_ROW_GAP, QT_WIDGET_MAX_SIDE_PX);
  EXPECT_DOUBLE_EQ(continuous_zoom_limited_for_canvas(1.0, 800000, rows), 1.0);
}

TEST(ContinuousLayout, CellFitToleranceAndBackoff) {
  // A hundredth of 2000 is 20; for 100 px that would be 1, so the floor of 4 applies.
  EXPECT_EQ(continuous_cell_tolerance(QSize(2000, 1000)), 20);
  EXPECT_EQ(continuous_cell_tolerance(QSize(100, 100)), 4);
  const struct {
    QSize image, cell;
    CellFit fit;
  } cases[] = {
      {{600, 800}, {600, 800}, CellFit::AsIs},
      {{603, 797}, {600, 800}, CellFit::AsIs},        // rounding: never resampled
      {{1990, 1000}, {2000, 1000}, CellFit::AsIs},    // within 20 px
      {{300, 400}, {600, 800}, CellFit::ScaleToCell}, // clearly too small
      {{700, 800}, {600, 800}, CellFit::ScaleToCell}, // too large
  };
  for (const auto& c : cases) EXPECT_EQ(continuous_pixmap_fit_cell(c.image, c.cell), c.fit);

  // Each try halves the zoom: 1, 0.5, ... down to 1/64 makes seven. From 1000 the cap of ten tries
  // ends the list first, at about 1.95, still above the floor, and so no placeholder follows.
  const auto scales = continuous_backoff_scales(1.0);
  ASSERT_EQ(scales.size(), 7u);
  EXPECT_DOUBLE_EQ(scales.back(), 0.015625);
  EXPECT_EQ(continuous_backoff_scales(1000.0).size(), 10u);
  EXPECT_TRUE(continuous_backoff_ends_in_placeholder(1.0));
  EXPECT_FALSE(continuous_backoff_ends_in_placeholder(1000.0)) << "after 10 tries the label stays as it was";
  // A zoom below the floor still gets its one try.
  EXPECT_EQ(continuous_backoff_scales(0.01), (std::vector<double>{0.01}));
  EXPECT_TRUE(continuous_render_fits_caps(QSize(8192, 4000)));
  EXPECT_FALSE(continuous_render_fits_caps(QSize(8193, 10)));
  // Both sides are below 8192, but 49 million pixels exceed the cap on the area.
  EXPECT_FALSE(continuous_render_fits_caps(QSize(7000, 7000)));
  // The zoom is rounded in the key, so a difference of 4e-10 does not count as a new layout.
  EXPECT_EQ(make_continuous_layout_key(1.0000000004, 0, 3, false), make_continuous_layout_key(1.0, 0, 3, false));
}

TEST(ContinuousLayout, CanvasLimitHoldsWhenRowHeightsAreTruncated) {
  // 1025.98 pt at 3749 %: each row loses a fraction of a pixel, which the limit must allow for.
  const auto size = [](int) -> std::optional<std::pair<double, double>> { return std::make_pair(600.0, 1025.98); };
  const int pages = 500;
  auto total = [&](double zoom) {
    long long h = 0;
    for (const QSize& s : continuous_row_geometries(size, pages, zoom, 0, false)) h += s.height() + CONTINUOUS_ROW_GAP;
    return h - CONTINUOUS_ROW_GAP;
  };
  // 1025.98 * 37.49 is 38463.99, cut to 38463 px. Over 500 rows nearly 500 px go missing from the
  // measured height, so a zoom derived from that height alone could overshoot the limit.
  const double asked = 37.49;
  ASSERT_GT(total(asked), QT_WIDGET_MAX_SIDE_PX);
  const double limited = continuous_zoom_limited_for_canvas(asked, total(asked), pages);
  EXPECT_LE(total(limited), QT_WIDGET_MAX_SIDE_PX);
  // The lower bound allows 2 px of slack for each row, 1000 px in all, so an overly cautious limit
  // fails too.
  EXPECT_GT(total(limited), QT_WIDGET_MAX_SIDE_PX - pages * 2) << "limited no further than needed";
}

TEST(ContinuousLayout, RowPageRectsKeepTheGapsAndCentringUnscaled) {
  // The gap of 2 is taken off before the scale is found: (2002 - 2) / (500 + 500) = 2, which puts
  // the right page at 1000 + 2. A lone page in dual view is centred in the whole cell, (1002 -
  // 500) / 2 = 251.
  const QSizeF a4(500, 700), half(250, 350);
  const struct {
    QSizeF cell;
    QSizeF left;
    bool dual, has_right;
    QSizeF right;
    std::vector<QRectF> rects;
    const char* why;
  } cases[] = {
      {QSizeF(500, 700), a4, false, false, {}, {QRectF(0, 0, 500, 700)}, "a page fills its own cell"},
      {QSizeF(500, 700), half, false, false, {}, {QRectF(0, 0, 500, 700)}, "a smaller page is fitted"},
      {QSizeF(600, 700), a4, false, false, {}, {QRectF(50, 0, 500, 700)}, "a narrower page is centred"},
      {QSizeF(1002, 700), a4, true, true, a4, {QRectF(0, 0, 500, 700), QRectF(502, 0, 500, 700)}, "a pair"},
      {QSizeF(2002, 1400), a4, true, true, a4, {QRectF(0, 0, 1000, 1400), QRectF(1002, 0, 1000, 1400)},
       "twice the zoom: the gap stays 2 px"},
      {QSizeF(752, 700), a4, true, true, half, {QRectF(0, 0, 500, 700), QRectF(502, 175, 250, 350)},
       "the shorter page centred vertically"},
      {QSizeF(1002, 700), a4, true, false, {}, {QRectF(251, 0, 500, 700)}, "a lone last page centred"},
  };
  for (const auto& c : cases) {
    const auto rects = continuous_row_page_rects(c.cell, c.left, c.dual, c.has_right, c.right);
    ASSERT_EQ(rects.size(), c.rects.size()) << c.why;
    for (size_t i = 0; i < rects.size(); ++i) EXPECT_EQ(rects[i], c.rects[i]) << c.why << " page " << i;
  }
  // A page without width has no scale, so the result is an empty list instead of a division by
  // zero.
  EXPECT_TRUE(continuous_row_page_rects(QSizeF(500, 700), QSizeF(0, 700), false, false, {}).empty());
}
