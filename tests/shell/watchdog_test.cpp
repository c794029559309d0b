// Heartbeat and watchdog decisions, and the watchdog thread with an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/ui_watchdog.h"

// The steps are one sequence, not separate cases: each decision's warned flag goes into the next
// call, so reordering the rows changes the expected reports.
TEST(Heartbeat, OnlyTheFirstOfSeveralLongGapsIsReported) {
  struct Step {
    double gap;
    bool report;
  } steps[] = {
      {UI_TICK_GAP_WARN_SEC - 1.5, false},  // a normal tick
      {UI_TICK_GAP_WARN_SEC + 0.5, true},   // the first long gap
      {UI_TICK_GAP_WARN_SEC + 0.5, false},  // a second one in a row
      {UI_TICK_GAP_WARN_SEC + 0.1, false},
      {UI_TICK_GAP_WARN_SEC - 1.5, false},  // a short gap ends the row
      {UI_TICK_GAP_WARN_SEC, true},         // the limit itself counts as long
      {UI_TICK_GAP_WARN_SEC - 1.6, false},
      {UI_TICK_GAP_WARN_SEC * 4, true},
  };
  bool warned = false;
  for (const Step& s : steps) {
    const HeartbeatDecision d = heartbeat_decision(s.gap, warned);
    EXPECT_EQ(d.report, s.report) << s.gap;
    // Carrying the flag forward is what silences the second and third long gaps; a short gap
    // clears it, so the next long one is reported again.
    warned = d.warned;
  }
  EXPECT_EQ(heartbeat_gap_message(3.0, false), "UI tick recovered after gap=3.00s, ai_panel_visible=False");
  EXPECT_EQ(heartbeat_gap_message(2.5, true), "UI tick recovered after gap=2.50s, ai_panel_visible=True");
}

// Times are plain seconds on a made-up clock. A last_report of 0 lies 1000 s back, so in those
// rows only visibility and the threshold decide.
TEST(Watchdog, ThresholdsVisibilityAndOneReportAMinute) {
  struct Case {
    const char* what;
    bool visible, ai;
    double now, last_tick, last_report;
    bool report;
  } cases[] = {
      {"20 s with the AI panel", true, true, 1000, 980, 0, true},
      {"20 s without the panel", true, false, 1000, 980, 0, false},
      {"the threshold without the panel", true, false, 1000, 1000 - WATCHDOG_THRESHOLD_SEC, 0, true},
      {"just below the threshold with the panel", true, true, 1000, 1000 - WATCHDOG_AI_PANEL_THRESHOLD_SEC + 0.1, 0,
       false},
      {"window not shown", false, true, 1000, 0, 0, false},
      {"reported just under a minute ago", true, true, 1000, 900, 1000 - WATCHDOG_MIN_REPORT_INTERVAL_SEC + 1, false},
      {"reported a minute ago", true, true, 1000, 900, 1000 - WATCHDOG_MIN_REPORT_INTERVAL_SEC, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchdog_decision(c.visible, c.ai, c.now, c.last_tick, c.last_report).report, c.report) << c.what;
  }
  // stalled_sec is the whole time since the last tick, 1000 - 950 = 50, not the part beyond the
  // threshold.
  const WatchdogDecision d = watchdog_decision(true, false, 1000, 950, 0);
  EXPECT_DOUBLE_EQ(d.threshold_sec, WATCHDOG_THRESHOLD_SEC);
  EXPECT_DOUBLE_EQ(d.stalled_sec, 50.0);

  // A stall of three minutes, seen at every wake-up: at most one report a minute.
  int reports = 0;
  double last_report = 0;
  // Only a report moves last_report, so the minute runs from report to report. If the first came
  // at 1015, the next would come at 1075 and 1135, and 1195 is past the end: three.
  for (double now = 1000 + WATCHDOG_WAKE_SEC; now <= 1180; now += WATCHDOG_WAKE_SEC) {
    if (watchdog_decision(true, true, now, 1000, last_report).report) {
      ++reports;
      last_report = now;
    }
  }
  EXPECT_EQ(reports, 3);
}

TEST(Watchdog, StallMessageForm) {
  EXPECT_EQ(watchdog_stall_message(20.04, 15, true, QString()),
            "⚠️ 检测到主线程疑似卡死，已 20.0s 无事件循环心跳；阈值=15s；ai_panel_visible=True；ai_url=<empty>");
  // The address is 319 characters long; endsWith shows that it is cut at the limit and that
  // nothing follows the cut.
  const QString long_url = "https://ai.example/" + QString(300, 'x');
  const QString msg = watchdog_stall_message(46, 45, false, long_url);
  EXPECT_TRUE(msg.endsWith("ai_url=" + long_url.left(WATCHDOG_AI_URL_MAX_CHARS)));
  EXPECT_TRUE(msg.contains("ai_panel_visible=False"));
}

TEST(Watchdog, ThreadReportsAStallAndStopsAtOnce) {
  auto state = std::make_shared<UiHeartbeatState>();
  // Atomic because the watchdog's thread reads the clock while the test moves it.
  std::atomic<double> now{1000};
  state->last_tick.store(1000);
  state->window_visible.store(true);
  state->ai_panel_visible.store(true);
  state->set_ai_url("https://ai.example/chat");
  std::atomic<int> reports{0};
  QString seen_url;
  UiWatchdog dog(
      state, [&] { return now.load(); },
      [&](const WatchdogDecision& d, bool ai, const QString& url) {
        EXPECT_TRUE(ai);
        EXPECT_GE(d.stalled_sec, WATCHDOG_AI_PANEL_THRESHOLD_SEC);
        // Stored before the counter goes up, and compared only after stop().
        seen_url = url;
        ++reports;
      },
      0.005);
  dog.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reports.load(), 0);  // no stall yet
  // A 20 s stall against the tick at 1000. The clock then stands still, so later wake-ups see no
  // time passed since the report and stay silent.
  now.store(1020);
  // Waits up to 30 s (6000 × 5 ms) for a loaded machine, but ends at the first report.
  for (int i = 0; i < 6000 && reports.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(reports.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reports.load(), 1);  // the same minute
  const auto t0 = std::chrono::steady_clock::now();
  dog.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(seen_url, "https://ai.example/chat");

  // The default five-second wake still stops at once.
  UiWatchdog slow(state, [] { return 0.0; }, nullptr);
  slow.start();
  const auto t1 = std::chrono::steady_clock::now();
  slow.stop();
  // One second is well below the five-second wake, so a stop that slept out the interval would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
}
