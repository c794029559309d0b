// The paged view's picture of its current page or facing pair, made on the job runner. The
// job leaves its outcome in a mailbox that the GUI thread may empty at once (a picture ready
// within a frame lands in the same turn) or when the job's delivery arrives.
#pragma once

#include <QSize>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
  QSize picture_px;  // the picture expected, from the page sizes
  std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now();
};

struct PagedRenderOutcome {
  PagedRenderAsk ask;
  PageRenderResult rendered;
  double wall_ms = 0;  // from the ask to the picture: the wait for a thread and the locks included
};

// What the last pictures of a document's pages cost in wall time, by pixels drawn: whether a
// new picture can land within the GUI thread's wait of a frame, or would only lengthen it.
class PagedRenderCosts {
 public:
  void note(int first_page, bool pair, QSize picture_px, double wall_ms);
  // A picture still on its way has cost at least its time so far.
  void note_at_least(int first_page, bool pair, QSize picture_px, double wall_ms);
  // The expected wall time of a picture of that page or pair; a page never drawn is judged by
  // the document's last picture; nullopt when none has been drawn.
  std::optional<double> expected_ms(int first_page, bool pair, QSize picture_px) const;

 private:
  std::map<std::pair<int, bool>, double> ms_per_mpx_;
  std::optional<double> last_ms_per_mpx_;
};

// How long the GUI thread waits for a picture it asked for: the same-turn budget, unless the
// picture is expected to take longer than that, when it waits not at all.
int same_turn_wait_ms(int budget_ms, std::optional<double> expected_ms);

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
