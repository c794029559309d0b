// The job runner: jobs run on a pool of parked worker threads, outcomes posted to the GUI
// thread. Threads are made by a spawner thread, never by the caller of start: creating a
// thread takes the dynamic loader's lock, which a thread loading a library holds for as long
// as the load lasts.
#include "core/job_runner.h"
#include "core/thread_starts.h"
#include "core/job_cancel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QHash>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "core/console.h"
#include "core/gui_handoff.h"

namespace {

class BodyThread : public QThread {
 public:
  explicit BodyThread(std::function<void()> body) : body_(std::move(body)) {}

 protected:
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

// A parked worker leaves the pool after this long without a job, unless it is one of the few
// kept for the next burst.
constexpr auto WORKER_IDLE_EXIT = std::chrono::seconds(30);
constexpr int WORKERS_KEPT_PARKED = 4;
// Made as soon as the runner exists, so the first jobs find a thread waiting.
constexpr int WORKERS_AT_START = 2;
// How long the end waits for a parked worker or the spawner to leave.
constexpr int POOL_THREAD_EXIT_BOUND_MS = 2000;

}  // namespace

struct JobRunner::Impl {
  struct Record {
    CancelToken token;
    JobKind kind = JobKind::Other;
    // The receiver's destruction cancels the job; dropped when the job ends.
    QMetaObject::Connection owner_link;
    bool abandoned_at_exit = false;
    bool ended = false;
  };
  struct Pending {
    JobId id = 0;
    std::function<void()> body;
    std::function<void()> could_not_start;
  };
  struct Worker {
    QThread* thread = nullptr;
    JobId job = 0;  // the job it runs, 0 while parked
    bool left = false;  // out of its loop, to be reaped
  };

  // Removes the record of a job that has ended; false when there is none.
  bool take_ended(JobId id);
  // Refuses new jobs, cancels every running one and returns their ids, for an end to wait on.
  QList<JobId> stop_all();
  // Waits until every job in `ids` has ended or the deadline passes; removes the ended ones'
  // records and returns the ids still running.
  QList<JobId> wait_ended(const QList<JobId>& ids, QDeadlineTimer deadline, bool skip_abandoned);
  // Tells the pool to end and reaps the threads that do; true when no pool thread is left.
  // Workers busy with a job are only looked at; `wait_busy` waits for them too.
  bool stop_pool(bool wait_busy);

  void spawner_loop();
  void worker_loop(Worker* self);
  void post_ended(JobId id);

  mutable std::mutex mutex;
  std::condition_variable work_cv;   // a job was queued or the pool ends
  std::condition_variable spawn_cv;  // the spawner may have work
  std::condition_variable ended_cv;  // a job ended
  QHash<JobId, Record> jobs;
  std::deque<Pending> queue;
  std::vector<Worker*> workers;
  int idle = 0;
  int starting = 0;
  int spawn_failures = 0;
  bool pool_stopping = false;
  QThread* spawner = nullptr;
  JobId next_id = 0;
  bool shut_down = false;
  // The jobs the end of the program last left running.
  QStringList named_at_exit;
  // Lives on the GUI thread; every delivery is queued to it.
  HandoffReceiver* deliverer = nullptr;
};

QList<JobId> JobRunner::Impl::stop_all() {
  std::lock_guard<std::mutex> lock(mutex);
  shut_down = true;
  for (const auto& r : jobs) r.token.cancel();
  return jobs.keys();
}

bool JobRunner::Impl::take_ended(JobId id) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = jobs.find(id);
  if (it == jobs.end() || !it->ended) return false;
  QObject::disconnect(it->owner_link);
  jobs.erase(it);
  return true;
}

QList<JobId> JobRunner::Impl::wait_ended(const QList<JobId>& ids, QDeadlineTimer deadline, bool skip_abandoned) {
  std::unique_lock<std::mutex> lock(mutex);
  auto running = [&](JobId id) {
    auto it = jobs.find(id);
    return it != jobs.end() && !it->ended;
  };
  auto all_done = [&] {
    for (JobId id : ids) {
      auto it = jobs.find(id);
      if (it == jobs.end() || it->ended) continue;
      if (skip_abandoned && it->abandoned_at_exit) continue;
      return false;
    }
    return true;
  };
  if (deadline.isForever()) {
    ended_cv.wait(lock, all_done);
  } else {
    ended_cv.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())), all_done);
  }
  QList<JobId> left;
  for (JobId id : ids) {
    if (running(id)) {
      left << id;
      continue;
    }
    auto it = jobs.find(id);
    if (it != jobs.end()) {
      QObject::disconnect(it->owner_link);
      jobs.erase(it);
    }
  }
  return left;
}

void JobRunner::Impl::post_ended(JobId id) {
  post_handoff(deliverer, [this, id]() { take_ended(id); });
}

void JobRunner::Impl::worker_loop(Worker* self) {
  std::unique_lock<std::mutex> lock(mutex);
  --starting;
  for (;;) {
    while (queue.empty() && !pool_stopping) {
      ++idle;
      const bool woken = work_cv.wait_for(lock, WORKER_IDLE_EXIT, [&] { return !queue.empty() || pool_stopping; });
      --idle;
      if (!woken && idle >= WORKERS_KEPT_PARKED) {
        self->left = true;
        spawn_cv.notify_one();
        return;
      }
    }
    if (queue.empty()) break;  // the pool ends
    Pending job = std::move(queue.front());
    queue.pop_front();
    const JobId id = job.id;
    self->job = id;
    lock.unlock();
    job.body();
    // What the job left for deletion on this thread goes now, as at the end of a thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    job = Pending();  // the job's captures are freed here, on its own thread
    lock.lock();
    self->job = 0;
    auto it = jobs.find(id);
    if (it != jobs.end()) it->ended = true;
    ended_cv.notify_all();
    lock.unlock();
    post_ended(id);
    lock.lock();
  }
  self->left = true;
  spawn_cv.notify_one();
}

void JobRunner::Impl::spawner_loop() {
  std::unique_lock<std::mutex> lock(mutex);
  int prespawn = WORKERS_AT_START;
  for (;;) {
    // Reap the workers that have left.
    std::vector<Worker*> gone;
    for (auto it = workers.begin(); it != workers.end();) {
      if ((*it)->left) {
        gone.push_back(*it);
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    if (!gone.empty()) {
      lock.unlock();
      for (Worker* w : gone) {
        w->thread->wait();
        delete w->thread;
        delete w;
      }
      lock.lock();
      continue;
    }
    const int waiting = static_cast<int>(queue.size());
    const bool needed = waiting > idle + starting || (prespawn > 0 && !pool_stopping);
    if (needed && spawn_failures < 3) {
      if (prespawn > 0) --prespawn;
      ++starting;
      auto* w = new Worker;
      lock.unlock();
      w->thread = new BodyThread([this, w] { worker_loop(w); });
      {
        const ThreadStartScope marked;
        w->thread->start();
      }
      const bool ok = w->thread->isRunning() || w->thread->isFinished();
      lock.lock();
      if (ok) {
        spawn_failures = 0;
        workers.push_back(w);
        continue;
      }
      --starting;
      delete w->thread;
      delete w;
      ++spawn_failures;
      continue;
    }
    if (needed && idle + starting == 0 && std::none_of(workers.begin(), workers.end(), [](Worker* w) { return !w->left; })) {
      // No thread can be made and none is there to take the queue: its jobs cannot start.
      std::deque<Pending> refused;
      refused.swap(queue);
      for (const Pending& p : refused) {
        auto it = jobs.find(p.id);
        if (it != jobs.end()) it->ended = true;
      }
      ended_cv.notify_all();
      spawn_failures = 0;
      lock.unlock();
      for (Pending& p : refused) {
        p.could_not_start();
        post_ended(p.id);
      }
      refused.clear();
      lock.lock();
      continue;
    }
    if (pool_stopping && queue.empty()) return;
    if (needed) {
      // Try again shortly: threads may be short only for a moment.
      spawn_cv.wait_for(lock, std::chrono::milliseconds(50));
      spawn_failures = 0;
      continue;
    }
    spawn_cv.wait(lock);
  }
}

bool JobRunner::Impl::stop_pool(bool wait_busy) {
  std::vector<QThread*> threads;
  QThread* spawn = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pool_stopping = true;
    work_cv.notify_all();
    spawn_cv.notify_all();
    spawn = spawner;
  }
  bool all_gone = true;
  if (spawn) {
    if (spawn->wait(wait_busy ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(POOL_THREAD_EXIT_BOUND_MS))) {
      std::lock_guard<std::mutex> lock(mutex);
      spawner = nullptr;
      delete spawn;
    } else {
      return false;  // it still reaps workers: leave them to it
    }
  }
  std::vector<Worker*> pool;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pool = workers;
  }
  for (Worker* w : pool) {
    bool busy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      busy = w->job != 0;
    }
    QDeadlineTimer bound = wait_busy ? QDeadlineTimer(QDeadlineTimer::Forever)
                                     : QDeadlineTimer(busy ? 0 : POOL_THREAD_EXIT_BOUND_MS);
    if (!w->thread->wait(bound)) {
      all_gone = false;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      workers.erase(std::find(workers.begin(), workers.end(), w));
    }
    delete w->thread;
    delete w;
  }
  return all_gone;
}

namespace {

const char* job_kind_name(JobKind kind) {
  switch (kind) {
    case JobKind::SharpRender: return "sharp render";
    case JobKind::PageRender: return "page render";
    case JobKind::UpdateCheck: return "update check";
    case JobKind::PageOcr: return "page OCR";
    case JobKind::Synthesis: return "synthesis";
    case JobKind::Precache: return "precache";
    case JobKind::Search: return "search";
    case JobKind::Export: return "export";
    case JobKind::PrintPreview: return "print preview";
    case JobKind::Print: return "print";
    case JobKind::Open: return "document opening";
    case JobKind::Other: return "other";
  }
  return "other";
}

// The job running on this thread and its runner's state, for current_job_stopping_for_exit.
thread_local const CancelToken* t_job_token = nullptr;
thread_local const JobRunner::Impl* t_job_runner = nullptr;

}  // namespace

bool current_job_stopping_for_exit() {
  if (!t_job_token || !t_job_runner || !t_job_token->cancelled()) return false;
  std::lock_guard<std::mutex> lock(t_job_runner->mutex);
  return t_job_runner->shut_down;
}

bool current_job_cancelled() { return t_job_token && t_job_token->cancelled(); }

JobRunner& JobRunner::instance() {
  // Never destroyed: a thread abandoned at shutdown may still reach it while the process ends.
  static JobRunner* runner = new JobRunner();
  return *runner;
}

JobRunner::JobRunner() : impl_(std::make_unique<Impl>()) {
  impl_->deliverer = new HandoffReceiver();
  if (QCoreApplication* app = QCoreApplication::instance()) impl_->deliverer->moveToThread(app->thread());
  Impl* impl = impl_.get();
  impl->spawner = new BodyThread([impl] { impl->spawner_loop(); });
  impl->spawner->start();
}

JobRunner::~JobRunner() {
  // Only runners made by tests are destroyed; their jobs must not outlive them.
  shutdown_and_join(EXIT_JOB_REPORT_AFTER_MS);
  delete impl_->deliverer;
}

void JobRunner::_deliver(const QPointer<QObject>& receiver, std::function<void()> fn) {
  Impl* impl = impl_.get();
  post_handoff(impl->deliverer, [impl, receiver, fn = std::move(fn)]() {
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      if (impl->shut_down) return;
    }
    if (!receiver) return;
    fn();
  });
}

JobId JobRunner::_start_erased(JobKind kind, QObject* receiver, ErasedWork work, ErasedFailure on_failure,
                               ErasedProgress on_progress, CancelToken token) {
  JobId id = 0;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    id = ++impl_->next_id;
    refused = impl_->shut_down;
  }
  if (!refused && _refuse_start_hook) refused = _refuse_start_hook(kind);

  auto fail_to_start = [on_failure, id]() {
    on_failure(id, JobFailure{JobFailureKind::CouldNotStart, QStringLiteral("无法启动后台任务"), 0});
  };
  if (refused) {
    fail_to_start();
    return id;
  }

  const Impl* runner_state = impl_.get();
  auto body = [id, kind, token, work = std::move(work), on_failure, on_progress, runner_state]() mutable {
    t_job_token = &token;
    t_job_runner = runner_state;
    std::function<void(const JobProgress&)> progress;
    if (on_progress) progress = [on_progress, id](const JobProgress& p) { on_progress(id, p); };
    JobContext ctx(id, kind, token, std::move(progress));
    try {
      work(ctx);
    } catch (const JobCancelled&) {
      on_failure(id, JobFailure{JobFailureKind::Cancelled, QString(), 0});
    } catch (const JobError& e) {
      on_failure(id, JobFailure{JobFailureKind::Error, e.message(), e.code()});
    } catch (const std::exception& e) {
      on_failure(id, JobFailure{JobFailureKind::Error, QString::fromUtf8(e.what()), 0});
    } catch (...) {
      on_failure(id, JobFailure{JobFailureKind::Error, QStringLiteral("未知错误"), 0});
    }
    // The job's captures (documents, buffers) are freed here, on its own thread.
    work = nullptr;
    t_job_token = nullptr;
    t_job_runner = nullptr;
  };

  Impl* impl = impl_.get();
  QMetaObject::Connection owner_link;
  if (receiver)
    owner_link = QObject::connect(receiver, &QObject::destroyed, impl->deliverer, [impl, id]() {
      std::lock_guard<std::mutex> lock(impl->mutex);
      auto it = impl->jobs.find(id);
      if (it != impl->jobs.end()) it->token.cancel();
    });
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->jobs.insert(id, Impl::Record{token, kind, owner_link});
    impl->queue.push_back(Impl::Pending{id, std::move(body), fail_to_start});
    // A parked worker takes it at once; the spawner adds one when none is parked.
    if (impl->idle > 0) impl->work_cv.notify_one();
    impl->spawn_cv.notify_one();
  }
  return id;
}

void JobRunner::cancel(JobId id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (id == 0) {
    for (const auto& r : impl_->jobs) r.token.cancel();
    return;
  }
  auto it = impl_->jobs.find(id);
  if (it != impl_->jobs.end()) it->token.cancel();
}

// A job counts as running until the GUI thread has seen it end (or waited for it): a parked
// worker may finish a short job before the statement after its start, and the code that
// started it must not see it gone before its outcome has been handled.
bool JobRunner::is_running(JobId id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->jobs.contains(id);
}

int JobRunner::running_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->jobs.size();
}

bool JobRunner::wait(JobId id, int timeout_ms) {
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    const bool ended = impl_->ended_cv.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)), [&] {
      auto it = impl_->jobs.find(id);
      return it == impl_->jobs.end() || it->ended;
    });
    if (!ended) return false;
  }
  impl_->take_ended(id);
  return true;
}

bool JobRunner::shutdown(int bound_ms) {
  QDeadlineTimer deadline(bound_ms);
  const QList<JobId> left = impl_->wait_ended(impl_->stop_all(), deadline, false);
  // Threads still running a job are left to end on their own; the rest of the pool goes.
  const bool pool_gone = impl_->stop_pool(false);
  return left.isEmpty() && pool_gone;
}

void JobRunner::shutdown_and_join(int report_after_ms) {
  if (shutdown(report_after_ms)) return;
  // Every record is waited on (and so reaped), also of a job that ended while the pool was
  // being stopped; only those still running are named.
  QList<JobId> left;
  QStringList kinds;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto it = impl_->jobs.begin(); it != impl_->jobs.end(); ++it) {
      left << it.key();
      if (!it->ended) kinds << QString::fromLatin1(job_kind_name(it->kind));
    }
  }
  if (!kinds.isEmpty())
    console_print(QStringLiteral("⏳ 等待 %1 个后台任务结束: %2").arg(kinds.size()).arg(kinds.join(QStringLiteral(", "))));
  impl_->wait_ended(left, QDeadlineTimer(QDeadlineTimer::Forever), false);
  impl_->stop_pool(true);
}

bool JobRunner::is_shut_down() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->shut_down;
}

void JobRunner::abandon_at_exit(JobId id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->jobs.find(id);
  if (it != impl_->jobs.end()) it->abandoned_at_exit = true;
}

void JobRunner::abandon(JobId id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end()) return;
  it->token.cancel();
  it->abandoned_at_exit = true;
}

bool JobRunner::is_abandoned(JobId id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->jobs.find(id);
  return it != impl_->jobs.end() && it->abandoned_at_exit;
}

JobRunner::ExitJoin JobRunner::shutdown_for_exit(int bound_ms) {
  // An abandoned job is only looked at: one that has ended is reaped, one that runs is left.
  const QList<JobId> still = impl_->wait_ended(impl_->stop_all(), QDeadlineTimer(bound_ms), true);
  QStringList left, abandoned;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (JobId id : still) {
      auto it = impl_->jobs.find(id);
      if (it == impl_->jobs.end()) continue;
      (it->abandoned_at_exit ? abandoned : left) << QString::fromLatin1(job_kind_name(it->kind));
    }
  }
  const bool pool_gone = impl_->stop_pool(false);
  if (left.isEmpty() && abandoned.isEmpty() && pool_gone) return ExitJoin::AllEnded;
  QStringList named = left;
  named << abandoned;
  if (!named.isEmpty() && named != impl_->named_at_exit)
    console_print(QStringLiteral("⏹ 不再等待 %1 个后台任务: %2").arg(named.size()).arg(named.join(QStringLiteral(", "))));
  impl_->named_at_exit = named;  // the program's last call does not name them again
  return left.isEmpty() ? ExitJoin::OnlyAbandonedLeft : ExitJoin::JobsLeft;
}
