// How a late tick of the GUI thread splits into its own stall and a wait for a CPU, and the
// monitor that records own stalls.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/debug_log.h"
#include "core/pdfium.h"
#include "shell/gui_stall_monitor.h"
#include "shell/pdf_viewer.h"
#include "shell/ui_watchdog.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

// Drains the queue, then sleeps 2 ms, until the given wall time has passed. processEvents returns
// early once nothing is pending, so without the sleep this loop would burn CPU on the very thread
// whose stalls are measured.
void pump_events_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

// Reads the clock of the calling thread only. It stands still while the thread sleeps or waits for
// a CPU, unlike the wall clock in pump_events_for.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

TEST(GuiStall, SchedstatLinesAreReadOrRefused) {
  // The first two numbers are the time run and the time waited, in nanoseconds; leading blanks are
  // accepted. A lone number, an empty text, words and a negative number are refused. For a refused
  // line the zeros in run and wait are fillers, since the loop skips their comparison.
  struct Case {
    const char* text;
    bool ok;
    qint64 run, wait;
  } cases[] = {
      {"4080979 591691 1\n", true, 4080979, 591691},
      {"  12 34 56", true, 12, 34},
      {"12", false, 0, 0},
      {"", false, 0, 0},
      {"a b c", false, 0, 0},
      {"-1 5 2", false, 0, 0},
  };
  for (const Case& c : cases) {
    ThreadSchedStat s;
    EXPECT_EQ(parse_schedstat(QByteArray(c.text), &s), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s.run_ns, c.run) << c.text;
    EXPECT_EQ(s.wait_ns, c.wait) << c.text;
  }
  ThreadSchedStat own;
  EXPECT_TRUE(read_own_schedstat(&own)) << "the kernel gives no scheduler statistics";
}

TEST(GuiStall, ALateTickSplitsIntoOwnTimeAndWaitingForACpu) {
  constexpr qint64 MS = 1000000;
  // Lateness is gap minus interval, and own is lateness minus the CPU wait, not below 0. ran is
  // capped at own and blocked is what remains. In the last row 0.75 - 0.05 = 0.70 s late, less 0.1
  // waiting gives 0.6 own, of which 0.2 ran and 0.4 was blocked. In "half and half" 600 ms ran,
  // but only 0.5 s is own, so ran is 0.5. "only waited for a CPU" has 2.0 s of lateness against
  // 2.5 s of waiting, so own is 0.
  struct Case {
    const char* what;
    double gap, interval;
    qint64 ran_ms, cpu_wait_ms;
    double own, ran, blocked, cpu_wait;
  } cases[] = {
      {"on time", 1.0, 1.0, 5, 1, 0, 0, 0, 0.001},
      {"ran for the whole lateness", 3.0, 1.0, 2000, 0, 2.0, 2.0, 0, 0},
      {"blocked on a lock", 3.0, 1.0, 10, 0, 2.0, 0.01, 1.99, 0},
      {"only waited for a CPU", 3.0, 1.0, 300, 2500, 0, 0, 0, 2.5},
      {"half and half", 1.05, 0.05, 600, 500, 0.5, 0.5, 0, 0.5},
      {"ran less than own, the rest blocked", 0.75, 0.05, 200, 100, 0.6, 0.2, 0.4, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters start at large unequal values, so only their differences can give the expected
    // shares; using a total by mistake would show.
    const ThreadSchedStat before{1000 * MS, 7000 * MS};
    const ThreadSchedStat after{before.run_ns + c.ran_ms * MS, before.wait_ns + c.cpu_wait_ms * MS};
    const StallShare s = stall_share(c.gap, c.interval, &before, &after);
    EXPECT_TRUE(s.known);
    EXPECT_NEAR(s.own_sec, c.own, 1e-9);
    EXPECT_NEAR(s.ran_sec, c.ran, 1e-9);
    EXPECT_NEAR(s.blocked_sec, c.blocked, 1e-9);
    EXPECT_NEAR(s.cpu_wait_sec, c.cpu_wait, 1e-9);
    EXPECT_NEAR(s.ran_sec + s.blocked_sec, s.own_sec, 1e-9);
  }
  // Without statistics (at either end, or a counter that went back) the whole lateness is own.
  const ThreadSchedStat a{10, 10}, b{5, 20};
  // In the third pair the run counter falls from 10 to 5 while the wait counter rises from 10 to
  // 20: one counter going back is enough to make the share unknown. own is then 2.0 - 0.5 = 1.5 s.
  for (const StallShare& s : {stall_share(2.0, 0.5, nullptr, &a), stall_share(2.0, 0.5, &a, nullptr), stall_share(2.0, 0.5, &a, &b)}) {
    EXPECT_FALSE(s.known);
    EXPECT_DOUBLE_EQ(s.own_sec, 1.5);
  }
  // Equal snapshots mean nothing ran and nothing waited, so all of 3.4 - 1.0 = 2.4 s is blocked.
  // With a snapshot lacking, the text gives no figure at all and says unknown.
  StallShare shown = stall_share(3.4, 1.0, &a, &a);
  EXPECT_EQ(stall_share_text(shown), "own=2.40s (ran 0.00s, blocked 2.40s), cpu_wait=0.00s");
  EXPECT_EQ(stall_share_text(stall_share(3.4, 1.0, nullptr, &a)), "own=unknown");
}

TEST(GuiStall, TheReportLineIsWhatTheCheckOfEveryWholeProgramRunReads) {
  // 1.25 - 0.05 = 1.2 s late, less 100 ms of waiting, leaves 1100 ms own: 700 ran and 400 blocked.
  // wall_ms is the whole gap of 1250 ms, interval included.
  const ThreadSchedStat a{0, 0}, b{700 * 1000000LL, 100 * 1000000LL};
  const QString line = stall_report_line(stall_share(1.25, 0.05, &a, &b), 12.5, 4242);
  EXPECT_EQ(line,
            "stall own_ms=1100 wall_ms=1250 ran_ms=700 blocked_ms=400 cpu_wait_ms=100 known=1 ended_at_s=12.50 pid=4242");
  // The heading of the stack also speaks of a stall but must not be counted as one. The last line
  // has no ran_ms, which the parser marks with -1 so that it is not mistaken for a measured 0.
  const QList<ProgramStall> stalls =
      parse_program_stalls(line.toUtf8() + "\nstack of the GUI thread 450 ms into a stall:\nstall own_ms=210 x\n");
  ASSERT_EQ(stalls.size(), 2);
  EXPECT_EQ(stalls[0].own_ms, 1100);
  EXPECT_EQ(stalls[0].line, line);
  EXPECT_EQ(stalls[1].own_ms, 210);
  // What of it the thread computed, beside the own time the harness bounds.
  EXPECT_EQ(stalls[0].ran_ms, 700);
  EXPECT_EQ(stalls[1].ran_ms, -1);
}

// A real monitor on this thread: a busy stretch of 700 ms is recorded as an own stall with
// a stack picture of the thread, a quiet stretch is not.
TEST(GuiStall, TheMonitorRecordsAnOwnStallWithTheStack) {
  const QString path = make_test_dir("gui_stall_monitor") + "/report.txt";
  GuiStallMonitor monitor(path);
  monitor.start();
  pump_events_for(300);
  // 700 ms of this thread's own CPU time, however long a busy machine stretches it.
  volatile unsigned long spin = 0;
  const double until = thread_cpu_seconds() + 0.7;
  while (thread_cpu_seconds() < until) ++spin;
  // Events run again after the spin, so the late tick can arrive before the monitor is stopped.
  pump_events_for(300);
  monitor.stop();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray report = f.readAll();
  const QList<ProgramStall> stalls = parse_program_stalls(report);
  // Exactly one: the quiet 300 ms before and after the spin must add no record. The whole report
  // is printed on failure, since it holds the stack and the figures.
  ASSERT_EQ(stalls.size(), 1) << report.toStdString();
  // Own time is what no wait for a CPU explains: the spin, however loaded the machine.
  EXPECT_GE(stalls[0].own_ms, 500) << report.toStdString();
  EXPECT_LE(stalls[0].own_ms, 3000) << report.toStdString();
  EXPECT_GE(monitor.longest_own_sec(), 0.2);
  EXPECT_TRUE(report.contains("stack of the GUI thread")) << report.toStdString();
  EXPECT_TRUE(report.contains("--- Thread ")) << report.toStdString();
}

// The window's 1 s heartbeat: after a long gap its debug line tells how much was the GUI
// thread's own.
TEST(GuiStall, TheHeartbeatsGapLineTellsTheGuiThreadsOwnShare) {
  if (!DEBUG_LOG_ENABLED) GTEST_SKIP() << "the debug log is off";
  QFile::remove(debug_log_file_path());
  {
    // The window lives in its own scope, so it is gone before the log is read.
    PDFViewer w;
    // The next tick sees a gap of about 3.4 s, of which this thread spent none waiting.
    const double skew = 3.4;
    // The clock is swapped once the window exists, so its time jumps between two readings. An
    // offset present from the start would cancel out in every difference.
    w.set_monotonic_clock([skew] { return monotonic_seconds() + skew; });
    pump_events_for(UI_TICK_INTERVAL_MS + 500);
  }
  QFile f(debug_log_file_path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString log = QString::fromUtf8(f.readAll());
  const int at = log.indexOf("UI tick recovered after gap=");
  ASSERT_GE(at, 0) << log.toStdString();
  // Cuts from the found phrase to the end of its line. The pattern below ends in $, so the own
  // share has to be the last thing on that line.
  const QString line = log.mid(at).section('\n', 0, 0);
  EXPECT_TRUE(line.contains(QRegularExpression(
      "ai_panel_visible=False, own=\\d+\\.\\d\\ds \\(ran \\d+\\.\\d\\ds, blocked \\d+\\.\\d\\ds\\), cpu_wait=\\d+\\.\\d\\ds$")))
      << line.toStdString();
}

TEST(GuiStall, AFutexWaitIsReadFromTheThreadsSystemCallAndItsLockNamedByWhereItLies) {
  // The first field is the system call's number and the second its first argument. 202 is futex on
  // x86-64, whose first argument is the address waited on. Another call, no call at all or a null
  // address gives no value.
  const struct {
    const char* line;
    std::optional<quint64> addr;
  } calls[] = {
      {"202 0x7f3a1c0009e0 0x80 0x2 0x0 0x0 0x0 0x7ffd5e3c 0x7f3a2b1c", 0x7f3a1c0009e0ULL},
      {"7 0x55d0c1a0 0x3 0xffffffff 0x0 0x0 0x0 0x7ffd 0x7f", std::nullopt},  // poll
      {"running", std::nullopt},
      {"-1 0x7ffd5e3c 0x7f3a2b1c", std::nullopt},  // in the kernel, no system call
      {"202 0x0 0x80 0x2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : calls) EXPECT_EQ(futex_wait_address(QByteArray(c.line)), c.addr) << c.line;

  const QByteArray maps =
      "55d0c0000000-55d0c0200000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
      "7f1000000000-7f1000004000 rw-p 001d2000 fe:01 1234                       /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f2000000000-7f2000002000 rw-p 00038000 fe:01 1235                       /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n"
      "7f3000000000-7f3000010000 rw-p 006ae000 fe:01 1236                       /usr/lib/x86_64-linux-gnu/libQt5Gui.so.5.15.8\n"
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n";
  // The known lock covers 40 bytes, 0x28, from its start. 0x55d0c0001010 lies inside and gets its
  // name; 0x55d0c0001028 is the first byte past it and falls back to the heap mapping around it.
  // The known locks must therefore be tried before the mappings.
  const std::vector<KnownLock> known = {{0x55d0c0001000ULL, 40, "PDFium's global lock"}};
  const struct {
    quint64 addr;
    const char* named;
  } locks[] = {
      {0x55d0c0001000ULL, "PDFium's global lock"},
      {0x55d0c0001010ULL, "PDFium's global lock"},
      {0x55d0c0001028ULL, "a lock on the heap"},
      {0x7f2000000988ULL, "the dynamic loader's lock"},
      {0x7f1000000100ULL, "glibc's own"},
      {0x7f3000000200ULL, "among the globals of libQt5Gui.so.5.15.8"},
      {0x7f0000000040ULL, "anonymous memory"},
      {0x7ffd00000010ULL, "a thread's stack"},
      {0x10ULL, "nothing maps"},
  };
  for (const auto& c : locks)
    EXPECT_TRUE(lock_at_address(c.addr, maps, known).contains(QString::fromUtf8(c.named)))
        << std::hex << c.addr << ": " << lock_at_address(c.addr, maps, known).toStdString();
}

// A thread blocked on a mutex that another holds: the report names the lock and its holder,
// whose stack then follows.
TEST(GuiStall, AThreadBlockedOnAMutexIsToldWithTheLockAndTheThreadThatHoldsIt) {
  // Allocated on its own, because a mutex local to this function would lie on the stack and be
  // named so.
  auto heap_mutex = std::make_unique<std::mutex>();
  const struct {
    const char* what;
    std::function<void()> lock, unlock;
    const char* named;
  } cases[] = {
      {"PDFium's lock", [] { _PDFIUM_GLOBAL_LOCK.lock(); }, [] { _PDFIUM_GLOBAL_LOCK.unlock(); }, "PDFium's global lock"},
      {"a mutex of the heap", [&] { heap_mutex->lock(); }, [&] { heap_mutex->unlock(); }, "a lock on the heap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<long> holder_tid{0}, waiter_tid{0};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      c.lock();
      // Stored only after the lock is taken, so a non-zero id tells that the mutex is held. The
      // waiter may start only then, or it could get the lock first and never block.
      holder_tid.store(static_cast<long>(::syscall(SYS_gettid)));
      while (!release.load()) QThread::msleep(1);
      c.unlock();
    });
    ASSERT_TRUE(pump_until([&] { return holder_tid.load() != 0; }));
    std::thread waiter([&] {
      // Stored before locking, because the thread can publish nothing while it is blocked.
      waiter_tid.store(static_cast<long>(::syscall(SYS_gettid)));
      c.lock();
      c.unlock();
    });
    long named_holder = 0;
    QString text;
    // A known id does not yet mean the waiter sleeps on the futex, so the text is asked for again
    // until it is not empty. The id is tested first, so 0 is not looked up.
    pump_until([&] { return waiter_tid.load() && !(text = futex_wait_text(waiter_tid.load(), &named_holder)).isEmpty(); });
    EXPECT_TRUE(futex_wait_text(holder_tid.load(), nullptr).isEmpty()) << "the holder sleeps, but on no futex";
    // The text was captured while the waiter was blocked. Both threads are let go and joined
    // before it is checked.
    release.store(true);
    holder.join();
    waiter.join();
    EXPECT_TRUE(text.startsWith("waits on futex 0x")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.named))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("held by thread %1 (").arg(holder_tid.load()))) << text.toStdString();
    EXPECT_EQ(named_holder, holder_tid.load());
  }
}
