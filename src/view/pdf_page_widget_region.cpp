// The page widget's page menu request, the page under a click and the pages under a dragged
// rectangle (what region recognition re-renders).
#include <algorithm>

#include "core/pdf_document.h"
#include "view/continuous_row_label.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"
#include "view/viewport_geometry.h"

// Answers which page lies at a viewport point and which parts of pages lie under a viewport
// rectangle. Both questions split by view mode: the paged view works on the one page label, the
// continuous view on the strip's canvas and its row labels. Input is in viewport coordinates, is
// mapped into the label or canvas, and for fragments goes on into the pixels of the pixmap shown
// there. Everything is read from the currently shown layout and pixmaps, so the answers hold only
// until the next scroll, zoom or render.
void PDFPageWidget::show_context_menu(const QPoint& position) {
  if (!_pdf_doc || !has_document()) return;
  const std::optional<PageIndex> page = page_at(position);
  if (_host) _host->show_page_context_menu(this, position, page);
}

std::optional<PageIndex> PDFPageWidget::page_at(const QPoint& position) const {
  if (!_pdf_doc) return std::nullopt;
  // Continuous mode is tested first because the dual flag can be set along with it; the strip then
  // lays out pairs per row, and the paged pair's label is not what was clicked.
  if (_view.is_continuous_page_mode) return _get_clicked_page_in_continuous_mode(position);
  if (_view.is_dual_page_mode) return _get_clicked_page_in_dual_mode(position);
  return PageIndex(_view.current_page);
}

std::optional<PageIndex> PDFPageWidget::_get_clicked_page_in_dual_mode(const QPoint& position) const {
  if (!_pdf_doc || !_view.is_dual_page_mode || !has_document() || !_pdf_label) return std::nullopt;
  const QPixmap pixmap = _pdf_label->pixmap();
  if (pixmap.isNull()) return std::nullopt;
  const QPoint label_point = _pdf_label->mapFrom(_scroll_area->viewport(), position);
  return PageIndex(
      clicked_page_in_dual_pair(label_point, _pdf_label->size(), pixmap.size(), _view.current_page, page_count()));
}

// Unlike the dual variant, this one has no empty result: wherever the strip can't be consulted it
// falls back to the current page.
PageIndex PDFPageWidget::_get_clicked_page_in_continuous_mode(const QPoint& position) const {
  if (!_pdf_doc) return PageIndex(0);
  const PageIndex current(_view.current_page);
  if (!_view.is_continuous_page_mode) return current;
  QWidget* canvas = _strip->canvas();
  // The canvas must be the scroll area's installed widget, since mapFrom needs the viewport to be
  // among its ancestors.
  if (_strip->row_heights().isEmpty() || !canvas || _scroll_area->widget() != canvas) return current;
  // mapFrom takes the scroll position and the strip's centring in a wider viewport into account.
  const QPoint strip_point = canvas->mapFrom(_scroll_area->viewport(), position);
  return PageIndex(clicked_page_in_continuous_rows(strip_point, _strip->row_heights(), _strip->row_widths(),
                                                   _view.is_dual_page_mode, current.value, page_count()));
}

void PDFPageWidget::enter_fullscreen() {
  if (_host) _host->enter_fullscreen();
}

void PDFPageWidget::exit_fullscreen() {
  if (_host) _host->exit_fullscreen();
}

std::vector<PDFPageWidget::ViewportPageFragment> PDFPageWidget::viewport_page_fragments(const QRect& vp_rect) const {
  if (!_pdf_doc || !_pdf_doc->handle() || !_scroll_area || !_scroll_area->viewport()) return {};
  // Normalizing accepts a drag made up or to the left. The size test comes after clipping: in a
  // viewport 800 wide, a rectangle from x 798 to 820 keeps only 2 pixels and yields nothing.
  const QRect r = vp_rect.normalized().intersected(_scroll_area->viewport()->rect());
  if (r.width() < 3 || r.height() < 3) return {};
  if (_view.is_continuous_page_mode) {
    if (!_strip->shown()) return {};
    return _continuous_viewport_fragments(r);
  }
  if (_scroll_area->widget() != _pdf_label) return {};
  return _paged_viewport_fragments(r);
}

namespace {

// Two viewport corners mapped into a child and spanned, both corners included.
QRect span_in(const QWidget* target, const QWidget* viewport, const QRect& r) {
  // QRect's bottomRight is the last pixel inside, and the two-point constructor counts both ends,
  // so the size survives: x 10 with width 5 gives corners 10 and 14, and shifted by 100 they span
  // 110 to 114, still 5.
  const QPoint a = target->mapFrom(viewport, r.topLeft());
  const QPoint b = target->mapFrom(viewport, r.bottomRight());
  return QRect(a, b).normalized();
}

}  // namespace

std::vector<PDFPageWidget::ViewportPageFragment> PDFPageWidget::_paged_viewport_fragments(const QRect& vp_rect) const {
  std::vector<ViewportPageFragment> out;
  const QPixmap pixmap = _pdf_label->pixmap();
  if (pixmap.isNull() || _render_page_metrics.empty()) return out;
  const QRect selection =
      span_in(_pdf_label, _scroll_area->viewport(), vp_rect).intersected(QRect(QPoint(0, 0), _pdf_label->size()));
  if (selection.isEmpty() || selection.width() < 2 || selection.height() < 2) return out;
  const int lw = _pdf_label->width(), lh = _pdf_label->height();
  const bool scaled = _pdf_label->hasScaledContents();
  for (const auto& [page, metric] : _render_page_metrics) {  // ascending page index
    const QRect block(metric.x, metric.y, metric.w, metric.h);
    const QRect covered = block.intersected(selection);
    if (covered.isEmpty()) continue;
    const QRect box = _label_rect_to_pixmap_rect(block, lw, lh, pixmap.width(), pixmap.height(), scaled);
    // The page box and its covered part are converted separately, so the intersection keeps the
    // fragment within its page whatever the rounding does.
    const QRect fragment =
        _label_rect_to_pixmap_rect(covered, lw, lh, pixmap.width(), pixmap.height(), scaled).intersected(box);
    if (box.isEmpty() || fragment.isEmpty()) continue;
    out.push_back({PageIndex(page), box, fragment});
  }
  return out;
}

std::vector<PDFPageWidget::ViewportPageFragment> PDFPageWidget::_continuous_viewport_fragments(
    const QRect& vp_rect) const {
  std::vector<ViewportPageFragment> out;
  const QVector<ContinuousRowLabel*>& labels = _strip->labels();
  const QRect selection = span_in(_strip->canvas(), _scroll_area->viewport(), vp_rect);
  const int rows = std::min<int>(labels.size(), _strip->row_heights().size());
  for (int row = 0; row < rows; ++row) {
    const ContinuousRowLabel* label = labels[row];
    const QRect covered = selection.intersected(label->geometry());
    if (covered.isEmpty() || covered.width() < 2 || covered.height() < 2) continue;
    const QPixmap pixmap = label->pixmap();
    if (pixmap.isNull()) continue;
    // The row label draws its image centred (fitted when scaled): map through where it is drawn.
    const QRect image = label->imageRect();
    // Goes from canvas to label to drawn image: y 1250 on the canvas, with the label at 1200 and
    // its image 10 lower, becomes 40.
    const QRect local = covered.translated(-label->pos()).translated(-image.topLeft());
    const QRect mapped =
        _label_rect_to_pixmap_rect(local, image.width(), image.height(), pixmap.width(), pixmap.height(), true);
    if (mapped.isEmpty()) continue;
    for (const RowPageBox& b :
         _continuous_row_page_boxes_pixmap(row, pixmap.width(), pixmap.height(), _view.is_dual_page_mode, page_count())) {
      // A drag across both pages of a row gives two entries. Box and fragment are in that row's
      // pixmap pixels, so fragments from different rows share no origin.
      const QRect fragment = mapped.intersected(b.box);
      if (fragment.isEmpty()) continue;
      out.push_back({PageIndex(b.page), b.box, fragment});
    }
  }
  return out;
}
