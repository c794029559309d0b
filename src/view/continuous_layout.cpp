// Geometry and scheduling rules of the continuous strip.
#include "view/continuous_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/rounding.h"

// Turns page sizes into a strip of rows and answers scroll, render and placement questions about
// it. Page sizes become row sizes, and these become a ContinuousRows value whose tops, heights,
// widths and centers are parallel vectors indexed by row. The scroll queries search those tops, so
// they rely on the tops never decreasing. The keep range computed from a scroll position then
// feeds the fill and upgrade lists, which share one distance sort. Nothing is stored between
// calls: the one thing changed for a caller is the boost flag of a fill.
ContinuousLayoutKey make_continuous_layout_key(double zoom, int rotation, int page_count, bool dual) {
  ContinuousLayoutKey k;
  // Layout keys compare zoom with ==, so rounding to nine decimals lets values that differ only by
  // floating-point noise, such as 1.0 and 1.0000000001, give equal keys.
  k.zoom = std::round(zoom * 1e9) / 1e9;
  k.rotation = rotation;
  k.page_count = page_count;
  k.dual = dual;
  return k;
}

// An out-of-range page is clamped to the nearest valid one rather than rejected, so (0,0) means
// there are no pages, no size function, or no size for that page.
QSize continuous_page_size_px(const PageSizePt& size_pt, int page_count, int page, double zoom, int rotation) {
  if (page_count <= 0 || !size_pt) return QSize(0, 0);
  page = std::clamp(page, 0, page_count - 1);
  const auto s = size_pt(page);
  if (!s) return QSize(0, 0);
  double w = s->first, h = s->second;
  const int rot = static_cast<int>(py_mod(static_cast<int64_t>(rotation), int64_t{360}));
  if (rot == 90 || rot == 270) std::swap(w, h);
  // The order matters: NaN, infinite and non-positive products become 0, and large ones are capped
  // while still double, because converting a double that does not fit into int is undefined.
  auto to_px = [&](double pt) {
    const double v = pt * zoom;
    if (!std::isfinite(v) || v <= 0) return 0;
    return static_cast<int>(std::min(v, static_cast<double>(QT_WIDGET_MAX_SIDE_PX)));
  };
  return QSize(to_px(w), to_px(h));
}

int continuous_row_count(int page_count, bool dual) {
  if (page_count <= 0) return 0;
  // An odd last page gets a row of its own: 5 pages in dual mode give (5 + 1) / 2 = 3 rows.
  return dual ? (page_count + 1) / 2 : page_count;
}

std::vector<QSize> continuous_row_geometries(const PageSizePt& size_pt, int page_count, double zoom, int rotation,
                                             bool dual) {
  const int rows = continuous_row_count(page_count, dual);
  std::vector<QSize> out;
  if (rows == 0) return out;
  auto px = [&](int p) { return continuous_page_size_px(size_pt, page_count, p, zoom, rotation); };
  // Compares page 0 with the last and the middle page, stopping at the first mismatch. When they
  // agree, every row is built from page 0's size and no further page is measured; otherwise each
  // row measures its own pages.
  const QSize first = px(0);
  bool uniform = true;
  if (page_count > 1) {
    uniform = first == px(page_count - 1);
    if (uniform && page_count > 2) uniform = first == px(page_count / 2);
  }
  out.reserve(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    if (uniform) {
      out.push_back(dual ? QSize(2 * first.width() + CONTINUOUS_PAIR_GAP, first.height()) : first);
      continue;
    }
    if (!dual) {
      out.push_back(px(r));
      continue;
    }
    const int left = 2 * r;
    const QSize a = px(left);
    if (left + 1 < page_count) {
      const QSize b = px(left + 1);
      out.push_back(QSize(a.width() + CONTINUOUS_PAIR_GAP + b.width(), std::max(a.height(), b.height())));
    } else {
      // A lone last page still gets a cell two pages wide plus the gap, so its row is as wide as a
      // pair of such pages. continuous_row_page_rects scales a lone page by the same rule.
      out.push_back(QSize(2 * a.width() + CONTINUOUS_PAIR_GAP, a.height()));
    }
  }
  return out;
}

// Example: three rows 100 high with a gap of 2 get tops 0, 102, 204 and centers 50, 152, 254. y
// ends at 306, and dropping the gap after the last row leaves a canvas height of 304.
ContinuousRows continuous_rows_from_sizes(const std::vector<QSize>& sizes) {
  ContinuousRows rows;
  long long y = 0;
  int widest = 0;
  for (const QSize& s : sizes) {
    rows.widths.push_back(s.width());
    rows.heights.push_back(s.height());
    // y is summed in 64 bits and capped only when stored, so a very long strip cannot wrap to
    // negative tops, which would break the order the binary searches need.
    const int top = static_cast<int>(std::min<long long>(y, std::numeric_limits<int>::max()));
    rows.tops.push_back(top);
    rows.centers.push_back(top + s.height() / 2.0);
    widest = std::max(widest, s.width());
    y += s.height() + CONTINUOUS_ROW_GAP;
  }
  const long long height = sizes.empty() ? 0 : y - CONTINUOUS_ROW_GAP;
  rows.canvas_width = std::max(1, widest);
  rows.canvas_height = static_cast<int>(std::clamp<long long>(height, 1, QT_WIDGET_MAX_SIDE_PX));
  return rows;
}

// Works from the old row sizes alone, without asking for page sizes, so it holds only while
// rotation, page count and dual mode stay the same.
std::vector<QSize> continuous_relayout_sizes(const std::vector<QSize>& old_sizes, double old_zoom, double new_zoom) {
  // The floor on both zooms avoids a division by zero and keeps the ratio positive.
  const double ratio = std::max(new_zoom, 1e-9) / std::max(old_zoom, 1e-9);
  std::vector<QSize> out;
  out.reserve(old_sizes.size());
  for (const QSize& s : old_sizes) {
    auto scaled = [&](int v) {
      const double r = round_half_even(std::max(1, v) * ratio);
      return static_cast<int>(std::clamp(r, 1.0, static_cast<double>(QT_WIDGET_MAX_SIDE_PX)));
    };
    out.push_back(QSize(scaled(s.width()), scaled(s.height())));
  }
  return out;
}

// Solves for the zoom after taking the fixed gaps out of both heights. Example: 10 rows, 20000018
// px at zoom 2 leave 20000000 px of pages and 16777197 px of room, giving about 1.6777.
// canvas_height_at_zoom has to be the uncapped sum, since the canvas_height in ContinuousRows
// never exceeds the limit and would always return zoom unchanged.
double continuous_zoom_limited_for_canvas(double zoom, long long canvas_height_at_zoom, int rows) {
  if (rows <= 0 || canvas_height_at_zoom <= QT_WIDGET_MAX_SIDE_PX) return zoom;
  const long long gaps = static_cast<long long>(CONTINUOUS_ROW_GAP) * (rows - 1);
  const double pages_height = static_cast<double>(canvas_height_at_zoom - gaps);
  if (pages_height <= 0) return zoom;
  const double room = static_cast<double>(QT_WIDGET_MAX_SIDE_PX - gaps);
  if (room <= 0) return zoom;
  // Each row height is truncated, so the exact heights at `zoom` sum to less than
  // pages_height + rows; scaling that bound into the room keeps every truncated sum inside.
  return zoom * room / (pages_height + rows) * (1.0 - 1e-9);
}

// Example: rows 100 high with tops 0, 102, 204 and so on, scroll 1000 and viewport 500 give a band
// from 760 to 1740. Rows 7 (714 to 814) to 17 (top 1734) meet it, and one neighbour on each side
// makes the result 6 to 18.
std::pair<int, int> continuous_keep_rows(const ContinuousRows& rows, int scroll_value, int viewport_height,
                                         int focus_row) {
  const int n = static_cast<int>(rows.tops.size());
  if (n == 0) return {-1, -1};
  const long long band_start = static_cast<long long>(scroll_value) - CONTINUOUS_OVERSCAN_PX;
  const long long band_end = static_cast<long long>(scroll_value) + std::max(1, viewport_height) + CONTINUOUS_OVERSCAN_PX;
  // Tops increase, so the first row meeting the band is found by binary search.
  auto it = std::upper_bound(rows.tops.begin(), rows.tops.end(), band_start);
  // upper_bound gives the first row starting after band_start, so the row before it is the
  // earliest that can still reach into the band. The max covers a band that starts above row 0.
  int r = std::max(0, static_cast<int>(it - rows.tops.begin()) - 1);
  int first = -1, last = -1;
  for (; r < n; ++r) {
    const long long top = rows.tops[static_cast<size_t>(r)];
    if (top >= band_end) break;
    if (top + rows.heights[static_cast<size_t>(r)] > band_start) {
      if (first < 0) first = r;
      last = r;
    }
  }
  // No row meets the band, for instance when the scroll value lies far past the last row, so the
  // range is built around the focus row instead.
  if (first < 0) {
    const int f = std::clamp(focus_row, 0, n - 1);
    return {std::max(0, f - CONTINUOUS_NEIGHBOR_ROWS), std::min(n - 1, f + CONTINUOUS_NEIGHBOR_ROWS)};
  }
  return {std::max(0, first - CONTINUOUS_NEIGHBOR_ROWS), std::min(n - 1, last + CONTINUOUS_NEIGHBOR_ROWS)};
}

namespace {
// Collects the rows first to last, leaves out those skip accepts, and sorts by distance from
// centre; the stable sort keeps the lower row first on a tie. A negative first gives an empty
// list, but last must be a valid row because centers is indexed unchecked.
std::vector<int> rows_by_distance(const ContinuousRows& rows, int first, int last, double centre,
                                  const std::function<bool(int)>* skip) {
  std::vector<std::pair<double, int>> cands;
  for (int r = first; r <= last && r >= 0; ++r) {
    if (skip && (*skip)(r)) continue;
    cands.push_back({std::abs(rows.centers[static_cast<size_t>(r)] - centre), r});
  }
  std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int> out;
  out.reserve(cands.size());
  for (const auto& c : cands) out.push_back(c.second);
  return out;
}
}  // namespace

std::vector<int> continuous_fill_candidates(const ContinuousRows& rows, std::pair<int, int> keep,
                                            const std::vector<bool>& rendered, int scroll_value, int viewport_height,
                                            std::optional<int> max_new_renders, bool* boost) {
  auto is_rendered = [&rendered](int r) {
    // Rows past the end of the vector count as not rendered, so a vector shorter than the strip is
    // accepted.
    return static_cast<size_t>(r) < rendered.size() && rendered[static_cast<size_t>(r)];
  };
  return continuous_fill_candidates(rows, keep, is_rendered, scroll_value, viewport_height, max_new_renders, boost);
}

std::vector<int> continuous_fill_candidates(const ContinuousRows& rows, std::pair<int, int> keep,
                                            const std::function<bool(int)>& is_rendered, int scroll_value,
                                            int viewport_height, std::optional<int> max_new_renders, bool* boost) {
  // Leaves the boost flag set, so it still applies to the next fill that has a keep range.
  if (keep.first < 0) return {};
  const double centre = scroll_value + viewport_height / 2;
  std::vector<int> cands = rows_by_distance(rows, keep.first, keep.second, centre, &is_rendered);
  // A caller's limit below 1 is raised to 1, so a fill with candidates always returns at least one
  // row.
  int limit = max_new_renders ? std::max(1, *max_new_renders) : CONTINUOUS_MAX_NEW_RENDERS_PER_UPDATE;
  // A boost widens the limit to all candidates, up to 32: 10 waiting rows are all returned instead
  // of the default 3, while 50 are cut to the nearest 32. The flag is used up even if no row was
  // waiting.
  if (boost && *boost) {
    limit = std::min(CONTINUOUS_MAX_BOOSTED_RENDERS, std::max(limit, static_cast<int>(cands.size())));
    *boost = false;
  }
  if (static_cast<int>(cands.size()) > limit) cands.resize(static_cast<size_t>(limit));
  return cands;
}

// Unlike a fill, this neither skips rendered rows nor limits the count. Without a keep range, the
// focus row alone is queued.
std::vector<int> continuous_upgrade_queue(const ContinuousRows& rows, std::pair<int, int> keep, int scroll_value,
                                          int viewport_height, int focus_row) {
  const int n = static_cast<int>(rows.tops.size());
  if (n == 0) return {};
  if (keep.first < 0) {
    const int f = std::clamp(focus_row, 0, n - 1);
    keep = {f, f};
  }
  const double centre = scroll_value + std::max(1, viewport_height) / 2;
  return rows_by_distance(rows, keep.first, keep.second, centre, nullptr);
}

// Picks the last row whose top is at or above the viewport centre, so a centre in a gap belongs to
// the row above it. Example: tops 0, 102, 204, scroll 50 and viewport 200 put the centre at 150,
// which is row 1; in dual mode that reports its left page, 2.
int continuous_page_at_scroll(const ContinuousRows& rows, int scroll_value, int viewport_height, int page_count,
                              bool dual) {
  const int n = static_cast<int>(rows.tops.size());
  if (n == 0 || page_count <= 0) return 0;
  const long long centre = static_cast<long long>(scroll_value) + viewport_height / 2;
  auto it = std::upper_bound(rows.tops.begin(), rows.tops.end(), centre);
  const int row = std::clamp(static_cast<int>(it - rows.tops.begin()) - 1, 0, n - 1);
  const int page = dual ? 2 * row : row;
  return std::min(page, page_count - 1);
}

int continuous_scroll_value_for_page(const ContinuousRows& rows, int page, int page_count, int viewport_height,
                                     bool dual) {
  const int n = static_cast<int>(rows.tops.size());
  if (n == 0 || page_count <= 0) return 0;
  page = std::clamp(page, 0, page_count - 1);
  const int row = std::min(continuous_row_of_page(page, dual), n - 1);
  // A viewport 1000 high stops 20 px above the row's top; the max keeps the first row's target
  // from going negative.
  return std::max(0, rows.tops[static_cast<size_t>(row)] - viewport_height / 50);
}

std::vector<QRectF> continuous_row_page_rects(QSizeF cell, QSizeF left_pt, bool dual, bool has_right,
                                              QSizeF right_pt, int gap) {
  auto ok = [](QSizeF s) {
    return std::isfinite(s.width()) && std::isfinite(s.height()) && s.width() > 0 && s.height() > 0;
  };
  if (!ok(cell) || !ok(left_pt) || (dual && has_right && !ok(right_pt))) return {};
  const double W = cell.width(), H = cell.height(), g = gap;
  if (!dual) {
    const double k = std::min(W / left_pt.width(), H / left_pt.height());
    const double w = k * left_pt.width(), h = k * left_pt.height();
    return {QRectF((W - w) / 2, (H - h) / 2, w, h)};
  }
  if (!has_right) {
    // The gap is taken off before scaling because it does not grow with the pages, and the halved
    // width leaves room for the absent partner. A cell narrower than the gap gives a scale of 0
    // and no rectangles.
    const double k = std::max(0.0, std::min((W - g) / (2 * left_pt.width()), H / left_pt.height()));
    const double w = k * left_pt.width(), h = k * left_pt.height();
    if (w <= 0) return {};
    return {QRectF((W - w) / 2, (H - h) / 2, w, h)};
  }
  // One scale serves both pages. Example: a 202 × 150 cell, a 100 × 150 left page, a 100 × 100
  // right page and gap 2 give k = 1, with the left page at (0, 0) and the right one at (102, 25).
  const double tallest = std::max(left_pt.height(), right_pt.height());
  const double k = std::max(0.0, std::min((W - g) / (left_pt.width() + right_pt.width()), H / tallest));
  if (k <= 0) return {};
  const double x0 = (W - (k * (left_pt.width() + right_pt.width()) + g)) / 2;
  const double y0 = (H - k * tallest) / 2;
  const double lw = k * left_pt.width(), lh = k * left_pt.height();
  const double rw = k * right_pt.width(), rh = k * right_pt.height();
  return {QRectF(x0, y0 + (k * tallest - lh) / 2, lw, lh), QRectF(x0 + lw + g, y0 + (k * tallest - rh) / 2, rw, rh)};
}

int continuous_cell_tolerance(QSize cell) {
  // One percent of the cell's longer side, but at least 4 px: a 300 px cell allows 4 px and a 2050
  // px cell 20 px.
  return std::max(4, static_cast<int>(0.01 * std::max({cell.width(), cell.height(), 1})));
}

CellFit continuous_pixmap_fit_cell(QSize image, QSize cell) {
  if (image == cell) return CellFit::AsIs;
  const int tol = continuous_cell_tolerance(cell);
  const int dw = cell.width() - image.width();
  const int dh = cell.height() - image.height();
  if (std::abs(dw) <= tol && std::abs(dh) <= tol) return CellFit::AsIs;
  // Small and large images are judged differently: a shortfall must exceed the tolerance and also
  // leave a side under 97% of the cell, while any excess over the tolerance counts. For a 1000 px
  // square cell (tolerance 10), square images of 980 stay as they are, but 960 and 1020 are
  // scaled.
  const bool too_small = (dw > tol || dh > tol) && (image.width() < static_cast<int>(0.97 * cell.width()) ||
                                                    image.height() < static_cast<int>(0.97 * cell.height()));
  const bool too_large = -dw > tol || -dh > tol;
  return (too_small || too_large) ? CellFit::ScaleToCell : CellFit::AsIs;
}

bool continuous_render_fits_caps(QSize s) {
  if (s.width() <= 0 || s.height() <= 0) return false;
  // Both caps are needed: 8192 × 8192 passes the edge limit but, at about 67 million pixels, not
  // the area limit.
  return s.width() <= CONTINUOUS_RENDER_MAX_EDGE_PX && s.height() <= CONTINUOUS_RENDER_MAX_EDGE_PX &&
         static_cast<long long>(s.width()) * s.height() <= CONTINUOUS_RENDER_MAX_AREA_PX;
}

std::optional<double> continuous_backoff_next_scale(double scale) {
  const double next = scale / 2;
  // Written as a negated >= so that a NaN scale also ends the back-off. Exactly 0.015 is still
  // accepted, while 0.02 halves to 0.01 and stops.
  if (!(next >= CONTINUOUS_MIN_RENDER_SCALE)) return std::nullopt;
  return next;
}

std::vector<double> continuous_backoff_scales(double scale) {
  // The first try always happens, whatever the scale.
  std::vector<double> out{std::max(scale, 1e-9)};
  while (static_cast<int>(out.size()) < CONTINUOUS_MAX_RENDER_TRIES) {
    const auto next = continuous_backoff_next_scale(out.back());
    if (!next) break;
    out.push_back(*next);
  }
  return out;
}

// True when the list ended because the next half would be too small, not because the tries ran
// out. From 1.0 the seventh try is 0.015625 and the next half is too small, so true; from 16 the
// tenth try is 0.03125 and could still be halved, so false.
bool continuous_backoff_ends_in_placeholder(double scale) {
  const auto scales = continuous_backoff_scales(scale);
  return !continuous_backoff_next_scale(scales.back());
}

std::optional<PageRenderMetric> continuous_page_metric(const ContinuousRows& rows, const PageSizePt& size_pt,
                                                       int page_count, int page, double zoom, int rotation,
                                                       bool dual) {
  if (!size_pt || page < 0 || page >= page_count) return std::nullopt;
  const int row = continuous_row_of_page(page, dual);
  // The rows may come from a layout with fewer pages than page_count, so the index is checked
  // against each vector read below.
  if (row < 0 || static_cast<size_t>(row) >= rows.widths.size() || static_cast<size_t>(row) >= rows.tops.size() ||
      static_cast<size_t>(row) >= rows.heights.size()) {
    return std::nullopt;
  }
  const auto pt = size_pt(page);
  if (!pt) return std::nullopt;
  const QSize cell(rows.widths[static_cast<size_t>(row)], rows.heights[static_cast<size_t>(row)]);
  // Each cell is centred across the canvas, so rows narrower than the widest one are inset: a 300
  // px cell on a 500 px canvas starts at x = 100.
  const QPoint cell_origin((rows.canvas_width - cell.width()) / 2, rows.tops[static_cast<size_t>(row)]);
  auto px = [&](int p) { return continuous_page_size_px(size_pt, page_count, p, zoom, rotation); };

  QRect in_row;
  QSize composite;
  if (dual) {
    const int left = row * 2;
    std::optional<QSize> right;
    // right stays empty for a lone last page, which tells the pair layout that there is no
    // partner.
    if (left + 1 < page_count) right = px(left + 1);
    const DualPairLayout layout = dual_pair_layout(px(left), right, CONTINUOUS_PAIR_GAP);
    composite = layout.composite;
    in_row = page == left ? layout.left : layout.right;
  } else {
    composite = px(page);
    in_row = QRect(QPoint(0, 0), composite);
  }
  if (in_row.isEmpty()) return std::nullopt;
  // The page or pair is measured afresh at this zoom and may differ from its cell, for example
  // after a relayout by ratio, so the difference is split evenly on both sides.
  const QPoint centred((cell.width() - composite.width()) / 2, (cell.height() - composite.height()) / 2);
  // The metric gets the unrotated point size together with the rotation, while the rectangle is
  // already in rotated pixels.
  return make_page_metric(in_row.translated(cell_origin + centred), QSizeF(pt->first, pt->second), rotation,
                          std::nullopt, zoom);
}
