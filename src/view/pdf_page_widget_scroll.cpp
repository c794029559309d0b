// The page widget's scrolling of a part of a page into view: where a rectangle in page points
// is drawn now (paged, facing and continuous views) and the least scroll that shows it.
#include <QScrollBar>

#include <algorithm>

#include "core/pdf_document.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/highlight_overlay.h"
#include "view/pdf_page_widget.h"

std::optional<QRect> PDFPageWidget::pdf_rect_in_viewport(PageIndex index, const PdfRect& rect_pdf) const {
  const int page = index.value;
  if (!_pdf_doc || !_scroll_area) return std::nullopt;
  QWidget* port = _scroll_area->viewport();
  QWidget* content = _scroll_area->widget();
  if (!port || !content) return std::nullopt;
  // The same placement the highlight layers use: label pixels in paged view, canvas pixels
  // in continuous view.
  std::optional<PageRenderMetric> metric;
  if (_continuous_canvas_shown()) {
    metric = _continuous_canvas_metric(page);
  } else if (content == _pdf_label && _page_is_shown(page)) {
    const auto it = _render_page_metrics.find(page);
    if (it != _render_page_metrics.end()) metric = it->second;
  }
  if (!metric) return std::nullopt;
  const QVector<QRect> mapped = map_highlight_rects({rect_pdf}, highlight_mapping_for(*metric));
  if (mapped.isEmpty()) return std::nullopt;
  return mapped.front().translated(content->mapTo(port, QPoint(0, 0)));
}

void PDFPageWidget::scroll_pdf_rect_into_view(PageIndex page, const PdfRect& rect_pdf, int margin) {
  if (const auto shown = pdf_rect_in_viewport(page, rect_pdf)) scroll_viewport_rect_into_view(*shown, margin);
}

void PDFPageWidget::scroll_viewport_rect_into_view(const QRect& rect, int margin) {
  if (!_scroll_area->widget() || rect.width() <= 0 || rect.height() <= 0) return;
  const QRect want = rect.adjusted(-margin, -margin, margin, margin);
  const QRect port = _scroll_area->viewport()->rect();
  QScrollBar* vbar = _scroll_area->verticalScrollBar();
  int v = vbar->value();
  if (want.top() < port.top()) {
    v -= port.top() - want.top();
  } else if (want.top() + want.height() > port.top() + port.height()) {
    v += want.top() + want.height() - (port.top() + port.height());
  }
  vbar->setValue(std::clamp(v, vbar->minimum(), vbar->maximum()));
  QScrollBar* hbar = _scroll_area->horizontalScrollBar();
  int h = hbar->value();
  if (want.left() < port.left()) {
    h -= port.left() - want.left();
  } else if (want.left() + want.width() > port.left() + port.width()) {
    h += want.left() + want.width() - (port.left() + port.width());
  }
  hbar->setValue(std::clamp(h, hbar->minimum(), hbar->maximum()));
}
