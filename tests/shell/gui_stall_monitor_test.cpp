// How a late tick of the GUI thread splits into its own stall and a wait for a CPU, and the
// monitor that records own stalls.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <time.h>


#include "core/debug_log.h"
#include "shell/gui_stall_monitor.h"
#include "shell/pdf_viewer.h"
#include "shell/ui_watchdog.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

void pump_events_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

TEST(GuiStall, SchedstatLinesAreReadOrRefused) {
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
  for (const StallShare& s : {stall_share(2.0, 0.5, nullptr, &a), stall_share(2.0, 0.5, &a, nullptr), stall_share(2.0, 0.5, &a, &b)}) {
    EXPECT_FALSE(s.known);
    EXPECT_DOUBLE_EQ(s.own_sec, 1.5);
  }
  StallShare shown = stall_share(3.4, 1.0, &a, &a);
  EXPECT_EQ(stall_share_text(shown), "own=2.40s (ran 0.00s, blocked 2.40s), cpu_wait=0.00s");
  EXPECT_EQ(stall_share_text(stall_share(3.4, 1.0, nullptr, &a)), "own=unknown");
}

TEST(GuiStall, TheReportLineIsWhatTheCheckOfEveryWholeProgramRunReads) {
  const ThreadSchedStat a{0, 0}, b{700 * 1000000LL, 100 * 1000000LL};
  const QString line = stall_report_line(stall_share(1.25, 0.05, &a, &b), 12.5, 4242);
  EXPECT_EQ(line,
            "stall own_ms=1100 wall_ms=1250 ran_ms=700 blocked_ms=400 cpu_wait_ms=100 known=1 ended_at_s=12.50 pid=4242");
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
  pump_events_for(300);
  monitor.stop();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray report = f.readAll();
  const QList<ProgramStall> stalls = parse_program_stalls(report);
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
    PDFViewer w;
    // The next tick sees a gap of about 3.4 s, of which this thread spent none waiting.
    const double skew = 3.4;
    w.set_monotonic_clock([skew] { return monotonic_seconds() + skew; });
    pump_events_for(UI_TICK_INTERVAL_MS + 500);
  }
  QFile f(debug_log_file_path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString log = QString::fromUtf8(f.readAll());
  const int at = log.indexOf("UI tick recovered after gap=");
  ASSERT_GE(at, 0) << log.toStdString();
  const QString line = log.mid(at).section('\n', 0, 0);
  EXPECT_TRUE(line.contains(QRegularExpression(
      "ai_panel_visible=False, own=\\d+\\.\\d\\ds \\(ran \\d+\\.\\d\\ds, blocked \\d+\\.\\d\\ds\\), cpu_wait=\\d+\\.\\d\\ds$")))
      << line.toStdString();
}
