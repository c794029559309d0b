// The event-loop heartbeat and the "ui-watchdog" thread that reports a stalled GUI thread.
#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

constexpr int UI_TICK_INTERVAL_MS = 1000;
constexpr double UI_TICK_GAP_WARN_SEC = 2.5;
constexpr double WATCHDOG_WAKE_SEC = 5.0;
constexpr double WATCHDOG_AI_PANEL_THRESHOLD_SEC = 15.0;
constexpr double WATCHDOG_THRESHOLD_SEC = 45.0;
constexpr double WATCHDOG_MIN_REPORT_INTERVAL_SEC = 60.0;
constexpr int WATCHDOG_AI_URL_MAX_CHARS = 160;

// Seconds of a monotonic clock.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

struct HeartbeatDecision {
  bool report = false;  // write the "UI tick recovered" line
  bool warned = false;  // the new value of _ui_last_tick_gap_warned
};
// One heartbeat tick: only the first of several long gaps in a row is reported.
HeartbeatDecision heartbeat_decision(double gap_sec, bool warned);
QString heartbeat_gap_message(double gap_sec, bool ai_panel_visible);

struct WatchdogDecision {
  bool report = false;
  double stalled_sec = 0;
  double threshold_sec = 0;
};
// One watchdog round; at most one report a minute, never for a window that is not shown.
WatchdogDecision watchdog_decision(bool window_visible, bool ai_panel_visible, double now, double last_tick,
                                   double last_report);
QString watchdog_stall_message(double stalled_sec, double threshold_sec, bool ai_panel_visible,
                               const QString& ai_url);

// What the GUI thread publishes for the watchdog; the watchdog only reads it.
class UiHeartbeatState {
 public:
  std::atomic<double> last_tick{0};
  std::atomic<bool> window_visible{false};
  std::atomic<bool> ai_panel_visible{false};
  void set_ai_url(const QString& url);
  QString ai_url() const;

 private:
  mutable std::mutex url_lock_;
  QString ai_url_;
};

// The watchdog thread. It holds the shared state by shared_ptr, so it never reads a window
// that has gone; stop() wakes it at once and joins it. request_stop() only wakes it: the
// window's close does not wait for a thread's end (its exit frees memory under the allocator's
// lock, which a worker freeing a large document may hold), the window's destruction joins it.
class UiWatchdog {
 public:
  // `report` writes a stall report (console, debug log, stacks); it runs on the watchdog thread.
  using Reporter = std::function<void(const WatchdogDecision&, bool ai_panel_visible, const QString& ai_url)>;
  UiWatchdog(std::shared_ptr<UiHeartbeatState> state, MonotonicClock clock, Reporter report,
             double wake_sec = WATCHDOG_WAKE_SEC);
  ~UiWatchdog();
  UiWatchdog(const UiWatchdog&) = delete;
  UiWatchdog& operator=(const UiWatchdog&) = delete;

  void start();
  void request_stop();
  void stop();
  // Started and not asked to stop.
  bool running() const;

 private:
  void _watchdog_loop();

  std::shared_ptr<UiHeartbeatState> state_;
  MonotonicClock clock_;
  Reporter report_;
  double wake_sec_;
  double last_report_ = 0;  // the watchdog's own: _last_watchdog_dump_monotonic
  std::thread thread_;
  mutable std::mutex stop_lock_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;  // _watchdog_stop_event
};

// The report of a stall: console line, debug line and, with an error stream, the framed
// dump of all threads' stacks.
void write_watchdog_report(const WatchdogDecision& d, bool ai_panel_visible, const QString& ai_url);
