// The job runner: one QThread per job, outcomes posted to the GUI thread.
#include "core/job_runner.h"
#include "core/job_cancel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QStringList>
#include <QThread>

#include <mutex>

#include "core/console.h"

namespace {

class JobThread : public QThread {
 public:
  explicit JobThread(std::function<void()> body) : body_(std::move(body)) {}

 protected:
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace

struct JobRunner::Impl {
  struct Record {
    JobThread* thread = nullptr;
    CancelToken token;
    JobKind kind = JobKind::Other;
    // The receiver's destruction cancels the job; dropped when the job ends.
    QMetaObject::Connection owner_link;
    bool abandoned_at_exit = false;
  };
  // Takes the record of a job whose thread has ended, or nullptr.
  JobThread* take_ended(JobId id);
  // Refuses new jobs, cancels every running one and returns them, for an end to wait on.
  QHash<JobId, Record> stop_all();
  mutable std::mutex mutex;
  QHash<JobId, Record> jobs;
  JobId next_id = 0;
  bool shut_down = false;
  // The jobs the end of the program last left running.
  QStringList named_at_exit;
  // Lives on the GUI thread; every delivery is queued to it.
  QObject* deliverer = nullptr;
};

QHash<JobId, JobRunner::Impl::Record> JobRunner::Impl::stop_all() {
  std::lock_guard<std::mutex> lock(mutex);
  shut_down = true;
  for (const auto& r : jobs) r.token.cancel();
  return jobs;
}

JobThread* JobRunner::Impl::take_ended(JobId id) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = jobs.find(id);
  if (it == jobs.end()) return nullptr;
  QObject::disconnect(it->owner_link);
  JobThread* t = it->thread;
  jobs.erase(it);
  return t;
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
  impl_->deliverer = new QObject();
  if (QCoreApplication* app = QCoreApplication::instance()) impl_->deliverer->moveToThread(app->thread());
}

JobRunner::~JobRunner() {
  // Only runners made by tests are destroyed; their jobs must not outlive them.
  shutdown_and_join(EXIT_JOB_REPORT_AFTER_MS);
  delete impl_->deliverer;
}

void JobRunner::_deliver(const QPointer<QObject>& receiver, std::function<void()> fn) {
  Impl* impl = impl_.get();
  QMetaObject::invokeMethod(
      impl->deliverer,
      [impl, receiver, fn = std::move(fn)]() {
        {
          std::lock_guard<std::mutex> lock(impl->mutex);
          if (impl->shut_down) return;
        }
        if (!receiver) return;
        fn();
      },
      Qt::QueuedConnection);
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

  auto fail_to_start = [&]() {
    on_failure(id, JobFailure{JobFailureKind::CouldNotStart, QStringLiteral("无法启动后台任务"), 0});
    return id;
  };
  if (refused) return fail_to_start();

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

  auto* thread = new JobThread(std::move(body));
  if (QObject* gui = impl_->deliverer; gui && gui->thread() != thread->thread()) thread->moveToThread(gui->thread());
  Impl* impl = impl_.get();
  QObject::connect(
      thread, &QThread::finished, impl->deliverer,
      [impl, id]() {
        if (JobThread* t = impl->take_ended(id)) t->deleteLater();  // else taken by shutdown
      },
      Qt::QueuedConnection);
  QMetaObject::Connection owner_link;
  if (receiver)
    owner_link = QObject::connect(receiver, &QObject::destroyed, impl->deliverer, [impl, id]() {
      std::lock_guard<std::mutex> lock(impl->mutex);
      auto it = impl->jobs.find(id);
      if (it != impl->jobs.end()) it->token.cancel();
    });
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->jobs.insert(id, Impl::Record{thread, token, kind, owner_link});
  }
  thread->start();
  if (!thread->isRunning() && !thread->isFinished()) {
    impl_->take_ended(id);
    delete thread;
    return fail_to_start();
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

bool JobRunner::is_running(JobId id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->jobs.find(id);
  return it != impl_->jobs.end() && !it->thread->isFinished();
}

int JobRunner::running_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  int n = 0;
  for (const auto& r : impl_->jobs) n += r.thread->isFinished() ? 0 : 1;
  return n;
}

bool JobRunner::wait(JobId id, int timeout_ms) {
  JobThread* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->jobs.find(id);
    if (it == impl_->jobs.end()) return true;
    t = it->thread;
  }
  // The record (and so the thread object) is removed only on the GUI thread, which is here.
  return t->wait(QDeadlineTimer(timeout_ms));
}

bool JobRunner::shutdown(int bound_ms) {
  const QHash<JobId, Impl::Record> jobs = impl_->stop_all();
  QDeadlineTimer deadline(bound_ms);
  bool all_ended = true;
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (it->thread->wait(deadline)) {
      delete impl_->take_ended(it.key());
    } else {
      // Left running: never destroyed while running; the record keeps it reachable.
      all_ended = false;
    }
  }
  return all_ended;
}

void JobRunner::shutdown_and_join(int report_after_ms) {
  if (shutdown(report_after_ms)) return;
  QHash<JobId, Impl::Record> left;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    left = impl_->jobs;
  }
  QStringList kinds;
  for (const auto& r : left) kinds << QString::fromLatin1(job_kind_name(r.kind));
  console_print(QStringLiteral("⏳ 等待 %1 个后台任务结束: %2").arg(left.size()).arg(kinds.join(QStringLiteral(", "))));
  for (auto it = left.begin(); it != left.end(); ++it) {
    it->thread->wait();
    delete impl_->take_ended(it.key());
  }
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
  const QHash<JobId, Impl::Record> jobs = impl_->stop_all();
  QDeadlineTimer deadline(bound_ms);
  QStringList left, abandoned;
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    // An abandoned job is only looked at: one that has ended is reaped, one that runs is left.
    if (it->thread->wait(it->abandoned_at_exit ? QDeadlineTimer(0) : deadline)) {
      delete impl_->take_ended(it.key());
    } else {
      (it->abandoned_at_exit ? abandoned : left) << QString::fromLatin1(job_kind_name(it->kind));
    }
  }
  if (left.isEmpty() && abandoned.isEmpty()) return ExitJoin::AllEnded;
  QStringList named = left;
  named << abandoned;
  if (named != impl_->named_at_exit) console_print(QStringLiteral("⏹ 不再等待 %1 个后台任务: %2").arg(named.size()).arg(named.join(QStringLiteral(", "))));
  impl_->named_at_exit = named;  // the program's last call does not name them again
  return left.isEmpty() ? ExitJoin::OnlyAbandonedLeft : ExitJoin::JobsLeft;
}
