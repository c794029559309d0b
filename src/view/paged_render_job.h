// The paged view's picture of its current page or facing pair, made on the job runner. The
// job leaves its outcome in a mailbox that the GUI thread may empty at once (a picture ready
// within a frame lands in the same turn) or when the job's delivery arrives.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/job_runner.h"
#include "core/page_renderer.h"
#include "view/page_view_math.h"

class PDFDocument;

// What the view asked for: the view state it was drawn for and its request number.
struct PagedRenderAsk {
  std::shared_ptr<PDFDocument> document;
  int first_page = 0;
  bool pair = false;
  int rotation = 0;
  double target_zoom = 1.0;
  RenderCacheKey key;  // from the document's page sizes, before the job ran
  int request_id = 0;
};

struct PagedRenderOutcome {
  PagedRenderAsk ask;
  PageRenderResult rendered;
};

// One outcome, handed from the job to the GUI thread. Its mutex is held only to move the
// value, never while PDFium runs, so waiting on it is waiting for a value, not for a lock.
class PagedRenderMailbox {
 public:
  void put(PagedRenderOutcome outcome);
  // The outcome when it is there within `ms`; taken, so it lands once.
  std::optional<PagedRenderOutcome> wait_take(int ms);
  std::optional<PagedRenderOutcome> take() { return wait_take(0); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<PagedRenderOutcome> outcome_;
};

// The page renderer's request for what the view asked: its page or pair at its zoom, under the
// view's caps.
PageRenderRequest paged_render_request(const PagedRenderAsk& ask);

// The job's work (worker thread): the page or pair through the page renderer under the view's
// caps, drawn in wall-time slices; the outcome goes to the mailbox. Throws JobCancelled when
// the token is set.
void run_paged_render(const PagedRenderAsk& ask, const CancelToken& token, PagedRenderMailbox& mailbox);
