// Arithmetic of a page render.
#include "core/page_render_math.h"

#include <algorithm>
#include <cmath>

// Works out how far a page may be enlarged for a render and where the pages of a pair go. Page
// sizes in points are turned for the rotation, then the single and pair functions share one
// capping helper; the pair layout is separate and works on pixel sizes. Nothing is kept between
// calls.
bool is_quarter_turn(int rotation) { return rotation == 90 || rotation == 270; }

QSizeF rotated_page_size(QSizeF size_pt, int rotation) {
  return is_quarter_turn(rotation) ? size_pt.transposed() : size_pt;
}

namespace {
bool readable_size(const std::optional<QSizeF>& s) {
  return s && std::isfinite(s->width()) && std::isfinite(s->height());
}
double floor_zoom(double z) { return std::isnan(z) ? z : std::max(z, MIN_RENDER_ZOOM); }

// The smallest of three zooms wins. A 600 × 800 page with the default caps allows 10.24 by edge
// and about 9.13 by area, so a target of 12 gives 9.13 and a target of 2 stays 2.
double capped_zoom(double w, double h, double target_zoom, int max_edge_px, double max_area_px) {
  w = std::max(w, MIN_RENDER_ZOOM);
  h = std::max(h, MIN_RENDER_ZOOM);
  const double edge_cap = max_edge_px / std::max(w, h);
  const double area_cap = std::sqrt(max_area_px / (w * h));
  return floor_zoom(std::min({target_zoom, edge_cap, area_cap}));
}
}  // namespace

double safe_single_render_zoom(std::optional<QSizeF> page_pt, double target_zoom, int rotation, int max_edge_px,
                               double max_area_px) {
  if (!readable_size(page_pt) || std::isnan(target_zoom)) return floor_zoom(target_zoom);
  const QSizeF s = rotated_page_size(*page_pt, rotation);
  return capped_zoom(s.width(), s.height(), target_zoom, max_edge_px, max_area_px);
}

double safe_dual_render_zoom(std::optional<QSizeF> left_pt, std::optional<QSizeF> right_pt, bool has_right,
                             double target_zoom, int rotation, int max_edge_px, double max_area_px) {
  if (!has_right) right_pt = left_pt;
  if (!readable_size(left_pt) || !readable_size(right_pt) || std::isnan(target_zoom)) return floor_zoom(target_zoom);
  const QSizeF l = rotated_page_size(*left_pt, rotation);
  const QSizeF r = rotated_page_size(*right_pt, rotation);
  // Each side is raised before adding, so a zero or negative width cannot shrink the sum.
  const double w = std::max(l.width(), MIN_RENDER_ZOOM) + std::max(r.width(), MIN_RENDER_ZOOM);
  const double h = std::max(std::max(l.height(), MIN_RENDER_ZOOM), std::max(r.height(), MIN_RENDER_ZOOM));
  return capped_zoom(w, h, target_zoom, max_edge_px, max_area_px);
}

DualPairLayout dual_pair_layout(QSize left, std::optional<QSize> right, int gap) {
  DualPairLayout out;
  if (right) {
    const int h = std::max(left.height(), right->height());
    // Pages of 100 × 200 and 80 × 150 with gap 2 make 182 × 200, the right one at (102, 25).
    out.composite = QSize(left.width() + gap + right->width(), h);
    out.left = QRect(QPoint(0, (h - left.height()) / 2), left);
    out.right = QRect(QPoint(left.width() + gap, (h - right->height()) / 2), *right);
  } else {
    out.composite = QSize(2 * left.width() + gap, left.height());
    out.left = QRect(QPoint((out.composite.width() - left.width()) / 2, 0), left);
  }
  return out;
}
