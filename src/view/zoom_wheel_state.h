// State of the Ctrl+wheel zoom gesture and the controller that runs it: the merge, settle and
// high-quality timers, the hand-over to the background renders and their landings. The main
// window holds one; a page widget without a main window (tests, benches) runs its own.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

#include "view/wheel_zoom_rules.h"

class PDFPageWidget;
class PDFViewer;
class QThread;
class QTimer;
class QWheelEvent;
struct HQRenderResult;

// The gesture's fields; times are monotonic seconds.
struct ZoomWheelState {
  int _zoom_event_seq = 0;
  QPointer<PDFPageWidget> _zoom_wheel_pending_widget;
  std::optional<double> _zoom_wheel_pending_new_zoom;
  std::optional<ZoomAnchor> _zoom_wheel_pending_anchor;
  std::optional<int> _zoom_wheel_pending_event_id;
  QString _zoom_wheel_pending_mode;  // "continuous", "paged", or empty for none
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
  // `viewer` may be null: toolbar updates are then skipped.
  explicit ZoomWheelController(PDFViewer* viewer, QObject* parent = nullptr);
  // Waits for the workers adopted from closed tabs.
  ~ZoomWheelController() override;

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
  std::optional<ZoomAnchor> _build_zoom_gesture_anchor(PDFPageWidget* widget, const std::optional<ZoomAnchor>& raw,
                                                       double old_zoom, double new_zoom, int direction, int event_id,
                                                       double now_ts);
  void _reset_zoom_anchor_gesture();
  void _schedule_zoom_wheel_render(PDFPageWidget* widget, double old_zoom, double new_zoom,
                                   const std::optional<ZoomAnchor>& anchor, int event_id);
  void _process_zoom_wheel_merged_update();
  void _flush_zoom_wheel_render();

  // ---- background high-quality renders ----
  void _flush_zoom_wheel_hq_render();
  void _invalidate_single_hq_request(PDFPageWidget* widget);
  void _invalidate_dual_hq_request(PDFPageWidget* widget);
  bool _start_single_hq_worker(PDFPageWidget* widget, int request_id, const std::optional<ZoomAnchor>& anchor,
                               std::optional<int> event_id, std::optional<VisibleBand> visible_band = std::nullopt);
  bool _start_dual_hq_worker(PDFPageWidget* widget, int request_id, const std::optional<ZoomAnchor>& anchor,
                             std::optional<int> event_id, std::optional<VisibleBand> visible_band = std::nullopt);
  void _on_single_hq_worker_finished(PDFPageWidget* widget, int request_id, const HQRenderResult& result);
  void _on_dual_hq_worker_finished(PDFPageWidget* widget, int request_id, const HQRenderResult& result);
  void _on_single_hq_worker_error(PDFPageWidget* widget, int request_id, const QString& message);
  void _on_dual_hq_worker_error(PDFPageWidget* widget, int request_id, const QString& message);

  // Keeps a worker of a closing tab until its thread ends.
  void adopt_worker(QThread* worker);
  int adopted_worker_count() const { return adopted_.size(); }

 private:
  double _now() const;
  bool _start_hq_worker(bool dual, PDFPageWidget* widget, int request_id, const std::optional<ZoomAnchor>& anchor,
                        std::optional<int> event_id, std::optional<VisibleBand> visible_band);
  void _on_hq_worker_finished(bool dual, PDFPageWidget* widget, int request_id, const HQRenderResult& result);
  void _on_hq_worker_error(bool dual, PDFPageWidget* widget, int request_id, const QString& message);
  void _land_hq_result(bool dual, PDFPageWidget* widget, int request_id, const HQRenderResult& result);
  void _sync_toolbar();

  PDFViewer* viewer_ = nullptr;
  QSet<QThread*> adopted_;
};
