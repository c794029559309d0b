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

#include "view/wheel_zoom_rules.h"

class PDFPageWidget;
class QTimer;
class QWheelEvent;

// Which view a pending gesture previews.
enum class ZoomWheelMode { None, Paged, Continuous };

// The gesture's fields; times are monotonic seconds.
struct ZoomWheelState {
  int _zoom_event_seq = 0;
  QPointer<PDFPageWidget> _zoom_wheel_pending_widget;
  std::optional<double> _zoom_wheel_pending_new_zoom;
  std::optional<ZoomAnchor> _zoom_wheel_pending_anchor;
  std::optional<int> _zoom_wheel_pending_event_id;
  ZoomWheelMode _zoom_wheel_pending_mode = ZoomWheelMode::None;
  bool _zoom_wheel_had_merged_render = false;
  std::optional<int> _zoom_wheel_last_merged_event_id;
  double _zoom_wheel_last_event_ts = 0.0;
  double _zoom_wheel_last_preview_ts = 0.0;
  int _zoom_wheel_preview_min_interval_ms = ZOOM_WHEEL_PREVIEW_MIN_INTERVAL_MS;
  int _zoom_wheel_burst_count = 0;
  bool _zoom_wheel_fast_mode = false;
  int _zoom_wheel_last_direction = 0;  // never reset
  double _zoom_wheel_last_direction_flip_ts = 0.0;
  int _zoom_wheel_direction_flip_hq_delay_ms = ZOOM_WHEEL_DIRECTION_FLIP_HQ_DELAY_MS;
  QPointer<PDFPageWidget> _zoom_wheel_hq_widget;
  std::optional<ZoomAnchor> _zoom_wheel_hq_anchor;
  std::optional<int> _zoom_wheel_hq_event_id;
  // _zoom_anchor_gesture_base_anchor/_base_zoom/_widget/_direction/_last_ts
  ZoomGestureAnchorState _zoom_anchor_gesture;
};

class ZoomWheelController : public QObject {
  Q_OBJECT
 public:
  explicit ZoomWheelController(QObject* parent = nullptr);

  ZoomWheelState state;
  QTimer* _zoom_wheel_merge_timer = nullptr;
  QTimer* _zoom_wheel_render_timer = nullptr;
  QTimer* _zoom_wheel_hq_timer = nullptr;
  // Monotonic seconds; replaced by tests.
  std::function<double()> clock;

  // A Ctrl+wheel event over `widget`, the current tab's page view.
  void handle_zoom_wheel(PDFPageWidget* widget, QWheelEvent* event);
  // The same from its parts (the angle delta and the cursor's global position).
  void handle_zoom_wheel_delta(PDFPageWidget* widget, int angle_delta_y, QPoint global_pos);
  // Whether a gesture is still merging notches (its sharp render has not been asked for).
  bool gesture_pending() const { return !state._zoom_wheel_pending_widget.isNull(); }
  std::optional<ZoomAnchor> _build_zoom_gesture_anchor(PDFPageWidget* widget, const std::optional<ZoomAnchor>& raw,
                                                       double old_zoom, double new_zoom, int direction, int event_id,
                                                       double now_ts);
  void _reset_zoom_anchor_gesture();
  void _schedule_zoom_wheel_render(PDFPageWidget* widget, double old_zoom, double new_zoom,
                                   const std::optional<ZoomAnchor>& anchor, int event_id);
  void _process_zoom_wheel_merged_update();
  void _flush_zoom_wheel_render();

  // ---- the sharp render after the gesture ----
  void _flush_zoom_wheel_hq_render();
  // Arms the sharp render of `widget` as a settled gesture does, quiet time already passed
  // (benches and tests).
  void request_sharp_render_now(PDFPageWidget* widget);
  void _invalidate_single_hq_request(PDFPageWidget* widget);
  void _invalidate_dual_hq_request(PDFPageWidget* widget);

 private:
  double _now() const;
};
