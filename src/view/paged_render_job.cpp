// The paged view's render job.
#include "view/paged_render_job.h"

#include <chrono>

#include "core/pdf_document.h"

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
  outcome_.reset();
  return out;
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
  if (outcome.rendered.error == PageRenderError::Cancelled || token.cancelled()) throw JobCancelled();
  mailbox.put(std::move(outcome));
}
