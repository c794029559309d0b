// The Ctrl+wheel zoom gesture (GUI thread): merge, settle and high-quality timers, and the
// hand-over to the page widget's sharp render.
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/console.h"
#include "core/pdf_document.h"
#include "core/rounding.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"
#include "view/zoom_wheel_state.h"

namespace {
// Runs a wheel zoom in stages over three single-shot timers. A wheel event sets the widget's zoom
// at once and stores a pending request in _state; the merge stage previews it, and the settle
// stage takes it over. Settling either renders the continuous strip or moves the request to the
// hq_ fields, from which the last stage asks the widget for a sharp render. A newer event
// overwrites the pending request and restarts the waiting, so the costly stages work on the latest
// zoom after a pause.
const char* text_of(const std::exception& e) { return e.what(); }
}  // namespace

ZoomWheelController::ZoomWheelController(QObject* parent) : QObject(parent) {
  // A steady clock, because the code works with differences of these seconds and a wall clock can
  // be set back.
  _clock = [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  auto make_timer = [this](int ms) {
    auto* t = new QTimer(this);
    // Single-shot, so calling start again while a timer runs pushes its timeout back instead of
    // adding another.
    t->setSingleShot(true);
    t->setInterval(ms);
    return t;
  };
  _merge_timer = make_timer(ZOOM_WHEEL_MERGE_MS);
  _settle_timer = make_timer(ZOOM_WHEEL_SETTLE_MS);
  _sharp_timer = make_timer(ZOOM_WHEEL_HQ_MS);
  connect(_merge_timer, &QTimer::timeout, this, &ZoomWheelController::_process_zoom_wheel_merged_update);
  connect(_settle_timer, &QTimer::timeout, this, &ZoomWheelController::_flush_zoom_wheel_render);
  connect(_sharp_timer, &QTimer::timeout, this, &ZoomWheelController::_flush_zoom_wheel_hq_render);
}

bool ZoomWheelController::merge_pending() const { return _merge_timer->isActive(); }
int ZoomWheelController::merge_interval_ms() const { return _merge_timer->interval(); }
bool ZoomWheelController::settle_pending() const { return _settle_timer->isActive(); }
bool ZoomWheelController::sharp_render_armed() const { return _sharp_timer->isActive(); }

double ZoomWheelController::_now() const { return _clock ? _clock() : 0.0; }

// ---- the wheel event ----

void ZoomWheelController::handle_zoom_wheel(PDFPageWidget* widget, QWheelEvent* event) {
  if (!event) return;
  // Accepted even if the zoom then stays as it is, so Qt does not offer the event to the parent
  // widget as a scroll.
  event->accept();
  handle_zoom_wheel_delta(widget, event->angleDelta().y(), event->globalPosition().toPoint());
}

void ZoomWheelController::handle_zoom_wheel_delta(PDFPageWidget* widget, int angle_delta_y, QPoint global_pos) {
  if (!widget || !widget->document() || !widget->has_document()) return;
  const int event_id = ++_state.event_seq;
  const double old_zoom = widget->view().zoom_level;
  const WheelSteps ws = wheel_steps_from_delta(angle_delta_y);
  const double now = _now();
  // Noted before the return at the end of the range, so a reversal there counts as well.
  if (_state.last_direction != 0 && _state.last_direction != ws.direction)
    _state.last_direction_flip_ts = now;
  _state.last_direction = ws.direction;

  double pct = old_zoom * 100.0;
  // The fallback and the clamp keep the value within what an int can hold; casting NaN or a huge
  // double is undefined.
  if (!std::isfinite(pct)) pct = 100.0;
  const int cur_pct = static_cast<int>(round_half_even(std::clamp(pct, -1e9, 1e9)));
  const int target_pct = _step_zoom_by_factor(cur_pct, ws.direction, ws.steps);
  // At the end of the range nothing changes, and a sharp render in flight must survive.
  if (target_pct == cur_pct) return;
  _invalidate_single_hq_request(widget);
  _invalidate_dual_hq_request(widget);

  double new_zoom;
  // If the step meets a fit mode, that mode decides the zoom, which is read back from the view
  // because it may differ from target_pct.
  if (const auto mode = widget->next_fit_mode_on_path(ws.direction, cur_pct, target_pct)) {
    widget->apply_fit_mode(*mode, false);
    new_zoom = widget->view().zoom_level;
  } else {
    new_zoom = target_pct / 100.0;
    widget->set_wheel_zoom(new_zoom);
  }

  std::optional<ZoomAnchor> anchor;
  // A failed capture costs only the anchor; the new zoom is already set and is still scheduled
  // below.
  try {
    const QPoint pos = widget->scroll_area()->viewport()->mapFromGlobal(global_pos);
    anchor = _build_zoom_gesture_anchor(widget, widget->capture_zoom_anchor(pos, old_zoom, new_zoom), old_zoom,
                                        new_zoom, ws.direction, event_id, now);
  } catch (...) {
    anchor.reset();
  }
  // Written after the anchor is built, since the builder measures the pause from the previous
  // event. Set earlier, the pause would be 0 and never start a new gesture.
  _state.anchor_gesture.last_ts = now;
  widget->update_zoom_display();
  _schedule_zoom_wheel_render(widget, old_zoom, new_zoom, anchor, event_id);
}

std::optional<ZoomAnchor> ZoomWheelController::_build_zoom_gesture_anchor(PDFPageWidget* widget,
                                                                          const std::optional<ZoomAnchor>& raw,
                                                                          double old_zoom, double new_zoom,
                                                                          int direction, int event_id, double now_ts) {
  return build_zoom_gesture_anchor(_state.anchor_gesture, widget, raw, old_zoom, new_zoom, direction, event_id,
                                   now_ts);
}

void ZoomWheelController::_reset_zoom_anchor_gesture() { reset_zoom_anchor_gesture(_state.anchor_gesture); }

void ZoomWheelController::_schedule_zoom_wheel_render(PDFPageWidget* widget, double old_zoom, double new_zoom,
                                                      const std::optional<ZoomAnchor>& anchor, int event_id) {
  Q_UNUSED(old_zoom);
  // A sharp render still waiting belongs to the previous zoom, so its timer and its request are
  // dropped together.
  _sharp_timer->stop();
  _state.hq_widget = nullptr;
  _state.hq_anchor.reset();
  _state.hq_event_id.reset();
  const bool continuous = widget->view().is_continuous_page_mode;
  if (continuous) widget->set_continuous_scroll_suspended(true);

  const double now = _now();
  _state.burst_count =
      next_wheel_burst_count(_state.burst_count, _state.last_event_ts, now);
  _state.last_event_ts = now;
  _state.fast_mode = wheel_burst_is_fast(_state.burst_count);

  PDFPageWidget* previous = _state.pending_widget.data();
  // The previous widget's request is about to be overwritten, so no later stage would lift its
  // suspension.
  if (previous && previous != widget) {
    previous->set_continuous_scroll_suspended(false);
    _state.had_merged_render = false;
  }
  // A new event id reopens the paged preview, which otherwise runs once per event.
  if (_state.pending_event_id != event_id) _state.had_merged_render = false;

  _state.pending_widget = widget;
  _state.pending_new_zoom = new_zoom;
  _state.pending_anchor = anchor;
  _state.pending_event_id = event_id;
  _state.pending_mode = continuous ? ZoomWheelMode::Continuous : ZoomWheelMode::Paged;

  // Gives the first preview without waiting for the merge timer and keeps previews coming during
  // steady wheeling, when each event pushes that timer back. At one event every 10 ms, its 24 ms
  // would not run out until the wheel stops.
  if (wheel_preview_due(_state.last_preview_ts, now, _state.preview_min_interval_ms)) {
    _state.last_preview_ts = now;
    _process_zoom_wheel_merged_update();
  }
  _merge_timer->start(ZOOM_WHEEL_MERGE_MS);
  _settle_timer->start(ZOOM_WHEEL_SETTLE_MS);
}

void ZoomWheelController::_process_zoom_wheel_merged_update() {
  PDFPageWidget* w = _state.pending_widget.data();
  // The widget may have been deleted since the event, or the settle stage may have taken the
  // request already.
  if (!w || !w->document() || !w->has_document() || !_state.pending_new_zoom) return;
  try {
    const double zoom = *_state.pending_new_zoom;
    if (_state.pending_mode == ZoomWheelMode::Continuous) {
      if (!w->view().is_continuous_page_mode) return;
      w->render_continuous_during_zoom_wheel();
      w->apply_zoom_anchor(_state.pending_anchor, zoom);
    } else {
      // The direct call from scheduling has usually drawn this event when the merge timer fires.
      // The continuous branch has no such check and renders again.
      if (_state.had_merged_render &&
          _state.last_merged_event_id == _state.pending_event_id)
        return;
      // A paged preview never draws into a strip the view switched to meanwhile.
      if (w->view().is_continuous_page_mode) return;
      w->show_zoom_preview(zoom, _state.pending_anchor);
    }
    // Not reached when rendering throws, so the merge timer can still try the same event again.
    _state.had_merged_render = true;
    _state.last_merged_event_id = _state.pending_event_id;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("缩放合并渲染失败: ") + QString::fromUtf8(text_of(e)));
  }
}

void ZoomWheelController::_flush_zoom_wheel_render() {
  // Once the pending fields are cleared, a late merge timeout would find nothing to do, so its
  // update is made now.
  if (_merge_timer->isActive() && _state.pending_mode == ZoomWheelMode::Continuous) {
    _merge_timer->stop();
    _process_zoom_wheel_merged_update();
  }
  // The request is copied and cleared before any rendering, so a wheel event handled meanwhile can
  // store its own without losing it here.
  QPointer<PDFPageWidget> w = _state.pending_widget;
  const std::optional<ZoomAnchor> anchor = _state.pending_anchor;
  const std::optional<int> event_id = _state.pending_event_id;
  const ZoomWheelMode mode = _state.pending_mode;
  const bool fast = _state.fast_mode;
  _state.pending_widget = nullptr;
  _state.pending_new_zoom.reset();
  _state.pending_anchor.reset();
  _state.pending_event_id.reset();
  _state.pending_mode = ZoomWheelMode::None;
  _state.fast_mode = false;
  _state.burst_count = 0;
  // Zero lies far behind a running clock, so the next gesture's first event is normally previewed
  // at once.
  _state.last_preview_ts = 0.0;
  _reset_zoom_anchor_gesture();

  try {
    if (w && w->document() && w->has_document()) {
      // The view is asked again because it may have left continuous mode since the event.
      if (mode == ZoomWheelMode::Continuous && w->view().is_continuous_page_mode) {
        w->set_continuous_scroll_suspended(true);
        // A fast burst skips this intermediate render and goes straight to the final one.
        if (!fast) w->render_continuous_during_zoom_wheel();
        w->render_continuous_after_zoom_wheel();
        // Applied after the renders, so the position is worked out on the strip as they left it.
        w->apply_zoom_anchor(anchor, w->view().zoom_level);
        w->set_continuous_scroll_suspended(false);
      } else {
        _state.hq_widget = w.data();
        _state.hq_anchor = anchor;
        _state.hq_event_id = event_id;
        _sharp_timer->start(ZOOM_WHEEL_HQ_MS);
      }
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("缩放防抖渲染失败: ") + QString::fromUtf8(text_of(e)));
  }
  _state.had_merged_render = false;
  // Also covers the case where a render threw before the suspension was lifted; the widget may be
  // gone by now, hence the check.
  if (w) w->set_continuous_scroll_suspended(false);
}

// ---- background high-quality renders ----

void ZoomWheelController::_flush_zoom_wheel_hq_render() {
  const double now = _now();
  const double quiet_ms = (now - _state.last_event_ts) * 1000.0;
  const int required =
      hq_required_quiet_ms(_state.last_direction_flip_ts, now, _state.direction_flip_hq_delay_ms);
  // Too early means waiting again, not giving up. If the last event was a reversal 200 ms ago and
  // the flip delay is 320, the timer runs another 180 ms; at 380 ms the flip is no longer recent,
  // 180 is enough, and the render goes ahead.
  if (quiet_ms < required || _state.pending_widget) {
    _sharp_timer->start(ZOOM_WHEEL_HQ_MS);
    return;
  }
  QPointer<PDFPageWidget> w = _state.hq_widget;
  const std::optional<ZoomAnchor> anchor = _state.hq_anchor;
  const std::optional<int> event_id = _state.hq_event_id;
  _state.hq_widget = nullptr;
  _state.hq_anchor.reset();
  _state.hq_event_id.reset();
  // A request left over from paged mode is dropped if the view has become continuous.
  if (!w || !w->document() || !w->has_document() || w->view().is_continuous_page_mode) return;
  w->request_sharp_render(anchor, event_id);
}

void ZoomWheelController::request_sharp_render_now(PDFPageWidget* widget) {
  _state.hq_widget = widget;
  // Dated ten seconds back so that the quiet time counts as over. A pending wheel request still
  // postpones the render through the timer.
  _state.last_event_ts = _now() - 10.0;
  _flush_zoom_wheel_hq_render();
}

void ZoomWheelController::_invalidate_single_hq_request(PDFPageWidget* widget) {
  if (widget) widget->invalidate_sharp_render(false);
}

void ZoomWheelController::_invalidate_dual_hq_request(PDFPageWidget* widget) {
  if (widget) widget->invalidate_sharp_render(true);
}
