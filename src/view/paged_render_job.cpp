// The paged view's render job.
#include "view/paged_render_job.h"

#include <algorithm>
#include <chrono>

#include "core/pdf_document.h"

// Draws the paged view's picture on a worker thread and works out how long the GUI thread may wait
// for it. run_paged_render turns the ask into a request, renders it and puts the outcome in the
// mailbox, which wait_take empties under the same mutex; a second put before that replaces the
// first. PagedRenderCosts makes an estimate from earlier wall times, and same_turn_wait_ms sets
// the wait from it.
void PagedRenderMailbox::put(PagedRenderOutcome outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = std::move(outcome);
  }
  ready_.notify_all();
}

std::optional<PagedRenderOutcome> PagedRenderMailbox::wait_take(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms > 0) ready_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return outcome_.has_value(); });
  std::optional<PagedRenderOutcome> out = std::move(outcome_);
  // A moved-from optional still holds a value, so without the reset the next call would hand out
  // an emptied outcome.
  outcome_.reset();
  return out;
}

namespace {

// Below this a picture's cost is mostly loading the page, not its pixels.
constexpr double SMALLEST_COUNTED_MPX = 0.25;

double counted_mpx(QSize px) {
  return std::max(SMALLEST_COUNTED_MPX, static_cast<double>(std::max(0, px.width())) * std::max(0, px.height()) / 1e6);
}

}  // namespace

void PagedRenderCosts::note(int first_page, bool pair, QSize picture_px, double wall_ms) {
  if (!(wall_ms >= 0)) return;
  const double per_mpx = wall_ms / counted_mpx(picture_px);
  ms_per_mpx_[{first_page, pair}] = per_mpx;
  last_ms_per_mpx_ = per_mpx;
}

void PagedRenderCosts::note_at_least(int first_page, bool pair, QSize picture_px, double wall_ms) {
  if (!(wall_ms >= 0)) return;
  // A page not noted before starts at 0, so the time so far becomes its cost.
  double& per_mpx = ms_per_mpx_[{first_page, pair}];
  per_mpx = std::max(per_mpx, wall_ms / counted_mpx(picture_px));
}

std::optional<double> PagedRenderCosts::expected_ms(int first_page, bool pair, QSize picture_px) const {
  const auto known = ms_per_mpx_.find({first_page, pair});
  const std::optional<double> per_mpx =
      known != ms_per_mpx_.end() ? std::optional<double>(known->second) : last_ms_per_mpx_;
  if (!per_mpx) return std::nullopt;
  // A 2 megapixel picture that took 40 ms gives 20 ms per megapixel, so 3 megapixels are expected
  // to take 60 ms.
  return *per_mpx * counted_mpx(picture_px);
}

int same_turn_wait_ms(int budget_ms, std::optional<double> expected_ms) {
  if (budget_ms <= 0) return 0;
  if (expected_ms && *expected_ms > budget_ms) return 0;
  return budget_ms;
}

PageRenderRequest paged_render_request(const PagedRenderAsk& ask) {
  PageRenderRequest request;
  request.document = ask.document;
  request.first_page = ask.first_page;
  request.pair = ask.pair;
  request.rotation = ask.rotation;
  request.zoom = ask.target_zoom;
  request.caps = RenderCaps{};
  return request;
}

void run_paged_render(const PagedRenderAsk& ask, const CancelToken& token, PagedRenderMailbox& mailbox) {
  if (token.cancelled()) throw JobCancelled();
  PageRenderRequest request = paged_render_request(ask);
  request.cancel = token;
  request.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  PagedRenderOutcome outcome;
  outcome.ask = ask;
  outcome.rendered = render_pages(request);
  outcome.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ask.asked_at).count();
  // A cancelled render throws before put; other failures travel inside the outcome.
  if (outcome.rendered.error == PageRenderError::Cancelled || token.cancelled()) throw JobCancelled();
  mailbox.put(std::move(outcome));
}
