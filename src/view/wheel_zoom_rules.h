// Rules of the Ctrl+wheel zoom gesture: steps from a wheel delta, the gesture's frozen
// anchor, the burst and throttle decisions, and the anchor and visible-band arithmetic.
// Pure: times are monotonic seconds passed in.
#pragma once

#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <optional>
#include <vector>

constexpr int ZOOM_WHEEL_MERGE_MS = 24;
constexpr int ZOOM_WHEEL_SETTLE_MS = 90;
constexpr int ZOOM_WHEEL_HQ_MS = 180;
constexpr int ZOOM_WHEEL_PREVIEW_MIN_INTERVAL_MS = 22;
constexpr int ZOOM_WHEEL_BURST_GAP_MS = 150;
constexpr int ZOOM_WHEEL_FAST_BURST_COUNT = 8;
constexpr int ZOOM_WHEEL_DIRECTION_FLIP_HQ_DELAY_MS = 320;
constexpr int ZOOM_ANCHOR_GESTURE_GAP_MS = 140;
constexpr double ZOOM_PREVIEW_QUALITY_FACTOR = 0.35;

// A point of the document: a page and a position on it in points of the page as shown
// (rotation applied), from its top-left corner. It may lie off the page (the grey beside it).
struct DocumentPoint {
  int page = 0;
  double x_pt = 0, y_pt = 0;
  bool operator==(const DocumentPoint& o) const { return page == o.page && x_pt == o.x_pt && y_pt == o.y_pt; }
};

// Where a page is drawn in the scroll content: its rectangle in content pixels and its size
// in points as shown (rotation applied).
struct PagePlacement {
  int page = 0;
  QRectF rect;
  QSizeF size_pt;
};
using PagePlacements = std::vector<PagePlacement>;

struct ZoomAnchor {
  int vx = 0, vy = 0;  // cursor in the viewport
  int cx = 0, cy = 0;  // the same point in the scroll content
  std::optional<double> old_zoom;
  std::optional<double> new_zoom;
  int event_id = 0;
  // The same point of the document, taken at capture: the content does not scale linearly
  // (gaps between rows and pages, a narrow page centred), so the anchor is applied through it.
  std::optional<DocumentPoint> point;
};

// Steps and direction of one wheel event: max(1, |delta| / 120) steps; +1 in for delta > 0,
// else −1 (a zero delta is one step out).
struct WheelSteps {
  int steps = 1;
  int direction = -1;
};
WheelSteps wheel_steps_from_delta(int angle_delta_y);

// The gesture's frozen anchor.
struct ZoomGestureAnchorState {
  std::optional<ZoomAnchor> base_anchor;
  std::optional<double> base_zoom;
  const void* widget = nullptr;
  int direction = 0;
  double last_ts = 0.0;  // last event that changed the zoom
};
void reset_zoom_anchor_gesture(ZoomGestureAnchorState& state);
// The anchor for this event, from the frozen base (taking a new base when the widget or the
// direction changes, more than 140 ms passed, or no base exists).
std::optional<ZoomAnchor> build_zoom_gesture_anchor(ZoomGestureAnchorState& state, const void* widget,
                                                    const std::optional<ZoomAnchor>& raw_anchor, double old_zoom,
                                                    double new_zoom, int direction, int event_id, double now);

// Burst counting: returns the new count (grows while events come at most 150 ms apart).
int next_wheel_burst_count(int burst_count, double last_event_ts, double now);
inline bool wheel_burst_is_fast(int burst_count) { return burst_count >= ZOOM_WHEEL_FAST_BURST_COUNT; }
// Whether an event may run the merged update at once (at least the interval since the last).
bool wheel_preview_due(double last_preview_ts, double now, int min_interval_ms = ZOOM_WHEEL_PREVIEW_MIN_INTERVAL_MS);

// Anchor capture arithmetic: the viewport position clamped into the viewport, mapped by the
// content's offset (content top-left in viewport coordinates) and clamped into the content.
std::optional<ZoomAnchor> capture_zoom_anchor_values(QPoint viewport_pos, QSize viewport, QPoint content_offset,
                                                     QSize content, std::optional<double> old_zoom,
                                                     std::optional<double> new_zoom);

// Scroll values that keep the anchor's content point under the cursor at `target_zoom`
// (the anchor's new zoom when not given); nullopt when nothing is to be done.
struct ScrollRange {
  int min = 0, max = 0;
};
std::optional<QPoint> zoom_anchor_scroll_values(const ZoomAnchor& anchor, std::optional<double> target_zoom,
                                                ScrollRange horizontal, ScrollRange vertical);

// The document point at a content position (content pixels): on the page drawn there, else
// on the nearest page (a point beside a page keeps its distance in that page's points);
// nullopt without a usable placement.
std::optional<DocumentPoint> document_point_at(QPointF content_pos, const PagePlacements& pages);
// Where a document point is drawn (content pixels); nullopt when its page is not placed.
std::optional<QPointF> content_point_of(const DocumentPoint& point, const PagePlacements& pages);
// Scroll values that put a content point under the cursor (vx, vy), rounded halves to even
// and clamped to the bars; content smaller than the viewport has an empty range and stays
// centred.
QPoint scroll_values_for_content_point(QPointF content_point, int vx, int vy, ScrollRange horizontal,
                                       ScrollRange vertical);
// Whether an anchor asks for a move at `target_zoom` (its new zoom when not given): both zooms
// known, the old above 1e-9 and the ratio not 1.
bool zoom_anchor_changes_zoom(const ZoomAnchor& anchor, std::optional<double> target_zoom);

// The part of the page label inside the viewport, in label pixels (x0, y0, x1, y1 as a
// rectangle); nullopt when empty. `label_offset` is the label's top-left in the viewport.
std::optional<QRect> visible_rect_in_label(QPoint label_offset, QSize label, QSize viewport);

// The quick preview's zoom: max(0.01, min(capped, capped × factor)), factor clamped to
// [0.15, 0.8].
double zoom_preview_quick_zoom(double capped_zoom, double quality_factor);

// Dual preview metrics: where the two page cells sit in the stretched pair image.
// Facing pages of unequal size keep their own right cell (meta_right), each page centred
// vertically in the pair's height; without it both cells are equal.
struct DualPreviewCells {
  int page_w = 0, page_h = 0, gap = 1;
  int left_x = 0, right_x = 0;
  int left_y = 0, right_y = 0;
  int right_w = 0, right_h = 0;
};
DualPreviewCells dual_preview_cells(QSize source, std::optional<QSize> meta_page, std::optional<int> meta_gap,
                                    double ratio, QSize display, bool has_right_page,
                                    std::optional<QSize> meta_right = std::nullopt);

// Quiet time the high-quality step demands: 180 ms, or the direction-flip delay while a
// change of direction (flip_ts > 0) is more recent than that delay.
int hq_required_quiet_ms(double flip_ts, double now, int flip_delay_ms = ZOOM_WHEEL_DIRECTION_FLIP_HQ_DELAY_MS);

// The band rendered first: (top, bottom, label height) when the visible rows [y0, y1) of a
// label of height H cover less than 90 % of it; nullopt for the whole page.
struct VisibleBand {
  int top = 0, bottom = 0, height = 0;
};
std::optional<VisibleBand> hq_visible_band(std::optional<QRect> visible, int label_height);

// Trims in points off the top and bottom of a page of height page_h_pt for a band; nullopt
// when the band is unusable or trims nothing worth cropping.
struct BandTrims {
  double top = 0, bottom = 0;
};
std::optional<BandTrims> hq_band_trims(const VisibleBand& band, double page_h_pt);
