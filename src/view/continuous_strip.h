// The continuous strip of a page view: one fixed-size row per page or facing pair on a canvas
// in the view's scroll area, rendered lazily around the viewport by row jobs whose images land
// here (GUI thread). The page widget owns it and drives it; the strip reads the view state it
// is given and tells the page it scrolled to.
#pragma once

#include <QObject>
#include <QSize>
#include <QVector>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/job_runner.h"
#include "core/view_state.h"
#include "view/continuous_layout.h"
#include "view/continuous_row_job.h"

class ContinuousRowLabel;
class CustomScrollArea;
class PDFDocument;
class QTimer;
class QWidget;

class ContinuousStrip : public QObject {
  Q_OBJECT
 public:
  // `document` and `view` belong to the page widget and outlive the strip; `page_label` is
  // the paged view's label, parked while the canvas is shown.
  ContinuousStrip(CustomScrollArea* area, QWidget* page_label, const std::shared_ptr<PDFDocument>& document,
                  const ViewState& view);
  ~ContinuousStrip() override;

  // ---- layout ----
  // The layout key of the view state now; nullopt without an open document.
  std::optional<ContinuousLayoutKey> layout_key_now() const;
  // The key the rows were laid out for (nullopt: no rows).
  const std::optional<ContinuousLayoutKey>& layout_key() const { return layout_key_; }
  // Whether the canvas is the scroll area's widget (with rows).
  bool shown() const;
  // Whether the canvas is shown and laid out for the view state's key.
  bool is_current() const;
  // The row sizes the view state gives at `zoom`.
  std::vector<QSize> row_sizes(double zoom) const;
  // The zoom the canvas must drop to so it stays within Qt's widget size; nullopt when the
  // view's zoom fits.
  std::optional<double> zoom_limited_for_canvas() const;
  // Builds the rows for the view state's key (nothing rendered) and shows the canvas.
  void build();
  // Resizes the rows in place when only the zoom changed; false asks for a rebuild.
  bool relayout_zoom_only();
  // Tears the canvas down and puts the page label back.
  void tear_down();

  // ---- what is shown ----
  QWidget* canvas() const { return canvas_; }
  const QVector<ContinuousRowLabel*>& labels() const { return labels_; }
  const ContinuousRows& rows() const { return rows_; }
  const QVector<int>& row_widths() const { return row_widths_; }
  const QVector<int>& row_heights() const { return row_heights_; }
  const QVector<int>& row_tops() const { return row_tops_; }
  // Rows whose label holds an image (or whose render was tried) since the last build or
  // relayout and not evicted since.
  const std::set<int>& rendered_rows() const { return rendered_; }
  // Rendered rows drawn at a scale lowered by a failed allocation.
  const std::set<int>& reduced_rows() const { return reduced_; }
  // The keep range at the current scroll position; {-1, -1} without rows.
  std::pair<int, int> keep_rows() const;

  // ---- rendering ----
  // Renders the rows near the viewport (at most max_new_renders new ones; < 0: default).
  void fill(int max_new_renders = -1);
  // The same with failures going to the console (timers and scheduled fills).
  void fill_safely(int max_new_renders = -1);
  // Asks for one row's image: a job renders it (halving the scale while memory runs short)
  // and it lands in the row's label; a request for a row already asked for replaces it.
  void render_row(int row);
  // Whether rows asked for have not landed yet.
  bool rows_pending() const { return !row_jobs_.empty() || !row_waiting_.empty(); }
  // Called before every row render try with (row, scale), on the row job's thread; true makes
  // the try fail for lack of memory. Rows already asked for keep the hook they had.
  void set_render_try_hook(std::function<bool(int, double)> hook) { try_hook_ = std::move(hook); }

  // ---- full-scale upgrade of rows drawn at a lowered scale or not yet drawn ----
  // Queues the rows near the viewport, nearest first, and starts the upgrade timer.
  void prepare_upgrade_queue();
  // One step of the queue: one row asked for.
  void upgrade_step();
  const QVector<int>& upgrade_queue() const { return upgrade_queue_; }
  bool upgrade_scheduled() const;
  void cancel_scheduled_upgrade();
  // The fill that follows a pause in scrolling.
  bool fill_scheduled() const;
  int fill_delay_ms() const;
  void cancel_scheduled_fill();

  // ---- scrolling ----
  // The page at the scroll position; nullopt without rows.
  std::optional<int> page_at_scroll() const;
  // Scrolls to a page (clamped into the document) and returns it; a fill follows.
  int scroll_to_page(int page);
  // While set the scroll hook does nothing (a wheel gesture anchors the view).
  void set_scroll_suspended(bool suspended) { scroll_suspended_ = suspended; }
  bool scroll_suspended() const { return scroll_suspended_; }

 signals:
  // The strip was scrolled by hand to show `page` (the scroll hook's page).
  void page_scrolled(int page);
  // A row job made this many PDFium page renders.
  void rendered(int pdfium_renders);

 private:
  bool has_document() const;
  int page_count() const;
  void apply_rows(const ContinuousRows& rows);
  void set_placeholder(int row);
  void pump_row_jobs();
  void on_row_done(JobId id, ContinuousRowResult result);
  void on_row_failed(JobId id, int row, const JobFailure& failure);
  void forget_row_job(int row);
  void cancel_row_jobs();
  void on_scroll(int value);

  CustomScrollArea* area_;
  QWidget* page_label_;
  const std::shared_ptr<PDFDocument>& document_;
  const ViewState& view_;

  QWidget* canvas_ = nullptr;
  QVector<ContinuousRowLabel*> labels_;
  QVector<int> row_widths_;
  QVector<int> row_heights_;
  QVector<int> row_tops_;
  ContinuousRows rows_;
  std::set<int> rendered_;
  std::set<int> reduced_;
  // Rows still showing an image from before a zoom-only relayout.
  std::set<int> stale_;
  std::optional<ContinuousLayoutKey> layout_key_;
  std::optional<QSize> canvas_size_;
  bool boost_first_render_ = false;
  QTimer* fill_timer_ = nullptr;
  QTimer* upgrade_timer_ = nullptr;
  QVector<int> upgrade_queue_;
  bool scroll_suspended_ = false;
  QMetaObject::Connection scroll_connection_;
  std::function<bool(int, double)> try_hook_;
  // The job drawing each row, and rows asked for that wait for a free worker. A row keeps
  // its placeholder until its image lands.
  std::map<int, JobId> row_jobs_;
  std::vector<ContinuousRowRequest> row_waiting_;
};
