// The continuous strip: rows laid out on a canvas, rendered by row jobs around the viewport.
#include "view/continuous_strip.h"

#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/render_scale.h"
#include "view/continuous_row_label.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"

namespace {

// Both ends are inclusive. The {-1, -1} that keep_rows gives without rows matches no row.
bool in_range(int row, std::pair<int, int> keep) { return keep.first >= 0 && row >= keep.first && row <= keep.second; }

// Sums in 64 bits because callers compare the total with the widget limit before it is known to
// fit an int. Gaps lie only between rows: three rows of height 100 give 300 plus two gaps.
long long canvas_height_of(const std::vector<QSize>& sizes) {
  if (sizes.empty()) return 0;
  long long h = static_cast<long long>(CONTINUOUS_ROW_GAP) * (static_cast<long long>(sizes.size()) - 1);
  for (const QSize& s : sizes) h += s.height();
  return h;
}

void print_fill_failure(const std::exception& e) {
  console_print(QStringLiteral("❌ 连续视图渲染失败: %1").arg(QString::fromUtf8(e.what())));
}

}  // namespace

// The document pointer and the view state are held by reference, so each call sees their present
// values. The fill timer is single-shot: restarting it on each scroll event puts the fill off
// until scrolling pauses. The upgrade timer repeats until upgrade_step finds its queue empty.
ContinuousStrip::ContinuousStrip(CustomScrollArea* area, QWidget* page_label,
                                 const std::shared_ptr<PDFDocument>& document, const ViewState& view)
    : area_(area), page_label_(page_label), document_(document), view_(view) {
  fill_timer_ = new QTimer(this);
  fill_timer_->setSingleShot(true);
  fill_timer_->setInterval(CONTINUOUS_RENDER_DEBOUNCE_MS);
  connect(fill_timer_, &QTimer::timeout, this, [this] { fill_safely(); });
  upgrade_timer_ = new QTimer(this);
  upgrade_timer_->setInterval(CONTINUOUS_HQ_UPGRADE_INTERVAL_MS);
  connect(upgrade_timer_, &QTimer::timeout, this, &ContinuousStrip::upgrade_step);
}

ContinuousStrip::~ContinuousStrip() { cancel_row_jobs(); }

int ContinuousStrip::page_count() const { return document_ ? document_->get_page_count() : 0; }

bool ContinuousStrip::has_document() const { return page_count() > 0; }

// ---- layout ----

std::optional<ContinuousLayoutKey> ContinuousStrip::layout_key_now() const {
  if (!has_document()) return std::nullopt;
  return make_continuous_layout_key(view_.zoom_level, view_.rotation, page_count(), view_.is_dual_page_mode);
}

bool ContinuousStrip::shown() const { return canvas_ && area_->widget() == canvas_ && !labels_.isEmpty(); }

// A missing key on either side counts as not current, so the answer is false without a document
// and before the first build.
bool ContinuousStrip::is_current() const {
  if (!canvas_ || area_->widget() != canvas_) return false;
  const auto key = layout_key_now();
  return key && layout_key_ && *key == *layout_key_;
}

// Reads the page sizes from one session held for the whole call. A page outside the session's
// table or with a non-finite size is reported as unknown, which leaves the choice of its size to
// continuous_row_geometries.
std::vector<QSize> ContinuousStrip::row_sizes(double zoom) const {
  if (!document_ || !document_->handle()) return {};
  const auto session = document_->session();
  const PageSizePt size_pt = [&session](int page) -> std::optional<std::pair<double, double>> {
    if (page < 0 || static_cast<size_t>(page) >= session->page_sizes.size()) return std::nullopt;
    const QSizeF s = session->page_sizes[static_cast<size_t>(page)];
    if (!std::isfinite(s.width()) || !std::isfinite(s.height())) return std::nullopt;
    return std::make_pair(s.width(), s.height());
  };
  return continuous_row_geometries(size_pt, page_count(), zoom, view_.rotation, view_.is_dual_page_mode);
}

std::optional<double> ContinuousStrip::zoom_limited_for_canvas() const {
  if (!has_document()) return std::nullopt;
  double zoom = view_.zoom_level;
  bool limited = false;
  // The bound is exact for the sampled sizes; a uniform test that flips at the new zoom can
  // change the rows, so check again.
  for (int round = 0; round < 8; ++round) {
    const std::vector<QSize> sizes = row_sizes(zoom);
    const long long height = canvas_height_of(sizes);
    if (height <= QT_WIDGET_MAX_SIDE_PX) break;
    const double lower = continuous_zoom_limited_for_canvas(zoom, height, static_cast<int>(sizes.size()));
    // Without a strictly lower zoom the next round would measure the same rows again, so the
    // search ends here.
    if (!(lower < zoom)) break;
    zoom = lower;
    limited = true;
  }
  if (!limited) return std::nullopt;
  return zoom;
}

// Stores the geometry and moves the labels to match, for both build and relayout_zoom_only. The
// labels must exist before the call, since rows without a label are skipped.
void ContinuousStrip::apply_rows(const ContinuousRows& rows) {
  rows_ = rows;
  const int n = static_cast<int>(rows.widths.size());
  row_widths_ = QVector<int>(rows.widths.begin(), rows.widths.end());
  row_heights_ = QVector<int>(rows.heights.begin(), rows.heights.end());
  row_tops_ = QVector<int>(rows.tops.begin(), rows.tops.end());
  // Rows are placed by hand (centred, at their tops), which is what a centred column layout
  // with CONTINUOUS_ROW_GAP spacing gives, without its cost on thousands of rows.
  for (int r = 0; r < n && r < labels_.size(); ++r) {
    // Each row is centred by its own width: a row 400 wide on a canvas 600 wide starts at x = 100.
    const QRect cell((rows.canvas_width - rows.widths[static_cast<size_t>(r)]) / 2, rows.tops[static_cast<size_t>(r)],
                     rows.widths[static_cast<size_t>(r)], rows.heights[static_cast<size_t>(r)]);
    ContinuousRowLabel* label = labels_[r];
    if (label->geometry() != cell) label->setGeometry(cell);
  }
  const QSize canvas(rows.canvas_width, rows.canvas_height);
  // The remembered size saves resizing a canvas that already fits. build resets it, so a new
  // canvas gets its size even when the numbers equal those of the old one.
  if (canvas_ && (!canvas_size_ || *canvas_size_ != canvas)) {
    canvas_->setFixedSize(canvas);
    canvas_size_ = canvas;
  }
}

void ContinuousStrip::build() {
  if (!has_document()) return;
  QWidget* shown_widget = area_->widget();
  if (shown_widget == page_label_) {
    // The scroll area deletes its current widget when another is set, so the page label has to be
    // taken out first. It is parked hidden under the area's parent until tear_down puts it back.
    area_->takeWidget();
    page_label_->setParent(area_->parentWidget());
    page_label_->hide();
  } else if (shown_widget) {
    area_->takeWidget();
    shown_widget->deleteLater();
  }
  // Everything kept by row number goes before new rows exist: the same number can stand for
  // another page or size in the new layout, and the old labels die with the old canvas.
  upgrade_timer_->stop();
  upgrade_queue_.clear();
  cancel_row_jobs();
  canvas_ = nullptr;
  labels_.clear();
  rendered_.clear();
  reduced_.clear();
  stale_.clear();
  canvas_size_.reset();

  const ContinuousRows rows = continuous_rows_from_sizes(row_sizes(view_.zoom_level));
  const int n = static_cast<int>(rows.widths.size());
  auto* canvas = new QWidget();
  canvas->setObjectName(QStringLiteral("continuousCanvas"));
  // Updates stay off while the labels are created and placed, so that no half-built layout is
  // painted.
  area_->setUpdatesEnabled(false);
  canvas->setUpdatesEnabled(false);
  canvas_ = canvas;
  labels_.reserve(n);
  // The canvas is the labels' parent and deletes them with itself; labels_ only points at them and
  // must be cleared whenever the canvas goes.
  for (int r = 0; r < n; ++r) labels_.push_back(new ContinuousRowLabel(canvas));
  apply_rows(rows);
  canvas->setUpdatesEnabled(true);
  area_->setUpdatesEnabled(true);

  area_->setWidgetResizable(false);
  area_->setWidget(canvas);
  // The scroll area turns the fill on; the gaps between rows show the viewport's grey.
  canvas->setAutoFillBackground(false);
  area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

  // Drops the connection of an earlier build; otherwise every rebuild would add one more on_scroll
  // call per scroll event.
  disconnect(scroll_connection_);
  scroll_connection_ = connect(area_->verticalScrollBar(), &QScrollBar::valueChanged, this, &ContinuousStrip::on_scroll);

  // Requests made from now on carry this key, and on_row_done accepts only results that match it.
  // The rows are still blank until a fill asks for them.
  layout_key_ = layout_key_now();
  boost_first_render_ = true;
}

// Every check that returns false comes before the first change, so after a refusal the strip is as
// it was and the caller can go on to build.
bool ContinuousStrip::relayout_zoom_only() {
  const auto new_key = layout_key_now();
  const auto old_key = layout_key_;
  if (!old_key || !new_key) return false;
  if (old_key->rotation != new_key->rotation || old_key->page_count != new_key->page_count ||
      old_key->dual != new_key->dual) {
    return false;
  }
  if (old_key->zoom == new_key->zoom) return false;
  if (!canvas_ || area_->widget() != canvas_) return false;
  if (labels_.size() != continuous_row_count(new_key->page_count, new_key->dual)) return false;

  // The new sizes are worked out from the present row sizes and the two zooms, without reading the
  // page sizes again.
  std::vector<QSize> old_sizes;
  old_sizes.reserve(static_cast<size_t>(labels_.size()));
  for (int r = 0; r < labels_.size(); ++r) old_sizes.push_back(QSize(row_widths_.value(r), row_heights_.value(r)));
  const std::vector<QSize> sizes = continuous_relayout_sizes(old_sizes, old_key->zoom, new_key->zoom);
  // Rounded sizes can add up past the widget limit where fresh sizes would not: rebuild.
  if (canvas_height_of(sizes) > QT_WIDGET_MAX_SIDE_PX) return false;

  // Rows asked for at the old sizes would land in cells of the new ones.
  cancel_row_jobs();
  canvas_->setUpdatesEnabled(false);
  apply_rows(continuous_rows_from_sizes(sizes));
  canvas_->setUpdatesEnabled(true);

  const auto keep = keep_rows();
  for (int r : rendered_) {
    if (in_range(r, keep)) {
      set_placeholder(r);
    } else {
      stale_.insert(r);
    }
  }
  for (auto it = stale_.begin(); it != stale_.end();) {
    if (in_range(*it, keep)) {
      set_placeholder(*it);
      it = stale_.erase(it);
    } else {
      ++it;
    }
  }
  // With rendered_ empty, the next fill treats the rows as not yet drawn and asks for them at the
  // new zoom.
  rendered_.clear();
  reduced_.clear();
  layout_key_ = new_key;
  boost_first_render_ = true;
  return true;
}

void ContinuousStrip::tear_down() {
  // The scroll hook and the timers go first: swapping the widget below can move the scroll bar,
  // which would otherwise start a fill for rows that are being taken apart.
  disconnect(scroll_connection_);
  scroll_connection_ = QMetaObject::Connection();
  fill_timer_->stop();
  upgrade_timer_->stop();
  upgrade_queue_.clear();
  cancel_row_jobs();

  QWidget* shown_widget = area_->widget();
  // Only a canvas is deleted here. If the page label is already in place it stays, so a second
  // tear_down does no harm to it.
  if (shown_widget && shown_widget != page_label_) {
    area_->takeWidget();
    shown_widget->deleteLater();
  }
  canvas_ = nullptr;
  labels_.clear();
  row_widths_.clear();
  row_heights_.clear();
  row_tops_.clear();
  rows_ = ContinuousRows();
  rendered_.clear();
  reduced_.clear();
  stale_.clear();
  layout_key_.reset();
  canvas_size_.reset();

  if (area_->widget() != page_label_) area_->setWidget(page_label_);
  page_label_->show();
  area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area_->setAlignment(Qt::AlignCenter);
}

// ---- keep range, fill, row render ----

std::pair<int, int> ContinuousStrip::keep_rows() const {
  const int n = labels_.size();
  if (n == 0 || !document_) return {-1, -1};
  // The current page is clamped to a row that exists. In dual view pages 4 and 5 both belong to
  // row 2.
  const int focus = std::clamp(continuous_row_of_page(view_.current_page, view_.is_dual_page_mode), 0, n - 1);
  return continuous_keep_rows(rows_, area_->verticalScrollBar()->value(), area_->viewport()->height(), focus);
}

void ContinuousStrip::set_placeholder(int row) {
  if (row < 0 || row >= labels_.size()) return;
  labels_[row]->clear();
}

// Evicts first, then asks for new rows. A row outside the keep range loses its image, its reduced
// mark and its job; the candidates that remain go to render_row, which only queues them, so the
// images land later through on_row_done.
void ContinuousStrip::fill(int max_new_renders) {
  if (labels_.isEmpty() || !has_document()) return;
  const int value = area_->verticalScrollBar()->value();
  const int viewport_h = area_->viewport()->height();
  const auto keep = keep_rows();

  for (auto it = rendered_.begin(); it != rendered_.end();) {
    if (in_range(*it, keep)) {
      ++it;
      continue;
    }
    set_placeholder(*it);
    reduced_.erase(*it);
    forget_row_job(*it);
    it = rendered_.erase(it);
  }
  // Images left from before a relayout are only kept while they can be seen.
  for (auto it = stale_.begin(); it != stale_.end();) {
    if (in_range(*it, keep)) {
      ++it;
      continue;
    }
    set_placeholder(*it);
    it = stale_.erase(it);
  }

  // Rows asked for that left the keep range are not drawn any more.
  std::vector<int> gone;
  // The rows are collected before being dropped because forget_row_job erases from both containers
  // walked here.
  for (const auto& [row, id] : row_jobs_) {
    if (!in_range(row, keep)) gone.push_back(row);
  }
  for (const ContinuousRowRequest& waiting : row_waiting_) {
    if (!in_range(waiting.row, keep)) gone.push_back(waiting.row);
  }
  for (int row : gone) forget_row_job(row);

  // A negative count means no explicit limit, and continuous_fill_candidates then applies its own.
  // on_scroll passes 1.
  const std::optional<int> limit = max_new_renders < 0 ? std::nullopt : std::optional<int>(max_new_renders);
  const auto is_rendered = [this](int r) { return rendered_.count(r) > 0; };
  const std::vector<int> rows =
      continuous_fill_candidates(rows_, keep, is_rendered, value, viewport_h, limit, &boost_first_render_);
  for (int r : rows) {
    render_row(r);
    // Marked when asked for, not when drawn, so that another fill does not restart a job still
    // under way. on_row_failed takes the mark back.
    rendered_.insert(r);
    stale_.erase(r);
  }
}

// Used from timer callbacks, where an exception must not escape into Qt's event loop.
void ContinuousStrip::fill_safely(int max_new_renders) {
  try {
    fill(max_new_renders);
  } catch (const std::exception& e) {
    print_fill_failure(e);
  }
}

// Draws nothing itself: it works out the pages, scale and cell of the row, puts a request in the
// waiting list and lets pump_row_jobs start it if a slot is free.
void ContinuousStrip::render_row(int row_idx) {
  if (!document_ || !document_->handle() || !has_document()) return;
  if (row_idx < 0 || row_idx >= labels_.size()) return;
  const int count = page_count();
  const bool dual = view_.is_dual_page_mode;
  // In a dual view of 7 pages, row 3 starts at page index 6 and has no right page, because index 7
  // is past the end.
  const int left_index = dual ? 2 * row_idx : row_idx;
  if (left_index >= count) return;
  const bool has_right = dual && left_index + 1 < count;
  const int rotation = view_.rotation;

  // A row never asks for more than the paged view would draw at this zoom: beyond the paged
  // caps it starts at their scale, so a strip row is as sharp as the page at the same zoom.
  const double zoom = std::max(view_.zoom_level, 1e-9);
  const auto left_pt = document_->page_size(left_index);
  const auto right_pt = has_right ? document_->page_size(left_index + 1) : std::nullopt;
  double scale = capped_render_zoom(left_pt, right_pt, dual, has_right, zoom, rotation, RenderCaps{});
  // Both pages of a pair at one scale, so a pair is never drawn at two sizes.
  scale = clamp_render_scale_for_size(left_pt, scale, rotation);
  // The right page is checked against the scale the left one already accepted, and the lower wins:
  // if the left allows 2.0 and the right only 1.5, both are drawn at 1.5.
  if (has_right) scale = std::min(scale, clamp_render_scale_for_size(right_pt, scale, rotation));

  // Everything the job needs is copied out now; it never reads the widget.
  ContinuousRowRequest request;
  request.document = document_;
  request.row = row_idx;
  request.first_page = left_index;
  request.dual = dual;
  request.rotation = rotation;
  request.start_scale = scale;
  request.cell = QSize(row_widths_.value(row_idx), row_heights_.value(row_idx));
  request.layout_key = layout_key_.value_or(ContinuousLayoutKey());
  request.try_hook = try_hook_;
  // Cancels or drops an earlier request for this row, so that a row has at most one request alive
  // and the latest one wins.
  forget_row_job(row_idx);
  row_waiting_.push_back(std::move(request));
  pump_row_jobs();
}

// Runs after each new request and after each job that lands or fails. Sorting at that moment, not
// when a row was asked for, lets the order follow the scroll position.
void ContinuousStrip::pump_row_jobs() {
  if (row_waiting_.empty() || static_cast<int>(row_jobs_.size()) >= CONTINUOUS_MAX_ROW_JOBS) return;
  // Nearest the viewport centre first; equal distances keep the order they were asked in.
  const double centre = area_->verticalScrollBar()->value() + area_->viewport()->height() / 2;
  auto distance = [this, centre](const ContinuousRowRequest& r) {
    const size_t row = static_cast<size_t>(r.row);
    return row < rows_.centers.size() ? std::abs(rows_.centers[row] - centre) : 0.0;
  };
  std::stable_sort(row_waiting_.begin(), row_waiting_.end(),
                   [&distance](const ContinuousRowRequest& a, const ContinuousRowRequest& b) {
                     return distance(a) < distance(b);
                   });
  while (!row_waiting_.empty() && static_cast<int>(row_jobs_.size()) < CONTINUOUS_MAX_ROW_JOBS) {
    ContinuousRowRequest request = std::move(row_waiting_.front());
    row_waiting_.erase(row_waiting_.begin());
    // Copied before the request is moved into the job, because the failure handler needs the row
    // number and JobFailure is passed on without it.
    const int row = request.row;
    JobHandlers<ContinuousRowResult> handlers;
    handlers.done = [this](JobId id, ContinuousRowResult result) { on_row_done(id, std::move(result)); };
    handlers.failed = [this, row](JobId id, const JobFailure& failure) { on_row_failed(id, row, failure); };
    // The id is known only when start returns; a job cannot land before that (outcomes are
    // delivered through the GUI thread's event loop).
    const JobId id = JobRunner::instance().start<ContinuousRowResult>(
        CONTINUOUS_ROW_JOB_KIND, this,
        [request = std::move(request)](JobContext& ctx) { return render_continuous_row_job(request, ctx.token()); },
        std::move(handlers));
    row_jobs_[row] = id;
  }
}

// Erasing the id matters as much as the cancel: if the job still delivers an outcome, the handlers
// find no matching id and ignore it.
void ContinuousStrip::forget_row_job(int row) {
  const auto it = row_jobs_.find(row);
  if (it != row_jobs_.end()) {
    JobRunner::instance().cancel(it->second);
    row_jobs_.erase(it);
  }
  row_waiting_.erase(std::remove_if(row_waiting_.begin(), row_waiting_.end(),
                                    [row](const ContinuousRowRequest& r) { return r.row == row; }),
                     row_waiting_.end());
}

void ContinuousStrip::cancel_row_jobs() {
  for (const auto& [row, id] : row_jobs_) JobRunner::instance().cancel(id);
  row_jobs_.clear();
  row_waiting_.clear();
}

void ContinuousStrip::on_row_done(JobId id, ContinuousRowResult result) {
  const auto it = row_jobs_.find(result.row);
  // A job that was replaced or forgotten may still deliver. Its id is no longer the one on record
  // for the row, so its image cannot overwrite a newer one.
  if (it == row_jobs_.end() || it->second != id) return;
  row_jobs_.erase(it);
  // The destructor starts the next waiting row on every way out from here, including the early
  // return below. The finished job is erased beforehand, since its entry would still take up the
  // only slot.
  struct PumpAfter {
    ContinuousStrip* strip;
    ~PumpAfter() { strip->pump_row_jobs(); }
  } pump_after{this};
  // An image made for another layout would not fit the present cells, so it is dropped without
  // touching the row sets.
  if (!canvas_ || area_->widget() != canvas_ || !layout_key_ || *layout_key_ != result.layout_key ||
      result.row >= labels_.size())
    return;
  emit rendered(result.pdfium_renders);
  const int row = result.row;
  bool reduced = result.reduced;
  switch (result.outcome) {
    case ContinuousRowOutcome::Image: {
      // The conversion happens here because a QPixmap belongs to the GUI thread, while the job
      // hands over a plain QImage.
      QPixmap pixmap = pixmap_from_image(std::move(result.image));
      if (pixmap.isNull()) {
        // No room for the pixmap: the label keeps what it shows and the upgrade tries again.
        reduced = true;
        break;
      }
      ContinuousRowLabel* label = labels_[row];
      label->setPixmap(pixmap);
      label->setScaledContents(result.scaled_contents);
      stale_.erase(row);
      break;
    }
    case ContinuousRowOutcome::Placeholder:
      set_placeholder(row);
      stale_.erase(row);
      break;
    case ContinuousRowOutcome::Unchanged:
      break;
  }
  // The reduced mark is what lets the upgrade queue ask again for a row that already counts as
  // rendered; a full-scale result removes it.
  if (reduced) {
    reduced_.insert(row);
  } else {
    reduced_.erase(row);
  }
}

void ContinuousStrip::on_row_failed(JobId id, int row, const JobFailure& failure) {
  const auto it = row_jobs_.find(row);
  if (it == row_jobs_.end() || it->second != id) return;
  row_jobs_.erase(it);
  // Not rendered: the next fill asks for it again.
  rendered_.erase(row);
  // Cancelling is a normal part of scrolling and relayout, so only real failures reach the
  // console.
  if (failure.kind != JobFailureKind::Cancelled)
    console_print(QStringLiteral("❌ 连续视图渲染失败: %1").arg(failure.message));
  pump_row_jobs();
}

// ---- scrolling ----

void ContinuousStrip::on_scroll(int value) {
  Q_UNUSED(value);
  if (scroll_suspended_) return;
  // The queue was ordered for the old position; prepare_upgrade_queue rebuilds it below and
  // restarts the timer if anything is left to do.
  upgrade_timer_->stop();
  try {
    // The signal goes out before the fill, so if a directly connected receiver updates the view's
    // current page, keep_rows already uses the new focus row.
    if (const auto page = page_at_scroll()) emit page_scrolled(*page);
    // One new row per scroll event keeps scrolling light; the timer restarted at the end brings in
    // the others after a pause.
    fill(1);
    prepare_upgrade_queue();
  } catch (const std::exception& e) {
    print_fill_failure(e);
  }
  fill_timer_->start();
}

std::optional<int> ContinuousStrip::page_at_scroll() const {
  if (labels_.isEmpty() || !has_document()) return std::nullopt;
  return continuous_page_at_scroll(rows_, area_->verticalScrollBar()->value(), area_->viewport()->height(),
                                   page_count(), view_.is_dual_page_mode);
}

// In a document of 10 pages, 25 becomes 9 and -3 becomes 0. The clamped page is returned even when
// there are no rows to scroll.
int ContinuousStrip::scroll_to_page(int page_index) {
  const int count = page_count();
  const int page = std::clamp(page_index, 0, std::max(0, count - 1));
  if (labels_.isEmpty() || count <= 0) return page;
  const int value =
      continuous_scroll_value_for_page(rows_, page, count, area_->viewport()->height(), view_.is_dual_page_mode);
  area_->verticalScrollBar()->setValue(value);
  // The scroll bar emits nothing when its value stays the same, so the fill is queued separately
  // and does not depend on on_scroll.
  QTimer::singleShot(0, this, [this] { fill_safely(); });
  return page;
}

// ---- upgrade queue ----

void ContinuousStrip::prepare_upgrade_queue() {
  if (!document_ || !view_.is_continuous_page_mode || labels_.isEmpty()) return;
  const int n = labels_.size();
  const int focus = std::clamp(continuous_row_of_page(view_.current_page, view_.is_dual_page_mode), 0, n - 1);
  const std::vector<int> rows = continuous_upgrade_queue(rows_, keep_rows(), area_->verticalScrollBar()->value(),
                                                         area_->viewport()->height(), focus);
  // The new queue replaces the old one; rows left over from an earlier position are not carried
  // along.
  upgrade_timer_->stop();
  upgrade_queue_.clear();
  for (int r : rows) {
    // A row already drawn at the layout's own scale would come out the same again.
    if (rendered_.count(r) && !reduced_.count(r)) continue;
    upgrade_queue_.push_back(r);
  }
  if (!upgrade_queue_.isEmpty()) upgrade_timer_->start();
}

void ContinuousStrip::upgrade_step() {
  if (!document_ || !view_.is_continuous_page_mode || !canvas_ || area_->widget() != canvas_) {
    upgrade_timer_->stop();
    upgrade_queue_.clear();
    return;
  }
  // Passes over rows that need no work and ends after the first one it asks for, so a timer tick
  // adds at most one request.
  while (!upgrade_queue_.isEmpty()) {
    const int row = upgrade_queue_.takeFirst();
    if (rendered_.count(row) && !reduced_.count(row)) continue;
    // A row still being drawn lands at the layout's scale unless memory runs short again.
    if (row_jobs_.count(row) || std::any_of(row_waiting_.begin(), row_waiting_.end(),
                                            [row](const ContinuousRowRequest& r) { return r.row == row; }))
      continue;
    try {
      render_row(row);
      rendered_.insert(row);
      stale_.erase(row);
    } catch (const std::exception& e) {
      print_fill_failure(e);
    }
    // Reached after a failure too: the row has already left the queue and is not put back by this
    // step.
    break;
  }
  if (upgrade_queue_.isEmpty()) upgrade_timer_->stop();
}

bool ContinuousStrip::upgrade_scheduled() const { return upgrade_timer_->isActive(); }

// Stops only the timer. The queue keeps its rows, so a direct call to upgrade_step still works
// through them.
void ContinuousStrip::cancel_scheduled_upgrade() { upgrade_timer_->stop(); }

bool ContinuousStrip::fill_scheduled() const { return fill_timer_->isActive(); }

int ContinuousStrip::fill_delay_ms() const { return fill_timer_->interval(); }

// Stops only the debounce timer; a fill already queued by scroll_to_page still runs.
void ContinuousStrip::cancel_scheduled_fill() { fill_timer_->stop(); }
