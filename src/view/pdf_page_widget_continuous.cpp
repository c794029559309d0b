// The page widget's continuous view: it drives the strip from the view state and takes the
// page the strip scrolled to.
#include <QSignalBlocker>
#include <QSpinBox>

#include "core/console.h"
#include "core/pdf_document.h"
#include "view/continuous_strip.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"

void PDFPageWidget::_render_continuous_view() {
  const int noted = _view.current_page;
  if (_strip->is_current()) {
    _strip->fill();
  } else {
    _limit_zoom_for_continuous_canvas();
    if (!_strip->relayout_zoom_only()) build_continuous_view();
    scroll_continuous_to_page(PageIndex(noted));
  }
  _publish_view();
  // The rows may have moved: layers follow their pages on the canvas.
  _raise_overlays();
  _sync_search_overlay_geometry();
  _clear_layers_of_pages_not_shown();
  _note_view_drawn();
}

void PDFPageWidget::render_continuous_during_zoom_wheel(std::optional<double> old_zoom, std::optional<double> new_zoom,
                                                        bool do_relayout) {
  Q_UNUSED(old_zoom);
  Q_UNUSED(new_zoom);
  Q_UNUSED(do_relayout);
  if (_pdf_doc && _view.is_continuous_page_mode) render_page(QStringLiteral("continuous_zoom_wheel"));
}

void PDFPageWidget::render_continuous_after_zoom_wheel() {
  if (_pdf_doc && _view.is_continuous_page_mode) render_page(QStringLiteral("continuous_zoom_wheel_done"));
}

void PDFPageWidget::_limit_zoom_for_continuous_canvas() {
  const double asked = _view.zoom_level;
  const auto zoom = _strip->zoom_limited_for_canvas();
  if (!zoom) return;
  // The limited zoom becomes the user's zoom, so the zoom box shows what is on screen.
  _view.zoom_level = *zoom;
  _view.is_fit_to_width = false;
  _view.is_fit_to_height = false;
  _view.user_has_changed_zoom = true;
  update_zoom_display();
  console_print(QStringLiteral("⚠️ 连续视图过高，缩放由 %1% 限制为 %2%")
                    .arg(asked * 100.0, 0, 'f', 1)
                    .arg(_view.zoom_level * 100.0, 0, 'f', 1));
}

void PDFPageWidget::build_continuous_view() {
  if (!has_document()) return;
  _limit_zoom_for_continuous_canvas();
  _strip->build();
  _raise_overlays();
}

void PDFPageWidget::_restore_page_view() {
  _strip->tear_down();
  _raise_overlays();
}

void PDFPageWidget::_sync_current_page_from_continuous_scroll() {
  if (const auto page = _strip->page_at_scroll()) _on_strip_page_scrolled(*page);
}

void PDFPageWidget::_on_strip_page_scrolled(int page) {
  _view.current_page = page;
  _show_continuous_page_in_box(page);
  _publish_view();
}

void PDFPageWidget::scroll_continuous_to_page(PageIndex index) {
  const ChangeBatch batch(*this);
  if (_strip->labels().isEmpty() || !has_document()) return;
  // The given page exactly, also the right page of a pair; the scroll hook derived the left one.
  const int page = _strip->scroll_to_page(index.value);
  _view.current_page = page;
  _show_continuous_page_in_box(page);
  _publish_view();
}

void PDFPageWidget::_show_continuous_page_in_box(int page) {
  if (!_page_box && _host) _page_box = _host->page_box();
  if (!_page_box) return;
  const QSignalBlocker blocker(_page_box.data());
  _page_box->setValue(page + 1);
}
