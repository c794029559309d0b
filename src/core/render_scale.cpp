// The overflow guard for PDFium render scales.
#include "core/render_scale.h"

#include <algorithm>
#include <cmath>

#include "core/pdfium.h"

namespace {
// Limits a scale by the longer page side, then passes it through floor_scale, which turns NaN,
// zero and negative scales into the minimum. The page overloads only supply the size.
double floor_scale(double scale) {
  if (std::isnan(scale)) return PDFIUM_MIN_RENDER_SCALE;
  return std::max(scale, PDFIUM_MIN_RENDER_SCALE);
}
}  // namespace

double clamp_render_scale_for_size(std::optional<QSizeF> page_pt, double scale, int rotation_degrees) {
  if (!page_pt || !std::isfinite(page_pt->width()) || !std::isfinite(page_pt->height())) return floor_scale(scale);
  // A zero or negative side would break the division below.
  double w = std::max(page_pt->width(), 1e-12);
  double h = std::max(page_pt->height(), 1e-12);
  if (rotation_degrees == 90 || rotation_degrees == 270) std::swap(w, h);
  // For a 1000 by 500 point page this is about 2147483.6, so a scale of 3 passes unchanged.
  const double max_scale = PDFIUM_MAX_BITMAP_SIDE / std::max(w, h);
  // An infinite scale becomes max_scale; NaN goes on to floor_scale.
  return floor_scale(std::isnan(scale) ? scale : std::min(scale, max_scale));
}

double clamp_pdfium_render_scale(const PdfiumPage* page, double scale, int rotation_degrees) {
  if (!page) return floor_scale(scale);
  return clamp_render_scale_for_size(QSizeF(page->width(), page->height()), scale, rotation_degrees);
}

double clamp_pdfium_render_scale(const PdfiumPage& page, double scale, int rotation_degrees) {
  return clamp_pdfium_render_scale(&page, scale, rotation_degrees);
}
