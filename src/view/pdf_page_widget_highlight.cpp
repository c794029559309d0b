// The page widget's read-aloud highlight: where the rectangles it is given are drawn in paged,
// facing and continuous views, hiding them while their page is not shown, and scrolling them
// into view.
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

void PDFPageWidget::_on_scroll_overlay_sync() {
  _update_tts_overlay_geometry_if_needed();
  _place_tts_highlight_on_row();
}

void PDFPageWidget::_refresh_tts_highlight_if_shown() {
  if (host) host->page_view_layout_changed(this);
}

bool PDFPageWidget::_page_is_shown(int page) const {
  if (!pdf_doc) return false;
  const int cur = _view.current_page;
  if (_view.is_dual_page_mode) return page == cur || page == cur + 1;
  return page == cur;
}

void PDFPageWidget::_clear_tts_highlight_if_not_playing_page() {
  if (!_tts_highlight_page || _tts_highlight_rects.isEmpty()) return;
  if (!_page_is_shown(*_tts_highlight_page)) set_tts_highlight_rects({}, _tts_highlight_page);
}

HighlightMapping PDFPageWidget::_tts_fallback_mapping(int page) const {
  HighlightMapping m;
  double height = _tts_page_height_pdf;
  double width = 0;
  double zoom = _tts_zoom_for_highlight;
  if (pdf_doc) {
    const auto own = pdf_doc->page_size(page);
    const auto left = pdf_doc->page_size(_view.current_page);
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
  if (pdf_doc && _view.is_dual_page_mode && page == _view.current_page + 1) {
    m.x_offset_pixels = static_cast<int>(std::trunc(width * m.zoom_x)) + DUAL_PAGE_GAP_PX;
  }
  return m;
}

namespace {
QWidget* continuous_row_anchor(const PDFPageWidget& w, int page) {
  const ContinuousStrip& strip = w.continuous_strip();
  if (!strip.shown()) return nullptr;
  const int row = w.view().is_dual_page_mode ? page / 2 : page;
  if (row < 0 || row >= strip.labels().size()) return nullptr;
  return strip.labels()[row];
}
}  // namespace

void PDFPageWidget::_place_tts_highlight_on_row() {
  if (!pdf_doc || !_view.is_continuous_page_mode || !_tts_highlight_page || _tts_highlight_rects.isEmpty()) return;
  if (!continuous_row_anchor(*this, *_tts_highlight_page)) return;
  // Both layers are placed by their page's metrics on the strip; the overlay covers the
  // strip, so a scroll moves them together and a new row layout moves each to its row.
  highlight_overlay->set_page_metrics(_overlay_page_metrics());
  _sync_search_overlay_geometry();
}

void PDFPageWidget::set_tts_highlight_rects(const QVector<PdfRect>& rects_pdf, std::optional<int> playing_page) {
  auto hide_read_aloud = [this] { clear_highlight_layer(HighlightLayer::ReadAloud); };
  if (!pdf_doc || !pdf_doc->handle()) {
    _tts_highlight_rects.clear();
    _tts_highlight_page.reset();
    hide_read_aloud();
    return;
  }
  const int page = playing_page.value_or(_view.current_page);
  _tts_highlight_page = page;
  _tts_highlight_rects = rects_pdf;
  if (rects_pdf.isEmpty()) {
    hide_read_aloud();
    return;
  }
  QWidget* port = scroll_area->viewport();
  if (_view.is_continuous_page_mode && continuous_row_anchor(*this, page)) {
    set_highlight_layer(HighlightLayer::ReadAloud, page, rects_pdf);
  } else {
    _highlight_layer_pages[static_cast<size_t>(HighlightLayer::ReadAloud)].reset();
    // Paged view: the overlay lies over the page label; a page with render metrics is placed
    // by them (pairs of unequal pages, a lone last page, stretched renders), else by the zoom.
    QRect target = port->rect();
    if (PDFPageWidget::_widget_is_descendant_of(pdf_label, port))
      target = QRect(pdf_label->mapTo(port, QPoint(0, 0)), pdf_label->size());
    if (highlight_overlay->geometry() != target) highlight_overlay->setGeometry(target);
    _last_overlay_rect = target;
    if (_render_page_metrics.count(page) && scroll_area->widget() == pdf_label) {
      highlight_overlay->set_page_metrics(_render_page_metrics);
      highlight_overlay->set_layer(HighlightLayer::ReadAloud, page, rects_pdf);
    } else {
      const HighlightMapping m = _tts_fallback_mapping(page);
      highlight_overlay->set_highlight(rects_pdf, m.page_height_pdf, m.zoom_x, m.x_offset_pixels);
    }
  }
  if (!highlight_overlay->isVisible()) highlight_overlay->show();
  highlight_overlay->raise();
}

bool PDFPageWidget::tts_highlight_shown() const {
  return highlight_overlay->isVisible() && !highlight_overlay->layer_rects(HighlightLayer::ReadAloud).isEmpty();
}

std::optional<QRect> PDFPageWidget::tts_highlight_rect_in_viewport() const {
  if (highlight_overlay->isHidden()) return std::nullopt;
  const auto box = highlight_overlay->layer_bounding_rect(HighlightLayer::ReadAloud);
  if (!box || box->width() <= 0 || box->height() <= 0) return std::nullopt;
  return box->translated(highlight_overlay->mapTo(scroll_area->viewport(), QPoint(0, 0)));
}

void PDFPageWidget::scroll_tts_highlight_into_view(int margin) {
  if (const auto shown = tts_highlight_rect_in_viewport()) scroll_viewport_rect_into_view(*shown, margin);
}
