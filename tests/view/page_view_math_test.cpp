// Zoom steps, fit stops, zoom text, fit zooms, render caps, pair layout and navigation.
#include <gtest/gtest.h>

#include <QSizeF>

#include <cmath>
#include <vector>

#include "view/page_view_math.h"
#include "core/render_scale.h"

namespace {

// Portrait size in points. The sides differ and are fractional, so swapped axes or a wrongly
// rounded size show up in the expected values.
const QSizeF A4(595.28, 841.89);

// Feeds each rounded percentage into the next step, as repeated single steps do, so rounding
// carries along: 125 gives 156.25, kept as 156, and the next step is 195.
std::vector<int> step_sequence(int start, int direction, int count) {
  std::vector<int> out;
  int pct = start;
  for (int i = 0; i < count; ++i) {
    pct = _step_zoom_by_factor(pct, direction);
    out.push_back(pct);
  }
  return out;
}

}  // namespace

TEST(ZoomSteps, SequencesFromHundredAndFromFive) {
  // A step in multiplies by 1.25. Halves go to the even number, so 930 gives 1162.5 and then 1162.
  // The last step from 5539 would reach 6923.75 and is held at 6400, where a further step stays.
  const std::vector<int> in = {125, 156, 195, 244, 305, 381, 476, 595, 744, 930, 1162, 1452,
                               1815, 2269, 2836, 3545, 4431, 5539, 6400, 6400};
  EXPECT_EQ(step_sequence(100, 1, static_cast<int>(in.size())), in);
  // A step out multiplies by 0.8. At the end 6 gives 4.8, rounded to 5, and 5 gives 4, which the
  // floor lifts back to 5.
  const std::vector<int> out = {80, 64, 51, 41, 33, 26, 21, 17, 14, 11, 9, 7, 6, 5, 5};
  EXPECT_EQ(step_sequence(100, -1, static_cast<int>(out.size())), out);
  // Small values show both sides of rounding to even: 6 gives 7.5 and goes up to 8, while 10 gives
  // 12.5 and goes down to 12.
  const std::vector<int> from_five = {6, 8, 10, 12, 15, 19, 24, 30, 38, 48, 60, 75, 94, 118};
  EXPECT_EQ(step_sequence(5, 1, static_cast<int>(from_five.size())), from_five);
}

TEST(ZoomSteps, ClampRoundingAndMultipleSteps) {
  EXPECT_EQ(_step_zoom_by_factor(10, 1), 12);  // 12.5 rounds to even
  EXPECT_EQ(_step_zoom_by_factor(100, 1, 2), 156);  // 156.25, unrounded between steps
  EXPECT_EQ(_step_zoom_by_factor(100, 1, 0), 125);  // at least one step
  EXPECT_EQ(_step_zoom_by_factor(99999, 1), 6400);
  EXPECT_EQ(_step_zoom_by_factor(1, -1), 5);
  // 1.25 to the millionth power is far beyond a double, so a huge step count must still end at the
  // cap.
  EXPECT_EQ(_step_zoom_by_factor(100, 1, 1000000), 6400);
  // NaN fails every comparison, so a plain minimum and maximum need not catch it; it becomes 100
  // and not one of the bounds.
  EXPECT_DOUBLE_EQ(_clamp_zoom_percent(std::nan("")), 100.0);
  EXPECT_DOUBLE_EQ(_clamp_zoom_percent(-3), 5.0);
}

TEST(FitStops, LandingAndCrossing) {
  struct Case {
    int direction, cur, target;
    // The fit percentages of the page; an empty one offers no stop. An empty expected value means
    // the step takes its plain target.
    std::optional<int> width, height;
    std::optional<FitMode> expected;
  };
  // A stop counts when the target lands close to it or the path passes over it. Among crossed
  // stops the first one met from the current zoom wins: going from 100 to 156 meets 110 before
  // 120, and going from 100 to 50 meets 90 before 60.
  const std::vector<Case> cases = {
      {-1, 100, 80, 87, 63, FitMode::Width},   // 80 crosses 87
      {-1, 87, 70, 87, 63, std::nullopt},      // 63 is 7 away, nothing crossed
      {-1, 70, 56, 87, 63, FitMode::Height},   // 56 crosses 63
      {1, 60, 75, 87, 63, FitMode::Height},    // 75 crosses 63
      {1, 100, 125, 127, 63, FitMode::Width},  // 125 within 3 of 127
      {1, 100, 102, 100, 126, FitMode::Width},   // a stop at the current percentage counts
      {1, 100, 125, 124, 126, FitMode::Width},   // equal distance: width first
      {1, 100, 156, 110, 120, FitMode::Width},   // crossing: the lowest above wins
      {-1, 100, 50, 60, 90, FitMode::Height},    // crossing out: the highest below wins
      {-1, 100, 80, 100, std::nullopt, std::nullopt},  // at the current, not crossed, 20 away
      {1, 100, 125, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_fit_mode_on_path(c.direction, c.cur, c.target, c.width, c.height), c.expected)
        << c.direction << " " << c.cur << "->" << c.target;
  }
  // Factors become whole percentages under the same floor as the steps: 0.8749 is 87.49 and gives
  // 87, while 0.01 is 1 and is raised to 5. A missing factor stays missing.
  EXPECT_EQ(fit_zoom_percent(0.8749), std::optional<int>(87));
  EXPECT_EQ(fit_zoom_percent(0.01), std::optional<int>(5));
  EXPECT_EQ(fit_zoom_percent(std::nullopt), std::nullopt);
}

TEST(ZoomText, ParsesFitTextsAndWholeNumbersOfAnyScript) {
  struct Case {
    QString text;
    ZoomTextCommand::Kind kind;
    double percent;
  };
  // Spaces are allowed at the ends and before the percent sign, but not between sign and digits.
  // Out-of-range numbers such as -20 and 99999 come back as typed, because limiting them is left
  // to the clamp.
  const std::vector<Case> cases = {
      {QStringLiteral("适应高度"), ZoomTextCommand::FitHeight, 0},
      {QStringLiteral(" 适应宽度 "), ZoomTextCommand::FitWidth, 0},
      {QStringLiteral("150%"), ZoomTextCommand::Percent, 150},
      {QStringLiteral("１５０"), ZoomTextCommand::Percent, 150},        // full-width digits
      {QStringLiteral("１５０％"), ZoomTextCommand::Ignore, 0},          // a full-width percent sign is no "%"
      {QStringLiteral("\u0661\u0665\u0660"), ZoomTextCommand::Percent, 150},  // Arabic-Indic
      {QStringLiteral(" +75 % "), ZoomTextCommand::Percent, 75},
      {QStringLiteral("-20"), ZoomTextCommand::Percent, -20},
      {QStringLiteral("3"), ZoomTextCommand::Percent, 3},
      {QStringLiteral("99999"), ZoomTextCommand::Percent, 99999},
      {QStringLiteral("150.5"), ZoomTextCommand::Ignore, 0},
      {QStringLiteral("abc"), ZoomTextCommand::Ignore, 0},
      {QStringLiteral("15a"), ZoomTextCommand::Ignore, 0},
      {QStringLiteral("- 5"), ZoomTextCommand::Ignore, 0},
      {QStringLiteral("%"), ZoomTextCommand::Ignore, 0},
      {QStringLiteral(""), ZoomTextCommand::Ignore, 0},
      {QStringLiteral("²"), ZoomTextCommand::Ignore, 0},  // a superscript is a digit but not decimal
  };
  for (const Case& c : cases) {
    const ZoomTextCommand cmd = parse_zoom_text(c.text);
    EXPECT_EQ(cmd.kind, c.kind) << c.text.toStdString();
    // The percentage is compared for this kind alone; the 0 in the other rows is a filler.
    if (c.kind == ZoomTextCommand::Percent) {
      EXPECT_DOUBLE_EQ(cmd.percent, c.percent) << c.text.toStdString();
    }
  }
  // A huge number saturates instead of overflowing; applying it clamps to the maximum.
  const ZoomTextCommand huge = parse_zoom_text(QString(400, QLatin1Char('9')));
  // Four hundred nines exceed the largest double, about 1.8e308. The parsed value must not turn
  // into NaN either, since the clamp would then give 100 and not 6400.
  ASSERT_EQ(huge.kind, ZoomTextCommand::Percent);
  EXPECT_DOUBLE_EQ(_clamp_zoom_percent(huge.percent), 6400.0);
}

TEST(ZoomText, DisplayText) {
  EXPECT_EQ(zoom_display_text(1.0, true, false, false), QStringLiteral("适应宽度"));
  EXPECT_EQ(zoom_display_text(1.0, false, true, false), QStringLiteral("适应高度"));
  // The last flag outranks both fit flags, so the number is shown although they are set.
  EXPECT_EQ(zoom_display_text(1.5, true, true, true), QStringLiteral("150%"));
  // 12.5 rounds to the even 12. The text has its own floor of 1, as the next case shows, lower
  // than the 5 of the zoom steps.
  EXPECT_EQ(zoom_display_text(0.125, false, false, true), QStringLiteral("12%"));
  EXPECT_EQ(zoom_display_text(0.001, false, false, true), QStringLiteral("1%"));
  EXPECT_EQ(zoom_display_text(100.0, false, false, true), QStringLiteral("6400%"));
}

TEST(Fit, SingleDualAndRotated) {
  const QSize viewport(1200, 800);
  // Fitting the height keeps 4 pixels free, so 796 / 841.89 gives about 0.9455; fitting the width
  // uses all 1200 pixels.
  EXPECT_NEAR(auto_fit_zoom(A4, viewport, false, false, true), (800.0 - 4) / 841.89, 1e-12);
  EXPECT_NEAR(auto_fit_zoom(A4, viewport, false, true, false), 1200 / 595.28, 1e-12);
  // A pair is two page widths plus a gap of 2, here 1192.56, which gives about 1.006.
  EXPECT_NEAR(auto_fit_zoom(A4, viewport, true, true, false), 1200 / (2 * 595.28 + 2), 1e-12);
  EXPECT_NEAR(auto_fit_zoom(A4, viewport, true, false, true), (800.0 - 4) / 841.89, 1e-12);
  // Neither flag: the page height in single view, the whole pair in dual view.
  EXPECT_NEAR(auto_fit_zoom(A4, viewport, false, false, false), (800.0 - 4) / 841.89, 1e-12);
  // The smaller of the two fits wins: the width allows about 0.671 and the height about 1.421, so
  // only the first shows the whole pair.
  EXPECT_NEAR(auto_fit_zoom(A4, QSize(800, 1200), true, false, false), 800 / (2 * 595.28 + 2), 1e-12);
  // At 90 degrees the page's width takes the place of its height.
  const QSizeF turned = rotated_page_size(A4, 90);
  EXPECT_NEAR(auto_fit_zoom(turned, viewport, false, false, true), (800.0 - 4) / 595.28, 1e-12);
  EXPECT_EQ(rotated_page_size(A4, 180), A4);
  // A negative quarter turn is not normalised, so the sides stay unswapped.
  EXPECT_EQ(rotated_page_size(A4, -90), A4);
  // Limits: 1 % for a huge page, 600 % for a tiny one.
  EXPECT_DOUBLE_EQ(auto_fit_zoom(QSizeF(1e6, 1e6), QSize(100, 100), false, false, true), 0.01);
  EXPECT_DOUBLE_EQ(auto_fit_zoom(QSizeF(1, 1), QSize(1000, 1000), false, true, false), 6.0);
  // With no viewport height the formula gives -4 / 841.89; the floor keeps the zoom positive.
  EXPECT_DOUBLE_EQ(auto_fit_zoom(A4, QSize(0, 0), false, false, true), 0.01);
}

TEST(RenderCaps, EdgeAndAreaCapsAndKeys) {
  // At 10 the page would have about 50.1 million pixels, over the 40 million allowed. The area cap
  // gives about 8.934, tighter than the edge cap of 8192 / 841.89, about 9.73.
  const double a4_at_10 = safe_single_render_zoom(A4, 10.0, 0);
  EXPECT_NEAR(a4_at_10, std::sqrt(40000000.0 / (595.28 * 841.89)), 1e-12);
  EXPECT_EQ(make_render_cache_key(0, 0, a4_at_10).percent, 893);
  EXPECT_DOUBLE_EQ(safe_single_render_zoom(A4, 6.0, 0), 6.0);
  // A long narrow page meets the edge cap instead: 5000 at zoom 2 is 10000 pixels, so the zoom
  // falls to 1.6384, with the area far below its limit.
  EXPECT_DOUBLE_EQ(safe_single_render_zoom(QSizeF(200, 5000), 2.0, 0), 8192.0 / 5000);
  EXPECT_DOUBLE_EQ(safe_single_render_zoom(QSizeF(5000, 200), 2.0, 90), 8192.0 / 5000);
  // Both pages share one area budget, so the cap is lower than for a single page by a factor of
  // the square root of 2.
  EXPECT_NEAR(safe_dual_render_zoom(A4, A4, true, 8.0, 0), std::sqrt(40000000.0 / (2 * 595.28 * 841.89)), 1e-12);
  EXPECT_NEAR(safe_dual_render_zoom(A4, A4, true, 8.0, 0), 6.317, 1e-3);
  EXPECT_DOUBLE_EQ(safe_dual_render_zoom(A4, std::nullopt, false, 6.0, 0), 6.0);
  // Unreadable sizes keep the target, with the floor.
  EXPECT_DOUBLE_EQ(safe_single_render_zoom(std::nullopt, 2.0, 0), 2.0);
  // A NaN side makes the whole size unreadable, so no cap applies; the zero target is then lifted
  // to the tiny positive floor.
  EXPECT_DOUBLE_EQ(safe_single_render_zoom(QSizeF(NAN, 10), 0.0, 0), 1e-9);
  // Keys hold the zoom as a whole percentage: 1.004 and 1.0 both give 100 and share a picture,
  // while 1.006 gives 101.
  EXPECT_EQ(make_render_cache_key(3, 90, 1.004), make_render_cache_key(3, 90, 1.0));
  EXPECT_NE(make_render_cache_key(3, 90, 1.006), make_render_cache_key(3, 90, 1.0));
}

TEST(RenderScale, ClampsOnlyAgainstOverflow) {
  // The limit here is the largest 32-bit int for the longer side, not the render caps: 841.89
  // times 1e7 is about 8.4e9 and would not fit.
  EXPECT_DOUBLE_EQ(clamp_render_scale_for_size(QSizeF(595.28, 841.89), 1e7, 0), 2147483647.0 / 841.89);
  EXPECT_DOUBLE_EQ(clamp_render_scale_for_size(QSizeF(100, 10), 1e9, 90), 2147483647.0 / 100);
  // Only exactly 90 and 270 swap; -90 and 450 do not (the larger side decides either way).
  EXPECT_DOUBLE_EQ(clamp_render_scale_for_size(QSizeF(100, 10), 3.0, -90), 3.0);
  EXPECT_DOUBLE_EQ(clamp_render_scale_for_size(QSizeF(100, 10), 3.0, 450), 3.0);
  EXPECT_DOUBLE_EQ(clamp_render_scale_for_size(std::nullopt, 0.0, 0), 1e-9);
  EXPECT_DOUBLE_EQ(clamp_render_scale_for_size(std::nullopt, std::nan(""), 0), 1e-9);
  // A zero size gives no side to divide by, so the scale passes through.
  EXPECT_DOUBLE_EQ(clamp_render_scale_for_size(QSizeF(0, 0), 5.0, 0), 5.0);
  EXPECT_DOUBLE_EQ(clamp_pdfium_render_scale(nullptr, 2.0), 2.0);
}

TEST(PairLayout, EqualUnequalAndLonePages) {
  DualPairLayout eq = dual_pair_layout(QSize(100, 140), QSize(100, 140));
  EXPECT_EQ(eq.composite, QSize(202, 140));
  EXPECT_EQ(eq.left, QRect(0, 0, 100, 140));
  EXPECT_EQ(eq.right, QRect(102, 0, 100, 140));
  // Unequal: left width + 2 + right width by the taller height, each centred vertically.
  DualPairLayout uneq = dual_pair_layout(QSize(200, 100), QSize(300, 400));
  EXPECT_EQ(uneq.composite, QSize(502, 400));
  // The shorter page sits (400 - 100) / 2 = 150 pixels down.
  EXPECT_EQ(uneq.left, QRect(0, 150, 200, 100));
  EXPECT_EQ(uneq.right, QRect(202, 0, 300, 400));
  DualPairLayout lone = dual_pair_layout(QSize(101, 140), std::nullopt);
  // A lone page keeps the width of a full pair, 2 * 101 + 2 = 204, and is centred in it.
  EXPECT_EQ(lone.composite, QSize(204, 140));
  EXPECT_EQ(lone.left, QRect(51, 0, 101, 140));  // (w + 2) // 2
  EXPECT_TRUE(lone.right.isEmpty());
}

TEST(PairLayout, StretchedSizesAreCheckedNotOverflowed) {
  // The result may be longer than 8192, since the render edge cap does not bind a stretched size:
  // 7520 * 10 / 8.934 is about 8417.3.
  EXPECT_EQ(stretched_size(QSize(5320, 7520), 10.0 / 8.934), QSize(5955, 8417));
  // 0.03 would round to 0; each side keeps at least one pixel.
  EXPECT_EQ(stretched_size(QSize(3, 3), 0.01), QSize(1, 1));
  EXPECT_EQ(stretched_size(QSize(8192, 8192), 1e30), std::nullopt);
  EXPECT_EQ(stretched_size(QSize(10, 10), INFINITY), std::nullopt);
  EXPECT_EQ(stretched_size(QSize(10, 10), NAN), std::nullopt);
  EXPECT_FALSE(ratio_needs_stretch(1.0000005));
  EXPECT_TRUE(ratio_needs_stretch(1.00001));
}

TEST(Metrics, ScalesFollowTheDisplayedAxes) {
  const PageRenderMetric m = make_page_metric(QRect(0, 0, 596, 842), A4, 0, std::nullopt, 1.0);
  // The scale comes from the whole pixels really drawn, not from the zoom passed last: 596 /
  // 595.28 is about 1.0012.
  EXPECT_NEAR(m.sx, 596 / 595.28, 1e-12);
  EXPECT_DOUBLE_EQ(m.page_h_pdf, 841.89);
  EXPECT_EQ(m.bbox, (PdfRect{0, 0, 595.28, 841.89}));
  const PageRenderMetric turned = make_page_metric(QRect(0, 0, 842, 596), A4, 90, PdfRect{1, 2, 3, 4}, 1.0);
  EXPECT_NEAR(turned.sx, 842 / 841.89, 1e-12);
  EXPECT_EQ(turned.bbox, (PdfRect{1, 2, 3, 4}));
  // A zero page width cannot be divided by, so the last argument serves as the scale.
  const PageRenderMetric flat = make_page_metric(QRect(0, 0, 10, 10), QSizeF(0, 10), 0, std::nullopt, 2.5);
  EXPECT_DOUBLE_EQ(flat.sx, 2.5);
}

TEST(Navigation, DualViewWithOddAndEvenPageCounts) {
  // Nine pages.
  EXPECT_EQ(paged_next_page(6, 9, true), std::optional<int>(8));
  EXPECT_EQ(paged_next_page(8, 9, true), std::nullopt);
  EXPECT_EQ(paged_prev_page(8, true), std::optional<int>(6));
  EXPECT_EQ(paged_prev_page(1, true), std::optional<int>(0));
  EXPECT_EQ(paged_prev_page(0, true), std::nullopt);
  // This call takes a page number counted from 1: 8 is index 7, whose pair starts at 6. The scroll
  // bar call below takes an index.
  EXPECT_EQ(goto_page_target(8, 9, true), 6);
  EXPECT_EQ(goto_page_target(9, 9, true), 8);
  EXPECT_EQ(doc_scrollbar_target(7, 9, true), 6);
  EXPECT_EQ(doc_scrollbar_target(8, 9, true), 8);
  EXPECT_EQ(paged_next_pages(6, 2, 9, true), std::optional<int>(8));
  EXPECT_EQ(paged_next_pages(8, 2, 9, true), std::nullopt);
  // Ten pages.
  EXPECT_EQ(paged_next_page(8, 10, true), std::nullopt);
  EXPECT_EQ(paged_next_page(6, 10, true), std::optional<int>(8));
  EXPECT_EQ(goto_page_target(10, 10, true), 8);
  EXPECT_EQ(paged_next_pages(6, 2, 10, true), std::optional<int>(8));
  EXPECT_EQ(paged_next_pages(8, 2, 10, true), std::nullopt);
  // 7 + 5 is held at the last index, 9, and then moved to the start of its pair.
  EXPECT_EQ(paged_next_pages(7, 5, 10, true), std::optional<int>(8));
  // Any page number is clamped.
  EXPECT_EQ(goto_page_target(-5, 9, false), 0);
  // Cut to 32 bits this number would be 0 and lead to the first page, so it must be clamped at
  // full width.
  EXPECT_EQ(goto_page_target(int64_t(1) << 40, 9, false), 8);
}

TEST(Navigation, SingleViewAndWheelActions) {
  EXPECT_EQ(paged_next_page(3, 5, false), std::optional<int>(4));
  EXPECT_EQ(paged_next_page(4, 5, false), std::nullopt);
  EXPECT_EQ(paged_prev_page(0, false), std::nullopt);
  EXPECT_EQ(paged_next_pages(3, 5, 5, false), std::optional<int>(4));
  EXPECT_EQ(paged_prev_pages(2, 5), std::optional<int>(0));
  EXPECT_EQ(paged_prev_pages(0, 1), std::nullopt);
  // The continuous targets stay at the end page where the paged calls return nothing.
  EXPECT_EQ(continuous_next_target(8, 2, 9), 8);
  EXPECT_EQ(continuous_prev_target(1, 2), 0);

  EXPECT_EQ(page_wheel_action(0, true, 0, 0, 0), WheelAction::None);
  EXPECT_EQ(page_wheel_action(0, false, 5, 0, 10), WheelAction::None);
  EXPECT_EQ(page_wheel_action(-120, true, 0, 0, 0), WheelAction::TurnDown);
  EXPECT_EQ(page_wheel_action(120, true, 0, 0, 0), WheelAction::TurnUp);
  // Inside the scroll range the wheel scrolls; it turns the page only when the bar is already at
  // the end it moves towards.
  EXPECT_EQ(page_wheel_action(-120, false, 5, 0, 10), WheelAction::Scroll);
  EXPECT_EQ(page_wheel_action(-120, false, 10, 0, 10), WheelAction::TurnDown);
  EXPECT_EQ(page_wheel_action(120, false, 5, 0, 10), WheelAction::Scroll);
  EXPECT_EQ(page_wheel_action(120, false, 0, 0, 10), WheelAction::TurnUp);

  // Quarter turns wrap within 0 to 270, so a left turn from 0 never yields -90, which the size
  // swap would not recognise.
  EXPECT_EQ(rotated_left(0), 270);
  EXPECT_EQ(rotated_right(270), 0);
  EXPECT_EQ(rotated_right(90), 180);
}
