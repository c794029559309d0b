// The job runner: one QThread per job, outcomes posted to the GUI thread.
#include "core/job_runner.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QThread>

#include <mutex>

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
  };
  mutable std::mutex mutex;
  QHash<JobId, Record> jobs;
  JobId next_id = 0;
  bool shut_down = false;
  // Lives on the GUI thread; every delivery is queued to it.
  QObject* deliverer = nullptr;
};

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
  cancel(0);
  std::vector<JobThread*> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->shut_down = true;
    for (const auto& r : impl_->jobs) threads.push_back(r.thread);
    impl_->jobs.clear();
  }
  for (JobThread* t : threads) {
    t->wait();
    delete t;
  }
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
  (void)receiver;

  auto fail_to_start = [&]() {
    on_failure(id, JobFailure{JobFailureKind::CouldNotStart, QStringLiteral("无法启动后台任务"), 0});
    return id;
  };
  if (refused) return fail_to_start();

  auto body = [id, kind, token, work = std::move(work), on_failure, on_progress]() mutable {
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
  };

  auto* thread = new JobThread(std::move(body));
  if (QObject* gui = impl_->deliverer; gui && gui->thread() != thread->thread()) thread->moveToThread(gui->thread());
  Impl* impl = impl_.get();
  QObject::connect(
      thread, &QThread::finished, impl->deliverer,
      [impl, id]() {
        JobThread* t = nullptr;
        {
          std::lock_guard<std::mutex> lock(impl->mutex);
          auto it = impl->jobs.find(id);
          if (it == impl->jobs.end()) return;  // taken by shutdown
          t = it->thread;
          impl->jobs.erase(it);
        }
        t->deleteLater();
      },
      Qt::QueuedConnection);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->jobs.insert(id, Impl::Record{thread, token, kind});
  }
  thread->start();
  if (!thread->isRunning() && !thread->isFinished()) {
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->jobs.remove(id);
    }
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
  QHash<JobId, Impl::Record> jobs;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->shut_down = true;
    for (const auto& r : impl_->jobs) r.token.cancel();
    jobs = impl_->jobs;
  }
  QDeadlineTimer deadline(bound_ms);
  bool all_ended = true;
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (it->thread->wait(deadline)) {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->jobs.remove(it.key());
      delete it->thread;
    } else {
      // Left running: never destroyed while running; the record keeps it reachable.
      all_ended = false;
    }
  }
  return all_ended;
}

bool JobRunner::is_shut_down() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->shut_down;
}
