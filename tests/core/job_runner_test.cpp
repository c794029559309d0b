// The job runner: outcomes reach the GUI thread with their id, stale receivers get nothing,
// and shutdown is bounded.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "core/job_runner.h"
#include "support/test_support.h"

// Records which threads create threads, to show that starting a job creates none on the
// caller's thread: creating one takes the dynamic loader's lock, which a thread that loads a
// library holds for the whole load.
namespace {
std::atomic<bool> g_record_creators{false};
std::mutex g_creators_mutex;
std::set<pthread_t> g_creators;
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_record_creators) {
    std::lock_guard<std::mutex> lock(g_creators_mutex);
    g_creators.insert(pthread_self());
  }
  return next(thread, attr, start, arg);
}

TEST(JobRunner, ValueAndProgressReachTheGuiThreadInOrderWithTheJobId) {
  JobRunner runner;
  QObject receiver;
  std::vector<int> seen_progress;
  JobId done_id = 0;
  int value = 0;
  bool on_gui = false;
  QThread* worker_thread = nullptr;
  JobHandlers<int> h;
  h.done = [&](JobId id, int v) {
    done_id = id;
    value = v;
    on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
  };
  h.progress = [&](JobId, const JobProgress& p) { seen_progress.push_back(p.value); };
  const JobId id = runner.start<int>(JobKind::Other, &receiver, [&](JobContext& ctx) {
    worker_thread = QThread::currentThread();
    for (int i = 1; i <= 5; ++i) ctx.report_progress(i, 5);
    return 42;
  }, h);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(pump_until([&] { return done_id != 0; }));
  EXPECT_EQ(done_id, id);
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(on_gui);
  EXPECT_NE(worker_thread, QCoreApplication::instance()->thread());
  EXPECT_EQ(seen_progress, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(pump_until([&] { return runner.running_count() == 0; }));
}

TEST(JobRunner, FailuresCarryTheirKindMessageAndCode) {
  struct Case {
    const char* name;
    std::function<int(JobContext&)> work;
    JobFailureKind kind;
    QString message;
    int code;
  };
  const std::vector<Case> cases = {
      {"job error", [](JobContext&) -> int { throw JobError(QStringLiteral("渲染失败"), 7); }, JobFailureKind::Error,
       QStringLiteral("渲染失败"), 7},
      {"other exception", [](JobContext&) -> int { throw std::runtime_error("boom"); }, JobFailureKind::Error,
       QStringLiteral("boom"), 0},
      {"cancelled", [](JobContext& ctx) -> int {
         while (true) {
           ctx.throw_if_cancelled();
           QThread::msleep(1);
         }
       },
       JobFailureKind::Cancelled, QString(), 0},
  };
  JobRunner runner;
  for (const Case& c : cases) {
    QObject receiver;
    std::optional<JobFailure> failure;
    bool done = false;
    JobHandlers<int> h;
    h.done = [&](JobId, int) { done = true; };
    h.failed = [&](JobId, const JobFailure& f) { failure = f; };
    const JobId id = runner.start<int>(JobKind::Other, &receiver, c.work, h);
    if (c.kind == JobFailureKind::Cancelled) runner.cancel(id);
    ASSERT_TRUE(pump_until([&] { return failure.has_value(); })) << c.name;
    EXPECT_FALSE(done) << c.name;
    EXPECT_EQ(failure->kind, c.kind) << c.name;
    EXPECT_EQ(failure->message, c.message) << c.name;
    EXPECT_EQ(failure->code, c.code) << c.name;
  }
}

TEST(JobRunner, ReceiverGoneBeforeDeliveryGetsNothingAndTheJobStillEnds) {
  JobRunner runner;
  auto* receiver = new QObject();
  std::atomic<bool> release{false};
  bool called = false;
  JobHandlers<int> h;
  h.done = [&](JobId, int) { called = true; };
  const JobId id = runner.start<int>(JobKind::Other, receiver, [&](JobContext&) {
    while (!release) QThread::msleep(1);
    return 1;
  }, h);
  delete receiver;
  release = true;
  ASSERT_TRUE(runner.wait(id, 5000));
  pump_until([] { return false; }, 100);
  EXPECT_FALSE(called);
  EXPECT_FALSE(runner.is_running(id));
}

TEST(JobRunner, ThreadThatCannotStartIsDeliveredAsCouldNotStart) {
  JobRunner runner;
  runner.set_refuse_start_hook([](JobKind k) { return k == JobKind::SharpRender; });
  QObject receiver;
  std::optional<JobFailure> failure;
  bool ran = false;
  JobHandlers<int> h;
  h.failed = [&](JobId, const JobFailure& f) { failure = f; };
  const JobId id = runner.start<int>(JobKind::SharpRender, &receiver, [&](JobContext&) {
    ran = true;
    return 0;
  }, h);
  EXPECT_NE(id, 0u);
  ASSERT_TRUE(pump_until([&] { return failure.has_value(); }));
  EXPECT_EQ(failure->kind, JobFailureKind::CouldNotStart);
  EXPECT_FALSE(ran);
}

TEST(JobRunner, ShutdownCancelsWaitsWithABoundAndRefusesNewJobs) {
  JobRunner runner;
  QObject receiver;
  std::atomic<bool> stubborn_release{false};
  JobHandlers<int> h;
  // One job that honours its token, one that ignores it for a while.
  runner.start<int>(JobKind::Search, &receiver, [](JobContext& ctx) {
    while (!ctx.cancelled()) QThread::msleep(1);
    return 0;
  }, h);
  const JobId stubborn = runner.start<int>(JobKind::Export, &receiver, [&](JobContext&) {
    while (!stubborn_release) QThread::msleep(1);
    return 0;
  }, h);
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(runner.shutdown(200));
  // The stubborn job never ends by itself: returning at all shows the bound held; the margin
  // is for a busy machine.
  EXPECT_LT(t.elapsed(), 20000);
  EXPECT_TRUE(runner.is_running(stubborn));
  EXPECT_EQ(runner.running_count(), 1);
  EXPECT_TRUE(runner.is_shut_down());

  bool ran = false;
  runner.start<int>(JobKind::Other, &receiver, [&](JobContext&) {
    ran = true;
    return 0;
  }, h);
  stubborn_release = true;
  EXPECT_TRUE(runner.wait(stubborn, 5000));
  EXPECT_FALSE(ran);
}

TEST(JobRunner, DestroyedReceiverCancelsItsJob) {
  // Before, a job whose owner had gone ran on to its end and its result was only dropped.
  JobRunner runner;
  auto* receiver = new QObject();
  std::atomic<bool> saw_cancel{false}, give_up{false};
  const JobId id = runner.start<int>(JobKind::PageOcr, receiver, [&](JobContext& ctx) {
    while (!ctx.cancelled() && !give_up) QThread::msleep(1);
    saw_cancel = ctx.cancelled();
    return 0;
  }, JobHandlers<int>{});
  delete receiver;
  const bool ended = runner.wait(id, 20000);
  give_up = true;
  EXPECT_TRUE(ended);
  EXPECT_TRUE(saw_cancel);
}

TEST(JobRunner, ShutdownAndJoinWaitsForAJobThatOutlastsItsBound) {
  // Before, the end of a program left such a job running into the static destructors.
  JobRunner runner;
  QObject receiver;
  std::atomic<bool> release{false}, ended{false};
  std::atomic<bool> started{false};
  runner.start<int>(JobKind::Export, &receiver, [&](JobContext&) {
    started = true;
    while (!release) QThread::msleep(1);
    ended = true;
    return 0;
  }, JobHandlers<int>{});
  ASSERT_TRUE(pump_until([&] { return started.load(); }));
  // Released only once the join has given up on its bound.
  std::thread releaser([&] {
    while (!runner.is_shut_down()) QThread::msleep(1);
    QThread::msleep(100);
    release = true;
  });
  runner.shutdown_and_join(10);
  EXPECT_TRUE(ended);
  EXPECT_EQ(runner.running_count(), 0);
  releaser.join();
}

// A render stuck in a library call is given up while the program runs: its token is set (it
// stops at its next look, when there is one) and the end does not wait for it.
TEST(JobRunner, AnAbandonedJobIsCancelledAndTheEndDoesNotWaitForIt) {
  JobRunner runner;
  QObject receiver;
  std::atomic<bool> release{false}, saw_token{false};
  std::atomic<bool> started{false};
  const JobId stuck = runner.start<int>(JobKind::PageRender, &receiver, [&](JobContext& ctx) {
    started = true;
    while (!release) QThread::msleep(1);  // deaf to its token while inside the call
    saw_token = ctx.cancelled();
    return 0;
  }, JobHandlers<int>{});
  ASSERT_TRUE(pump_until([&] { return started.load(); }));
  EXPECT_FALSE(runner.is_abandoned(stuck));
  runner.abandon(stuck);
  EXPECT_TRUE(runner.is_abandoned(stuck));
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(runner.shutdown_for_exit(5000), JobRunner::ExitJoin::OnlyAbandonedLeft);
  EXPECT_LT(timer.elapsed(), 2000);
  // Test runners are destroyed: the thread must end first.
  release = true;
  EXPECT_TRUE(pump_until([&] { return runner.running_count() == 0; }));
  EXPECT_TRUE(saw_token);
}

TEST(JobSlot, ANewJobSupersedesAndCancelsTheOld) {
  QObject receiver;
  JobSlot slot;
  std::vector<JobId> taken;
  auto start = [&]() {
    JobHandlers<int> h;
    h.done = [&](JobId id, int) {
      if (slot.is_current(id)) taken.push_back(id);
    };
    return JobRunner::instance().start<int>(JobKind::SharpRender, &receiver, [](JobContext& ctx) {
      for (int i = 0; i < 50 && !ctx.cancelled(); ++i) QThread::msleep(2);
      return 0;
    }, h);
  };
  const JobId first = start();
  slot.set(first);
  const JobId second = start();
  slot.set(second);
  ASSERT_TRUE(JobRunner::instance().wait(first, 5000));
  ASSERT_TRUE(JobRunner::instance().wait(second, 5000));
  pump_until([&] { return !taken.empty(); }, 2000);
  pump_until([] { return false; }, 50);
  EXPECT_EQ(taken, (std::vector<JobId>{second}));
  EXPECT_FALSE(slot.is_current(first));
}

TEST(JobRunner, TheEndOfTheProgramWaitsOnlyForJobsThatCanStop) {
  // Before, the end of the program waited for a job no cancel reaches (a start-up probe)
  // for as long as it ran: tens of seconds on a busy machine.
  struct Case {
    const char* what;
    bool abandoned_runs;  // an abandoned job that ignores its token
    bool stubborn_runs;   // a job that should stop but ignores its token
    JobRunner::ExitJoin expected;
  } cases[] = {
      {"only jobs that stop", false, false, JobRunner::ExitJoin::AllEnded},
      {"an abandoned job still runs", true, false, JobRunner::ExitJoin::OnlyAbandonedLeft},
      {"a job past its bound", false, true, JobRunner::ExitJoin::JobsLeft},
      {"both", true, true, JobRunner::ExitJoin::JobsLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobRunner runner;
    QObject receiver;
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    runner.start<int>(JobKind::Search, &receiver, [&](JobContext& ctx) {
      ++started;
      while (!ctx.cancelled()) QThread::msleep(1);
      return 0;
    }, JobHandlers<int>{});
    int expected_started = 1;
    if (c.abandoned_runs) {
      ++expected_started;
      const JobId probe = runner.start<int>(JobKind::Other, &receiver, [&](JobContext&) {
        ++started;
        while (!release) QThread::msleep(1);
        return 0;
      }, JobHandlers<int>{});
      runner.abandon_at_exit(probe);
    }
    if (c.stubborn_runs) {
      ++expected_started;
      runner.start<int>(JobKind::Export, &receiver, [&](JobContext&) {
        ++started;
        while (!release) QThread::msleep(1);
        return 0;
      }, JobHandlers<int>{});
    }
    ASSERT_TRUE(pump_until([&] { return started.load() == expected_started; }));
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(runner.shutdown_for_exit(c.stubborn_runs ? 300 : 20000), c.expected);
    // An abandoned job alone is never waited for; the margin is for a busy machine.
    if (!c.stubborn_runs) EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(runner.running_count(), (c.abandoned_runs ? 1 : 0) + (c.stubborn_runs ? 1 : 0));
    release = true;  // the runner's own end joins what is left
  }
}

TEST(JobRunner, StartingJobsCreatesNoThreadOnTheCallersThreadAndABurstRunsAtOnce) {
  JobRunner runner;
  QObject receiver;
  g_record_creators = true;
  // More jobs at once than the pool keeps parked, all blocking until released: each needs a
  // thread of its own, made off the caller's thread, and all run together.
  constexpr int burst = 12;
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  JobHandlers<int> h;
  h.done = [&](JobId, int) { ++done; };
  for (int i = 0; i < burst; ++i)
    runner.start<int>(JobKind::Other, &receiver, [&](JobContext&) {
      ++running;
      while (!release) QThread::msleep(1);
      return 0;
    }, h);
  const bool all_ran = pump_until([&] { return running.load() == burst; });
  release = true;
  ASSERT_TRUE(all_ran) << running.load();
  ASSERT_TRUE(pump_until([&] { return done.load() == burst && runner.running_count() == 0; }));
  // A second round reuses the parked threads and still creates none here.
  std::atomic<int> second{0};
  JobHandlers<int> h2;
  h2.done = [&](JobId, int) { ++second; };
  for (int i = 0; i < 3; ++i) runner.start<int>(JobKind::Other, &receiver, [](JobContext&) { return 1; }, h2);
  ASSERT_TRUE(pump_until([&] { return second.load() == 3; }));
  g_record_creators = false;
  std::lock_guard<std::mutex> lock(g_creators_mutex);
  EXPECT_EQ(g_creators.count(pthread_self()), 0u);
  EXPECT_FALSE(g_creators.empty());  // the hook saw the pool's threads being made
}

// A cache written with its sync left for later: on the GUI thread the sync runs as a job, so
// no thread is made there; both the new file and the one it replaced are closed once synced,
// and also when the job could not start.
TEST(JobRunner, ABackgroundSyncedWriteOnTheGuiThreadMakesNoThreadThereAndClosesItsFiles) {
  JobRunner& runner = JobRunner::instance();  // made before the recording: it starts its spawner
  const QString dir = make_test_dir("background_sync");
  // Files of the folder this process holds open, the replaced ones ("… (deleted)") included.
  const auto open_here = [&] {
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System))
      n += QFile::symLinkTarget(fds.filePath(fd)).startsWith(dir) ? 1 : 0;
    return n;
  };
  struct Case {
    const char* what;
    bool refused;
  } cases[] = {{"synced on a job", false}, {"the job refused", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString path = dir + "/" + c.what + ".json";
    ASSERT_TRUE(atomic_write_file(path, "old"));
    runner.set_refuse_start_hook([&](JobKind) { return c.refused; });
    g_record_creators = true;
    QString error;
    ASSERT_TRUE(atomic_write_file(path, "new", &error, WriteSync::InBackground)) << error.toStdString();
    g_record_creators = false;
    runner.set_refuse_start_hook({});
    EXPECT_TRUE(pump_until([&] { return open_here() == 0 && runner.running_count() == 0; })) << open_here() << " open";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("new"));
    std::lock_guard<std::mutex> lock(g_creators_mutex);
    EXPECT_EQ(g_creators.count(pthread_self()), 0u);
  }
}
