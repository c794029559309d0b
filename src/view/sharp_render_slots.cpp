// The sharp renders' request numbers and jobs.
#include "view/sharp_render_slots.h"

#include <exception>

#include "core/console.h"

// Keeps one slot per view, holding a request number, a job and the data its landing needs.
// Starting fills the slot and launches the job; an outcome must then come from the slot's current
// job and carry its current request number before it is landed or reported. Invalidating raises
// the number, whereas clearing empties the slot but leaves the number alone.
SharpRenderSlots::SharpRenderSlots(std::function<void(bool, HQRenderResult&)> land, std::function<void(bool)> fallback)
    : land_(std::move(land)), fallback_(std::move(fallback)) {}

SharpRenderSlots::~SharpRenderSlots() {
  // A running render keeps the document it holds; its result is dropped with us.
  single_.job.cancel();
  dual_.job.cancel();
}

// The slot's job and landing data stay until clear or the next start. An outcome of the old job, a
// cancellation included, carries the old number and is dropped on delivery.
void SharpRenderSlots::invalidate(bool dual) {
  Slot& s = slot(dual);
  ++s.request_id;
  // The job stops at its next look at the token; the runner keeps its thread until it ends.
  if (s.job.current() != 0) JobRunner::instance().cancel(s.job.current());
}

void SharpRenderSlots::clear(bool dual) {
  Slot& s = slot(dual);
  s.job.clear();
  s.anchor.reset();
  s.event_id.reset();
  s.scroll_snapshot.reset();
}

void SharpRenderSlots::start(bool dual, const HQRenderRequest& request, const std::optional<ZoomAnchor>& anchor,
                             std::optional<int> event_id, std::optional<QPoint> scroll_snapshot) {
  Slot& s = slot(dual);
  s.anchor = anchor;
  s.event_id = event_id;
  s.scroll_snapshot = scroll_snapshot;
  // Copied for the failure handler, since a JobFailure is delivered without the request it belongs
  // to.
  const int request_id = request.request_id;
  JobHandlers<HQRenderResult> handlers;
  handlers.done = [this, dual](JobId id, HQRenderResult result) {
    if (!slot(dual).job.is_current(id)) return;
    deliver(dual, std::move(result));
  };
  handlers.failed = [this, dual, request_id](JobId id, const JobFailure& failure) {
    if (!slot(dual).job.is_current(id)) return;
    deliver_failure(dual, request_id, failure);
  };
  const JobId id = JobRunner::instance().start<HQRenderResult>(
      JobKind::SharpRender, this,
      [request, dual](JobContext& ctx) {
        return dual ? DualPageHQRenderWorker::run(request, ctx.token())
                    : SinglePageHQRenderWorker::run(request, ctx.token());
      },
      std::move(handlers));
  s.job.set(id);
}

void SharpRenderSlots::deliver(bool dual, HQRenderResult result) {
  if (result.request_id != request_id(dual)) return;
  // Noted before landing, because land_ may start another job in this slot. The ids then differ at
  // the end, and the new job's anchor and snapshot survive.
  const JobId landing = job(dual);
  try {
    land_(dual, result);
  } catch (const std::exception& e) {
    console_print((dual ? QStringLiteral("双页HQ后台收敛落地失败: ") : QStringLiteral("单页HQ后台收敛落地失败: ")) +
                  QString::fromUtf8(e.what()));
  }
  // A band that landed has started the whole page under the same request.
  if (job(dual) == landing) clear(dual);
}

void SharpRenderSlots::deliver_failure(bool dual, int request_id_of_job, const JobFailure& failure) {
  if (request_id_of_job != request_id(dual)) return;
  if (failure.kind == JobFailureKind::CouldNotStart) {
    console_print((dual ? QStringLiteral("双页HQ后台任务启动失败，回退同步渲染: ")
                        : QStringLiteral("单页HQ后台任务启动失败，回退同步渲染: ")) +
                  failure.message);
    // Returns without clearing, so the anchor and the other landing data are still in the slot
    // while the fallback renders.
    fallback_(dual);
    return;
  }
  if (failure.kind != JobFailureKind::Cancelled) console_print(failure.message);
  clear(dual);
}
