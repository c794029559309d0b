// The page view of one open document.
#include "view/pdf_page_widget.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <new>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/rounding.h"
#include "view/continuous_layout.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/highlight_overlay.h"

namespace {

// Shows one open document page by page, in pairs or as a continuous strip, and carries out the
// commands that change the view. A typical command changes _view, fits the zoom anew unless the
// user chose one, draws through render_page and then tells observers. Paged views draw into
// _pdf_label and the continuous view uses the canvas of _strip, both within one scroll area. A
// ChangeBatch held by a command gathers the changes noted during it, so that view_changed is
// emitted at the end. _view must be up to date before auto_fit_to_window and render_page, which
// read the page, mode and rotation from it.
const char* const SCROLL_AREA_STYLE =
    "QScrollArea { background: #404040; border: none; }"
    "QScrollArea > QWidget#qt_scrollarea_viewport { background: #404040; }"
    "QScrollBar:vertical { width: 12px; background: #2f2f2f; margin: 0px; border: none; }"
    "QScrollBar:horizontal { height: 12px; background: #2f2f2f; margin: 0px; border: none; }"
    "QScrollBar::handle:vertical { background: #9a9a9a; min-height: 36px; border-radius: 6px; }"
    "QScrollBar::handle:horizontal { background: #9a9a9a; min-width: 36px; border-radius: 6px; }"
    "QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: #b3b3b3; }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: #2f2f2f; }";

const char* const SIDE_BAR_STYLE =
    "QScrollBar:vertical { width: 12px; background: #2f2f2f; margin: 0px; border: none; }"
    "QScrollBar::handle:vertical { background: #9a9a9a; min-height: 36px; border-radius: 6px; }"
    "QScrollBar::handle:vertical:hover { background: #b3b3b3; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; background: none; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: #2f2f2f; }";

const QColor VIEWPORT_GREY(0x40, 0x40, 0x40);

}  // namespace

void show_zoom_text_in_box(QComboBox* box, const QString& text) {
  if (!box || box->currentText() == text) return;
  // The blocker keeps the box from reporting this text as the user's own choice. Text found in the
  // list is selected by its index; other text, such as 137%, can only be shown when the box is
  // editable.
  const QSignalBlocker blocker(box);
  const int index = box->findText(text);
  if (index >= 0 && index != box->currentIndex()) {
    box->setCurrentIndex(index);
  } else if (box->isEditable()) {
    box->setEditText(text);
  }
}

// ---- construction ----

PDFPageWidget::PDFPageWidget(std::shared_ptr<PDFDocument> doc, PageViewHost* view_host, QWidget* parent)
    : QWidget(parent), _pdf_doc(std::move(doc)), _host(view_host) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  outer->addLayout(row);

  _scroll_area = new CustomScrollArea(_host, this, this);
  _scroll_area->setAlignment(Qt::AlignCenter);
  // The label's size is set by _apply_pdf_label_frame. If the scroll area resized it to the
  // viewport, a large page would have nothing to scroll.
  _scroll_area->setWidgetResizable(false);
  _scroll_area->setFrameShape(QFrame::NoFrame);
  _scroll_area->setStyleSheet(QString::fromLatin1(SCROLL_AREA_STYLE));
  // Hidden bars still keep their range and value, which the wheel handling, the overlay sync and
  // the scroll after a render depend on.
  _scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll_area->setFocusPolicy(Qt::NoFocus);
  _scroll_area->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(_scroll_area, &QWidget::customContextMenuRequested, this, &PDFPageWidget::show_context_menu);
  QPalette port_palette = _scroll_area->viewport()->palette();
  port_palette.setColor(QPalette::Window, VIEWPORT_GREY);
  _scroll_area->viewport()->setPalette(port_palette);
  _scroll_area->viewport()->setAutoFillBackground(true);
  row->addWidget(_scroll_area, 1);

  _pdf_label = new FastPixmapView(QStringLiteral("请打开PDF文件"));
  _pdf_label->setAlignment(Qt::AlignCenter);
  QFont label_font = _pdf_label->font();
  label_font.setPixelSize(16);
  _pdf_label->setFont(label_font);
  _pdf_label->setFocusPolicy(Qt::NoFocus);

  // A child of the viewport and not of the label, so it can cover either the label or the strip's
  // canvas. Its geometry is therefore in viewport coordinates and has to follow every scroll,
  // which is what the two connections below are for.
  _highlight_overlay = new HighlightOverlay(_scroll_area->viewport());
  _highlight_overlay->hide();
  connect(_scroll_area->verticalScrollBar(), &QScrollBar::valueChanged, this, &PDFPageWidget::_on_scroll_overlay_sync);
  connect(_scroll_area->horizontalScrollBar(), &QScrollBar::valueChanged, this,
          &PDFPageWidget::_on_scroll_overlay_sync);

  // The label was created without a parent; from here on the scroll area owns it.
  _scroll_area->setWidget(_pdf_label);

  _doc_scrollbar = new QScrollBar(Qt::Vertical, this);
  _doc_scrollbar->setRange(0, 0);
  _doc_scrollbar->setValue(0);
  // Stays disabled with an empty range until _sync_side_bar finds pages.
  _doc_scrollbar->setEnabled(false);
  _doc_scrollbar->setFixedWidth(PAGE_BAR_WIDTH_PX);
  _doc_scrollbar->setStyleSheet(QString::fromLatin1(SIDE_BAR_STYLE));
  connect(_doc_scrollbar, &QScrollBar::valueChanged, this, &PDFPageWidget::on_doc_scrollbar_changed);
  row->addWidget(_doc_scrollbar);

  _resize_timer = new QTimer(this);
  _resize_timer->setSingleShot(true);
  connect(_resize_timer, &QTimer::timeout, this, &PDFPageWidget::handle_delayed_resize);
  _paged_limit_timer = new QTimer(this);
  _paged_limit_timer->setSingleShot(true);
  connect(_paged_limit_timer, &QTimer::timeout, this, &PDFPageWidget::_on_paged_render_time_limit);
  _paged_busy_timer = new QTimer(this);
  _paged_busy_timer->setSingleShot(true);
  _paged_busy_timer->setInterval(PAGED_BUSY_MARK_MS);
  connect(_paged_busy_timer, &QTimer::timeout, this, &PDFPageWidget::_show_paged_busy_mark);

  _strip = std::make_unique<ContinuousStrip>(_scroll_area, _pdf_label, _pdf_doc, _view);
  connect(_strip.get(), &ContinuousStrip::page_scrolled, this, &PDFPageWidget::_on_strip_page_scrolled);
  connect(_strip.get(), &ContinuousStrip::rendered, this, [this](int renders) { _pdfium_render_count += renders; });
  // Both callbacks capture this, so the slots must not outlive the widget; the destructor resets
  // them while the other members still exist.
  _sharp = std::make_unique<SharpRenderSlots>(
      [this](bool dual, HQRenderResult& result) { _land_sharp_render(dual, result); },
      [this](bool dual) { _sharp_render_fallback(dual); });
}

PDFPageWidget::~PDFPageWidget() {
  // Running jobs keep the document they hold; their results are dropped with the parts,
  // and nothing of the scroll area reaches this widget while its children go.
  disconnect(_scroll_area->verticalScrollBar(), nullptr, this, nullptr);
  disconnect(_scroll_area->horizontalScrollBar(), nullptr, this, nullptr);
  _paged_job.cancel();
  _sharp.reset();
  _strip.reset();
  // The label may be parked outside the scroll area; delete it with us either way.
  if (_pdf_label && !_pdf_label->parent()) delete _pdf_label;
}

// ---- document access ----

int PDFPageWidget::page_count() const { return _pdf_doc ? _pdf_doc->get_page_count() : 0; }

bool PDFPageWidget::has_document() const { return page_count() > 0; }

std::optional<QSizeF> PDFPageWidget::_current_page_size() const {
  if (!_pdf_doc) return std::nullopt;
  return _pdf_doc->page_size(_view.current_page);
}

// The rotation is read from the live view state, so a request has to be built after a turn has
// been applied. The zoom comes from the caller.
PageRenderRequest PDFPageWidget::_render_request(int first_page, bool pair, double zoom) const {
  PageRenderRequest request;
  request.document = _pdf_doc;
  request.first_page = first_page;
  request.pair = pair;
  request.rotation = _view.rotation;
  request.zoom = zoom;
  request.caps = RenderCaps{};
  return request;
}

QSize PDFPageWidget::_viewport_size() const {
  const QSize s = _scroll_area->viewport()->size();
  return QSize(std::max(1, s.width()), std::max(1, s.height()));
}

// Ends a drawing from any depth. _showing_render_failures catches it and shows the message, so a
// call made outside that function would let the exception escape.
void PDFPageWidget::_fail(const QString& message) { throw RenderFailure{message}; }

void PDFPageWidget::_publish_view() {
  // The first publish has nothing to compare with and reports every change. Later ones report the
  // differences from the last published copy, so publishing an unchanged view adds nothing. The
  // copy is replaced before anyone is told, because an observer may issue a command that publishes
  // again.
  const ViewChanges changes = _published_view ? view_changes(*_published_view, _view) : ViewChangeAll;
  _published_view = _view;
  _sync_side_bar();
  _note_view_change(changes);
}

void PDFPageWidget::_note_view_drawn() { _note_view_change(ViewChangeRedrawn); }

void PDFPageWidget::_note_view_laid_out() { _note_view_change(ViewChangeLayout); }

// Changes add up while a batch is open. Passing 0 adds none and merely sends what is pending, as
// the end of a batch does.
void PDFPageWidget::_note_view_change(ViewChanges changes) {
  _pending_changes |= changes;
  if (_change_batch_depth > 0 || !_pending_changes) return;
  // Cleared first: an observer's own command is told by a view_changed of its own.
  const ViewChanges told = std::exchange(_pending_changes, 0);
  emit view_changed(told);
}

PDFPageWidget::ChangeBatch::~ChangeBatch() {
  // Only the outermost batch tells. set_dual_page_mode holds one and render_page opens another
  // inside it; when the inner one ends the depth is still 1, so observers hear once, after the
  // whole command.
  if (--_widget._change_batch_depth == 0) _widget._note_view_change(0);
}

void PDFPageWidget::_sync_side_bar() {
  if (!_doc_scrollbar) return;
  const int count = page_count();
  // Without the blocker, a lower maximum could push the bar's value down, and
  // on_doc_scrollbar_changed would take that for the user's move and turn the page.
  const QSignalBlocker blocker(_doc_scrollbar);
  _doc_scrollbar->setMaximum(std::max(0, count - 1));
  _doc_scrollbar->setValue(_view.current_page);
  _doc_scrollbar->setEnabled(count > 0);
  if (count > 0) _doc_scrollbar->setVisible(!_view.is_continuous_page_mode);
}

// ---- the view state's commands ----

void PDFPageWidget::restore_view(const ViewState& state) {
  // The state is taken over as it is, without clamping, fitting or drawing; a caller that wants it
  // on screen has to render afterwards.
  _view = state;
  _publish_view();
}

void PDFPageWidget::go_to_page(PageIndex index) {
  if (!has_document()) return;
  // Clamped, so -3 shows the first page. In paged dual view the page is then lowered to the left
  // one of its pair: 5 becomes 4.
  const int page = std::clamp(index.value, 0, page_count() - 1);
  if (_view.is_continuous_page_mode) {
    scroll_continuous_to_page(PageIndex(page));
    _publish_view();
    return;
  }
  _view.current_page = _view.is_dual_page_mode ? page - page % 2 : page;
  _refit_unless_user_zoom();
  render_page(QStringLiteral("go_to_page"));
}

void PDFPageWidget::set_view_mode(ViewMode mode) {
  switch (mode) {
    case ViewMode::Single:
      set_single_page_mode();
      break;
    case ViewMode::Dual:
      set_dual_page_mode();
      break;
    case ViewMode::Continuous:
      set_continuous_mode();
      break;
    case ViewMode::Paged:
      set_page_by_page_mode();
      break;
  }
}

void PDFPageWidget::set_zoom(double zoom) { _apply_percent_zoom(zoom * 100.0); }

void PDFPageWidget::set_rotation(int degrees) {
  // In C++ the remainder keeps the sign of its left side, so 360 is added before the second one:
  // -90 becomes 270 and 450 becomes 90.
  if (has_document()) _apply_rotation(((degrees % 360) + 360) % 360, QStringLiteral("set_rotation"));
}

void PDFPageWidget::show_saved_position(PageIndex page, bool dual, bool continuous) {
  const ChangeBatch batch(*this);
  _view.is_dual_page_mode = dual;
  _view.is_continuous_page_mode = continuous;
  _view.current_page = page.value;
  if (continuous) {
    build_continuous_view();
    scroll_continuous_to_page(page);
  } else {
    _restore_page_view();
    render_page(QStringLiteral("restore_reading_position"));
  }
  // A successful paged drawing has published already. This call also serves the continuous branch
  // and a paged drawing that failed.
  _publish_view();
}

void PDFPageWidget::set_fullscreen(bool fullscreen) {
  _view.is_fullscreen = fullscreen;
  _publish_view();
}

void PDFPageWidget::_refit_unless_user_zoom() {
  // A zoom chosen by the user survives page turns. A fitted one is worked out again, since the
  // next page may have another size.
  if (!_view.user_has_changed_zoom) auto_fit_to_window();
}

// ---- render_page ----

void PDFPageWidget::render_page(const QString& reason) {
  const ChangeBatch batch(*this);
  Q_UNUSED(reason);
  if (!_pdf_doc || !has_document()) return;
  // Failures in either view are shown to the user here and not passed on, so the commands that
  // call render_page continue after a failed drawing as they do after a good one.
  _showing_render_failures([&] {
    if (_view.is_continuous_page_mode) {
      _render_continuous_view();
    } else {
      _render_paged_view();
    }
  });
}

void PDFPageWidget::_showing_render_failures(const std::function<void()>& draw) {
  try {
    draw();
  } catch (const RenderFailure& failure) {
    _show_render_error(failure.message);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come first or this message
    // would never appear.
    _show_render_error(QStringLiteral("内存不足"));
  } catch (const std::exception& e) {
    _show_render_error(QString::fromUtf8(e.what()));
  }
}

void PDFPageWidget::_render_paged_view() {
  if (_view.is_dual_page_mode) {
    render_dual_pages();
  } else {
    render_single_page();
  }
  _publish_view();
  // The scroll request is carried out after the drawing, because the bar's maximum depends on the
  // label's size, which the drawing may change. It is skipped when the scroll area holds something
  // other than the label.
  if (_scroll_area->widget() == _pdf_label) {
    QScrollBar* bar = _scroll_area->verticalScrollBar();
    if (_scroll_after_render == ScrollAfterRender::Top) bar->setValue(0);
    if (_scroll_after_render == ScrollAfterRender::Bottom) bar->setValue(bar->maximum());
  }
  // A request serves one render. Left standing, it would make the next redraw, for instance after
  // a zoom, jump to an end of the page too.
  _scroll_after_render = ScrollAfterRender::None;
  _clear_layers_of_pages_not_shown();
  _note_view_drawn();
}

void PDFPageWidget::_show_render_error(const QString& message) {
  const QString title = QStringLiteral("错误");
  const QString text = QStringLiteral("渲染页面失败:\n") + message;
  if (_render_error_handler) {
    // A handler that has been set replaces the modal dialog, which would otherwise hold up this
    // call until it is dismissed.
    _render_error_handler(title, text);
  } else {
    QMessageBox::critical(this, title, text);
  }
}

void PDFPageWidget::_raise_overlays() {
  _highlight_overlay->set_page_metrics(_overlay_page_metrics());
  _highlight_overlay->raise();
}

void PDFPageWidget::_apply_pdf_label_frame(const QPixmap& pixmap, int target_w, int target_h,
                                           bool use_scaled_contents) {
  if (pixmap.isNull() || !_pdf_label) return;
  const QSize shown(std::max(1, target_w), std::max(1, target_h));
  // Painting is held back while the picture, the scaling and the size change, so the new picture
  // does not appear at the old size. The handler below turns updates on again before rethrowing;
  // otherwise a throw would leave the label frozen.
  _pdf_label->setUpdatesEnabled(false);
  try {
    _pdf_label->setPixmap(pixmap);
    if (_pdf_label->hasScaledContents() != use_scaled_contents) _pdf_label->setScaledContents(use_scaled_contents);
    if (_pdf_label->size() != shown) _pdf_label->resize(shown);
  } catch (...) {
    _pdf_label->setUpdatesEnabled(true);
    throw;
  }
  _pdf_label->setUpdatesEnabled(true);
}

QPixmap PDFPageWidget::image_to_qpixmap(QImage image) { return pixmap_from_image(std::move(image)); }

// ---- resize ----

void PDFPageWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (has_document() && !_view.user_has_changed_zoom) {
    // Each resize event starts the 10 ms afresh, so dragging a window edge leads to a refit once
    // the events pause and not to one for each of them.
    _resize_timer->stop();
    _resize_timer->start(10);
  }
}

void PDFPageWidget::handle_delayed_resize() {
  const ChangeBatch batch(*this);
  // Checked again because the user may have chosen a zoom during the delay.
  if (!has_document() || _view.user_has_changed_zoom) return;
  auto_fit_to_window();
  render_page(QStringLiteral("resize"));
  _note_view_laid_out();
}

// ---- view modes and rotation ----

void PDFPageWidget::set_single_page_mode() {
  const ChangeBatch batch(*this);
  if (!_pdf_doc) return;
  _invalidate_hq_requests();
  _view.is_dual_page_mode = false;
  // Picking single view gives up the user's zoom and goes back to a fitted one. The continuous
  // flag is left alone, so render_page redraws whichever of the paged and continuous views is on.
  _view.user_has_changed_zoom = false;
  auto_fit_to_window();
  render_page(QStringLiteral("single_page_mode"));
  _note_view_laid_out();
}

void PDFPageWidget::set_dual_page_mode() {
  const ChangeBatch batch(*this);
  if (!_pdf_doc) return;
  _invalidate_hq_requests();
  _view.is_dual_page_mode = true;
  // A pair begins at an even index: from page 5 the view moves to 4, so the page being read stays
  // in sight as the right one.
  _view.current_page -= py_mod(static_cast<int64_t>(_view.current_page), 2);
  _view.user_has_changed_zoom = false;
  auto_fit_to_window();
  render_page(QStringLiteral("dual_page_mode"));
  _note_view_laid_out();
}

void PDFPageWidget::switch_to_single_page(std::optional<PageIndex> clicked_page) {
  if (!_pdf_doc) return;
  // A click chooses the page only in dual view. Without a click, or with an index out of range,
  // the current page stays.
  if (_view.is_dual_page_mode && clicked_page && clicked_page->value >= 0 && clicked_page->value < page_count()) {
    _view.current_page = clicked_page->value;
  }
  set_single_page_mode();
}

void PDFPageWidget::set_continuous_mode() {
  const ChangeBatch batch(*this);
  if (!has_document()) return;
  _invalidate_hq_requests();
  // Noted before the strip is built, so that the scroll below goes to the page shown before the
  // switch, whatever the build does to current_page.
  const int noted = _view.current_page;
  _view.is_continuous_page_mode = true;
  _refit_unless_user_zoom();
  build_continuous_view();
  scroll_continuous_to_page(PageIndex(noted));
  _doc_scrollbar->hide();
  _publish_view();
  _note_view_laid_out();
}

void PDFPageWidget::set_page_by_page_mode(bool skip_sync) {
  const ChangeBatch batch(*this);
  if (!has_document()) return;
  _invalidate_hq_requests();
  // The page is taken from the scroll position while the strip is still shown, before
  // _restore_page_view runs. skip_sync is for a caller that has already set current_page, as
  // switch_to_page_by_page_mode does for a clicked page; syncing would overwrite that choice.
  if (!skip_sync && _strip->shown()) {
    _sync_current_page_from_continuous_scroll();
  }
  _view.is_continuous_page_mode = false;
  _restore_page_view();
  _doc_scrollbar->show();
  _refit_unless_user_zoom();
  render_page(QStringLiteral("page_by_page_mode"));
  _publish_view();
  _note_view_laid_out();
}

void PDFPageWidget::switch_to_page_by_page_mode(std::optional<PageIndex> clicked_page) {
  if (!_pdf_doc) return;
  if (_view.is_continuous_page_mode && clicked_page && clicked_page->value >= 0 && clicked_page->value < page_count()) {
    _view.current_page = clicked_page->value;
    set_page_by_page_mode(true);
    return;
  }
  set_page_by_page_mode(false);
}

void PDFPageWidget::toggle_continuous_mode() {
  if (!has_document()) return;
  if (_view.is_continuous_page_mode) {
    switch_to_page_by_page_mode();
  } else {
    set_continuous_mode();
  }
}

void PDFPageWidget::toggle_single_dual_mode() {
  if (!has_document()) return;
  if (_view.is_dual_page_mode) {
    set_single_page_mode();
  } else {
    set_dual_page_mode();
  }
}

void PDFPageWidget::rotate_left() {
  if (has_document()) _apply_rotation(rotated_left(_view.rotation), QStringLiteral("rotate_left"));
}

void PDFPageWidget::rotate_right() {
  if (has_document()) _apply_rotation(rotated_right(_view.rotation), QStringLiteral("rotate_right"));
}

void PDFPageWidget::reset_rotation() {
  if (has_document()) _apply_rotation(0, QStringLiteral("reset_rotation"));
}

// A turned page fits the window anew: the user's own zoom was for the old orientation.
void PDFPageWidget::_apply_rotation(int rotation, const QString& reason) {
  const ChangeBatch batch(*this);
  _view.rotation = rotation;
  _view.user_has_changed_zoom = false;
  auto_fit_to_window();
  render_page(reason);
  _note_view_laid_out();
}

// ---- fit and zoom ----

void PDFPageWidget::auto_fit_to_window() {
  // Sets zoom_level and the text of the zoom box but draws nothing, so the caller has to render
  // afterwards.
  if (!has_document()) return;
  const auto size = _current_page_size();
  // When the page size cannot be read the previous zoom stays in force, and a console line is the
  // only sign of it.
  if (!size) {
    console_print(QStringLiteral("自动调整缩放失败: 无法读取第 %1 页的尺寸").arg(_view.current_page + 1));
    return;
  }
  // The fit flags count only while the user has not chosen a zoom, the same rule by which
  // zoom_display_text picks its text. Otherwise the default fit applies: the page height in single
  // view, the whole pair in dual view.
  const bool user = _view.user_has_changed_zoom;
  _view.zoom_level = auto_fit_zoom(rotated_page_size(*size, _view.rotation), _viewport_size(),
                                      _view.is_dual_page_mode, _view.is_fit_to_width && !user,
                                      _view.is_fit_to_height && !user);
  update_zoom_display();
}

std::optional<double> PDFPageWidget::calculate_fit_width_zoom() const {
  // Answers what the fit would be without touching _view, so that zoom_step can look for fit stops
  // while another zoom is in force.
  if (!has_document()) return std::nullopt;
  const auto size = _current_page_size();
  if (!size) return std::nullopt;
  return fit_width_zoom(rotated_page_size(*size, _view.rotation), _viewport_size(), _view.is_dual_page_mode);
}

std::optional<double> PDFPageWidget::calculate_fit_height_zoom() const {
  if (!has_document()) return std::nullopt;
  const auto size = _current_page_size();
  if (!size) return std::nullopt;
  return fit_height_zoom(rotated_page_size(*size, _view.rotation), _viewport_size());
}

std::pair<std::optional<int>, std::optional<int>> PDFPageWidget::_fit_mode_percentages() const {
  return {fit_zoom_percent(calculate_fit_width_zoom()), fit_zoom_percent(calculate_fit_height_zoom())};
}

std::optional<FitMode> PDFPageWidget::next_fit_mode_on_path(int direction, int cur_pct, int target_pct) const {
  const auto [width_pct, height_pct] = _fit_mode_percentages();
  // The member hides the free function of the same name, hence the leading colons.
  return ::next_fit_mode_on_path(direction, cur_pct, target_pct, width_pct, height_pct);
}

void PDFPageWidget::apply_fit_mode(FitMode mode, bool render) {
  const ChangeBatch batch(*this);
  if (!has_document()) return;
  // Exactly one of the two flags ends up set. With render false the zoom changes but nothing is
  // drawn, which is then left to the caller.
  _view.is_fit_to_width = mode == FitMode::Width;
  _view.is_fit_to_height = mode != FitMode::Width;
  _view.user_has_changed_zoom = false;
  auto_fit_to_window();
  if (render) {
    render_page(QStringLiteral("fit_mode"));
    _note_view_laid_out();
  }
}

void PDFPageWidget::_apply_percent_zoom(double target_pct) {
  const ChangeBatch batch(*this);
  if (!has_document()) return;
  const double pct = _clamp_zoom_percent(target_pct);
  // An explicit percentage ends the fitting. Resizes and page turns then leave the zoom alone
  // until a fit, a turn of the page's rotation or a switch to single or dual view clears
  // user_has_changed_zoom.
  _view.is_fit_to_width = false;
  _view.is_fit_to_height = false;
  _view.user_has_changed_zoom = true;
  _view.zoom_level = pct / 100.0;
  update_zoom_display();
  render_page(QStringLiteral("percent_zoom"));
  _note_view_laid_out();
}

void PDFPageWidget::zoom_step(int direction) {
  if (!has_document()) return;
  double pct = _view.zoom_level * 100.0;
  if (!std::isfinite(pct)) pct = 100.0;
  // The bounds keep the conversion to int defined when zoom_level is huge.
  const int cur_pct = static_cast<int>(round_half_even(std::clamp(pct, -1e9, 1e9)));
  const int target_pct = _step_zoom_by_factor(cur_pct, direction);
  // A step in from 100 aims at 125. If fit width stands at 126, the view switches to fit width
  // instead, so the box shows the fit text and the zoom goes on following the window.
  if (const auto mode = next_fit_mode_on_path(direction, cur_pct, target_pct)) {
    apply_fit_mode(*mode, true);
  } else {
    _apply_percent_zoom(target_pct);
  }
}

void PDFPageWidget::zoom_changed(const QString& text) {
  if (_in_zoom_changed || !has_document()) return;
  // The flag turns away calls that arrive while this one is at work, for example through an
  // observer of view_changed. Locals are destroyed in reverse order, so the batch, declared after
  // reset, emits before the flag is cleared; swapping the two would break that.
  _in_zoom_changed = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{_in_zoom_changed};
  // Told while the guard still holds, as the render's own changes were.
  const ChangeBatch batch(*this);
  const ZoomTextCommand cmd = parse_zoom_text(text);
  switch (cmd.kind) {
    case ZoomTextCommand::FitHeight:
    case ZoomTextCommand::FitWidth:
      _view.is_fit_to_height = cmd.kind == ZoomTextCommand::FitHeight;
      _view.is_fit_to_width = cmd.kind == ZoomTextCommand::FitWidth;
      _view.user_has_changed_zoom = false;
      auto_fit_to_window();
      render_page(QStringLiteral("zoom_box_fit"));
      _note_view_laid_out();
      break;
    case ZoomTextCommand::Percent:
      // The number comes unclamped from the text; _apply_percent_zoom brings 99999 down to
      // ZOOM_MAX_PERCENT.
      _apply_percent_zoom(cmd.percent);
      break;
    case ZoomTextCommand::Ignore:
      break;
  }
}

QString PDFPageWidget::zoom_display_text() const {
  if (!_pdf_doc) return fit_height_text();
  return ::zoom_display_text(_view.zoom_level, _view.is_fit_to_width, _view.is_fit_to_height,
                             _view.user_has_changed_zoom);
}

void PDFPageWidget::set_zoom_box(QComboBox* box) { _given_zoom_box = box; }

QComboBox* PDFPageWidget::_zoom_box() const {
  // A box given through set_zoom_box goes before the host's; giving null returns to the host's.
  if (_given_zoom_box) return _given_zoom_box.data();
  return _host ? _host->zoom_box() : nullptr;
}

void PDFPageWidget::update_zoom_display() {
  QComboBox* box = _zoom_box();
  if (!box) return;
  show_zoom_text_in_box(box, zoom_display_text());
}

// ---- navigation ----

void PDFPageWidget::on_doc_scrollbar_changed(int value) {
  const ChangeBatch batch(*this);
  if (!has_document() || value == _view.current_page) return;
  // In dual view the bar can stop on a right page. Value 5 gives page 4, and publishing the view
  // then moves the bar itself back to 4.
  _view.current_page = doc_scrollbar_target(value, page_count(), _view.is_dual_page_mode);
  _refit_unless_user_zoom();
  render_page(QStringLiteral("_doc_scrollbar"));
  _publish_view();
}

void PDFPageWidget::prev_page() {
  if (!has_document()) return;
  const int cur = _view.current_page;
  if (_view.is_continuous_page_mode) {
    // In continuous view a step is a scroll and does not pass through render_page, so the state is
    // published here.
    scroll_continuous_to_page(PageIndex(continuous_prev_target(cur, _view.is_dual_page_mode ? 2 : 1)));
    _publish_view();
    return;
  }
  const auto target = paged_prev_page(cur, _view.is_dual_page_mode);
  if (!target) return;
  _view.current_page = *target;
  _refit_unless_user_zoom();
  // Has to be set before render_page, which uses it up. Going back lands at the foot of the
  // earlier page, so that reading upwards continues without a gap; next_page asks for the top
  // instead.
  _scroll_after_render = ScrollAfterRender::Bottom;
  render_page(QStringLiteral("prev_page"));
}

void PDFPageWidget::next_page() {
  if (!has_document()) return;
  const int cur = _view.current_page;
  const int count = page_count();
  if (_view.is_continuous_page_mode) {
    scroll_continuous_to_page(PageIndex(continuous_next_target(cur, _view.is_dual_page_mode ? 2 : 1, count)));
    _publish_view();
    return;
  }
  const auto target = paged_next_page(cur, count, _view.is_dual_page_mode);
  if (!target) return;
  _view.current_page = *target;
  _refit_unless_user_zoom();
  _scroll_after_render = ScrollAfterRender::Top;
  render_page(QStringLiteral("next_page"));
}

void PDFPageWidget::prev_pages(int count) {
  if (!has_document()) return;
  const int cur = _view.current_page;
  if (_view.is_continuous_page_mode) {
    scroll_continuous_to_page(PageIndex(continuous_prev_target(cur, count)));
    _publish_view();
    return;
  }
  // The count is in pages even in dual view: the wheel passes 2 to move by one pair.
  const auto target = paged_prev_pages(cur, count);
  if (!target) return;
  _view.current_page = *target;
  _refit_unless_user_zoom();
  _scroll_after_render = ScrollAfterRender::Bottom;
  render_page(QStringLiteral("prev_pages"));
}

void PDFPageWidget::next_pages(int count) {
  if (!has_document()) return;
  const int cur = _view.current_page;
  const int pages = page_count();
  if (_view.is_continuous_page_mode) {
    scroll_continuous_to_page(PageIndex(continuous_next_target(cur, count, pages)));
    _publish_view();
    return;
  }
  const auto target = paged_next_pages(cur, count, pages, _view.is_dual_page_mode);
  if (!target) return;
  _view.current_page = *target;
  _refit_unless_user_zoom();
  _scroll_after_render = ScrollAfterRender::Top;
  render_page(QStringLiteral("next_pages"));
}

void PDFPageWidget::goto_page(PageNumber number) {
  if (!has_document()) return;
  const qint64 page_num = number.value;
  const int count = page_count();
  if (_view.is_continuous_page_mode) {
    // Passes false for dual, so the strip scrolls to the very page asked for, even a right one.
    // The paged view below needs the left page of the pair: number 6 becomes index 5 here and
    // index 4 there.
    scroll_continuous_to_page(PageIndex(goto_page_target(page_num, count, false)));
    _publish_view();
    return;
  }
  _view.current_page = goto_page_target(page_num, count, _view.is_dual_page_mode);
  _refit_unless_user_zoom();
  render_page(QStringLiteral("goto_page"));
}

void PDFPageWidget::handle_page_wheel_with_scroll(QWheelEvent* event) {
  if (_view.is_continuous_page_mode) {
    _scroll_area->base_wheel_event(event);
    return;
  }
  const int delta = event->angleDelta().y();
  const QWidget* content = _scroll_area->widget();
  // With no content the page counts as fitting, so the wheel goes straight to turning pages.
  const bool fits = !content || content->sizeHint().height() <= _scroll_area->viewport()->height();
  const QScrollBar* bar = _scroll_area->verticalScrollBar();
  switch (page_wheel_action(delta, fits, bar->value(), bar->minimum(), bar->maximum())) {
    case WheelAction::Scroll:
      _scroll_area->base_wheel_event(event);
      break;
    case WheelAction::TurnUp:
      // Accepted so that the event does not travel on to a parent widget after it has turned the
      // page.
      event->accept();
      handle_wheel_page_turn(delta, WheelTurn::Up);
      break;
    case WheelAction::TurnDown:
      event->accept();
      handle_wheel_page_turn(delta, WheelTurn::Down);
      break;
    case WheelAction::None:
      event->accept();
      break;
  }
}

void PDFPageWidget::handle_wheel_page_turn(int delta, WheelTurn direction) {
  Q_UNUSED(delta);
  const int step = _view.is_dual_page_mode ? 2 : 1;
  if (direction == WheelTurn::Up) {
    prev_pages(step);
  } else {
    next_pages(step);
  }
}

// ---- overlays ----

bool PDFPageWidget::_widget_is_descendant_of(const QWidget* child, const QWidget* ancestor) {
  if (!child || !ancestor) return false;
  // The walk starts at child itself, so a widget counts as its own descendant.
  for (const QWidget* w = child; w; w = w->parentWidget()) {
    if (w == ancestor) return true;
  }
  return false;
}


void PDFPageWidget::_update_tts_overlay_geometry_if_needed() {
  if (!_scroll_area || !_pdf_label) return;
  QWidget* content = _scroll_area->widget();
  QWidget* port = _scroll_area->viewport();
  if (!content || !port) return;
  // When the label is not part of what the scroll area shows, its position says nothing about the
  // overlay, and only the strip's canvas can place it.
  if (!_widget_is_descendant_of(_pdf_label, content)) {
    _sync_search_overlay_geometry();
    return;
  }
  QRect target = port->rect();
  // The label's origin is mapped into the viewport, whose coordinates the overlay uses. A label
  // scrolled down by 200 pixels gives a top of -200, so highlights move along with the page. The
  // ancestor check comes first because mapTo requires one.
  if (_widget_is_descendant_of(_pdf_label, port)) target = QRect(_pdf_label->mapTo(port, QPoint(0, 0)), _pdf_label->size());
  if (overlay_needs_move(_last_overlay_rect, target)) {
    _highlight_overlay->setGeometry(target);
    _last_overlay_rect = target;
  }
  _sync_search_overlay_geometry();
}

QPixmap PDFPageWidget::shown_pixmap() const { return _pdf_label ? _pdf_label->pixmap() : QPixmap(); }

void PDFPageWidget::drop_render_caches() {
  // Keys and pictures are dropped together, since a key left behind would stand for a picture that
  // is gone.
  _single_render_cache_key.reset();
  _single_render_cache_pixmap = QPixmap();
  _dual_render_cache_key.reset();
  _dual_render_cache_pixmap = QPixmap();
  _dual_render_cache_meta.reset();
}

bool PDFPageWidget::refit_pending() const { return _resize_timer && _resize_timer->isActive(); }

bool PDFPageWidget::_continuous_canvas_shown() const {
  // The flag alone is not enough: set_continuous_mode sets it before the strip is built.
  return _pdf_doc && _view.is_continuous_page_mode && _strip->shown();
}

PageRenderMetrics PDFPageWidget::_overlay_page_metrics() const {
  if (!_continuous_canvas_shown()) return _render_page_metrics;
  PageRenderMetrics out;
  for (const ShownLayer& layer : _layers) {
    // Only pages that carry a layer are measured. Several layers may share a page, whose metric is
    // then computed once, and a page without a metric is left out of the map.
    const std::optional<int>& page = layer.page;
    if (!page || out.count(*page)) continue;
    if (auto metric = _continuous_canvas_metric(*page)) out[*page] = *metric;
  }
  return out;
}

std::optional<PageRenderMetric> PDFPageWidget::_continuous_canvas_metric(int page) const {
  if (!_continuous_canvas_shown()) return std::nullopt;
  const auto session = _pdf_doc->session();
  // A page outside the session's list, or one whose size is not finite, has no size here, so such
  // values do not enter the layout arithmetic.
  const PageSizePt size_pt = [&session](int p) -> std::optional<std::pair<double, double>> {
    if (p < 0 || static_cast<size_t>(p) >= session->page_sizes.size()) return std::nullopt;
    const QSizeF s = session->page_sizes[static_cast<size_t>(p)];
    if (!std::isfinite(s.width()) || !std::isfinite(s.height())) return std::nullopt;
    return std::make_pair(s.width(), s.height());
  };
  return continuous_page_metric(_strip->rows(), size_pt, page_count(), page, _view.zoom_level, _view.rotation,
                                _view.is_dual_page_mode);
}

void PDFPageWidget::_sync_search_overlay_geometry() {
  // In paged view the overlay covers the page label (placed above); in continuous view it
  // covers the canvas, so a highlight stays on its row while the strip scrolls.
  if (!_highlight_overlay->isVisible() || !_continuous_canvas_shown()) return;
  QWidget* port = _scroll_area->viewport();
  QWidget* canvas = _strip->canvas();
  if (!port || !_widget_is_descendant_of(canvas, port)) return;
  const QRect target(canvas->mapTo(port, QPoint(0, 0)), canvas->size());
  if (_highlight_overlay->geometry() != target) _highlight_overlay->setGeometry(target);
  // Recorded even when the overlay did not have to move, so that
  // _update_tts_overlay_geometry_if_needed compares its next target with the place the overlay
  // really has.
  _last_overlay_rect = target;
}
