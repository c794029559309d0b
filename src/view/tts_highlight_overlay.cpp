// The highlight overlay: maps PDF-point rectangles to its own pixels and fills them.
#include "view/tts_highlight_overlay.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// Cut toward zero, saturated to int (a malformed box must not overflow).
int trunc_to_int(double v) {
  const double t = std::trunc(v);
  // Limiting to half the int range leaves room for the arithmetic in mapped_rects: even the two
  // extremes differ by no more than an int can hold. Ordinary values lose their fraction, so -2.7
  // becomes -2.
  if (t >= static_cast<double>(std::numeric_limits<int>::max() / 2)) return std::numeric_limits<int>::max() / 2;
  if (t <= static_cast<double>(std::numeric_limits<int>::min() / 2)) return std::numeric_limits<int>::min() / 2;
  return static_cast<int>(t);
}

bool finite_rect(const PdfRect& r) {
  return std::isfinite(r.l) && std::isfinite(r.b) && std::isfinite(r.r) && std::isfinite(r.t);
}
}  // namespace

TTSHighlightOverlay::TTSHighlightOverlay(QWidget* parent, std::optional<QColor> fill_color)
    : QWidget(parent), _fill_color(fill_color ? *fill_color : default_fill_color()) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
}

void TTSHighlightOverlay::set_highlight(const QVector<PdfRect>& rects_pdf, double page_height_pdf, double zoom,
                                        int x_offset_pixels, std::optional<double> zoom_y,
                                        std::optional<PdfRect> page_bbox) {
  _rects = rects_pdf;
  // A non-finite height becomes 0, which makes the overlay paint nothing.
  _page_height_pdf = std::isfinite(page_height_pdf) ? page_height_pdf : 0.0;
  _zoom_x = std::isfinite(zoom) ? zoom : 1.0;
  // A missing or non-finite vertical zoom follows the horizontal one, so 1.0 is used only if that
  // one was non-finite too.
  _zoom_y = (zoom_y && std::isfinite(*zoom_y)) ? *zoom_y : _zoom_x;
  _x_offset_pixels = x_offset_pixels;
  if (page_bbox && finite_rect(*page_bbox)) {
    _bbox_left = page_bbox->l;
    _bbox_bottom = page_bbox->b;
    _bbox_right = page_bbox->r;
    _bbox_top = page_bbox->t;
  } else {
    _bbox_left = _bbox_bottom = _bbox_right = 0.0;
    _bbox_top = _page_height_pdf;
  }
  update();
}

bool TTSHighlightOverlay::_paints_nothing() const {
  return _rects.isEmpty() || _page_height_pdf <= 0 || _zoom_x <= 0 || _zoom_y <= 0;
}

QVector<QRect> TTSHighlightOverlay::mapped_rects() const {
  QVector<QRect> out;
  if (_paints_nothing()) return out;
  // PDF y grows upward and widget y downward, so heights are measured down from the top edge. If
  // the box's top is not above its bottom, the page height rebuilds it. With top 792 and zoom 1.5,
  // a rectangle from 680 to 700 gives y 138 to 168.
  const double top_ref = _bbox_top > _bbox_bottom ? _bbox_top : _bbox_bottom + _page_height_pdf;
  out.reserve(_rects.size());
  for (const PdfRect& r : _rects) {
    if (!finite_rect(r)) continue;
    // The offset is added after the cut, so it shifts by whole pixels and does not alter the
    // rounding.
    const int x0 = trunc_to_int((r.l - _bbox_left) * _zoom_x) + _x_offset_pixels;
    const int x1 = trunc_to_int((r.r - _bbox_left) * _zoom_x) + _x_offset_pixels;
    const int y0 = trunc_to_int((top_ref - r.t) * _zoom_y);
    const int y1 = trunc_to_int((top_ref - r.b) * _zoom_y);
    // The minimum and the absolute difference also accept rectangles whose edges come in reversed
    // order.
    out.push_back(QRect(std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0)));
  }
  return out;
}

std::optional<QRect> TTSHighlightOverlay::highlight_bounding_rect_local() const {
  const QVector<QRect> rects = mapped_rects();
  if (rects.isEmpty()) return std::nullopt;
  int left = std::numeric_limits<int>::max(), top = std::numeric_limits<int>::max();
  int right = std::numeric_limits<int>::min(), bottom = std::numeric_limits<int>::min();
  for (const QRect& r : rects) {
    left = std::min(left, r.x());
    top = std::min(top, r.y());
    // Uses x + width, not QRect::right(), which is one less: x 10 with width 20 ends at 30, and
    // the final subtraction gives 20 again.
    right = std::max(right, r.x() + r.width());
    bottom = std::max(bottom, r.y() + r.height());
  }
  return QRect(left, top, right - left, bottom - top);
}

void TTSHighlightOverlay::paintEvent(QPaintEvent*) {
  const QVector<QRect> rects = mapped_rects();
  if (rects.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(_fill_color);
  for (const QRect& r : rects) painter.drawRect(r);
}
