// The page view of one open document (one per tab): scroll area, page label, side page bar,
// highlight overlays, paged single and facing-pair renders, view modes, zoom, fit, rotation
// and navigation.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QVector>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "view/continuous_layout.h"
#include "view/page_view_math.h"
#include "view/wheel_zoom_rules.h"
#include "view/zoom_wheel_state.h"

class ContinuousRowLabel;
class CustomScrollArea;
class FastPixmapView;
class HQRenderWorkerBase;
class PDFDocument;
class PDFViewer;
class PdfiumDocument;
class PdfiumPage;
class QComboBox;
class QLabel;
class QScrollBar;
class QSpinBox;
class QThread;
class QTimer;
class QWheelEvent;
class TTSHighlightOverlay;

// Writes a zoom text into a zoom box without emitting its signals: the list item with that
// text when there is one, else the edit field.
void show_zoom_text_in_box(QComboBox* box, const QString& text);

class PDFPageWidget : public QWidget {
  Q_OBJECT
 public:
  static constexpr int SAFE_RENDER_MAX_EDGE_PX = ::SAFE_RENDER_MAX_EDGE_PX;
  static constexpr double SAFE_RENDER_MAX_AREA_PX = ::SAFE_RENDER_MAX_AREA_PX;
  static constexpr int CONTINUOUS_ROW_GAP = 2;

  enum class ScrollAfterRender { None, Top, Bottom };
  enum class WheelTurn { Up, Down };

  PDFPageWidget(std::shared_ptr<PDFDocument> pdf_doc, PDFViewer* parent_viewer, QWidget* parent = nullptr);
  ~PDFPageWidget() override;

  // The document shown; the tab's widget owns it (workers may hold a reference too).
  std::shared_ptr<PDFDocument> pdf_doc;
  PDFViewer* parent_viewer = nullptr;

  CustomScrollArea* scroll_area = nullptr;
  FastPixmapView* pdf_label = nullptr;
  QScrollBar* doc_scrollbar = nullptr;
  TTSHighlightOverlay* _tts_overlay = nullptr;
  TTSHighlightOverlay* _search_overlay = nullptr;
  double _tts_page_height_pdf = 0;
  double _tts_zoom_for_highlight = 1.0;
  QPointer<QWidget> _search_overlay_anchor;
  QRect _last_overlay_rect;
  QTimer* resize_timer = nullptr;
  ScrollAfterRender _scroll_after_render = ScrollAfterRender::None;

  // One-entry render caches, shared with the wheel-zoom preview and background landings.
  std::optional<RenderCacheKey> _single_render_cache_key;
  QPixmap _single_render_cache_pixmap;
  std::optional<RenderCacheKey> _dual_render_cache_key;
  QPixmap _dual_render_cache_pixmap;
  std::optional<DualRenderCacheMeta> _dual_render_cache_meta;
  PageRenderMetrics _render_page_metrics;

  // Background-render request numbers (the workers come with the high-quality renders).
  int _single_hq_active_req_id = 0;
  int _dual_hq_active_req_id = 0;

  // Continuous strip state (GUI thread only).
  QWidget* continuous_container = nullptr;
  QVector<ContinuousRowLabel*> continuous_labels;
  QVector<int> continuous_row_widths;
  QVector<int> continuous_row_heights;
  QVector<int> continuous_row_tops;
  QVector<double> continuous_row_centers;
  QTimer* _continuous_render_debounce_timer = nullptr;
  QTimer* _continuous_hq_upgrade_timer = nullptr;
  // Rows whose label holds an image (or whose render was tried) since the last build or
  // relayout and not evicted since.
  std::set<int> _continuous_rendered;
  // Rendered rows drawn at a scale lowered by a failed allocation: the upgrade queue renders
  // them again; rows drawn as well as the layout allows are not rendered twice.
  std::set<int> _continuous_reduced_rows;
  // Rows still showing an image from before a zoom-only relayout.
  std::set<int> _continuous_stale_rows;
  std::optional<ContinuousLayoutKey> _continuous_layout_key_cache;
  std::optional<QSize> _continuous_canvas_wh;
  bool _continuous_boost_first_render = false;
  QVector<int> _continuous_hq_rows_queue;
  // Set by wheel zoom while a gesture runs: the scroll hook does nothing.
  bool _suspend_continuous_scroll_render = false;
  QMetaObject::Connection _continuous_scroll_connection;
  // The page box the strip writes; when unset, the main window's child named "page_spinbox".
  QPointer<QSpinBox> page_box;
  // Test hook: called before every row render try with (row, scale); true makes the try fail
  // for lack of memory.
  std::function<bool(int, double)> _continuous_render_try_hook;
  // The row geometry in the form the strip's rules take.
  ContinuousRows _continuous_rows;

  // The zoom box update_zoom_display writes; when unset, the main window's child named
  // "zoom_combo".
  QPointer<QComboBox> zoom_box;
  bool _in_zoom_changed = false;

  // Number of PDFium page renders this widget made (diagnostics, tests, benchmarks).
  int _pdfium_render_count = 0;
  // Shows a render failure (title, text); a critical message box when unset.
  std::function<void(const QString&, const QString&)> _render_error_handler;

  // ---- rendering ----
  // Redraws the document's current view state; failures end in the error box.
  void render_page(const QString& reason = QString());
  void render_single_page();
  void render_dual_pages();
  double _safe_single_render_zoom(const PdfiumPage* page, double target_zoom, int rotation) const;
  double _safe_dual_render_zoom(const PdfiumPage* page1, const PdfiumPage* page2, double target_zoom,
                                int rotation) const;
  void _apply_pdf_label_frame(const QPixmap& pixmap, int target_w, int target_h, bool use_scaled_contents);
  static QPixmap image_to_qpixmap(QImage image);
  void handle_delayed_resize();

  // True while a document with at least one page is loaded.
  bool _has_document() const;
  int page_count() const;

  // ---- view modes and rotation ----
  void set_single_page_mode();
  void set_dual_page_mode();
  void _switch_to_single_page(std::optional<int> clicked_page = std::nullopt);
  void set_continuous_mode();
  void set_page_by_page_mode(bool skip_sync = false);
  void _switch_to_page_by_page_mode(std::optional<int> clicked_page = std::nullopt);
  // The toolbar's two mode buttons.
  void toggle_continuous_mode();
  void toggle_single_dual_mode();
  void rotate_left();
  void rotate_right();
  void reset_rotation();

  // ---- fit and zoom ----
  void auto_fit_to_window();
  std::optional<double> calculate_fit_width_zoom() const;
  std::optional<double> calculate_fit_height_zoom() const;
  // (fit-width percentage, fit-height percentage), each nullopt when not computable.
  std::pair<std::optional<int>, std::optional<int>> _fit_mode_percentages() const;
  std::optional<FitMode> _next_fit_mode_on_path(int direction, int cur_pct, int target_pct) const;
  void _apply_fit_mode_zoom(FitMode mode, bool render = true);
  void _apply_percent_zoom(double target_pct);
  // One zoom step in (direction >= 0) or out, stopping at fit stops.
  void zoom_step(int direction);
  void zoom_in_clicked() { zoom_step(1); }
  void zoom_out_clicked() { zoom_step(-1); }
  // Applies a zoom box text (a fit text or a percentage); other texts are ignored.
  void zoom_changed(const QString& text);
  QString zoom_display_text() const;
  void update_zoom_display();

  // ---- navigation ----
  void on_doc_scrollbar_changed(int value);
  void prev_page();
  void next_page();
  void prev_pages(int count = 1);
  void next_pages(int count = 1);
  // 1-based page number, clamped into the document.
  void goto_page(qint64 page_num);
  void handle_page_wheel_with_scroll(QWheelEvent* event);
  void handle_wheel_page_turn(int delta, WheelTurn direction);
  // Ctrl+wheel zoom with its quick preview ; forwarded to the main window's gesture.
  void handle_zoom_wheel(QWheelEvent* event);

  // ---- wheel zoom and background renders ----
  // The slots of the single-view and dual-view background renders.
  HQRenderWorkerBase* _single_hq_worker = nullptr;
  HQRenderWorkerBase* _dual_hq_worker = nullptr;
  std::optional<ZoomAnchor> _single_hq_anchor;
  std::optional<ZoomAnchor> _dual_hq_anchor;
  std::optional<int> _single_hq_event_id;
  std::optional<int> _dual_hq_event_id;
  std::optional<QPoint> _single_hq_scroll_snapshot;
  std::optional<QPoint> _dual_hq_scroll_snapshot;
  // Workers that left a slot while their thread ran; released when it ends.
  QSet<QThread*> _hq_retired_workers;

  // The stretched preview of the current page or pair at target_zoom (sets the zoom).
  void render_paged_zoom_preview(double target_zoom, double quality_factor = ZOOM_PREVIEW_QUALITY_FACTOR);
  // The metrics of the preview; src_meta gives the pair's cells when the source is not the
  // pair cache.
  void _sync_render_page_metrics_for_zoom_preview(int page_idx, int rot, int target_w, int target_h,
                                                  const QPixmap& src_pixmap, double ratio,
                                                  std::optional<DualRenderCacheMeta> src_meta = std::nullopt);
  std::optional<ZoomAnchor> capture_zoom_anchor(QPoint viewport_pos, std::optional<double> old_zoom,
                                                std::optional<double> new_zoom) const;
  void apply_zoom_anchor(const std::optional<ZoomAnchor>& anchor, std::optional<double> target_zoom = std::nullopt);
  // The part of the page label inside the viewport, in label pixels.
  std::optional<QRect> _visible_rect_in_label() const;
  // Makes one view's background request stale and asks its worker to stop.
  void _invalidate_hq_request(bool dual);
  // Both, on a change of view mode: a render lands only in the view it was made for.
  void _invalidate_hq_requests();
  // Clears a slot, retiring its worker while its thread runs.
  void _clear_hq_slot(bool dual);
  void _retire_hq_worker(QThread* worker);
  // The gesture controller: the main window's, else this widget's own.
  ZoomWheelController* _zoom_wheel_controller();
  std::unique_ptr<ZoomWheelController> _own_zoom_wheel;
  QPointer<ZoomWheelController> _zoom_wheel_host;
  // On destruction hands running workers to the main window's controller, or waits for them.
  struct HQWorkerGuard {
    PDFPageWidget* owner;
    ~HQWorkerGuard();
  };
  HQWorkerGuard _hq_worker_guard{this};

  // ---- overlays ----
  static bool _widget_is_descendant_of(const QWidget* child, const QWidget* ancestor);
  void _on_scroll_overlay_sync();
  void _update_tts_overlay_geometry_if_needed();
  // Re-places the search overlay (comes with search).
  void _sync_search_overlay_geometry();
  // Hides the read-aloud highlight when its page is not shown (comes with read-aloud).
  void _clear_tts_highlight_if_not_playing_page();
  // Redraws the search hits of the shown page (comes with search).
  void _refresh_search_highlight_for_current_view();
  // Redraws the read-aloud highlight after a view switch when this widget shows it (comes
  // with read-aloud).
  void _refresh_tts_highlight_if_shown();

  // The page context menu (comes with the page actions).
  void show_context_menu(const QPoint& position);

  // ---- continuous strip ----
  // The layout key of the document's view state; nullopt without an open document.
  std::optional<ContinuousLayoutKey> _continuous_layout_key() const;
  // Whether the strip's canvas is shown and was laid out for the document's current layout
  // key (zoom, rotation, page count, dual flag).
  bool _continuous_layout_is_current() const;
  // Builds the strip's rows for the current layout key.
  void _build_continuous_view();
  // Tears the strip down and puts the page label back.
  void _restore_page_view();
  // Resizes the rows in place when only the zoom changed; false asks for a rebuild.
  bool _continuous_relayout_zoom_only();
  // Renders the rows near the viewport (at most max_new_renders new ones; < 0: default).
  // A failed render ends the fill with an exception (render_page shows it).
  void _update_continuous_visible_pages(int max_new_renders = -1);
  // Renders one row into its label, halving the scale while memory runs short.
  void _render_continuous_row(int row_idx);
  // Scrolls the strip to a page and makes it current.
  void _scroll_continuous_to_page(int page_index);
  // Sets the current page from the strip's scroll position.
  void _sync_current_page_from_continuous_scroll();
  // The rows near the viewport, nearest first, for the upgrade timer.
  void _prepare_continuous_hq_upgrade_queue();
  // One step of the strip's full-scale upgrade queue.
  void _continuous_hq_upgrade_step();
  // The hooks of wheel zoom: in continuous view the continuous refresh, else nothing.
  void render_continuous_during_zoom_wheel(std::optional<double> old_zoom = std::nullopt,
                                           std::optional<double> new_zoom = std::nullopt,
                                           bool do_relayout = true);
  void render_continuous_after_zoom_wheel();
  // The keep range at the current scroll position; {-1, -1} without rows.
  std::pair<int, int> _continuous_viewport_keep_rows() const;
  // The scroll hook (every change of the vertical scroll value).
  void _on_continuous_scroll(int value);
  // A fill whose failure goes to the console (timers and scheduled fills).
  void _continuous_fill_safely(int max_new_renders = -1);
  void _set_continuous_placeholder(int row);
  void _apply_continuous_rows(const ContinuousRows& rows);
  // Lowers the zoom (and shows it) when the strip's canvas would exceed Qt's widget size.
  void _limit_zoom_for_continuous_canvas();
  std::vector<QSize> _continuous_row_sizes() const;
  void _show_continuous_page_in_box(int page);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct RenderFailure {
    QString message;
  };
  [[noreturn]] static void _fail(const QString& message);
  std::shared_ptr<PdfiumDocument> _handle() const;
  std::optional<QSizeF> _current_page_size() const;
  QSize _viewport_size() const;
  void _refit_unless_user_zoom();
  void _sync_toolbar();
  void _render_paged_view();
  void _render_continuous_view();
  void _show_render_error(const QString& message);
  void _raise_overlays();
  QComboBox* _zoom_box() const;

  mutable std::weak_ptr<PdfiumDocument> _page_count_handle;
  mutable int _page_count_cache = 0;
};
