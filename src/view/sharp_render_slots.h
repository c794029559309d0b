// The sharp renders of a page view: per view (single page, facing pair) the current request
// number and the one job rendering it on the job runner, with what its landing needs. The
// page widget owns it, builds the requests and lands the images; stale results never reach
// the landing.
#pragma once

#include <QObject>
#include <QPoint>

#include <functional>
#include <optional>

#include "core/job_runner.h"
#include "view/hq_render_workers.h"
#include "view/page_view_math.h"

class SharpRenderSlots : public QObject {
  Q_OBJECT
 public:
  // `land` takes a current result into the view (it may throw; the failure goes to the
  // console); `fallback` renders the view on the GUI thread when no worker could start.
  SharpRenderSlots(std::function<void(bool dual, HQRenderResult& result)> land, std::function<void(bool dual)> fallback);
  ~SharpRenderSlots() override;

  // The current request number of a view; a result with another is stale.
  int request_id(bool dual) const { return slot(dual).request_id; }
  // The job rendering a view's request (0: none).
  JobId job(bool dual) const { return slot(dual).job.current(); }
  bool running() const { return single_.job.current() != 0 || dual_.job.current() != 0; }
  // What the landing of a view's request uses.
  const std::optional<ZoomAnchor>& anchor(bool dual) const { return slot(dual).anchor; }
  std::optional<int> event_id(bool dual) const { return slot(dual).event_id; }
  const std::optional<QPoint>& scroll_snapshot(bool dual) const { return slot(dual).scroll_snapshot; }

  // Makes a view's request stale and asks its job to stop.
  void invalidate(bool dual);
  // Forgets a view's job and what its landing would use.
  void clear(bool dual);
  // The anchor the GUI-thread render of a view applies.
  void set_anchor(bool dual, const std::optional<ZoomAnchor>& anchor) { slot(dual).anchor = anchor; }
  // Starts the job of one view under `request.request_id`, remembering what its landing uses.
  void start(bool dual, const HQRenderRequest& request, const std::optional<ZoomAnchor>& anchor,
             std::optional<int> event_id, std::optional<QPoint> scroll_snapshot);
  // A job's outcome (GUI thread): a stale request number is dropped first.
  void deliver(bool dual, HQRenderResult result);
  void deliver_failure(bool dual, int request_id, const JobFailure& failure);

 private:
  struct Slot {
    int request_id = 0;
    JobSlot job;
    std::optional<ZoomAnchor> anchor;
    std::optional<int> event_id;
    std::optional<QPoint> scroll_snapshot;
  };
  Slot& slot(bool dual) { return dual ? dual_ : single_; }
  const Slot& slot(bool dual) const { return dual ? dual_ : single_; }

  std::function<void(bool, HQRenderResult&)> land_;
  std::function<void(bool)> fallback_;
  Slot single_;
  Slot dual_;
};
