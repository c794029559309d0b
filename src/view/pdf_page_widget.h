// The page view of one open document (one per tab): scroll area, page label, side page bar,
// highlight overlays, paged single and facing-pair renders, view modes, zoom, fit, rotation
// and navigation.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QVector>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "core/job_runner.h"
#include "core/view_state.h"
#include "view/continuous_layout.h"
#include "view/continuous_row_job.h"
#include "view/continuous_strip.h"
#include "view/highlight_overlay.h"
#include "view/page_view_host.h"
#include "view/page_view_math.h"
#include "view/paged_render_job.h"
#include "view/sharp_render_slots.h"
#include "view/wheel_zoom_rules.h"
#include "view/zoom_wheel_state.h"

class ContinuousRowLabel;
class CustomScrollArea;
class FastPixmapView;
class PDFDocument;
class PdfiumDocument;
class QComboBox;
class QLabel;
class QScrollBar;
class QSpinBox;
class QTimer;
class QWheelEvent;
struct HQRenderResult;
struct PageRenderRequest;

// Writes a zoom text into a zoom box without emitting its signals: the list item with that
// text when there is one, else the edit field.
void show_zoom_text_in_box(QComboBox* box, const QString& text);

class PDFPageWidget : public QWidget {
  Q_OBJECT
 public:
  static constexpr int SAFE_RENDER_MAX_EDGE_PX = ::SAFE_RENDER_MAX_EDGE_PX;
  static constexpr double SAFE_RENDER_MAX_AREA_PX = ::SAFE_RENDER_MAX_AREA_PX;
  static constexpr int CONTINUOUS_ROW_GAP = 2;
  // Width of the side page bar beside the scroll area.
  static constexpr int PAGE_BAR_WIDTH_PX = 12;
  // A page or pair still on its way after this long is shown as being drawn, not as the
  // picture before it.
  static constexpr int PAGED_BUSY_MARK_MS = 300;

  enum class ScrollAfterRender { None, Top, Bottom };
  enum class WheelTurn { Up, Down };

  // `host` (the main window) may be null: tests and benches run the widget alone.
  PDFPageWidget(std::shared_ptr<PDFDocument> pdf_doc, PageViewHost* host, QWidget* parent = nullptr);
  ~PDFPageWidget() override;

  // The document shown; the tab's widget owns it (workers may hold a reference too).
  const std::shared_ptr<PDFDocument>& document() const { return _pdf_doc; }

  // ---- the view state and its commands ----
  // What the view shows; it changes only through the commands below, and every change is
  // told once by view_changed.
  const ViewState& view() const { return _view; }
  // Takes a whole state (a restored reading position, a test's starting view) without
  // drawing; render_page draws it.
  void restore_view(const ViewState& state);
  // Shows a page (the pair holding it in two-page view), clamped into the document.
  void go_to_page(PageIndex index);
  // The page the reader typed, clamped into the document.
  void goto_page(PageNumber number);
  enum class ViewMode { Single, Dual, Continuous, Paged };
  void set_view_mode(ViewMode mode);
  // A user zoom (1.0 is 100 %), drawn at once.
  void set_zoom(double zoom);
  // A turn in degrees (a multiple of 90), drawn at once; the page fits the window anew.
  void set_rotation(int degrees);
  // A saved reading position: its page and layout, drawn at once.
  void show_saved_position(PageIndex page, bool dual, bool continuous);
  // Whether the window around the view is fullscreen (the window says so; nothing is drawn).
  void set_fullscreen(bool fullscreen);

  // ---- what is shown ----
  // The scroll area around the page (its viewport takes the mouse and the wheel).
  CustomScrollArea* scroll_area() const { return _scroll_area; }
  // The label showing the paged view's picture.
  FastPixmapView* page_label() const { return _pdf_label; }
  // The picture the page label shows (null before the first paged render).
  QPixmap shown_pixmap() const;
  // The side page bar.
  QScrollBar* page_bar() const { return _doc_scrollbar; }
  // The highlight layers over the page label (read-aloud words, search hits).
  const HighlightOverlay* highlight_overlay() const { return _highlight_overlay; }
  // Where each shown page lies on the page label (label pixels), by page index.
  const PageRenderMetrics& render_metrics() const { return _render_page_metrics; }
  // The keys of the one-entry render caches and the pair cache's layout (unset when empty).
  const std::optional<RenderCacheKey>& single_render_cache_key() const { return _single_render_cache_key; }
  const std::optional<RenderCacheKey>& dual_render_cache_key() const { return _dual_render_cache_key; }
  const std::optional<DualRenderCacheMeta>& dual_render_cache_meta() const { return _dual_render_cache_meta; }
  // Forgets both render caches, so the next render or preview starts from the document.
  void drop_render_caches();
  // Where the next paged render scrolls to (set by page turns, taken by a render that lands).
  ScrollAfterRender scroll_after_render() const { return _scroll_after_render; }
  // Whether a resize's refit waits on its timer.
  bool refit_pending() const;

  // The continuous strip and the sharp renders: parts of this view it drives.
  ContinuousStrip& continuous_strip() { return *_strip; }
  const ContinuousStrip& continuous_strip() const { return *_strip; }
  SharpRenderSlots& sharp_renders() { return *_sharp; }
  const SharpRenderSlots& sharp_renders() const { return *_sharp; }
  // The zoom box update_zoom_display writes; when unset (or gone), the host's.
  void set_zoom_box(QComboBox* box);

  // Number of PDFium page renders this widget made (diagnostics, tests, benchmarks).
  int pdfium_render_count() const { return _pdfium_render_count; }
  // Shows a render failure (title, text); a critical message box when unset.
  void set_render_error_handler(std::function<void(const QString&, const QString&)> handler) {
    _render_error_handler = std::move(handler);
  }
  // Tells the user that a page took too long and was given up (the text); a message box that
  // leaves the window usable when unset.
  void set_render_timeout_handler(std::function<void(const QString&)> handler) {
    _render_timeout_handler = std::move(handler);
  }
  // Whether the paged picture asked for is still being made (the label shows the last one
  // stretched meanwhile), and its job.
  bool paged_render_pending() const { return _paged_pending.has_value(); }
  JobId paged_render_job() const { return _paged_job.current(); }

  // ---- rendering ----
  // Redraws the document's current view state; failures end in the error box.
  void render_page(const QString& reason = QString());
  // The opening road's first picture: render_page, whose paged picture comes from the job
  // runner, so a page whose content takes seconds leaves the window live; the side bar and
  // toolbar are synced at once.
  void render_first_page();
  // The picture a new view of `doc` asks for first when laid out at `widget_size` in its
  // starting state (the first page, one page, fitted to the window), so a job can make it
  // before the view exists; nullopt when that page's size is unknown.
  static std::optional<PagedRenderAsk> opening_picture_ask(const std::shared_ptr<PDFDocument>& doc,
                                                           QSize widget_size);
  // Takes a picture made ahead into the one-entry cache when it is the very one the current
  // state would ask for; the next render_page shows it without PDFium. True when taken.
  bool adopt_ready_picture(PagedRenderOutcome outcome);
  // That picture still being made on another's job (`job`, its outcome going to `mailbox`):
  // taken as this view's own request when it is the one the current state asks for and none
  // is pending, so render_page waits for it instead of asking again. The job's handlers pass
  // its end on to paged_render_job_done / paged_render_job_failed. True when taken.
  bool adopt_render_in_flight(const PagedRenderAsk& ask, JobId job, std::shared_ptr<PagedRenderMailbox> mailbox);
  void paged_render_job_done(JobId job);
  void paged_render_job_failed(JobId job, const JobFailure& failure);
  // The paged pictures: a cache hit is shown at once, without a lock or a PDFium call; a miss
  // is made on the job runner and lands in this turn when ready within
  // paged_render_same_turn_ms(), else when it arrives. True when the picture is shown.
  bool render_single_page();
  bool render_dual_pages();
  static QPixmap image_to_qpixmap(QImage image);
  void handle_delayed_resize();

  // True while a document with at least one page is loaded. Both read the document's
  // session values: they never wait for a render.
  bool has_document() const;
  int page_count() const;

  // ---- view modes and rotation ----
  void set_single_page_mode();
  void set_dual_page_mode();
  void switch_to_single_page(std::optional<PageIndex> clicked_page = std::nullopt);
  void set_continuous_mode();
  void set_page_by_page_mode(bool skip_sync = false);
  void switch_to_page_by_page_mode(std::optional<PageIndex> clicked_page = std::nullopt);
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
  // The fit stop a zoom step from cur_pct to target_pct lands on, by this page's fits.
  std::optional<FitMode> next_fit_mode_on_path(int direction, int cur_pct, int target_pct) const;
  void apply_fit_mode(FitMode mode, bool render = true);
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
  void handle_page_wheel_with_scroll(QWheelEvent* event);
  void handle_wheel_page_turn(int delta, WheelTurn direction);
  // Ctrl+wheel zoom with its quick preview: the gesture controller's.
  void handle_zoom_wheel(QWheelEvent* event);

  // ---- what the wheel gesture drives ----
  // A percentage zoom chosen by the wheel, without rendering.
  void set_wheel_zoom(double zoom);
  // The preview at `zoom`, then the anchor applied.
  void show_zoom_preview(double zoom, const std::optional<ZoomAnchor>& anchor);
  // While set the strip's scroll hook does nothing.
  void set_continuous_scroll_suspended(bool suspended) { _strip->set_scroll_suspended(suspended); }
  // The sharp render of the current page or pair in the background (the visible band first);
  // when no worker can start, the page is rendered here instead. The anchor is applied on
  // landing unless the view was scrolled meanwhile.
  void request_sharp_render(const std::optional<ZoomAnchor>& anchor, std::optional<int> event_id);
  // Makes one view's request stale and asks its job to stop.
  void invalidate_sharp_render(bool dual);
  bool sharp_render_running() const;

  // ---- sharp renders ----
  // Starts the job of one view under request_id; false when it cannot be built.
  bool start_sharp_render(bool dual, int request_id, const std::optional<ZoomAnchor>& anchor,
                          std::optional<int> event_id, std::optional<VisibleBand> visible_band = std::nullopt);

  // The stretched preview of the current page or pair at target_zoom (sets the zoom).
  void render_paged_zoom_preview(double target_zoom, double quality_factor = ZOOM_PREVIEW_QUALITY_FACTOR);
  std::optional<ZoomAnchor> capture_zoom_anchor(QPoint viewport_pos, std::optional<double> old_zoom,
                                                std::optional<double> new_zoom) const;
  void apply_zoom_anchor(const std::optional<ZoomAnchor>& anchor, std::optional<double> target_zoom = std::nullopt);
  // The part of the page label inside the viewport, in label pixels.
  std::optional<QRect> visible_rect_in_label() const;
  // The gesture controller: the host's, else this widget's own.
  ZoomWheelController* zoom_wheel_controller();

  // ---- highlight layers (pdf_page_widget_highlight.cpp) ----
  // Feature-free highlights, one API for every layer: a layer's rectangles in PDF points on
  // one page, drawn in its style (the layer's default when not given); an empty list clears
  // the layer. Paged view places them by the page's render metrics (the right page of a pair
  // after the left page and the gap; by the page size and zoom where no metrics place them);
  // continuous view on the row of the page, following the row while the view scrolls. A
  // layer whose page a redraw no longer shows is cleared (its owner draws it again).
  void set_highlight_layer(HighlightLayer layer, PageIndex page, const QVector<PdfRect>& rects_pdf,
                           std::optional<HighlightStyle> style = std::nullopt);
  void clear_highlight_layer(HighlightLayer layer);
  // The page and rectangles a layer was last given (nullopt and empty: cleared).
  std::optional<PageIndex> highlight_layer_page(HighlightLayer layer) const;
  const QVector<PdfRect>& highlight_layer_rects(HighlightLayer layer) const;
  // Whether a layer is drawn and shown.
  bool highlight_layer_shown(HighlightLayer layer) const;
  // A drawn layer's bounding box in viewport pixels.
  std::optional<QRect> highlight_layer_rect_in_viewport(HighlightLayer layer) const;
  // Scrolls so that a drawn layer, widened by `margin` pixels, is visible.
  void scroll_highlight_layer_into_view(HighlightLayer layer, int margin = HIGHLIGHT_SCROLL_MARGIN_PX);
  static constexpr int HIGHLIGHT_SCROLL_MARGIN_PX = 48;
  // The page height and zoom placing a layer where neither the page's size nor its metrics
  // can (recorded by whoever builds the rectangles).
  struct HighlightFallback {
    double page_height_pdf = 0;
    double zoom = 1.0;
  };
  void set_highlight_fallback(const HighlightFallback& fallback) { _highlight_fallback = fallback; }
  const HighlightFallback& highlight_fallback() const { return _highlight_fallback; }

  // ---- scrolling a part of a page into view (pdf_page_widget_scroll.cpp) ----
  // Where a rectangle of `page` is drawn now, in viewport pixels, placed as the highlight
  // layers place it; nullopt while the page is not shown.
  std::optional<QRect> pdf_rect_in_viewport(PageIndex page, const PdfRect& rect_pdf) const;
  // Scrolls each axis the least that shows `rect_pdf` of `page`, widened by `margin` pixels
  // on every side; nothing while the page is not shown.
  void scroll_pdf_rect_into_view(PageIndex page, const PdfRect& rect_pdf, int margin);
  // The same for a rectangle in viewport pixels.
  void scroll_viewport_rect_into_view(const QRect& rect, int margin);

  // ---- the page menu and the page under a point (pdf_page_widget_region.cpp) ----
  // The scroll area's context-menu request (viewport pixels): finds the page under the point
  // and asks the host for the menu. Nothing without a loaded document.
  void show_context_menu(const QPoint& position);
  // The page under a viewport point, the one the page menu acts on: the row's page in
  // continuous view, the left or right page of a facing pair (nothing while no image is
  // shown), else the current page.
  std::optional<PageIndex> page_at(const QPoint& position) const;
  // Forwards to the host's fullscreen.
  void enter_fullscreen();
  void exit_fullscreen();

  // ---- what a dragged viewport rectangle covers ----
  // One covered part of a shown page, in pixels of the pixmap that shows the page: the
  // page's box and the covered fragment inside it.
  struct ViewportPageFragment {
    PageIndex page;
    QRect page_box;
    QRect fragment;
  };
  // The pages under a viewport rectangle, top to bottom and left page first; empty when the
  // rectangle (clipped to the viewport) is under 3 pixels on a side or covers no page.
  std::vector<ViewportPageFragment> viewport_page_fragments(const QRect& vp_rect) const;

  // ---- continuous strip ----
  // Builds the strip's rows for the current layout key (the zoom lowered first when the
  // canvas would exceed Qt's widget size).
  void build_continuous_view();
  // Whether rows asked for have not landed yet.
  bool continuous_rows_pending() const { return _strip->rows_pending(); }
  // Scrolls the strip to a page and makes it current.
  void scroll_continuous_to_page(PageIndex page);
  // The hooks of wheel zoom: in continuous view the continuous refresh, else nothing.
  void render_continuous_during_zoom_wheel(std::optional<double> old_zoom = std::nullopt,
                                           std::optional<double> new_zoom = std::nullopt,
                                           bool do_relayout = true);
  void render_continuous_after_zoom_wheel();

 signals:
  // What one command changed (ViewChange flags: the state's fields, a redraw, a new layout),
  // told once when the command ends: the toolbar, search and read-aloud follow it.
  void view_changed(ViewChanges changes);
  // A sharp render landed in the page label: only the visible band (`area`, label pixels)
  // when `band`, else the whole page or pair.
  void sharp_render_landed(bool band, QRect area);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // ---- rendering, zoom, highlight placement and the strip's hooks ----
  void _apply_pdf_label_frame(const QPixmap& pixmap, int target_w, int target_h, bool use_scaled_contents);
  // (fit-width percentage, fit-height percentage), each nullopt when not computable.
  std::pair<std::optional<int>, std::optional<int>> _fit_mode_percentages() const;
  void _apply_percent_zoom(double target_pct);
  // Takes a current result into the view it was made for.
  void _land_sharp_render(bool dual, HQRenderResult& result);
  // The page rendered here when no worker could start.
  void _sharp_render_fallback(bool dual);
  // The metrics of the preview; src_meta gives the pair's cells when the source is not the
  // pair cache.
  void _sync_render_page_metrics_for_zoom_preview(int page_idx, int rot, int target_w, int target_h,
                                                  const QPixmap& src_pixmap, double ratio,
                                                  std::optional<DualRenderCacheMeta> src_meta = std::nullopt);
  // Where the pages around a content position are drawn now (the shown page or pair, or the
  // strip's rows there), in content pixels: what the anchor maps through.
  PagePlacements _page_placements_near(QPointF content_pos) const;
  // Where one page is drawn now; empty when it is not shown.
  PagePlacements _page_placement_of(int page) const;
  // Makes both views' sharp requests stale on a change of view mode: a render lands only in
  // the view it was made for.
  void _invalidate_hq_requests();
  // Whether the strip's canvas is the scroll area's widget.
  bool _continuous_canvas_shown() const;
  // What the overlay places its layers by: the paged view's metrics, or in continuous view
  // those of the layers' pages in canvas pixels.
  PageRenderMetrics _overlay_page_metrics() const;
  // Where a page lies on the strip's canvas (canvas pixels); nullopt without a row for it.
  std::optional<PageRenderMetric> _continuous_canvas_metric(int page) const;
  static bool _widget_is_descendant_of(const QWidget* child, const QWidget* ancestor);
  void _on_scroll_overlay_sync();
  void _update_tts_overlay_geometry_if_needed();
  // In continuous view, keeps the shown overlay over the strip's canvas (scrolls, relayouts).
  void _sync_search_overlay_geometry();
  // Clears the layers whose page the view no longer shows.
  void _clear_layers_of_pages_not_shown();
  void _apply_rotation(int rotation, const QString& reason);
  // Whether `page` is shown by the current view state (the pair's two pages in two-page view).
  bool _page_is_shown(int page) const;
  // The mapping a layer's rectangles of `page` get where no render metrics place them.
  HighlightMapping _fallback_highlight_mapping(int page) const;
  // Places one layer as set_highlight_layer describes.
  void _place_highlight_layer(HighlightLayer layer);
  // Re-anchors continuous-view layers on their rows (after a scroll or relayout).
  void _place_layers_on_rows();
  std::vector<ViewportPageFragment> _paged_viewport_fragments(const QRect& vp_rect) const;
  std::vector<ViewportPageFragment> _continuous_viewport_fragments(const QRect& vp_rect) const;
  // Tears the strip down and puts the page label back.
  void _restore_page_view();
  // Sets the current page from the strip's scroll position.
  void _sync_current_page_from_continuous_scroll();
  // The strip was scrolled to `page`.
  void _on_strip_page_scrolled(int page);
  // Lowers the zoom (and shows it) when the strip's canvas would exceed Qt's widget size.
  void _limit_zoom_for_continuous_canvas();
  void _show_continuous_page_in_box(int page);
  // The page under a viewport point in facing-pages paged view (nothing when not in that view
  // or no image is shown)...
  std::optional<PageIndex> _get_clicked_page_in_dual_mode(const QPoint& position) const;
  // ...and in the continuous view the page of the row under it (the current page elsewhere).
  PageIndex _get_clicked_page_in_continuous_mode(const QPoint& position) const;

  std::shared_ptr<PDFDocument> _pdf_doc;
  PageViewHost* _host = nullptr;
  CustomScrollArea* _scroll_area = nullptr;
  FastPixmapView* _pdf_label = nullptr;
  QScrollBar* _doc_scrollbar = nullptr;
  HighlightOverlay* _highlight_overlay = nullptr;
  QRect _last_overlay_rect;
  QTimer* _resize_timer = nullptr;
  ScrollAfterRender _scroll_after_render = ScrollAfterRender::None;
  // One-entry render caches, shared with the wheel-zoom preview and background landings.
  std::optional<RenderCacheKey> _single_render_cache_key;
  QPixmap _single_render_cache_pixmap;
  std::optional<RenderCacheKey> _dual_render_cache_key;
  QPixmap _dual_render_cache_pixmap;
  std::optional<DualRenderCacheMeta> _dual_render_cache_meta;
  PageRenderMetrics _render_page_metrics;
  // The page box the strip writes; when unset, the host's.
  QPointer<QSpinBox> _page_box;
  QPointer<QComboBox> _given_zoom_box;
  struct RenderFailure {
    QString message;
  };
  [[noreturn]] static void _fail(const QString& message);
  // A request for the current document and rotation.
  PageRenderRequest _render_request(int first_page, bool pair, double zoom) const;
  std::optional<QSizeF> _current_page_size() const;
  QSize _viewport_size() const;
  void _refit_unless_user_zoom();
  // Tells view_changed what changed since the last time and brings the side page bar along.
  void _publish_view();
  // The page or pair was drawn anew (ViewChangeRedrawn).
  void _note_view_drawn();
  // The pages were laid out anew by a mode, zoom, rotation or size command (ViewChangeLayout).
  void _note_view_laid_out();
  // Collects a command's changes; the outermost batch tells them in one view_changed.
  class ChangeBatch {
   public:
    explicit ChangeBatch(PDFPageWidget& widget) : _widget(widget) { ++_widget._change_batch_depth; }
    ~ChangeBatch();
    ChangeBatch(const ChangeBatch&) = delete;
    ChangeBatch& operator=(const ChangeBatch&) = delete;

   private:
    PDFPageWidget& _widget;
  };
  void _note_view_change(ViewChanges changes);
  ViewChanges _pending_changes = 0;
  int _change_batch_depth = 0;
  void _sync_side_bar();
  ViewState _view;
  std::optional<ViewState> _published_view;
  std::unique_ptr<ContinuousStrip> _strip;
  std::unique_ptr<SharpRenderSlots> _sharp;
  bool _in_zoom_changed = false;
  int _pdfium_render_count = 0;
  std::function<void(const QString&, const QString&)> _render_error_handler;
  std::function<void(const QString&)> _render_timeout_handler;
  // ---- the paged picture from the job runner (pdf_page_widget_paged.cpp) ----
  // Shows a cached picture or asks for one; true when shown in this turn.
  bool _show_or_ask_paged(bool dual);
  // The capped zoom and cache key of the current page or pair as the view would ask for it.
  std::pair<double, RenderCacheKey> _paged_zoom_and_key(bool dual) const;
  // Whether `ask` is the picture the current state would ask for.
  bool _asks_for_current_view(const PagedRenderAsk& ask) const;
  // A finished picture into the one-entry cache of its mode (its page boxes and cost noted).
  void _keep_paged_picture(PagedRenderOutcome& outcome, QPixmap pixmap);
  // Places a picture of the current page or pair (pixmap of picture_px pixels drawn at
  // render_zoom, pages at `layout`) for the current zoom and writes the metrics; a null pixmap
  // sizes the label only.
  void _place_paged_picture(const QPixmap& pixmap, QSize picture_px, const DualPairLayout& layout, bool dual,
                            double render_zoom);
  void _show_cached_paged_picture(bool dual, double render_zoom);
  // The layout a picture of the current page or pair at render_zoom will have (page sizes
  // from the document's session); nullopt when a size cannot be read.
  std::optional<DualPairLayout> _expected_paged_layout(bool dual, double render_zoom) const;
  void _start_paged_job(const PagedRenderAsk& ask);
  // Takes an outcome into the view when it is still the one asked for; false when stale.
  bool _land_paged_outcome(PagedRenderOutcome& outcome);
  void _land_paged_outcome_later(PagedRenderOutcome outcome);
  void _render_paged_here(const PagedRenderAsk& ask);
  void _forget_paged_request();
  void _on_paged_render_time_limit();
  void _show_paged_render_too_long(const QString& text);
  // The page label's picture is of the page or pair the view now shows (not an older one
  // stretched to its place while the new one is drawn).
  bool _label_shows_current_pages() const;
  // A page on its way longer than PAGED_BUSY_MARK_MS: the label says it is being drawn.
  void _show_paged_busy_mark();
  struct LabelPicture {
    const PDFDocument* document = nullptr;
    int first_page = -1;
    bool pair = false;
    int rotation = 0;
    bool operator==(const LabelPicture& o) const {
      return document == o.document && first_page == o.first_page && pair == o.pair && rotation == o.rotation;
    }
  };
  std::optional<LabelPicture> _label_picture;
  QTimer* _paged_busy_timer = nullptr;
  JobSlot _paged_job;
  int _paged_request_id = 0;
  std::optional<PagedRenderAsk> _paged_pending;
  std::shared_ptr<PagedRenderMailbox> _paged_mailbox;
  QTimer* _paged_limit_timer = nullptr;
  // What this document's pictures took, so a page that cannot land within a frame is not
  // waited for at all.
  PagedRenderCosts _paged_costs;
  // Page boxes PDFium gave with a picture, so a cached picture needs no PDFium call.
  std::map<int, std::optional<PdfRect>> _page_boxes;
  // Pictures given up for taking too long (pair, cache key): asked again, they fail at once.
  std::set<std::pair<bool, std::tuple<int, int, int64_t>>> _given_up_renders;
  QString _given_up_text;
  std::unique_ptr<ZoomWheelController> _own_zoom_wheel;
  struct ShownLayer {
    std::optional<int> page;
    QVector<PdfRect> rects;
  };
  std::array<ShownLayer, HIGHLIGHT_LAYER_COUNT> _layers;
  HighlightFallback _highlight_fallback;
  void _render_paged_view();
  void _render_continuous_view();
  void _show_render_error(const QString& message);
  // Runs a drawing step; a failure it throws becomes the page's failure text.
  void _showing_render_failures(const std::function<void()>& draw);
  void _raise_overlays();
  QComboBox* _zoom_box() const;
};
