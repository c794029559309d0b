// Heartbeat decisions and the watchdog thread.
#include "shell/ui_watchdog.h"

#include <QThread>

#include <pthread.h>

#include <chrono>

#include "core/console.h"
#include "core/debug_log.h"
#include "shell/crash_report.h"

// Detects a user-interface thread that has stopped ticking, and reports it from a second thread.
// The decision functions take times and flags as arguments and only compute, while UiWatchdog
// supplies the clock, the thread and the reporter. Its loop wakes at intervals, reads the shared
// heartbeat state, asks watchdog_decision and passes a due report on. Times come from a steady
// clock, so a change of the system time does not look like a stall.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

namespace {
QString _py_bool(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }
}  // namespace

HeartbeatDecision heartbeat_decision(double gap_sec, bool warned) {
  HeartbeatDecision d;
  if (gap_sec >= UI_TICK_GAP_WARN_SEC) {
    // One report per run of long gaps: the first has warned false and reports, the next ones have
    // it true and stay silent, and a short gap resets it.
    d.report = !warned;
    d.warned = true;
  } else {
    d.warned = false;
  }
  return d;
}

QString heartbeat_gap_message(double gap_sec, bool ai_panel_visible) {
  return QStringLiteral("UI tick recovered after gap=%1s, ai_panel_visible=%2")
      .arg(gap_sec, 0, 'f', 2)
      .arg(_py_bool(ai_panel_visible));
}

WatchdogDecision watchdog_decision(bool window_visible, bool ai_panel_visible, double now, double last_tick,
                                   double last_report) {
  WatchdogDecision d;
  // A hidden window is never reported as stalled.
  if (!window_visible) return d;
  d.stalled_sec = now - last_tick;
  d.threshold_sec = ai_panel_visible ? WATCHDOG_AI_PANEL_THRESHOLD_SEC : WATCHDOG_THRESHOLD_SEC;
  if (d.stalled_sec < d.threshold_sec) return d;
  // A stall that goes on is reported again only after the minimum interval; until then the
  // decision carries its times but no report.
  if (now - last_report < WATCHDOG_MIN_REPORT_INTERVAL_SEC) return d;
  d.report = true;
  return d;
}

QString watchdog_stall_message(double stalled_sec, double threshold_sec, bool ai_panel_visible,
                               const QString& ai_url) {
  const QString url = ai_url.isEmpty() ? QStringLiteral("<empty>") : ai_url.left(WATCHDOG_AI_URL_MAX_CHARS);
  return QStringLiteral("⚠️ 检测到主线程疑似卡死，已 %1s 无事件循环心跳；阈值=%2s；ai_panel_visible=%3；ai_url=%4")
      .arg(stalled_sec, 0, 'f', 1)
      .arg(static_cast<long long>(threshold_sec))
      .arg(_py_bool(ai_panel_visible), url);
}

void UiHeartbeatState::set_ai_url(const QString& url) {
  // The text is set and read on different threads, so it needs the lock; ai_url() returns a copy
  // made under it.
  std::lock_guard<std::mutex> g(url_lock_);
  ai_url_ = url;
}

QString UiHeartbeatState::ai_url() const {
  std::lock_guard<std::mutex> g(url_lock_);
  return ai_url_;
}

UiWatchdog::UiWatchdog(std::shared_ptr<UiHeartbeatState> state, MonotonicClock clock, Reporter report,
                       double wake_sec)
    : state_(std::move(state)),
      clock_(clock ? std::move(clock) : MonotonicClock(&monotonic_seconds)),
      report_(std::move(report)),
      wake_sec_(wake_sec) {}

// The thread uses this object's members, and destroying a std::thread that is still joinable would
// end the program.
UiWatchdog::~UiWatchdog() { stop(); }

void UiWatchdog::start() {
  // A thread that was asked to stop but not yet joined also counts, so a restart needs stop()
  // first.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(stop_lock_);
    stop_requested_ = false;
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "ui-watchdog");
    QThread::currentThread()->setObjectName(QStringLiteral("ui-watchdog"));  // debug_log's thread name
    _watchdog_loop();
  });
}

void UiWatchdog::request_stop() {
  {
    std::lock_guard<std::mutex> g(stop_lock_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
}

void UiWatchdog::stop() {
  request_stop();
  // A thread cannot join itself, so a stop() from inside the reporter only leaves the request.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool UiWatchdog::running() const {
  if (!thread_.joinable()) return false;
  std::lock_guard<std::mutex> g(stop_lock_);
  return !stop_requested_;
}

void UiWatchdog::_watchdog_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(stop_lock_);
      // The wait ends early on a stop request, and the predicate also catches a request made
      // before the wait began.
      if (stop_cv_.wait_for(lk, std::chrono::duration<double>(wake_sec_), [this] { return stop_requested_; }))
        return;
    }
    // An exception leaving the thread's function would end the program; here it is logged and the
    // loop goes on.
    try {
      const bool visible = state_->window_visible.load();
      const bool ai_visible = state_->ai_panel_visible.load();
      const double now = clock_();
      const WatchdogDecision d = watchdog_decision(visible, ai_visible, now, state_->last_tick.load(), last_report_);
      if (!d.report) continue;
      // Set before the reporter runs, so one that throws is not called again at every wake.
      last_report_ = now;
      if (report_) report_(d, ai_visible, state_->ai_url());
    } catch (const std::exception& e) {
      const QString msg = QStringLiteral("watchdog 运行异常: %1").arg(QString::fromUtf8(e.what()));
      console_print(msg);
      debug_log(msg);
    }
  }
}

void write_watchdog_report(const WatchdogDecision& d, bool ai_panel_visible, const QString& ai_url) {
  const QString msg = watchdog_stall_message(d.stalled_sec, d.threshold_sec, ai_panel_visible, ai_url);
  console_print(msg);
  debug_log(msg);
  // The message has gone to the console and the log by now; only the stack dump needs an error
  // stream.
  if (!has_error_stream()) return;
  const QString sep = separator_line();
  console_error(sep);
  console_error(QStringLiteral("⚠️ watchdog: 主线程疑似阻塞，输出全线程调用栈"));
  console_error(sep);
  dump_all_thread_stacks();
  console_error(sep);
}
