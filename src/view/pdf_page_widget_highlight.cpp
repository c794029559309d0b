// The page widget's highlight layers: where the rectangles each layer is given are drawn in
// paged, facing and continuous views, clearing them while their page is not shown, and
// scrolling them into view.
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "core/pdf_document.h"
#include "view/continuous_layout.h"
#include "view/continuous_row_label.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/highlight_overlay.h"
#include "view/pdf_page_widget.h"

namespace {
size_t index_of(HighlightLayer layer) { return static_cast<size_t>(layer); }

QWidget* continuous_row_anchor(const PDFPageWidget& w, int page) {
  const ContinuousStrip& strip = w.continuous_strip();
  if (!strip.shown()) return nullptr;
  const int row = w.view().is_dual_page_mode ? page / 2 : page;
  if (row < 0 || row >= strip.labels().size()) return nullptr;
  return strip.labels()[row];
}
}  // namespace

void PDFPageWidget::_on_scroll_overlay_sync() {
  _update_tts_overlay_geometry_if_needed();
  _place_layers_on_rows();
}

bool PDFPageWidget::_page_is_shown(int page) const {
  if (!_pdf_doc) return false;
  const int cur = _view.current_page;
  if (_view.is_dual_page_mode) return page == cur || page == cur + 1;
  return page == cur;
}

void PDFPageWidget::_clear_layers_of_pages_not_shown() {
  for (int i = 0; i < HIGHLIGHT_LAYER_COUNT; ++i) {
    const ShownLayer& layer = _layers[static_cast<size_t>(i)];
    if (layer.page && !layer.rects.isEmpty() && !_page_is_shown(*layer.page))
      clear_highlight_layer(static_cast<HighlightLayer>(i));
  }
}

HighlightMapping PDFPageWidget::_fallback_highlight_mapping(int page) const {
  HighlightMapping m;
  double height = _highlight_fallback.page_height_pdf;
  double width = 0;
  double zoom = _highlight_fallback.zoom;
  if (_pdf_doc) {
    const auto own = _pdf_doc->page_size(page);
    const auto left = _pdf_doc->page_size(_view.current_page);
    if (own && left && std::isfinite(_view.zoom_level)) {
      height = own->height();
      width = left->width();
      zoom = _view.zoom_level;
    }
  }
  m.page_height_pdf = std::isfinite(height) ? height : 0.0;
  m.zoom_x = std::isfinite(zoom) ? zoom : 1.0;
  m.zoom_y = m.zoom_x;
  m.bbox = PdfRect{0, 0, 0, m.page_height_pdf};
  // The right page of a shown pair sits after the left page and the 2 px gap.
  if (_pdf_doc && _view.is_dual_page_mode && page == _view.current_page + 1) {
    m.x_offset_pixels = static_cast<int>(std::trunc(width * m.zoom_x)) + DUAL_PAGE_GAP_PX;
  }
  return m;
}

void PDFPageWidget::_place_layers_on_rows() {
  if (!_pdf_doc || !_view.is_continuous_page_mode) return;
  const bool on_a_row = std::any_of(_layers.begin(), _layers.end(), [this](const ShownLayer& layer) {
    return layer.page && !layer.rects.isEmpty() && continuous_row_anchor(*this, *layer.page);
  });
  if (!on_a_row) return;
  // Every layer is placed by its page's metrics on the strip; the overlay covers the strip,
  // so a scroll moves them together and a new row layout moves each to its row.
  _highlight_overlay->set_page_metrics(_overlay_page_metrics());
  _sync_search_overlay_geometry();
}

void PDFPageWidget::set_highlight_layer(HighlightLayer layer, PageIndex page, const QVector<PdfRect>& rects_pdf,
                                        std::optional<HighlightStyle> style) {
  if (style) _highlight_overlay->set_layer_style(layer, *style);
  if (!_pdf_doc || !_pdf_doc->handle() || rects_pdf.isEmpty()) {
    clear_highlight_layer(layer);
    return;
  }
  ShownLayer& shown = _layers[index_of(layer)];
  shown.page = page.value;
  shown.rects = rects_pdf;
  _place_highlight_layer(layer);
  if (!_highlight_overlay->isVisible()) _highlight_overlay->show();
  _sync_search_overlay_geometry();
  _highlight_overlay->raise();
}

void PDFPageWidget::_place_highlight_layer(HighlightLayer layer) {
  const ShownLayer& shown = _layers[index_of(layer)];
  const int page = *shown.page;
  if (_view.is_continuous_page_mode && continuous_row_anchor(*this, page)) {
    _highlight_overlay->set_page_metrics(_overlay_page_metrics());
    _highlight_overlay->set_layer(layer, page, shown.rects);
    return;
  }
  // Paged view: the overlay lies over the page label; a page with render metrics is placed
  // by them (pairs of unequal pages, a lone last page, stretched renders), else by the zoom.
  QWidget* port = _scroll_area->viewport();
  QRect target = port->rect();
  if (PDFPageWidget::_widget_is_descendant_of(_pdf_label, port))
    target = QRect(_pdf_label->mapTo(port, QPoint(0, 0)), _pdf_label->size());
  if (_highlight_overlay->geometry() != target) _highlight_overlay->setGeometry(target);
  _last_overlay_rect = target;
  if (_render_page_metrics.count(page) && _scroll_area->widget() == _pdf_label) {
    _highlight_overlay->set_page_metrics(_overlay_page_metrics());
    _highlight_overlay->set_layer(layer, page, shown.rects);
  } else {
    _highlight_overlay->set_layer_mapping(layer, shown.rects, _fallback_highlight_mapping(page));
  }
}

void PDFPageWidget::clear_highlight_layer(HighlightLayer layer) {
  ShownLayer& shown = _layers[index_of(layer)];
  shown.page.reset();
  shown.rects.clear();
  _highlight_overlay->clear_layer(layer);
  if (_highlight_overlay->mapped_rects().isEmpty()) _highlight_overlay->hide();
}

std::optional<PageIndex> PDFPageWidget::highlight_layer_page(HighlightLayer layer) const {
  const std::optional<int>& page = _layers[index_of(layer)].page;
  if (!page) return std::nullopt;
  return PageIndex(*page);
}

const QVector<PdfRect>& PDFPageWidget::highlight_layer_rects(HighlightLayer layer) const {
  return _layers[index_of(layer)].rects;
}

bool PDFPageWidget::highlight_layer_shown(HighlightLayer layer) const {
  return _highlight_overlay->isVisible() && !_highlight_overlay->layer_rects(layer).isEmpty();
}

std::optional<QRect> PDFPageWidget::highlight_layer_rect_in_viewport(HighlightLayer layer) const {
  if (_highlight_overlay->isHidden()) return std::nullopt;
  const auto box = _highlight_overlay->layer_bounding_rect(layer);
  if (!box || box->width() <= 0 || box->height() <= 0) return std::nullopt;
  return box->translated(_highlight_overlay->mapTo(_scroll_area->viewport(), QPoint(0, 0)));
}

void PDFPageWidget::scroll_highlight_layer_into_view(HighlightLayer layer, int margin) {
  if (const auto shown = highlight_layer_rect_in_viewport(layer)) scroll_viewport_rect_into_view(*shown, margin);
}
