// The export progress windows' common part and their time estimate.
#include "export/save_as_progress_window.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

// Common behaviour of the export progress windows, with the estimate of time left. Showing the
// window, each timer tick and finishing run refresh_eta_line(), which hands the clock, bar state
// and pause flag to SaveAsEtaHistory; that keeps the start time, the highest value and recent
// samples, and returns the text. A derived window must add its bar and control row before it is
// shown, because the label and timer are used unchecked. Two flags, _finished_ok and
// _cancel_emitted, decide whether closing still reports a cancel.
QString _format_save_as_duration(double seconds) {
  long long total = 0;
  // Rounds half up; negative, infinite and NaN input stays 0, as converting the last two to an
  // integer is undefined. 3725.6 becomes 3726, shown as "1:02:06".
  if (std::isfinite(seconds) && seconds > 0) total = static_cast<long long>(std::floor(seconds + 0.5));
  const long long h = total / 3600;
  const long long m = (total % 3600) / 60;
  const long long s = total % 60;
  if (h >= 1) return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

void SaveAsEtaHistory::note_value(int value) { _value_peak = std::max(_value_peak, value); }

QString SaveAsEtaHistory::state_text(double now, int maximum, int bar_value, bool paused, double extra_seconds) {
  if (!_time_start) _time_start = now;
  const double elapsed = now - *_time_start;
  // Leaves before a sample is taken, so ticks during a pause do not enter the history.
  if (paused) return QStringLiteral("已暂停（倒计时暂停）");
  const int M = maximum;
  // Using the peak keeps the estimate from jumping back when the bar shows a lower value.
  const int V = std::max(_value_peak, bar_value);
  const QString calc = QStringLiteral("预计剩余：计算中…");
  const auto remaining_text = [](double seconds) {
    return QStringLiteral("预计剩余：") +
           _format_save_as_duration(std::clamp(seconds, 0.0, SAVE_AS_ETA_MAX_REMAINING_SEC));
  };
  const bool extra = extra_seconds > 0;
  // Without a known maximum no rate can be worked out, so only the caller's extra seconds can give
  // a time.
  if (M <= 0) return extra ? remaining_text(extra_seconds) : QStringLiteral("预计剩余：--");
  if (V <= 0) return calc;
  if (V >= M) return extra ? remaining_text(extra_seconds) : QStringLiteral("预计剩余：即将完成");
  if (elapsed <= SAVE_AS_ETA_MIN_ELAPSED_SEC) return calc;
  // Each tick that gets here adds a sample even if V has not moved, so a stall lengthens the
  // window and lowers its rate. The trimming by age leaves at least one sample, which front() and
  // back() below rely on.
  _eta_hist.emplace_back(now, V);
  while (int(_eta_hist.size()) > SAVE_AS_ETA_MAX_SAMPLES) _eta_hist.pop_front();
  while (_eta_hist.size() > 1 && _eta_hist.front().first < now - _eta_hist_max_age) _eta_hist.pop_front();
  std::optional<double> window_rate;
  {
    const auto [a, A] = _eta_hist.front();
    const auto [b, B] = _eta_hist.back();
    // Stays unset when the window is too short or shows no progress; the overall rate is then used
    // alone. Samples (100 s, 10) and (120 s, 20) give 10 / 20 = 0.5 per second if 20 s is long
    // enough.
    if (b - a >= SAVE_AS_ETA_MIN_WINDOW_SEC && B - A > 0) window_rate = (B - A) / (b - a);
  }
  const double overall = V / elapsed;
  if (overall <= 0) return calc;
  double rate = overall;
  if (window_rate) {
    const double rw = *window_rate;
    // A recent rate far from the overall one means the pace has changed, so it replaces the
    // average outright; closer rates are blended by weight to steady the display.
    if (rw >= SAVE_AS_ETA_SWITCH_HIGH * overall || rw <= SAVE_AS_ETA_SWITCH_LOW * overall) {
      rate = rw;
    } else {
      rate = SAVE_AS_ETA_WINDOW_WEIGHT * rw + (1.0 - SAVE_AS_ETA_WINDOW_WEIGHT) * overall;
    }
  }
  if (rate <= 0) return calc;
  // With M = 50, V = 20 and a rate of 0.5, 30 / 0.5 gives 60 seconds, plus any extra.
  return remaining_text((M - V) / rate + std::max(0.0, extra_seconds));
}

QString SaveAsEtaHistory::line(double now, int maximum, int bar_value, bool paused, double extra_seconds) {
  // Must run before the next line, since state_text() sets _time_start on first use and that line
  // dereferences it.
  const QString state = state_text(now, maximum, bar_value, paused, extra_seconds);
  return QStringLiteral("已用：") + _format_save_as_duration(now - *_time_start) + SAVE_AS_ETA_SEPARATOR + state;
}

namespace {

double _monotonic_now() {
  // Starts on the first call, so only differences between readings mean anything. Unlike
  // wall-clock time, it is meant for measuring intervals.
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.nsecsElapsed() / 1e9;
}

}  // namespace

SaveAsProgressWindow::SaveAsProgressWindow(QWidget* parent, const QString& title)
    : QDialog(parent), clock(&_monotonic_now) {
  setWindowTitle(title);
  setModal(false);
  _apply_save_as_window_flags();
}

void SaveAsProgressWindow::_add_progress_bar(QVBoxLayout* layout, int maximum) {
  _bar = new QProgressBar(this);
  _bar->setRange(0, maximum);
  _bar->setValue(0);
  _bar->setTextVisible(true);
  layout->addWidget(_bar);
}

void SaveAsProgressWindow::_add_control_row(QVBoxLayout* layout) {
  auto* row = new QHBoxLayout();
  _eta_label = new QLabel(QStringLiteral("已用：0:00") + SAVE_AS_ETA_SEPARATOR + QStringLiteral("预计剩余：计算中…"), this);
  _eta_label->setStyleSheet(QStringLiteral("color: palette(mid);"));
  _eta_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  _eta_label->setWordWrap(false);
  // Wide enough for the longest line it shows (hours elapsed, paused), beside three buttons.
  const QFontMetrics metrics(_eta_label->font());
  int widest = 0;
  for (const QString& state : {QStringLiteral("已暂停（倒计时暂停）"), QStringLiteral("预计剩余：00:00:00")})
    widest = std::max(widest, metrics.horizontalAdvance(QStringLiteral("已用：00:00:00") + SAVE_AS_ETA_SEPARATOR + state));
  _eta_label->setMinimumWidth(widest + 4);
  row->addWidget(_eta_label, 1);
  _min_btn = new QPushButton(QStringLiteral("最小化"), this);
  _min_btn->setToolTip(QStringLiteral("最小化到主窗口标签栏下方细线，点击细线可恢复"));
  _pause_btn = new QPushButton(QStringLiteral("暂停"), this);
  _cancel_btn = new QPushButton(QStringLiteral("取消"), this);
  for (QPushButton* b : {_min_btn, _pause_btn, _cancel_btn}) row->addWidget(b, 0, Qt::AlignVCenter);
  layout->addLayout(row);
  connect(_min_btn, &QPushButton::clicked, this, [this] { enter_save_as_bar_dock(); });
  connect(_pause_btn, &QPushButton::clicked, this, [this] { _on_pause_clicked(); });
  // Goes through reject(), the same path QDialog takes for the Escape key, so both report the
  // cancel.
  connect(_cancel_btn, &QPushButton::clicked, this, [this] { reject(); });
  _eta_timer = new QTimer(this);
  _eta_timer->setInterval(SAVE_AS_ETA_TIMER_MS);
  connect(_eta_timer, &QTimer::timeout, this, &SaveAsProgressWindow::refresh_eta_line);
}

QString SaveAsProgressWindow::eta_text() const { return _eta_label->text(); }

SaveAsProgressWindow::EtaProgress SaveAsProgressWindow::_eta_progress() const {
  return {_bar->maximum(), _bar->value(), 0};
}

void SaveAsProgressWindow::refresh_eta_line() {
  const EtaProgress p = _eta_progress();
  _eta_label->setText(_eta.line(clock(), p.maximum, p.value, _progress_paused(), p.extra_seconds));
}

void SaveAsProgressWindow::_emit_canceled_once() {
  if (_cancel_emitted) return;
  // Set before emitting, so a slot that closes this window and comes back here does not send the
  // signal twice.
  _cancel_emitted = true;
  emit canceled();
}

void SaveAsProgressWindow::reject() {
  if (!_finished_ok) _emit_canceled_once();
  QDialog::reject();
}

// Call this before closing the window after a completed run; otherwise reject() or closeEvent()
// would report a cancel.
void SaveAsProgressWindow::finish_without_cancel_signal() {
  exit_dock_on_finish();
  _finished_ok = true;
  _eta_timer->stop();
  refresh_eta_line();
}

void SaveAsProgressWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Centres on the first show only, so a window the user has moved keeps its place when it is
  // shown again.
  if (!_did_center) {
    _did_center = true;
    if (QWidget* p = parentWidget(); p && p->isVisible()) {
      QRect frame = frameGeometry();
      frame.moveCenter(p->frameGeometry().center());
      move(frame.topLeft());
    }
  }
  _eta.start_at(clock());
  // A finished window that is shown again keeps its timer stopped.
  if (!_eta_timer->isActive() && !_finished_ok) _eta_timer->start();
  refresh_eta_line();
  raise();
  activateWindow();
}

void SaveAsProgressWindow::closeEvent(QCloseEvent* event) {
  exit_dock_on_finish();
  _eta_timer->stop();
  // Closing by the title bar counts as a cancel too, unless the run has finished or reject() has
  // already reported it.
  if (!_finished_ok) _emit_canceled_once();
  QDialog::closeEvent(event);
  // Focus goes back to the main window once this window has gone.
  QPointer<QWidget> parent = parentWidget();
  // Runs from the event loop after this close has been handled. By then the parent may be deleted,
  // which the QPointer shows as null, and this window is not captured because it may be gone as
  // well.
  QTimer::singleShot(0, [parent] {
    if (parent) {
      parent->raise();
      parent->activateWindow();
    }
  });
}

void SaveAsProgressWindow::changeEvent(QEvent* event) {
  _dock_on_window_state_change(event);
  QDialog::changeEvent(event);
}
