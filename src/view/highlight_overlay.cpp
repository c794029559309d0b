// The highlight overlay: maps PDF-point rectangles of its layers to its own pixels and fills
// them.
#include "view/highlight_overlay.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// Cut toward zero, saturated to int (a malformed box must not overflow).
int trunc_to_int(double v) {
  const double t = std::trunc(v);
  // Half the int range leaves room for the caller's arithmetic: two ends saturated in opposite
  // directions differ by 1073741823 + 1073741824 = 2147483647, which still fits an int.
  if (t >= static_cast<double>(std::numeric_limits<int>::max() / 2)) return std::numeric_limits<int>::max() / 2;
  if (t <= static_cast<double>(std::numeric_limits<int>::min() / 2)) return std::numeric_limits<int>::min() / 2;
  return static_cast<int>(t);
}

bool finite_rect(const PdfRect& r) {
  // A NaN would pass both limit checks in trunc_to_int, and casting it to int is undefined, so one
  // bad edge rejects the whole rectangle.
  return std::isfinite(r.l) && std::isfinite(r.b) && std::isfinite(r.r) && std::isfinite(r.t);
}

// The enumerators index layers_, so they must run from 0 to HIGHLIGHT_LAYER_COUNT - 1 without
// gaps.
int index_of(HighlightLayer layer) { return static_cast<int>(layer); }
}  // namespace

QVector<QRect> map_highlight_rects(const QVector<PdfRect>& rects_pdf, const HighlightMapping& m) {
  QVector<QRect> out;
  if (rects_pdf.isEmpty() || m.page_height_pdf <= 0 || m.zoom_x <= 0 || m.zoom_y <= 0) return out;
  // PDF y grows upward and widget y downward, so rows are measured down from the top. With a box
  // from 0 to 800 and zoom 2, a rectangle with t 700 and b 680 gets y0 = 200 and y1 = 240.
  const double top_ref = m.bbox.t > m.bbox.b ? m.bbox.t : m.bbox.b + m.page_height_pdf;
  out.reserve(rects_pdf.size());
  for (const PdfRect& r : rects_pdf) {
    // Skipping makes the result shorter than the input, so their indexes need not match.
    if (!finite_rect(r)) continue;
    const int x0 = trunc_to_int((r.l - m.bbox.l) * m.zoom_x) + m.x_offset_pixels;
    const int x1 = trunc_to_int((r.r - m.bbox.l) * m.zoom_x) + m.x_offset_pixels;
    const int y0 = trunc_to_int((top_ref - r.t) * m.zoom_y) + m.y_offset_pixels;
    const int y1 = trunc_to_int((top_ref - r.b) * m.zoom_y) + m.y_offset_pixels;
    // Taking the smaller corner and the absolute difference accepts rectangles whose left and
    // right, or top and bottom, are swapped.
    out.push_back(QRect(std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0)));
  }
  return out;
}

bool overlay_needs_move(const QRect& last, const QRect& target) {
  return std::abs(target.x() - last.x()) > 1 || std::abs(target.y() - last.y()) > 1 ||
         std::abs(target.width() - last.width()) > 2 || std::abs(target.height() - last.height()) > 2;
}

HighlightMapping highlight_mapping_for(const PageRenderMetric& metric) {
  HighlightMapping m;
  // A non-finite height becomes 0, for which map_highlight_rects returns nothing, while a
  // non-finite zoom falls back to 1.0 and still draws.
  m.page_height_pdf = std::isfinite(metric.page_h_pdf) ? metric.page_h_pdf : 0.0;
  m.zoom_x = std::isfinite(metric.sx) ? metric.sx : 1.0;
  m.zoom_y = std::isfinite(metric.sy) ? metric.sy : 1.0;
  m.x_offset_pixels = metric.x;
  m.y_offset_pixels = metric.y;
  m.bbox = finite_rect(metric.bbox) ? metric.bbox : PdfRect{0, 0, 0, m.page_height_pdf};
  return m;
}

QColor HighlightOverlay::layer_fill_color(HighlightLayer layer) {
  return layer == HighlightLayer::SearchHits ? QColor(255, 170, 0, 125) : default_fill_color();
}

HighlightOverlay::HighlightOverlay(QWidget* parent, std::optional<QColor> fill_color)
    : QWidget(parent), _fill_color(fill_color ? *fill_color : default_fill_color()) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  // The ReadAloud slot gets a colour too, but painting and the style methods use _fill_color for
  // that layer.
  for (int i = 0; i < HIGHLIGHT_LAYER_COUNT; ++i) layers_[i].color = layer_fill_color(static_cast<HighlightLayer>(i));
}

void HighlightOverlay::set_page_metrics(const PageRenderMetrics& metrics) {
  // Layers set by page need no update here, because their mapping is looked up again at each
  // paint.
  metrics_ = metrics;
  update();
}

namespace {
bool same_mapping(const HighlightMapping& a, const HighlightMapping& b) {
  // Exact comparison of doubles is enough, as a tiny difference only costs one extra repaint.
  return a.page_height_pdf == b.page_height_pdf && a.zoom_x == b.zoom_x && a.zoom_y == b.zoom_y &&
         a.x_offset_pixels == b.x_offset_pixels && a.y_offset_pixels == b.y_offset_pixels && a.bbox == b.bbox;
}

QRect bounding_rect_of(const QVector<QRect>& rects) {
  // The extreme start values let the first rectangle replace all four. With an empty list they
  // would remain and the subtraction would overflow, so callers must rule that out first.
  int left = std::numeric_limits<int>::max(), top = std::numeric_limits<int>::max();
  int right = std::numeric_limits<int>::min(), bottom = std::numeric_limits<int>::min();
  for (const QRect& r : rects) {
    left = std::min(left, r.x());
    top = std::min(top, r.y());
    // Edges here are exclusive: x 10 and width 5 give 15, whereas QRect::right() would give 14 and
    // make the box one pixel too small.
    right = std::max(right, r.x() + r.width());
    bottom = std::max(bottom, r.y() + r.height());
  }
  return QRect(left, top, right - left, bottom - top);
}
}  // namespace

std::optional<QRect> HighlightOverlay::layer_bounding_rect(HighlightLayer layer) const {
  const QVector<QRect> rects = layer_rects(layer);
  if (rects.isEmpty()) return std::nullopt;
  return bounding_rect_of(rects);
}

void HighlightOverlay::set_layer(HighlightLayer layer, int page, const QVector<PdfRect>& rects_pdf) {
  Layer& l = layers_[index_of(layer)];
  // The tick sets the same cue again and again: only a change repaints.
  if (l.page == page && l.rects == rects_pdf) return;
  l.rects = rects_pdf;
  l.page = page;
  update();
}

void HighlightOverlay::clear_layer(HighlightLayer layer) {
  Layer& l = layers_[index_of(layer)];
  l.rects.clear();
  // Without a page the layer falls back to its stored mapping, which is kept along with the
  // colour; with no rectangles it paints nothing.
  l.page.reset();
  update();
}

void HighlightOverlay::set_highlight(const QVector<PdfRect>& rects_pdf, double page_height_pdf, double zoom,
                                     int x_offset_pixels, std::optional<double> zoom_y,
                                     std::optional<PdfRect> page_bbox, int y_offset_pixels) {
  HighlightMapping m;
  m.page_height_pdf = std::isfinite(page_height_pdf) ? page_height_pdf : 0.0;
  m.zoom_x = std::isfinite(zoom) ? zoom : 1.0;
  // Falls back to the already checked m.zoom_x, not to the raw zoom, so a non-finite value cannot
  // return through this path.
  m.zoom_y = (zoom_y && std::isfinite(*zoom_y)) ? *zoom_y : m.zoom_x;
  m.x_offset_pixels = x_offset_pixels;
  m.y_offset_pixels = y_offset_pixels;
  m.bbox = page_bbox && finite_rect(*page_bbox) ? *page_bbox : PdfRect{0, 0, 0, m.page_height_pdf};
  set_layer_mapping(HighlightLayer::ReadAloud, rects_pdf, m);
}

void HighlightOverlay::set_layer_mapping(HighlightLayer layer, const QVector<PdfRect>& rects_pdf,
                                         const HighlightMapping& mapping) {
  Layer& l = layers_[index_of(layer)];
  // The page test matters: a layer placed by page metrics must still switch to the explicit
  // mapping even when its rectangles are the same.
  if (!l.page && l.rects == rects_pdf && same_mapping(l.mapping, mapping)) return;
  l.rects = rects_pdf;
  // _mapping_of prefers a page whenever one is set, so leaving it would make the new mapping
  // ineffective.
  l.page.reset();
  l.mapping = mapping;
  update();
}

void HighlightOverlay::set_layer_style(HighlightLayer layer, const HighlightStyle& style) {
  // The reference picks the colour that paintEvent reads for this layer, so the comparison and the
  // assignment both act on that one.
  QColor& color = layer == HighlightLayer::ReadAloud ? _fill_color : layers_[index_of(layer)].color;
  if (color == style.fill) return;
  color = style.fill;
  update();
}

HighlightStyle HighlightOverlay::layer_style(HighlightLayer layer) const {
  return HighlightStyle{layer == HighlightLayer::ReadAloud ? _fill_color : layers_[index_of(layer)].color};
}

std::optional<HighlightMapping> HighlightOverlay::_mapping_of(const Layer& layer) const {
  if (!layer.page) return layer.mapping;
  const auto it = metrics_.find(*layer.page);
  // The layer keeps its rectangles while its page is absent, so they appear again once
  // set_page_metrics brings that page back.
  if (it == metrics_.end()) return std::nullopt;
  return highlight_mapping_for(it->second);
}

QVector<QRect> HighlightOverlay::layer_rects(HighlightLayer layer) const {
  const Layer& l = layers_[index_of(layer)];
  const auto mapping = _mapping_of(l);
  if (!mapping) return {};
  return map_highlight_rects(l.rects, *mapping);
}

QVector<QRect> HighlightOverlay::mapped_rects() const {
  QVector<QRect> out;
  for (int i = 0; i < HIGHLIGHT_LAYER_COUNT; ++i) out += layer_rects(static_cast<HighlightLayer>(i));
  return out;
}

std::optional<QRect> HighlightOverlay::highlight_bounding_rect_local() const {
  const QVector<QRect> rects = mapped_rects();
  // The box spans all layers; this early return also keeps the extreme start values below out of
  // the final subtraction.
  if (rects.isEmpty()) return std::nullopt;
  int left = std::numeric_limits<int>::max(), top = std::numeric_limits<int>::max();
  int right = std::numeric_limits<int>::min(), bottom = std::numeric_limits<int>::min();
  for (const QRect& r : rects) {
    left = std::min(left, r.x());
    top = std::min(top, r.y());
    right = std::max(right, r.x() + r.width());
    bottom = std::max(bottom, r.y() + r.height());
  }
  return QRect(left, top, right - left, bottom - top);
}

void HighlightOverlay::paintEvent(QPaintEvent*) {
  // Created without a device and begun at the first layer that has rectangles, so an overlay with
  // nothing to show never starts painting. Later layers reuse the same painter and draw over
  // earlier ones.
  QPainter painter;
  for (int i = 0; i < HIGHLIGHT_LAYER_COUNT; ++i) {
    const QVector<QRect> rects = layer_rects(static_cast<HighlightLayer>(i));
    if (rects.isEmpty()) continue;
    if (!painter.isActive()) {
      painter.begin(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
    }
    painter.setBrush(i == index_of(HighlightLayer::ReadAloud) ? _fill_color : layers_[i].color);
    for (const QRect& r : rects) painter.drawRect(r);
  }
}
