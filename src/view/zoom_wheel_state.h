// State of the Ctrl+wheel zoom gesture and the controller that runs it: the merge, settle and
// high-quality timers and the hand-over to the page widget's sharp render. The main window
// holds one; a page widget without a main window (tests, benches) runs its own. It drives the
// widget through its methods only.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

#include "view/wheel_zoom_rules.h"

class PDFPageWidget;
class QTimer;
class QWheelEvent;

// Which view a pending gesture previews.
enum class ZoomWheelMode { None, Paged, Continuous };

// The gesture's fields; times are monotonic seconds.
struct ZoomWheelState {
  int event_seq = 0;
  QPointer<PDFPageWidget> pending_widget;
  std::optional<double> pending_new_zoom;
  std::optional<ZoomAnchor> pending_anchor;
  std::optional<int> pending_event_id;
  ZoomWheelMode pending_mode = ZoomWheelMode::None;
  bool had_merged_render = false;
  std::optional<int> last_merged_event_id;
  double last_event_ts = 0.0;
  double last_preview_ts = 0.0;
  int preview_min_interval_ms = ZOOM_WHEEL_PREVIEW_MIN_INTERVAL_MS;
  int burst_count = 0;
  bool fast_mode = false;
  int last_direction = 0;  // never reset
  double last_direction_flip_ts = 0.0;
  int direction_flip_hq_delay_ms = ZOOM_WHEEL_DIRECTION_FLIP_HQ_DELAY_MS;
  QPointer<PDFPageWidget> hq_widget;
  std::optional<ZoomAnchor> hq_anchor;
  std::optional<int> hq_event_id;
  // The anchor the gesture keeps: its base anchor, zoom, widget, direction and last time.
  ZoomGestureAnchorState anchor_gesture;
};

class ZoomWheelController : public QObject {
  Q_OBJECT
 public:
  explicit ZoomWheelController(QObject* parent = nullptr);

  // Monotonic seconds; tests replace the clock.
  void set_clock(std::function<double()> clock) { _clock = std::move(clock); }

  // A Ctrl+wheel event over `widget`, the current tab's page view.
  void handle_zoom_wheel(PDFPageWidget* widget, QWheelEvent* event);
  // The same from its parts (the angle delta and the cursor's global position).
  void handle_zoom_wheel_delta(PDFPageWidget* widget, int angle_delta_y, QPoint global_pos);
  // Whether a gesture is still merging notches (its sharp render has not been asked for).
  bool gesture_pending() const { return !_state.pending_widget.isNull(); }
  // The gesture as it stands (read-only).
  const ZoomWheelState& gesture_state() const { return _state; }
  // Which of the three timers is running: the notch merge, the settle before the merged
  // render, and the wait before the sharp render.
  bool merge_pending() const;
  int merge_interval_ms() const;
  bool settle_pending() const;
  bool sharp_render_armed() const;

  // What the settle timer does when it fires, at once.
  void flush_merged_render() { _flush_zoom_wheel_render(); }
  // What the sharp-render timer does when it fires, at once: re-armed while the gesture is
  // not quiet long enough.
  void flush_sharp_render() { _flush_zoom_wheel_hq_render(); }
  // Arms the sharp render of `widget` as a settled gesture does, quiet time already passed
  // (benches and tests).
  void request_sharp_render_now(PDFPageWidget* widget);

 private:
  ZoomWheelState _state;
  QTimer* _merge_timer = nullptr;
  QTimer* _settle_timer = nullptr;
  QTimer* _sharp_timer = nullptr;
  std::function<double()> _clock;

  double _now() const;
  std::optional<ZoomAnchor> _build_zoom_gesture_anchor(PDFPageWidget* widget, const std::optional<ZoomAnchor>& raw,
                                                       double old_zoom, double new_zoom, int direction, int event_id,
                                                       double now_ts);
  void _reset_zoom_anchor_gesture();
  void _schedule_zoom_wheel_render(PDFPageWidget* widget, double old_zoom, double new_zoom,
                                   const std::optional<ZoomAnchor>& anchor, int event_id);
  void _process_zoom_wheel_merged_update();
  void _flush_zoom_wheel_render();
  void _flush_zoom_wheel_hq_render();
  void _invalidate_single_hq_request(PDFPageWidget* widget);
  void _invalidate_dual_hq_request(PDFPageWidget* widget);
};
