// Arithmetic of a page render: memory caps, the capped zoom and where the pages of a facing
// pair sit. No widget dependency.
#pragma once

#include <QRect>
#include <QSize>
#include <QSizeF>

#include <optional>

// Gap between the two pages of a facing pair.
constexpr int DUAL_PAGE_GAP_PX = 2;
// Memory caps of one paged render; beyond them the capped image is stretched in the label.
constexpr int SAFE_RENDER_MAX_EDGE_PX = 8192;
constexpr double SAFE_RENDER_MAX_AREA_PX = 40000000.0;
// Smallest zoom or scale anything divides by.
constexpr double MIN_RENDER_ZOOM = 1e-9;

// The page size in points swapped for a quarter turn (exactly 90 or 270).
QSizeF rotated_page_size(QSizeF size_pt, int rotation);
bool is_quarter_turn(int rotation);

// The render zoom after the edge and area caps; the target (at least MIN_RENDER_ZOOM) when
// the size is unknown or unreadable. Sizes in points, unrotated.
double safe_single_render_zoom(std::optional<QSizeF> page_pt, double target_zoom, int rotation,
                               int max_edge_px = SAFE_RENDER_MAX_EDGE_PX,
                               double max_area_px = SAFE_RENDER_MAX_AREA_PX);
// The same for a facing pair (a missing right page counts as a copy of the left); the caps
// apply to left width + right width by the larger height.
double safe_dual_render_zoom(std::optional<QSizeF> left_pt, std::optional<QSizeF> right_pt, bool has_right,
                             double target_zoom, int rotation, int max_edge_px = SAFE_RENDER_MAX_EDGE_PX,
                             double max_area_px = SAFE_RENDER_MAX_AREA_PX);

// Where the pages of a facing pair sit in its composite: left width + gap + right width by the
// taller height, each page centred vertically; a lone page centred in a frame two pages wide.
struct DualPairLayout {
  QSize composite;
  QRect left;
  QRect right;  // empty without a right page
};
DualPairLayout dual_pair_layout(QSize left, std::optional<QSize> right, int gap = DUAL_PAGE_GAP_PX);
