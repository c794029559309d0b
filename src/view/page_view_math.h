// Pure arithmetic of the paged view: zoom steps and fit stops, zoom text, fit zooms, cache
// keys, stretching and page navigation (the render caps and pair layout are core's). No widget
// dependency.
#pragma once

#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>

#include "core/page_render_math.h"
#include "core/pdfium.h"

// Zoom limits of the zoom box, steps and wheel.
constexpr int ZOOM_MIN_PERCENT = 5;
constexpr int ZOOM_MAX_PERCENT = 6400;
constexpr double ZOOM_STEP_FACTOR = 1.25;
constexpr int ZOOM_FIT_SNAP_DELTA_PERCENT = 3;
// A fit never leaves 1 % .. 600 %.
constexpr double FIT_ZOOM_MIN = 0.01;
constexpr double FIT_ZOOM_MAX = 6.0;
// The margin off the viewport height in a fit to height.
constexpr int FIT_HEIGHT_MARGIN_PX = 4;
// Largest displayed page label side (Qt's widget size limit).
constexpr int MAX_DISPLAY_SIDE_PX = 16777215;

// The fit texts of the zoom box.
QString fit_height_text();  // "适应高度"
QString fit_width_text();   // "适应宽度"

enum class FitMode { Width, Height };

// ---- zoom steps and fit stops ----

// The value clamped into ZOOM_MIN_PERCENT..ZOOM_MAX_PERCENT; 100 for NaN.
double _clamp_zoom_percent(double pct);
// One or more factor steps in (direction >= 0) or out, unrounded between steps, then clamped
// and rounded halves to even.
int _step_zoom_by_factor(double current_pct, int direction, int steps = 1);
// A fit zoom factor as a whole percentage (clamped, rounded); nullopt for nullopt.
std::optional<int> fit_zoom_percent(std::optional<double> fit_zoom);
// The fit stop a step from cur_pct to target_pct lands on, given the known fit percentages.
std::optional<FitMode> next_fit_mode_on_path(int direction, int cur_pct, int target_pct,
                                             std::optional<int> fit_width_pct,
                                             std::optional<int> fit_height_pct);

// ---- zoom box text ----

struct ZoomTextCommand {
  enum Kind { Ignore, FitHeight, FitWidth, Percent } kind = Ignore;
  double percent = 0;  // for Percent: the number read, not yet clamped (saturated, never inf)
};
// Reads a zoom box text: the two fit texts, or (with every "%" removed) a whole number with
// an optional sign and decimal digits of any script, white space allowed around it.
ZoomTextCommand parse_zoom_text(const QString& text);
// Reads a whole number as above; nullopt for anything else.
std::optional<double> parse_whole_number_any_script(const QString& text);
// The text the zoom box shows for a view state.
QString zoom_display_text(double zoom_level, bool fit_width, bool fit_height, bool user_has_changed_zoom);

// ---- fit ----

// Fit zooms for a page (already rotated, each side at least MIN_RENDER_ZOOM) and a viewport
// (each side at least 1), clamped to FIT_ZOOM_MIN..FIT_ZOOM_MAX.
double fit_width_zoom(QSizeF page_pt, QSize viewport, bool dual);
double fit_height_zoom(QSizeF page_pt, QSize viewport);
// The zoom of auto_fit_to_window: fit width, fit height, or with neither the page height in
// single view and the whole pair in dual view.
double auto_fit_zoom(QSizeF page_pt, QSize viewport, bool dual, bool fit_width, bool fit_height);

// ---- cache keys ----

// Key of the one-entry render caches.
struct RenderCacheKey {
  int page = 0;           // 0-based current page (left page of a pair)
  int rotation = 0;       // degrees
  int64_t percent = 0;    // render zoom after the caps × 100, rounded halves to even
  bool operator==(const RenderCacheKey& o) const {
    return page == o.page && rotation == o.rotation && percent == o.percent;
  }
  bool operator!=(const RenderCacheKey& o) const { return !(*this == o); }
};
RenderCacheKey make_render_cache_key(int page, int rotation, double render_zoom);

// What the dual cache keeps beside its composite. Pages of unequal size keep both cells.
struct DualRenderCacheMeta {
  int page_width = 0;     // left cell, composite pixels
  int page_height = 0;
  int gap_width = DUAL_PAGE_GAP_PX;
  bool has_right_page = false;
  int right_width = 0;    // right cell; 0 without a right page
  int right_height = 0;
};

// The note kept beside a composed pair's picture: its left cell and, when there is one, its
// right cell, with the usual gap.
DualRenderCacheMeta composed_pair_meta(QSize left, bool has_right_page, QSize right);

// ---- stretching ----

// A size times a stretch ratio, each side rounded halves to even and at least 1; nullopt when
// a side is not finite or exceeds max_side.
std::optional<QSize> stretched_size(QSize size, double ratio, int max_side = MAX_DISPLAY_SIDE_PX);
// One length times the ratio, rounded, at least 1 (the ratio is checked by stretched_size).
int stretched_length(int length, double ratio);
// Target zoom / render zoom (the render zoom at least MIN_RENDER_ZOOM).
double stretch_ratio(double target_zoom, double render_zoom);
// Whether a ratio asks the label to stretch its image.
bool ratio_needs_stretch(double ratio);

// ---- page metrics ----

// One page shown in the paged label.
struct PageRenderMetric {
  int x = 0;   // left edge in label pixels
  int y = 0;   // top edge in label pixels (non-zero only for the shorter page of an unequal pair)
  int w = 0;   // displayed size in label pixels
  int h = 0;
  double sx = 1.0;  // label pixels per point across the displayed image
  double sy = 1.0;
  double page_h_pdf = 0;  // unrotated page height in points
  PdfRect bbox;           // page bounding box in points
};
using PageRenderMetrics = std::map<int, PageRenderMetric>;

// A page's record from its displayed rectangle, unrotated size in points, rotation and box
// (nullopt box: (0, 0, width, height)). Pixels per point are taken along the displayed axes;
// a side in points that is not positive gives the fallback zoom.
PageRenderMetric make_page_metric(QRect displayed, QSizeF page_pt, int rotation, std::optional<PdfRect> bbox,
                                  double fallback_zoom);

// ---- navigation (paged view; nullopt = nothing happens) ----

std::optional<int> paged_prev_page(int current, bool dual);
std::optional<int> paged_next_page(int current, int page_count, bool dual);
std::optional<int> paged_prev_pages(int current, int count);
std::optional<int> paged_next_pages(int current, int count, int page_count, bool dual);
// The 0-based page goto_page shows for a 1-based number (any value; clamped).
int goto_page_target(int64_t page_num, int page_count, bool dual);
// The page the side page bar's value shows.
int doc_scrollbar_target(int value, int page_count, bool dual);
// The left page of the pair holding `page` (the last page of an odd count stays alone).
int dual_left_page(int page, int page_count);

// Continuous-view steps: the page to scroll to.
int continuous_prev_target(int current, int count);
int continuous_next_target(int current, int count, int page_count);

// What a plain wheel does in paged view.
enum class WheelAction { None, Scroll, TurnUp, TurnDown };
WheelAction page_wheel_action(int delta, bool page_fits, int bar_value, int bar_min, int bar_max);

// Rotation by a quarter turn, kept in 0..270.
int rotated_left(int rotation);
int rotated_right(int rotation);

