// The page widget's continuous strip: one fixed-size row per page or facing pair, rendered
// lazily around the viewport by row jobs whose images land here (GUI thread).
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <new>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/render_scale.h"
#include "view/continuous_row_label.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"

namespace {

bool in_range(int row, std::pair<int, int> keep) { return keep.first >= 0 && row >= keep.first && row <= keep.second; }

}  // namespace

// ---- layout key and refresh ----

std::optional<ContinuousLayoutKey> PDFPageWidget::_continuous_layout_key() const {
  if (!pdf_doc || !has_document()) return std::nullopt;
  return make_continuous_layout_key(_view.zoom_level, _view.rotation, page_count(), _view.is_dual_page_mode);
}

bool PDFPageWidget::_continuous_layout_is_current() const {
  if (!continuous_container || scroll_area->widget() != continuous_container) return false;
  const auto key = _continuous_layout_key();
  return key && _continuous_layout_key_cache && *key == *_continuous_layout_key_cache;
}

void PDFPageWidget::_render_continuous_view() {
  const int noted = _view.current_page;
  if (_continuous_layout_is_current()) {
    _update_continuous_visible_pages();
  } else {
    _limit_zoom_for_continuous_canvas();
    if (!_continuous_relayout_zoom_only()) _build_continuous_view();
    _scroll_continuous_to_page(noted);
  }
  _publish_view();
  // The rows may have moved: layers follow their pages on the canvas.
  _raise_overlays();
  _sync_search_overlay_geometry();
  _clear_tts_highlight_if_not_playing_page();
  _refresh_search_highlight_for_current_view();
}

void PDFPageWidget::render_continuous_during_zoom_wheel(std::optional<double> old_zoom, std::optional<double> new_zoom,
                                                        bool do_relayout) {
  Q_UNUSED(old_zoom);
  Q_UNUSED(new_zoom);
  Q_UNUSED(do_relayout);
  if (pdf_doc && _view.is_continuous_page_mode) render_page(QStringLiteral("continuous_zoom_wheel"));
}

void PDFPageWidget::render_continuous_after_zoom_wheel() {
  if (pdf_doc && _view.is_continuous_page_mode) render_page(QStringLiteral("continuous_zoom_wheel_done"));
}

// ---- geometry ----

std::vector<QSize> PDFPageWidget::_continuous_row_sizes() const {
  if (!pdf_doc || !pdf_doc->handle()) return {};
  const int count = page_count();
  const auto session = pdf_doc->session();
  const PageSizePt size_pt = [&session](int page) -> std::optional<std::pair<double, double>> {
    if (page < 0 || static_cast<size_t>(page) >= session->page_sizes.size()) return std::nullopt;
    const QSizeF s = session->page_sizes[static_cast<size_t>(page)];
    if (!std::isfinite(s.width()) || !std::isfinite(s.height())) return std::nullopt;
    return std::make_pair(s.width(), s.height());
  };
  return continuous_row_geometries(size_pt, count, _view.zoom_level, _view.rotation,
                                   _view.is_dual_page_mode);
}

namespace {
long long canvas_height_of(const std::vector<QSize>& sizes) {
  if (sizes.empty()) return 0;
  long long h = static_cast<long long>(CONTINUOUS_ROW_GAP) * (static_cast<long long>(sizes.size()) - 1);
  for (const QSize& s : sizes) h += s.height();
  return h;
}
}  // namespace

void PDFPageWidget::_limit_zoom_for_continuous_canvas() {
  if (!has_document()) return;
  const double asked = _view.zoom_level;
  bool limited = false;
  // The bound is exact for the sampled sizes; a uniform test that flips at the new zoom can
  // change the rows, so check again.
  for (int round = 0; round < 8; ++round) {
    const std::vector<QSize> sizes = _continuous_row_sizes();
    const long long height = canvas_height_of(sizes);
    if (height <= QT_WIDGET_MAX_SIDE_PX) break;
    const double zoom = continuous_zoom_limited_for_canvas(_view.zoom_level, height, static_cast<int>(sizes.size()));
    if (!(zoom < _view.zoom_level)) break;
    _view.zoom_level = zoom;
    limited = true;
  }
  if (!limited) return;
  // The limited zoom becomes the user's zoom, so the zoom box shows what is on screen.
  _view.is_fit_to_width = false;
  _view.is_fit_to_height = false;
  _view.user_has_changed_zoom = true;
  update_zoom_display();
  console_print(QStringLiteral("⚠️ 连续视图过高，缩放由 %1% 限制为 %2%")
                    .arg(asked * 100.0, 0, 'f', 1)
                    .arg(_view.zoom_level * 100.0, 0, 'f', 1));
}

void PDFPageWidget::_apply_continuous_rows(const ContinuousRows& rows) {
  _continuous_rows = rows;
  const int n = static_cast<int>(rows.widths.size());
  continuous_row_widths = QVector<int>(rows.widths.begin(), rows.widths.end());
  continuous_row_heights = QVector<int>(rows.heights.begin(), rows.heights.end());
  continuous_row_tops = QVector<int>(rows.tops.begin(), rows.tops.end());
  continuous_row_centers = QVector<double>(rows.centers.begin(), rows.centers.end());
  // Rows are placed by hand (centred, at their tops), which is what a centred column layout
  // with CONTINUOUS_ROW_GAP spacing gives, without its cost on thousands of rows.
  for (int r = 0; r < n && r < continuous_labels.size(); ++r) {
    const QRect cell((rows.canvas_width - rows.widths[static_cast<size_t>(r)]) / 2, rows.tops[static_cast<size_t>(r)],
                     rows.widths[static_cast<size_t>(r)], rows.heights[static_cast<size_t>(r)]);
    ContinuousRowLabel* label = continuous_labels[r];
    if (label->geometry() != cell) label->setGeometry(cell);
  }
  const QSize canvas(rows.canvas_width, rows.canvas_height);
  if (continuous_container && (!_continuous_canvas_wh || *_continuous_canvas_wh != canvas)) {
    continuous_container->setFixedSize(canvas);
    _continuous_canvas_wh = canvas;
  }
}

// ---- build, relayout, tear-down ----

void PDFPageWidget::_build_continuous_view() {
  if (!has_document()) return;
  _limit_zoom_for_continuous_canvas();

  QWidget* shown = scroll_area->widget();
  if (shown == pdf_label) {
    scroll_area->takeWidget();
    pdf_label->setParent(this);
    pdf_label->hide();
  } else if (shown) {
    scroll_area->takeWidget();
    shown->deleteLater();
  }
  _continuous_hq_upgrade_timer->stop();
  _continuous_hq_rows_queue.clear();
  _cancel_continuous_row_jobs();
  continuous_container = nullptr;
  continuous_labels.clear();
  _continuous_rendered.clear();
  _continuous_reduced_rows.clear();
  _continuous_stale_rows.clear();
  _continuous_canvas_wh.reset();

  const ContinuousRows rows = continuous_rows_from_sizes(_continuous_row_sizes());
  const int n = static_cast<int>(rows.widths.size());
  auto* canvas = new QWidget();
  canvas->setObjectName(QStringLiteral("continuousCanvas"));
  scroll_area->setUpdatesEnabled(false);
  canvas->setUpdatesEnabled(false);
  continuous_container = canvas;
  continuous_labels.reserve(n);
  for (int r = 0; r < n; ++r) continuous_labels.push_back(new ContinuousRowLabel(canvas));
  _apply_continuous_rows(rows);
  canvas->setUpdatesEnabled(true);
  scroll_area->setUpdatesEnabled(true);

  scroll_area->setWidgetResizable(false);
  scroll_area->setWidget(canvas);
  // The scroll area turns the fill on; the gaps between rows show the viewport's grey.
  canvas->setAutoFillBackground(false);
  scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_area->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

  disconnect(_continuous_scroll_connection);
  _continuous_scroll_connection =
      connect(scroll_area->verticalScrollBar(), &QScrollBar::valueChanged, this, &PDFPageWidget::_on_continuous_scroll);

  _continuous_layout_key_cache = _continuous_layout_key();
  _continuous_boost_first_render = true;
  _raise_overlays();
}

bool PDFPageWidget::_continuous_relayout_zoom_only() {
  const auto new_key = _continuous_layout_key();
  const auto old_key = _continuous_layout_key_cache;
  if (!old_key || !new_key) return false;
  if (old_key->rotation != new_key->rotation || old_key->page_count != new_key->page_count ||
      old_key->dual != new_key->dual) {
    return false;
  }
  if (old_key->zoom == new_key->zoom) return false;
  if (!continuous_container || scroll_area->widget() != continuous_container) return false;
  if (continuous_labels.size() != continuous_row_count(new_key->page_count, new_key->dual)) return false;

  std::vector<QSize> old_sizes;
  old_sizes.reserve(static_cast<size_t>(continuous_labels.size()));
  for (int r = 0; r < continuous_labels.size(); ++r) {
    old_sizes.push_back(QSize(continuous_row_widths.value(r), continuous_row_heights.value(r)));
  }
  const std::vector<QSize> sizes = continuous_relayout_sizes(old_sizes, old_key->zoom, new_key->zoom);
  // Rounded sizes can add up past the widget limit where fresh sizes would not: rebuild.
  if (canvas_height_of(sizes) > QT_WIDGET_MAX_SIDE_PX) return false;

  // Rows asked for at the old sizes would land in cells of the new ones.
  _cancel_continuous_row_jobs();
  continuous_container->setUpdatesEnabled(false);
  _apply_continuous_rows(continuous_rows_from_sizes(sizes));
  continuous_container->setUpdatesEnabled(true);

  const auto keep = _continuous_viewport_keep_rows();
  for (int r : _continuous_rendered) {
    if (in_range(r, keep)) {
      _set_continuous_placeholder(r);
    } else {
      _continuous_stale_rows.insert(r);
    }
  }
  for (auto it = _continuous_stale_rows.begin(); it != _continuous_stale_rows.end();) {
    if (in_range(*it, keep)) {
      _set_continuous_placeholder(*it);
      it = _continuous_stale_rows.erase(it);
    } else {
      ++it;
    }
  }
  _continuous_rendered.clear();
  _continuous_reduced_rows.clear();
  _continuous_layout_key_cache = new_key;
  _continuous_boost_first_render = true;
  return true;
}

void PDFPageWidget::_restore_page_view() {
  disconnect(_continuous_scroll_connection);
  _continuous_scroll_connection = QMetaObject::Connection();
  _continuous_render_debounce_timer->stop();
  _continuous_hq_upgrade_timer->stop();
  _continuous_hq_rows_queue.clear();
  _cancel_continuous_row_jobs();

  QWidget* shown = scroll_area->widget();
  if (shown && shown != pdf_label) {
    scroll_area->takeWidget();
    shown->deleteLater();
  }
  continuous_container = nullptr;
  continuous_labels.clear();
  continuous_row_widths.clear();
  continuous_row_heights.clear();
  continuous_row_tops.clear();
  continuous_row_centers.clear();
  _continuous_rows = ContinuousRows();
  _continuous_rendered.clear();
  _continuous_reduced_rows.clear();
  _continuous_stale_rows.clear();
  _continuous_layout_key_cache.reset();
  _continuous_canvas_wh.reset();

  if (scroll_area->widget() != pdf_label) scroll_area->setWidget(pdf_label);
  pdf_label->show();
  scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_area->setAlignment(Qt::AlignCenter);
  _raise_overlays();
}

// ---- keep range, fill, row render ----

std::pair<int, int> PDFPageWidget::_continuous_viewport_keep_rows() const {
  const int n = continuous_labels.size();
  if (n == 0 || !pdf_doc) return {-1, -1};
  const int focus = std::clamp(continuous_row_of_page(_view.current_page, _view.is_dual_page_mode), 0, n - 1);
  return continuous_keep_rows(_continuous_rows, scroll_area->verticalScrollBar()->value(),
                              scroll_area->viewport()->height(), focus);
}

void PDFPageWidget::_set_continuous_placeholder(int row) {
  if (row < 0 || row >= continuous_labels.size()) return;
  continuous_labels[row]->clear();
}

void PDFPageWidget::_update_continuous_visible_pages(int max_new_renders) {
  if (continuous_labels.isEmpty() || !has_document()) return;
  const int value = scroll_area->verticalScrollBar()->value();
  const int viewport_h = scroll_area->viewport()->height();
  const auto keep = _continuous_viewport_keep_rows();

  for (auto it = _continuous_rendered.begin(); it != _continuous_rendered.end();) {
    if (in_range(*it, keep)) {
      ++it;
      continue;
    }
    _set_continuous_placeholder(*it);
    _continuous_reduced_rows.erase(*it);
    _forget_continuous_row_job(*it);
    it = _continuous_rendered.erase(it);
  }
  // Images left from before a relayout are only kept while they can be seen.
  for (auto it = _continuous_stale_rows.begin(); it != _continuous_stale_rows.end();) {
    if (in_range(*it, keep)) {
      ++it;
      continue;
    }
    _set_continuous_placeholder(*it);
    it = _continuous_stale_rows.erase(it);
  }

  // Rows asked for that left the keep range are not drawn any more.
  std::vector<int> gone;
  for (const auto& [row, id] : _continuous_row_jobs) {
    if (!in_range(row, keep)) gone.push_back(row);
  }
  for (const ContinuousRowRequest& waiting : _continuous_row_waiting) {
    if (!in_range(waiting.row, keep)) gone.push_back(waiting.row);
  }
  for (int row : gone) _forget_continuous_row_job(row);

  const std::optional<int> limit = max_new_renders < 0 ? std::nullopt : std::optional<int>(max_new_renders);
  const auto is_rendered = [this](int r) { return _continuous_rendered.count(r) > 0; };
  const std::vector<int> rows = continuous_fill_candidates(_continuous_rows, keep, is_rendered, value, viewport_h,
                                                           limit, &_continuous_boost_first_render);
  for (int r : rows) {
    _render_continuous_row(r);
    _continuous_rendered.insert(r);
    _continuous_stale_rows.erase(r);
  }
}

void PDFPageWidget::_render_continuous_row(int row_idx) {
  if (!pdf_doc || !pdf_doc->handle() || !has_document()) return;
  if (row_idx < 0 || row_idx >= continuous_labels.size()) return;
  const int count = page_count();
  const bool dual = _view.is_dual_page_mode;
  const int left_index = dual ? 2 * row_idx : row_idx;
  if (left_index >= count) return;
  const bool has_right = dual && left_index + 1 < count;
  const int rotation = _view.rotation;

  // A row never asks for more than the paged view would draw at this zoom: beyond the paged
  // caps it starts at their scale, so a strip row is as sharp as the page at the same zoom.
  const double zoom = std::max(_view.zoom_level, 1e-9);
  const auto left_pt = pdf_doc->page_size(left_index);
  const auto right_pt = has_right ? pdf_doc->page_size(left_index + 1) : std::nullopt;
  double scale = capped_render_zoom(left_pt, right_pt, dual, has_right, zoom, rotation, RenderCaps{});
  // Both pages of a pair at one scale, so a pair is never drawn at two sizes.
  scale = clamp_render_scale_for_size(left_pt, scale, rotation);
  if (has_right) scale = std::min(scale, clamp_render_scale_for_size(right_pt, scale, rotation));

  // Everything the job needs is copied out now; it never reads the widget.
  ContinuousRowRequest request;
  request.document = pdf_doc;
  request.row = row_idx;
  request.first_page = left_index;
  request.dual = dual;
  request.rotation = rotation;
  request.start_scale = scale;
  request.cell = QSize(continuous_row_widths.value(row_idx), continuous_row_heights.value(row_idx));
  request.layout_key = _continuous_layout_key_cache.value_or(ContinuousLayoutKey());
  request.try_hook = _continuous_render_try_hook;
  _forget_continuous_row_job(row_idx);
  _continuous_row_waiting.push_back(std::move(request));
  _pump_continuous_row_jobs();
}

void PDFPageWidget::_pump_continuous_row_jobs() {
  if (_continuous_row_waiting.empty() || static_cast<int>(_continuous_row_jobs.size()) >= CONTINUOUS_MAX_ROW_JOBS)
    return;
  // Nearest the viewport centre first; equal distances keep the order they were asked in.
  const double centre = scroll_area->verticalScrollBar()->value() + scroll_area->viewport()->height() / 2;
  auto distance = [this, centre](const ContinuousRowRequest& r) {
    const size_t row = static_cast<size_t>(r.row);
    return row < _continuous_rows.centers.size() ? std::abs(_continuous_rows.centers[row] - centre) : 0.0;
  };
  std::stable_sort(_continuous_row_waiting.begin(), _continuous_row_waiting.end(),
                   [&distance](const ContinuousRowRequest& a, const ContinuousRowRequest& b) {
                     return distance(a) < distance(b);
                   });
  while (!_continuous_row_waiting.empty() && static_cast<int>(_continuous_row_jobs.size()) < CONTINUOUS_MAX_ROW_JOBS) {
    ContinuousRowRequest request = std::move(_continuous_row_waiting.front());
    _continuous_row_waiting.erase(_continuous_row_waiting.begin());
    const int row = request.row;
    JobHandlers<ContinuousRowResult> handlers;
    handlers.done = [this](JobId id, ContinuousRowResult result) { _on_continuous_row_done(id, std::move(result)); };
    handlers.failed = [this, row](JobId id, const JobFailure& failure) { _on_continuous_row_failed(id, row, failure); };
    // The id is known only when start returns; a job cannot land before that (outcomes are
    // delivered through the GUI thread's event loop).
    const JobId id = JobRunner::instance().start<ContinuousRowResult>(
        CONTINUOUS_ROW_JOB_KIND, this,
        [request = std::move(request)](JobContext& ctx) { return render_continuous_row_job(request, ctx.token()); },
        std::move(handlers));
    _continuous_row_jobs[row] = id;
  }
}

void PDFPageWidget::_forget_continuous_row_job(int row) {
  const auto it = _continuous_row_jobs.find(row);
  if (it != _continuous_row_jobs.end()) {
    JobRunner::instance().cancel(it->second);
    _continuous_row_jobs.erase(it);
  }
  _continuous_row_waiting.erase(std::remove_if(_continuous_row_waiting.begin(), _continuous_row_waiting.end(),
                                               [row](const ContinuousRowRequest& r) { return r.row == row; }),
                                _continuous_row_waiting.end());
}

void PDFPageWidget::_cancel_continuous_row_jobs() {
  for (const auto& [row, id] : _continuous_row_jobs) JobRunner::instance().cancel(id);
  _continuous_row_jobs.clear();
  _continuous_row_waiting.clear();
}

void PDFPageWidget::_on_continuous_row_done(JobId id, ContinuousRowResult result) {
  const auto it = _continuous_row_jobs.find(result.row);
  if (it == _continuous_row_jobs.end() || it->second != id) return;
  _continuous_row_jobs.erase(it);
  struct PumpAfter {
    PDFPageWidget* w;
    ~PumpAfter() { w->_pump_continuous_row_jobs(); }
  } pump_after{this};
  if (!continuous_container || scroll_area->widget() != continuous_container || !_continuous_layout_key_cache ||
      *_continuous_layout_key_cache != result.layout_key || result.row >= continuous_labels.size())
    return;
  _pdfium_render_count += result.pdfium_renders;
  const int row = result.row;
  bool reduced = result.reduced;
  switch (result.outcome) {
    case ContinuousRowOutcome::Image: {
      QPixmap pixmap = image_to_qpixmap(std::move(result.image));
      if (pixmap.isNull()) {
        // No room for the pixmap: the label keeps what it shows and the upgrade tries again.
        reduced = true;
        break;
      }
      ContinuousRowLabel* label = continuous_labels[row];
      label->setPixmap(pixmap);
      label->setScaledContents(result.scaled_contents);
      _continuous_stale_rows.erase(row);
      break;
    }
    case ContinuousRowOutcome::Placeholder:
      _set_continuous_placeholder(row);
      _continuous_stale_rows.erase(row);
      break;
    case ContinuousRowOutcome::Unchanged:
      break;
  }
  if (reduced) {
    _continuous_reduced_rows.insert(row);
  } else {
    _continuous_reduced_rows.erase(row);
  }
}

void PDFPageWidget::_on_continuous_row_failed(JobId id, int row, const JobFailure& failure) {
  const auto it = _continuous_row_jobs.find(row);
  if (it == _continuous_row_jobs.end() || it->second != id) return;
  _continuous_row_jobs.erase(it);
  // Not rendered: the next fill asks for it again.
  _continuous_rendered.erase(row);
  if (failure.kind != JobFailureKind::Cancelled)
    console_print(QStringLiteral("❌ 连续视图渲染失败: %1").arg(failure.message));
  _pump_continuous_row_jobs();
}

void PDFPageWidget::_continuous_fill_safely(int max_new_renders) {
  try {
    _update_continuous_visible_pages(max_new_renders);
  } catch (const RenderFailure& failure) {
    console_print(QStringLiteral("❌ 连续视图渲染失败: %1").arg(failure.message));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("❌ 连续视图渲染失败: %1").arg(QString::fromUtf8(e.what())));
  }
}

// ---- scrolling ----

void PDFPageWidget::_on_continuous_scroll(int value) {
  Q_UNUSED(value);
  if (_suspend_continuous_scroll_render) return;
  _continuous_hq_upgrade_timer->stop();
  try {
    _sync_current_page_from_continuous_scroll();
    _update_continuous_visible_pages(1);
    _prepare_continuous_hq_upgrade_queue();
  } catch (const RenderFailure& failure) {
    console_print(QStringLiteral("❌ 连续视图渲染失败: %1").arg(failure.message));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("❌ 连续视图渲染失败: %1").arg(QString::fromUtf8(e.what())));
  }
  _continuous_render_debounce_timer->start();
}

void PDFPageWidget::_sync_current_page_from_continuous_scroll() {
  if (continuous_labels.isEmpty() || !has_document()) return;
  const int page =
      continuous_page_at_scroll(_continuous_rows, scroll_area->verticalScrollBar()->value(),
                                scroll_area->viewport()->height(), page_count(), _view.is_dual_page_mode);
  _view.current_page = page;
  _show_continuous_page_in_box(page);
  _publish_view();
}

void PDFPageWidget::_scroll_continuous_to_page(int page_index) {
  if (continuous_labels.isEmpty() || !has_document()) return;
  const int count = page_count();
  const int page = std::clamp(page_index, 0, count - 1);
  const int value = continuous_scroll_value_for_page(_continuous_rows, page, count, scroll_area->viewport()->height(),
                                                     _view.is_dual_page_mode);
  scroll_area->verticalScrollBar()->setValue(value);
  // The given page exactly, also the right page of a pair; the hook derived the left one.
  _view.current_page = page;
  QTimer::singleShot(0, this, [this] { _continuous_fill_safely(); });
  _show_continuous_page_in_box(page);
  _publish_view();
}

void PDFPageWidget::_show_continuous_page_in_box(int page) {
  if (!page_box && host) page_box = host->page_box();
  if (!page_box) return;
  const QSignalBlocker blocker(page_box.data());
  page_box->setValue(page + 1);
}

// ---- upgrade queue ----

void PDFPageWidget::_prepare_continuous_hq_upgrade_queue() {
  if (!pdf_doc || !_view.is_continuous_page_mode || continuous_labels.isEmpty()) return;
  const int n = continuous_labels.size();
  const int focus = std::clamp(continuous_row_of_page(_view.current_page, _view.is_dual_page_mode), 0, n - 1);
  const std::vector<int> rows =
      continuous_upgrade_queue(_continuous_rows, _continuous_viewport_keep_rows(),
                               scroll_area->verticalScrollBar()->value(), scroll_area->viewport()->height(), focus);
  _continuous_hq_upgrade_timer->stop();
  _continuous_hq_rows_queue.clear();
  for (int r : rows) {
    // A row already drawn at the layout's own scale would come out the same again.
    if (_continuous_rendered.count(r) && !_continuous_reduced_rows.count(r)) continue;
    _continuous_hq_rows_queue.push_back(r);
  }
  if (!_continuous_hq_rows_queue.isEmpty()) _continuous_hq_upgrade_timer->start();
}

void PDFPageWidget::_continuous_hq_upgrade_step() {
  if (!pdf_doc || !_view.is_continuous_page_mode || !continuous_container ||
      scroll_area->widget() != continuous_container) {
    _continuous_hq_upgrade_timer->stop();
    _continuous_hq_rows_queue.clear();
    return;
  }
  while (!_continuous_hq_rows_queue.isEmpty()) {
    const int row = _continuous_hq_rows_queue.takeFirst();
    if (_continuous_rendered.count(row) && !_continuous_reduced_rows.count(row)) continue;
    // A row still being drawn lands at the layout's scale unless memory runs short again.
    if (_continuous_row_jobs.count(row) ||
        std::any_of(_continuous_row_waiting.begin(), _continuous_row_waiting.end(),
                    [row](const ContinuousRowRequest& r) { return r.row == row; }))
      continue;
    try {
      _render_continuous_row(row);
      _continuous_rendered.insert(row);
      _continuous_stale_rows.erase(row);
    } catch (const RenderFailure& failure) {
      console_print(QStringLiteral("❌ 连续视图渲染失败: %1").arg(failure.message));
    } catch (const std::exception& e) {
      console_print(QStringLiteral("❌ 连续视图渲染失败: %1").arg(QString::fromUtf8(e.what())));
    }
    break;
  }
  if (_continuous_hq_rows_queue.isEmpty()) _continuous_hq_upgrade_timer->stop();
}
