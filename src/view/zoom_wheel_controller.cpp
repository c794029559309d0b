// The Ctrl+wheel zoom gesture (GUI thread): merge, settle and high-quality timers, the
// background render requests and their landings.
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/console.h"
#include "core/pdf_document.h"
#include "core/rounding.h"
#include "view/tts_highlight_overlay.h"
#include "shell/pdf_viewer.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/hq_render_workers.h"
#include "view/pdf_page_widget.h"
#include "view/zoom_wheel_state.h"

namespace {

std::optional<QPoint> scroll_values(const PDFPageWidget* w) {
  if (!w->scroll_area) return std::nullopt;
  const QScrollBar* h = w->scroll_area->horizontalScrollBar();
  const QScrollBar* v = w->scroll_area->verticalScrollBar();
  if (!h || !v) return std::nullopt;
  return QPoint(h->value(), v->value());
}

// Whether the view was scrolled by hand since the snapshot (more than 2 px on either bar).
bool scrolled_since(const std::optional<QPoint>& snapshot, const std::optional<QPoint>& now) {
  if (!snapshot) return false;
  if (!now) return true;
  return std::abs(now->x() - snapshot->x()) > 2 || std::abs(now->y() - snapshot->y()) > 2;
}

const char* text_of(const std::exception& e) { return e.what(); }

}  // namespace

ZoomWheelController::ZoomWheelController(PDFViewer* viewer, QObject* parent) : QObject(parent), viewer_(viewer) {
  register_hq_render_metatypes();
  clock = [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  auto make_timer = [this](int ms) {
    auto* t = new QTimer(this);
    t->setSingleShot(true);
    t->setInterval(ms);
    return t;
  };
  _zoom_wheel_merge_timer = make_timer(ZOOM_WHEEL_MERGE_MS);
  _zoom_wheel_render_timer = make_timer(ZOOM_WHEEL_SETTLE_MS);
  _zoom_wheel_hq_timer = make_timer(ZOOM_WHEEL_HQ_MS);
  connect(_zoom_wheel_merge_timer, &QTimer::timeout, this, &ZoomWheelController::_process_zoom_wheel_merged_update);
  connect(_zoom_wheel_render_timer, &QTimer::timeout, this, &ZoomWheelController::_flush_zoom_wheel_render);
  connect(_zoom_wheel_hq_timer, &QTimer::timeout, this, &ZoomWheelController::_flush_zoom_wheel_hq_render);
}

ZoomWheelController::~ZoomWheelController() {
  for (QThread* w : QSet<QThread*>(adopted_)) {
    disconnect(w, nullptr, this, nullptr);
    w->requestInterruption();
    w->wait();
    delete w;
  }
  adopted_.clear();
}

double ZoomWheelController::_now() const { return clock ? clock() : 0.0; }

void ZoomWheelController::_sync_toolbar() {
  if (viewer_) viewer_->update_toolbar_for_current_tab();
}

// ---- the wheel event ----

void ZoomWheelController::handle_zoom_wheel(PDFPageWidget* widget, QWheelEvent* event) {
  if (!event) return;
  event->accept();
  handle_zoom_wheel_delta(widget, event->angleDelta().y(), event->globalPosition().toPoint());
}

void ZoomWheelController::handle_zoom_wheel_delta(PDFPageWidget* widget, int angle_delta_y, QPoint global_pos) {
  if (!widget || !widget->pdf_doc || !widget->_has_document()) return;
  PDFDocument& doc = *widget->pdf_doc;
  const int event_id = ++state._zoom_event_seq;
  const double old_zoom = doc.zoom_level;
  const WheelSteps ws = wheel_steps_from_delta(angle_delta_y);
  const double now = _now();
  if (state._zoom_wheel_last_direction != 0 && state._zoom_wheel_last_direction != ws.direction)
    state._zoom_wheel_last_direction_flip_ts = now;
  state._zoom_wheel_last_direction = ws.direction;

  double pct = old_zoom * 100.0;
  if (!std::isfinite(pct)) pct = 100.0;
  const int cur_pct = static_cast<int>(round_half_even(std::clamp(pct, -1e9, 1e9)));
  const int target_pct = _step_zoom_by_factor(cur_pct, ws.direction, ws.steps);
  // At the end of the range nothing changes, and a sharp render in flight must survive.
  if (target_pct == cur_pct) return;
  _invalidate_single_hq_request(widget);
  _invalidate_dual_hq_request(widget);

  double new_zoom;
  if (const auto mode = widget->_next_fit_mode_on_path(ws.direction, cur_pct, target_pct)) {
    widget->_apply_fit_mode_zoom(*mode, false);
    new_zoom = doc.zoom_level;
  } else {
    new_zoom = target_pct / 100.0;
    doc.is_fit_to_width = false;
    doc.is_fit_to_height = false;
    doc.user_has_changed_zoom = true;
    doc.zoom_level = new_zoom;
  }

  std::optional<ZoomAnchor> anchor;
  try {
    const QPoint pos = widget->scroll_area->viewport()->mapFromGlobal(global_pos);
    anchor = _build_zoom_gesture_anchor(widget, widget->capture_zoom_anchor(pos, old_zoom, new_zoom), old_zoom,
                                        new_zoom, ws.direction, event_id, now);
  } catch (...) {
    anchor.reset();
  }
  state._zoom_anchor_gesture.last_ts = now;
  widget->update_zoom_display();
  _schedule_zoom_wheel_render(widget, old_zoom, new_zoom, anchor, event_id);
}

std::optional<ZoomAnchor> ZoomWheelController::_build_zoom_gesture_anchor(PDFPageWidget* widget,
                                                                          const std::optional<ZoomAnchor>& raw,
                                                                          double old_zoom, double new_zoom,
                                                                          int direction, int event_id, double now_ts) {
  return build_zoom_gesture_anchor(state._zoom_anchor_gesture, widget, raw, old_zoom, new_zoom, direction, event_id,
                                   now_ts);
}

void ZoomWheelController::_reset_zoom_anchor_gesture() { reset_zoom_anchor_gesture(state._zoom_anchor_gesture); }

void ZoomWheelController::_schedule_zoom_wheel_render(PDFPageWidget* widget, double old_zoom, double new_zoom,
                                                      const std::optional<ZoomAnchor>& anchor, int event_id) {
  Q_UNUSED(old_zoom);
  _zoom_wheel_hq_timer->stop();
  state._zoom_wheel_hq_widget = nullptr;
  state._zoom_wheel_hq_anchor.reset();
  state._zoom_wheel_hq_event_id.reset();
  const bool continuous = widget->pdf_doc->is_continuous_page_mode;
  if (continuous) widget->_suspend_continuous_scroll_render = true;

  const double now = _now();
  state._zoom_wheel_burst_count =
      next_wheel_burst_count(state._zoom_wheel_burst_count, state._zoom_wheel_last_event_ts, now);
  state._zoom_wheel_last_event_ts = now;
  state._zoom_wheel_fast_mode = wheel_burst_is_fast(state._zoom_wheel_burst_count);

  PDFPageWidget* previous = state._zoom_wheel_pending_widget.data();
  if (previous && previous != widget) {
    previous->_suspend_continuous_scroll_render = false;
    state._zoom_wheel_had_merged_render = false;
  }
  if (state._zoom_wheel_pending_event_id != event_id) state._zoom_wheel_had_merged_render = false;

  state._zoom_wheel_pending_widget = widget;
  state._zoom_wheel_pending_new_zoom = new_zoom;
  state._zoom_wheel_pending_anchor = anchor;
  state._zoom_wheel_pending_event_id = event_id;
  state._zoom_wheel_pending_mode = continuous ? QStringLiteral("continuous") : QStringLiteral("paged");

  if (wheel_preview_due(state._zoom_wheel_last_preview_ts, now, state._zoom_wheel_preview_min_interval_ms)) {
    state._zoom_wheel_last_preview_ts = now;
    _process_zoom_wheel_merged_update();
  }
  _zoom_wheel_merge_timer->start(ZOOM_WHEEL_MERGE_MS);
  _zoom_wheel_render_timer->start(ZOOM_WHEEL_SETTLE_MS);
}

void ZoomWheelController::_process_zoom_wheel_merged_update() {
  PDFPageWidget* w = state._zoom_wheel_pending_widget.data();
  if (!w || !w->pdf_doc || !w->_has_document() || !state._zoom_wheel_pending_new_zoom) return;
  try {
    const double zoom = *state._zoom_wheel_pending_new_zoom;
    if (state._zoom_wheel_pending_mode == QStringLiteral("continuous")) {
      if (!w->pdf_doc->is_continuous_page_mode) return;
      w->render_continuous_during_zoom_wheel();
    } else {
      if (state._zoom_wheel_had_merged_render &&
          state._zoom_wheel_last_merged_event_id == state._zoom_wheel_pending_event_id)
        return;
      // A paged preview never draws into a strip the view switched to meanwhile.
      if (w->pdf_doc->is_continuous_page_mode) return;
      w->render_paged_zoom_preview(zoom);
    }
    w->apply_zoom_anchor(state._zoom_wheel_pending_anchor, zoom);
    state._zoom_wheel_had_merged_render = true;
    state._zoom_wheel_last_merged_event_id = state._zoom_wheel_pending_event_id;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("缩放合并渲染失败: ") + QString::fromUtf8(text_of(e)));
  }
}

void ZoomWheelController::_flush_zoom_wheel_render() {
  if (_zoom_wheel_merge_timer->isActive() && state._zoom_wheel_pending_mode == QStringLiteral("continuous")) {
    _zoom_wheel_merge_timer->stop();
    _process_zoom_wheel_merged_update();
  }
  QPointer<PDFPageWidget> w = state._zoom_wheel_pending_widget;
  const std::optional<ZoomAnchor> anchor = state._zoom_wheel_pending_anchor;
  const std::optional<int> event_id = state._zoom_wheel_pending_event_id;
  const QString mode = state._zoom_wheel_pending_mode;
  const bool fast = state._zoom_wheel_fast_mode;
  state._zoom_wheel_pending_widget = nullptr;
  state._zoom_wheel_pending_new_zoom.reset();
  state._zoom_wheel_pending_anchor.reset();
  state._zoom_wheel_pending_event_id.reset();
  state._zoom_wheel_pending_mode.clear();
  state._zoom_wheel_fast_mode = false;
  state._zoom_wheel_burst_count = 0;
  state._zoom_wheel_last_preview_ts = 0.0;
  _reset_zoom_anchor_gesture();

  try {
    if (w && w->pdf_doc && w->_has_document()) {
      if (mode == QStringLiteral("continuous") && w->pdf_doc->is_continuous_page_mode) {
        w->_suspend_continuous_scroll_render = true;
        if (!fast) w->render_continuous_during_zoom_wheel();
        w->render_continuous_after_zoom_wheel();
        w->apply_zoom_anchor(anchor, w->pdf_doc->zoom_level);
        w->_suspend_continuous_scroll_render = false;
      } else {
        state._zoom_wheel_hq_widget = w.data();
        state._zoom_wheel_hq_anchor = anchor;
        state._zoom_wheel_hq_event_id = event_id;
        _zoom_wheel_hq_timer->start(ZOOM_WHEEL_HQ_MS);
      }
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("缩放防抖渲染失败: ") + QString::fromUtf8(text_of(e)));
  }
  state._zoom_wheel_had_merged_render = false;
  if (w) w->_suspend_continuous_scroll_render = false;
}

// ---- background high-quality renders ----

void ZoomWheelController::_flush_zoom_wheel_hq_render() {
  const double now = _now();
  const double quiet_ms = (now - state._zoom_wheel_last_event_ts) * 1000.0;
  const int required =
      hq_required_quiet_ms(state._zoom_wheel_last_direction_flip_ts, now, state._zoom_wheel_direction_flip_hq_delay_ms);
  if (quiet_ms < required || state._zoom_wheel_pending_widget) {
    _zoom_wheel_hq_timer->start(ZOOM_WHEEL_HQ_MS);
    return;
  }
  QPointer<PDFPageWidget> w = state._zoom_wheel_hq_widget;
  const std::optional<ZoomAnchor> anchor = state._zoom_wheel_hq_anchor;
  const std::optional<int> event_id = state._zoom_wheel_hq_event_id;
  state._zoom_wheel_hq_widget = nullptr;
  state._zoom_wheel_hq_anchor.reset();
  state._zoom_wheel_hq_event_id.reset();
  if (!w || !w->pdf_doc || !w->_has_document() || w->pdf_doc->is_continuous_page_mode) return;

  const bool dual = w->pdf_doc->is_dual_page_mode;
  bool started = false;
  try {
    w->_invalidate_hq_request(dual);
    const int request_id = dual ? w->_dual_hq_active_req_id : w->_single_hq_active_req_id;
    const auto band = hq_visible_band(w->_visible_rect_in_label(), w->pdf_label ? w->pdf_label->height() : 0);
    started = _start_hq_worker(dual, w, request_id, anchor, event_id, band);
  } catch (const std::exception& e) {
    console_print((dual ? QStringLiteral("双页HQ后台任务启动失败，回退同步渲染: ")
                        : QStringLiteral("单页HQ后台任务启动失败，回退同步渲染: ")) +
                  QString::fromUtf8(text_of(e)));
  }
  if (started) return;
  try {
    const auto before = scroll_values(w);
    w->render_page(QStringLiteral("zoom_wheel_hq_fallback"));
    if (w && !scrolled_since(before, scroll_values(w))) w->apply_zoom_anchor(anchor, w->pdf_doc->zoom_level);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("缩放高清收敛渲染失败: ") + QString::fromUtf8(text_of(e)));
  }
}

void ZoomWheelController::_invalidate_single_hq_request(PDFPageWidget* widget) {
  if (widget) widget->_invalidate_hq_request(false);
}

void ZoomWheelController::_invalidate_dual_hq_request(PDFPageWidget* widget) {
  if (widget) widget->_invalidate_hq_request(true);
}

bool ZoomWheelController::_start_single_hq_worker(PDFPageWidget* widget, int request_id,
                                                  const std::optional<ZoomAnchor>& anchor, std::optional<int> event_id,
                                                  std::optional<VisibleBand> visible_band) {
  return _start_hq_worker(false, widget, request_id, anchor, event_id, visible_band);
}

bool ZoomWheelController::_start_dual_hq_worker(PDFPageWidget* widget, int request_id,
                                                const std::optional<ZoomAnchor>& anchor, std::optional<int> event_id,
                                                std::optional<VisibleBand> visible_band) {
  return _start_hq_worker(true, widget, request_id, anchor, event_id, visible_band);
}

bool ZoomWheelController::_start_hq_worker(bool dual, PDFPageWidget* widget, int request_id,
                                           const std::optional<ZoomAnchor>& anchor, std::optional<int> event_id,
                                           std::optional<VisibleBand> visible_band) {
  if (!widget || !widget->pdf_doc || !widget->_has_document()) return false;
  try {
    HQRenderRequest request;
    request.pdf_doc = widget->pdf_doc;
    request.page_index = widget->pdf_doc->current_page;
    request.rotation = widget->pdf_doc->rotation;
    request.target_zoom = widget->pdf_doc->zoom_level;
    request.request_id = request_id;
    request.edge_cap_px = PDFPageWidget::SAFE_RENDER_MAX_EDGE_PX;
    request.area_cap_px = PDFPageWidget::SAFE_RENDER_MAX_AREA_PX;
    request.visible_band = visible_band;
    HQRenderWorkerBase* worker = dual ? static_cast<HQRenderWorkerBase*>(new DualPageHQRenderWorker(request))
                                      : static_cast<HQRenderWorkerBase*>(new SinglePageHQRenderWorker(request));

    (dual ? widget->_dual_hq_anchor : widget->_single_hq_anchor) = anchor;
    (dual ? widget->_dual_hq_event_id : widget->_single_hq_event_id) = event_id;
    (dual ? widget->_dual_hq_scroll_snapshot : widget->_single_hq_scroll_snapshot) = scroll_values(widget);
    HQRenderWorkerBase*& slot = dual ? widget->_dual_hq_worker : widget->_single_hq_worker;
    widget->_retire_hq_worker(slot);
    slot = worker;
    widget->_zoom_wheel_host = this;

    QPointer<ZoomWheelController> self(this);
    connect(
        worker, &HQRenderWorkerBase::finished, widget,
        [self, widget, request_id, dual](const HQRenderResult& result) {
          if (self) self->_on_hq_worker_finished(dual, widget, request_id, result);
        },
        Qt::QueuedConnection);
    connect(
        worker, &HQRenderWorkerBase::error, widget,
        [self, widget, request_id, dual](const QString& message) {
          if (self) self->_on_hq_worker_error(dual, widget, request_id, message);
        },
        Qt::QueuedConnection);
    worker->start();
    return true;
  } catch (const std::exception& e) {
    console_print((dual ? QStringLiteral("双页HQ后台任务启动失败: ") : QStringLiteral("单页HQ后台任务启动失败: ")) +
                  QString::fromUtf8(text_of(e)));
    return false;
  }
}

void ZoomWheelController::_on_single_hq_worker_finished(PDFPageWidget* widget, int request_id,
                                                        const HQRenderResult& result) {
  _on_hq_worker_finished(false, widget, request_id, result);
}

void ZoomWheelController::_on_dual_hq_worker_finished(PDFPageWidget* widget, int request_id,
                                                      const HQRenderResult& result) {
  _on_hq_worker_finished(true, widget, request_id, result);
}

void ZoomWheelController::_on_single_hq_worker_error(PDFPageWidget* widget, int request_id, const QString& message) {
  _on_hq_worker_error(false, widget, request_id, message);
}

void ZoomWheelController::_on_dual_hq_worker_error(PDFPageWidget* widget, int request_id, const QString& message) {
  _on_hq_worker_error(true, widget, request_id, message);
}

void ZoomWheelController::_on_hq_worker_finished(bool dual, PDFPageWidget* widget, int request_id,
                                                 const HQRenderResult& result) {
  if (!widget) return;
  try {
    _land_hq_result(dual, widget, request_id, result);
  } catch (const std::exception& e) {
    console_print((dual ? QStringLiteral("双页HQ后台收敛落地失败: ") : QStringLiteral("单页HQ后台收敛落地失败: ")) +
                  QString::fromUtf8(text_of(e)));
  }
  const int active = dual ? widget->_dual_hq_active_req_id : widget->_single_hq_active_req_id;
  HQRenderWorkerBase* worker = dual ? widget->_dual_hq_worker : widget->_single_hq_worker;
  if (request_id == active && worker && !worker->isRunning()) widget->_clear_hq_slot(dual);
}

void ZoomWheelController::_land_hq_result(bool dual, PDFPageWidget* w, int request_id, const HQRenderResult& result) {
  if (!w->pdf_doc || !w->_has_document()) return;
  PDFDocument& doc = *w->pdf_doc;
  const int active = dual ? w->_dual_hq_active_req_id : w->_single_hq_active_req_id;
  if (request_id != active || result.image.isNull()) return;
  // Only into the view it was made for: never a single page into a pair, never into the strip.
  if (doc.is_continuous_page_mode || doc.is_dual_page_mode != dual) return;
  if (result.page_index != doc.current_page || result.rotation != doc.rotation ||
      std::abs(result.target_zoom - doc.zoom_level) > 1e-6)
    return;

  QPixmap pixmap = PDFPageWidget::image_to_qpixmap(result.image);
  if (pixmap.isNull()) throw std::runtime_error("无法创建页面图像");
  const double ratio = stretch_ratio(result.target_zoom, result.render_zoom);

  if (result.strip_mode) {
    // The label as it shows now, at its size, with the sharp band pasted over it. Only the band
    // is on screen, so the rest is copied without smoothing (a smooth copy of a large label
    // would stall the GUI thread); the whole page follows in the background.
    const QSize label = w->pdf_label->size();
    const QPixmap shown = w->pdf_label->pixmap();
    const double area = static_cast<double>(label.width()) * label.height();
    // A label beyond the render caps is not copied whole; the full render follows anyway.
    if (!label.isEmpty() && !shown.isNull() && area <= PDFPageWidget::SAFE_RENDER_MAX_AREA_PX) {
      const auto strip_size = stretched_size(pixmap.size(), ratio);
      if (!strip_size) throw std::runtime_error("条带尺寸过大");
      if (pixmap.size() != *strip_size)
        pixmap = pixmap.scaled(*strip_size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      const int y0 = std::clamp(result.strip_v0, 0, label.height() - 1);
      QImage canvas(label, QImage::Format_ARGB32_Premultiplied);
      if (canvas.isNull()) throw std::runtime_error("内存不足");
      canvas.fill(Qt::transparent);
      {
        QPainter painter(&canvas);
        if (w->pdf_label->hasScaledContents()) {
          painter.drawPixmap(QRect(QPoint(0, 0), label), shown);
        } else {
          painter.drawPixmap(0, 0, shown);
        }
        painter.drawPixmap(0, y0, pixmap);
      }
      w->_apply_pdf_label_frame(QPixmap::fromImage(std::move(canvas)), label.width(), label.height(), false);
    }
  } else {
    const auto shown = stretched_size(pixmap.size(), ratio);
    if (!shown) throw std::runtime_error("页面显示尺寸过大");
    w->_apply_pdf_label_frame(pixmap, shown->width(), shown->height(), ratio_needs_stretch(ratio));
    const RenderCacheKey key = make_render_cache_key(result.page_index, result.rotation, result.render_zoom);
    if (dual) {
      DualRenderCacheMeta meta;
      meta.page_width = std::max(1, result.left_cell.width());
      meta.page_height = std::max(1, result.left_cell.height());
      meta.gap_width = DUAL_PAGE_GAP_PX;
      meta.has_right_page = result.has_right_page;
      meta.right_width = result.has_right_page ? result.right_cell.width() : 0;
      meta.right_height = result.has_right_page ? result.right_cell.height() : 0;
      w->_dual_render_cache_key = key;
      w->_dual_render_cache_pixmap = pixmap;
      w->_dual_render_cache_meta = meta;
    } else {
      w->_single_render_cache_key = key;
      w->_single_render_cache_pixmap = pixmap;
      w->_render_page_metrics.clear();
      if (result.page_pt) {
        w->_render_page_metrics[result.page_index] = make_page_metric(
            QRect(QPoint(0, 0), *shown), *result.page_pt, result.rotation, result.bbox, result.target_zoom);
      }
    }
  }
  w->_update_tts_overlay_geometry_if_needed();
  if (w->_tts_overlay) w->_tts_overlay->raise();
  if (w->_search_overlay) w->_search_overlay->raise();

  const std::optional<ZoomAnchor> anchor = dual ? w->_dual_hq_anchor : w->_single_hq_anchor;
  const std::optional<int> event_id = dual ? w->_dual_hq_event_id : w->_single_hq_event_id;
  const std::optional<QPoint> snapshot = dual ? w->_dual_hq_scroll_snapshot : w->_single_hq_scroll_snapshot;
  const auto now_values = scroll_values(w);
  if (now_values && !scrolled_since(snapshot, now_values)) w->apply_zoom_anchor(anchor, doc.zoom_level);
  _sync_toolbar();

  if (result.strip_mode && request_id == active && !state._zoom_wheel_pending_widget)
    _start_hq_worker(dual, w, request_id, anchor, event_id, std::nullopt);
}

void ZoomWheelController::_on_hq_worker_error(bool dual, PDFPageWidget* widget, int request_id,
                                              const QString& message) {
  if (!widget) return;
  const int active = dual ? widget->_dual_hq_active_req_id : widget->_single_hq_active_req_id;
  if (request_id != active) return;
  console_print(message);
  widget->_clear_hq_slot(dual);
}

void ZoomWheelController::adopt_worker(QThread* worker) {
  if (!worker || adopted_.contains(worker)) return;
  if (!worker->isRunning()) {
    worker->wait();
    worker->deleteLater();
    return;
  }
  adopted_.insert(worker);
  connect(worker, &QThread::finished, this, [this, worker] {
    if (!adopted_.remove(worker)) return;
    worker->wait();
    worker->deleteLater();
  });
}
