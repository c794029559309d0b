// The one job runner: every background job runs here on a worker thread of its own, with a
// cancel token and progress, and its outcome is delivered to a receiver on the GUI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// What a job does; results are tagged with it so a receiver can tell its concerns apart.
enum class JobKind {
  SharpRender,
  PageRender,  // the paged view's picture of the current page or pair
  UpdateCheck,
  PageOcr,
  Synthesis,
  Precache,
  Search,
  Export,
  PrintPreview,
  Print,
  Open,
  Other,
};

// How long the end of the program waits for its jobs before it names those still running
// (and goes on waiting for them).
constexpr int EXIT_JOB_REPORT_AFTER_MS = 3000;

// Ids are unique in the process and never 0 (0 means "no job").
using JobId = quint64;

// Shared between the starter and the job; cancelling is a request the job polls. A job that
// sees the cancel also sees what its starter wrote before it (the handlers a close connects
// for the job's last signal).
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_release); }
  bool cancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct JobProgress {
  int value = 0;
  int maximum = 0;
  QString label;
};

// Why a job ended without a result.
enum class JobFailureKind {
  Error,          // the job reported a failure (JobError) or threw
  Cancelled,      // the job saw its token and stopped
  CouldNotStart,  // no thread could be started
};

struct JobFailure {
  JobFailureKind kind = JobFailureKind::Error;
  QString message;  // for people
  int code = 0;     // the subsystem's own typed kind, cast to int by the job
};

// Thrown by a job to fail with a message (and a subsystem code).
class JobError : public std::exception {
 public:
  explicit JobError(QString message, int code = 0) : message_(std::move(message)), code_(code) {}
  const char* what() const noexcept override { return "job failed"; }
  const QString& message() const { return message_; }
  int code() const { return code_; }

 private:
  QString message_;
  int code_;
};

// Thrown by a job (or by JobContext::throw_if_cancelled) when it stops for its token.
class JobCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "job cancelled"; }
};

// What a job sees on its thread.
class JobContext {
 public:
  JobContext(JobId id, JobKind kind, CancelToken token, std::function<void(const JobProgress&)> progress)
      : id_(id), kind_(kind), token_(std::move(token)), progress_(std::move(progress)) {}
  JobId id() const { return id_; }
  JobKind kind() const { return kind_; }
  const CancelToken& token() const { return token_; }
  bool cancelled() const { return token_.cancelled(); }
  void throw_if_cancelled() const {
    if (token_.cancelled()) throw JobCancelled();
  }
  // Delivered to the receiver's progress handler on the GUI thread (in order).
  void report_progress(int value, int maximum, const QString& label = QString()) const {
    if (progress_) progress_(JobProgress{value, maximum, label});
  }

 private:
  JobId id_;
  JobKind kind_;
  CancelToken token_;
  std::function<void(const JobProgress&)> progress_;
};

// The handlers of one job; each runs on the GUI thread, and none runs once the receiver is
// gone. `done` gets the job's value.
template <class R>
struct JobHandlers {
  std::function<void(JobId, R)> done;
  std::function<void(JobId, const JobFailure&)> failed;
  std::function<void(JobId, const JobProgress&)> progress;
};

class JobRunner {
 public:
  // The process-wide runner (made on first use; needs the application object).
  static JobRunner& instance();
  // Tests make runners of their own; destroying one cancels its jobs and waits for them.
  JobRunner();
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Runs `work` on a new thread. The outcome goes to `receiver`'s handlers on the GUI
  // thread: `done` with the value, or `failed` (a JobError, another exception, a cancel or
  // a thread that could not start; a cancel is delivered too, so a caller that waits can
  // end its wait). A receiver that is destroyed cancels its jobs; nothing reaches it after.
  // Returns the job's id; a job that could not start still gets an id and its failure is
  // delivered.
  template <class R>
  JobId start(JobKind kind, QObject* receiver, std::function<R(JobContext&)> work, JobHandlers<R> handlers,
              CancelToken token = CancelToken());

  // Asks a job to stop; its thread ends when the job next looks at its token.
  void cancel(JobId id);
  bool is_running(JobId id) const;
  int running_count() const;
  // Waits for one job's thread to end, at most timeout_ms; true when it has ended.
  bool wait(JobId id, int timeout_ms);
  // Gives up on a job stuck in a call that never returns (a page PDFium never finishes): its
  // token is cancelled, its outcome is for nobody, and the end of the program does not wait
  // for it (abandon_at_exit).
  void abandon(JobId id);
  bool is_abandoned(JobId id) const;
  // Cancels every job and waits for their threads, at most bound_ms in all. Threads still
  // running after that are left to end on their own (never destroyed while running); their
  // outcomes are dropped. Returns true when every thread ended.
  bool shutdown(int bound_ms);
  // The end of the program (or of a test program): cancels every job, refuses new ones and
  // waits until every thread has ended, so none runs into the static destructors. Jobs still
  // running after report_after_ms are named on the console and waited for all the same.
  void shutdown_and_join(int report_after_ms);
  // After shutdown, new jobs fail to start (CouldNotStart).
  bool is_shut_down() const;

  // Marks a job that cannot be stopped (a library call that never looks at its token) as one
  // the end of the program does not wait for. Such a job must hold nothing that the program's
  // teardown frees: it runs on until the process ends.
  void abandon_at_exit(JobId id);
  enum class ExitJoin {
    AllEnded,           // no job thread is left
    OnlyAbandonedLeft,  // only abandoned jobs still run
    JobsLeft,           // a job that should have stopped still runs past the bound
  };
  // The end of the program: cancels every job and waits at most bound_ms for those not
  // abandoned. Unless every thread has ended, the caller ends the process with _exit instead
  // of running the teardown under a live thread (after JobsLeft, before anything the jobs
  // may use is freed). Jobs still running are named on the console.
  ExitJoin shutdown_for_exit(int bound_ms);

  // Test hook: when set and returning true, the next start behaves as if no thread could
  // be started. An empty hook refuses nothing.
  void set_refuse_start_hook(std::function<bool(JobKind)> hook) { _refuse_start_hook = std::move(hook); }

  struct Impl;

 private:
  using ErasedWork = std::function<void(JobContext&)>;
  using ErasedFailure = std::function<void(JobId, const JobFailure&)>;
  using ErasedProgress = std::function<void(JobId, const JobProgress&)>;
  JobId _start_erased(JobKind kind, QObject* receiver, ErasedWork work, ErasedFailure on_failure,
                      ErasedProgress on_progress, CancelToken token);
  // Queues `fn` to the GUI thread, run only while `receiver` lives and the runner is not shut
  // down.
  void _deliver(const QPointer<QObject>& receiver, std::function<void()> fn);
  std::unique_ptr<Impl> impl_;
  std::function<bool(JobKind)> _refuse_start_hook;
};

// True on a job's thread once the runner shuts down (the program ends): long library calls
// that cannot see the job's token (a recognition) ask it to stop early; their result is
// dropped with the job's.
bool current_job_stopping_for_exit();

// The current job of one concern: starting a new one supersedes (and cancels) the old, and a
// result is taken only when its id is still current.
class JobSlot {
 public:
  JobId current() const { return current_; }
  bool is_current(JobId id) const { return id != 0 && id == current_; }
  // Makes `id` current, cancelling the job it replaces.
  void set(JobId id) {
    if (current_ != 0 && current_ != id) JobRunner::instance().cancel(current_);
    current_ = id;
  }
  // Forgets the current job and asks it to stop.
  void cancel() {
    if (current_ != 0) JobRunner::instance().cancel(current_);
    current_ = 0;
  }
  // Forgets the current job without stopping it (its result will be dropped).
  void clear() { current_ = 0; }

 private:
  JobId current_ = 0;
};

template <class R>
JobId JobRunner::start(JobKind kind, QObject* receiver, std::function<R(JobContext&)> work,
                       JobHandlers<R> handlers, CancelToken token) {
  static_assert(!std::is_reference<R>::value, "jobs return values");
  QPointer<QObject> target(receiver);
  auto done = std::make_shared<std::function<void(JobId, R)>>(std::move(handlers.done));
  auto failed = std::make_shared<std::function<void(JobId, const JobFailure&)>>(std::move(handlers.failed));
  auto progress = std::make_shared<std::function<void(JobId, const JobProgress&)>>(std::move(handlers.progress));

  ErasedWork erased = [this, work = std::move(work), target, done](JobContext& ctx) mutable {
    auto boxed = std::make_shared<R>(work(ctx));
    const JobId id = ctx.id();
    _deliver(target, [done, boxed, id]() {
      if (*done) (*done)(id, std::move(*boxed));
    });
  };
  ErasedFailure on_failure = [this, target, failed](JobId id, const JobFailure& f) {
    _deliver(target, [failed, f, id]() {
      if (*failed) (*failed)(id, f);
    });
  };
  ErasedProgress on_progress;
  if (*progress) {
    on_progress = [this, target, progress](JobId id, const JobProgress& p) {
      _deliver(target, [progress, p, id]() { (*progress)(id, p); });
    };
  }
  return _start_erased(kind, receiver, std::move(erased), std::move(on_failure), std::move(on_progress),
                       std::move(token));
}
