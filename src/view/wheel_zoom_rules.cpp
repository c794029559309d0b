// Rules of the Ctrl+wheel zoom gesture.
#include "view/wheel_zoom_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/rounding.h"
#include "view/page_view_math.h"

// Turns wheel deltas, timestamps and rectangles into zoom steps, anchors, scroll values and render
// bands. The functions keep no state of their own; the gesture functions write into the
// ZoomGestureAnchorState passed in. An anchor ties a viewport position to a content position, and
// scroll values follow from it either by the zoom ratio or through a document point looked up in
// one page layout and placed again in another. Unusable sizes or zooms mostly give nullopt, so
// callers must test the result.
WheelSteps wheel_steps_from_delta(int delta) {
  WheelSteps s;
  // Integer division drops the remainder: a delta of 300 gives 2 steps, and 40 gives 0, which is
  // raised to 1 so that small deltas still zoom.
  s.steps = delta != 0 ? std::max(1, std::abs(delta) / 120) : 1;
  s.direction = delta > 0 ? 1 : -1;
  return s;
}

// Leaves last_ts alone; the missing base is enough to make the next event take a new one.
void reset_zoom_anchor_gesture(ZoomGestureAnchorState& state) {
  state.base_anchor.reset();
  state.base_zoom.reset();
  state.widget = nullptr;
  state.direction = 0;
}

std::optional<ZoomAnchor> build_zoom_gesture_anchor(ZoomGestureAnchorState& state, const void* widget,
                                                    const std::optional<ZoomAnchor>& raw_anchor, double old_zoom,
                                                    double new_zoom, int direction, int event_id, double now) {
  if (!raw_anchor) {
    reset_zoom_anchor_gesture(state);
    return std::nullopt;
  }
  // last_ts is maintained by the caller, so the gap counts from the latest zoom change and not
  // from the start of the gesture. Exactly 140 ms still belongs to the same gesture.
  const bool new_base = widget != state.widget || direction != state.direction ||
                        (now - state.last_ts) * 1000.0 > ZOOM_ANCHOR_GESTURE_GAP_MS || !state.base_anchor ||
                        !state.base_zoom;
  if (new_base) {
    state.base_anchor = *raw_anchor;
    state.base_zoom = old_zoom;
    state.widget = widget;
    state.direction = direction;
  }
  // The positions stay those of the first event and must be paired with the zoom of that event.
  // With a base at 1.0 and events reaching 1.1 and then 1.21, the second anchor asks for the ratio
  // 1.21, not 1.1, so rounding does not add up from event to event.
  ZoomAnchor out = *state.base_anchor;
  out.old_zoom = state.base_zoom;
  out.new_zoom = new_zoom;
  out.event_id = event_id;
  return out;
}

int next_wheel_burst_count(int burst_count, double last_event_ts, double now) {
  // After a longer pause the count restarts at 1, because the present event already belongs to the
  // new burst.
  return (now - last_event_ts) * 1000.0 <= ZOOM_WHEEL_BURST_GAP_MS ? burst_count + 1 : 1;
}

bool wheel_preview_due(double last_preview_ts, double now, int min_interval_ms) {
  // Intervals below 8 ms are raised to 8, so a zero or negative setting cannot turn the throttle
  // off.
  return (now - last_preview_ts) * 1000.0 >= std::max(8, min_interval_ms);
}

std::optional<ZoomAnchor> capture_zoom_anchor_values(QPoint pos, QSize viewport, QPoint content_offset, QSize content,
                                                     std::optional<double> old_zoom, std::optional<double> new_zoom) {
  if (viewport.width() <= 0 || viewport.height() <= 0 || content.width() <= 0 || content.height() <= 0)
    return std::nullopt;
  ZoomAnchor a;
  a.vx = std::clamp(pos.x(), 0, viewport.width() - 1);
  a.vy = std::clamp(pos.y(), 0, viewport.height() - 1);
  // With the content's left edge at -250, viewport x 100 is content x 350. A cursor beside the
  // content snaps to its nearest edge pixel.
  a.cx = std::clamp(a.vx - content_offset.x(), 0, content.width() - 1);
  a.cy = std::clamp(a.vy - content_offset.y(), 0, content.height() - 1);
  a.old_zoom = old_zoom;
  a.new_zoom = new_zoom;
  return a;
}

std::optional<QPoint> zoom_anchor_scroll_values(const ZoomAnchor& anchor, std::optional<double> target_zoom,
                                                ScrollRange h, ScrollRange v) {
  // Must come first: it guarantees the old zoom and one of the new zooms that are dereferenced
  // below.
  if (!zoom_anchor_changes_zoom(anchor, target_zoom)) return std::nullopt;
  const double ratio = *(target_zoom ? target_zoom : anchor.new_zoom) / *anchor.old_zoom;
  auto value = [](double raw, ScrollRange r) {
    const double rounded = round_half_even(raw);
    // Clamped while still a double, so the cast cannot overflow; the inner max keeps the bounds in
    // order when the range is reversed.
    return static_cast<int>(std::clamp(rounded, static_cast<double>(r.min), static_cast<double>(std::max(r.min, r.max))));
  };
  // Content x 400 under viewport x 100 at ratio 1.5 moves to 600, so the bar goes to 500.
  return QPoint(value(anchor.cx * ratio - anchor.vx, h), value(anchor.cy * ratio - anchor.vy, v));
}

namespace {
// Guards the divisions by these sizes. NaN already fails the comparisons with 0, but infinity
// passes them and needs isfinite.
bool usable(const PagePlacement& p) {
  return p.rect.width() > 0 && p.rect.height() > 0 && p.size_pt.width() > 0 && p.size_pt.height() > 0 &&
         std::isfinite(p.rect.width()) && std::isfinite(p.rect.height()) && std::isfinite(p.size_pt.width()) &&
         std::isfinite(p.size_pt.height());
}
}  // namespace

std::optional<DocumentPoint> document_point_at(QPointF pos, const PagePlacements& pages) {
  const PagePlacement* best = nullptr;
  double best_d = 0;
  for (const PagePlacement& p : pages) {
    if (!usable(p)) continue;
    // Zero while the position is within the page's horizontal span, otherwise the distance to the
    // nearer edge.
    const double dx = std::max({p.rect.left() - pos.x(), 0.0, pos.x() - p.rect.right()});
    const double dy = std::max({p.rect.top() - pos.y(), 0.0, pos.y() - p.rect.bottom()});
    const double d = dx * dx + dy * dy;
    // Squared distances are enough for ordering; the strict comparison keeps the earlier page on a
    // tie.
    if (!best || d < best_d) {
      best = &p;
      best_d = d;
    }
  }
  if (!best) return std::nullopt;
  DocumentPoint out;
  out.page = best->page;
  // Not clamped to the page: with the page at x 100, 200 pixels and 400 points wide, position 50
  // gives -100 points, which content_point_of maps back to 50.
  out.x_pt = (pos.x() - best->rect.left()) / best->rect.width() * best->size_pt.width();
  out.y_pt = (pos.y() - best->rect.top()) / best->rect.height() * best->size_pt.height();
  return out;
}

std::optional<QPointF> content_point_of(const DocumentPoint& point, const PagePlacements& pages) {
  for (const PagePlacement& p : pages) {
    if (p.page != point.page || !usable(p)) continue;
    return QPointF(p.rect.left() + point.x_pt / p.size_pt.width() * p.rect.width(),
                   p.rect.top() + point.y_pt / p.size_pt.height() * p.rect.height());
  }
  return std::nullopt;
}

QPoint scroll_values_for_content_point(QPointF content_point, int vx, int vy, ScrollRange h, ScrollRange v) {
  auto value = [](double raw, ScrollRange r) {
    const double lo = r.min, hi = std::max(r.min, r.max);
    // NaN would pass through the clamps, and casting it to int is undefined.
    if (!std::isfinite(raw)) return r.min;
    // The inner clamp bounds the value before rounding with a pixel to spare on each side; the
    // outer one makes the result fit the bar.
    return static_cast<int>(std::clamp(round_half_even(std::clamp(raw, lo - 1.0, hi + 1.0)), lo, hi));
  };
  return QPoint(value(content_point.x() - vx, h), value(content_point.y() - vy, v));
}

bool zoom_anchor_changes_zoom(const ZoomAnchor& anchor, std::optional<double> target_zoom) {
  const std::optional<double> nz = target_zoom ? target_zoom : anchor.new_zoom;
  // Written as a negated comparison so that a NaN old zoom is refused too.
  if (!nz || !anchor.old_zoom || !(*anchor.old_zoom > 1e-9)) return false;
  const double ratio = *nz / *anchor.old_zoom;
  return std::isfinite(ratio) && std::abs(ratio - 1.0) > 1e-9;
}

std::optional<QRect> visible_rect_in_label(QPoint offset, QSize label, QSize viewport) {
  if (label.width() <= 0 || label.height() <= 0 || viewport.width() <= 0 || viewport.height() <= 0) return std::nullopt;
  const int x0 = std::max(0, -offset.x());
  const int y0 = std::max(0, -offset.y());
  // For a label 1000 high at offset -300 in a viewport 500 high, the visible rows run from 300 up
  // to, but not including, 800.
  const int x1 = std::min(label.width(), viewport.width() - offset.x());
  const int y1 = std::min(label.height(), viewport.height() - offset.y());
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  // This QRect constructor takes inclusive corners, hence the -1 on the exclusive ends.
  return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
}

double zoom_preview_quick_zoom(double capped_zoom, double quality_factor) {
  double f = std::isfinite(quality_factor) ? quality_factor : ZOOM_PREVIEW_QUALITY_FACTOR;
  f = std::clamp(f, 0.15, 0.8);
  return std::max(0.01, std::min(capped_zoom, capped_zoom * f));
}

DualPreviewCells dual_preview_cells(QSize source, std::optional<QSize> meta_page, std::optional<int> meta_gap,
                                    double ratio, QSize display, bool has_right_page,
                                    std::optional<QSize> meta_right) {
  DualPreviewCells c;
  const int gap = std::max(1, meta_gap && *meta_gap > 0 ? *meta_gap : 2);
  QSize page;
  if (meta_page && meta_page->width() > 0 && meta_page->height() > 0) {
    page = *meta_page;
  } else {
    // Without a known page size the picture is split evenly: 1002 pixels with a gap of 2 give two
    // pages of 500.
    page = QSize(std::max(1, (source.width() - gap) / 2), source.height());
  }
  c.page_w = static_cast<int>(round_half_even(page.width() * ratio));
  c.page_h = static_cast<int>(round_half_even(page.height() * ratio));
  c.gap = std::max(1, static_cast<int>(round_half_even(gap * ratio)));
  c.left_x = has_right_page ? 0 : (display.width() - c.page_w) / 2;
  // Built from the already rounded width and gap, so the right cell starts exactly where the gap
  // ends.
  c.right_x = c.page_w + c.gap;
  c.right_w = c.page_w;
  c.right_h = c.page_h;
  if (has_right_page && meta_right && meta_right->width() > 0 && meta_right->height() > 0) {
    // The layout is made at source size and scaled afterwards, so its offsets use the same ratio
    // as the cells.
    const DualPairLayout layout = dual_pair_layout(page, *meta_right, gap);
    auto scaled = [ratio](int v) { return std::max(0, static_cast<int>(round_half_even(v * ratio))); };
    c.right_w = std::max(1, scaled(meta_right->width()));
    c.right_h = std::max(1, scaled(meta_right->height()));
    c.left_y = scaled(layout.left.y());
    c.right_y = scaled(layout.right.y());
  }
  return c;
}

int hq_required_quiet_ms(double flip_ts, double now, int flip_delay_ms) {
  if (flip_ts > 0 && (now - flip_ts) * 1000.0 < flip_delay_ms) return std::max(ZOOM_WHEEL_HQ_MS, flip_delay_ms);
  return ZOOM_WHEEL_HQ_MS;
}

std::optional<VisibleBand> hq_visible_band(std::optional<QRect> visible, int label_height) {
  if (!visible || label_height <= 1) return std::nullopt;
  const int y0 = visible->y();
  // Exclusive end; QRect::bottom() would be one less.
  const int y1 = visible->y() + visible->height();
  // A label 1000 high with 900 visible rows already counts as whole.
  if (y1 <= y0 || y1 - y0 >= static_cast<int>(label_height * 0.9)) return std::nullopt;
  return VisibleBand{y0, y1, label_height};
}

std::optional<BandTrims> hq_band_trims(const VisibleBand& band, double page_h_pt) {
  if (band.height <= 1 || band.bottom <= band.top || !std::isfinite(page_h_pt) || page_h_pt <= 0)
    return std::nullopt;
  BandTrims t;
  // A band of rows 300 to 800 in a label 1000 high, on a page of 800 points, trims 240 points at
  // the top and 160 at the bottom.
  t.top = std::max(0.0, static_cast<double>(band.top) / band.height * page_h_pt);
  t.bottom = std::max(0.0, static_cast<double>(band.height - band.bottom) / band.height * page_h_pt);
  // The two trims together must leave some of the page's height.
  if (!(t.top + t.bottom < page_h_pt - 0.0001)) return std::nullopt;
  return t;
}
