// What both export progress windows share: the time estimate, the elapsed/remaining line with
// minimise, pause and cancel, centring on first show, cancel-once, docking and focus return.
#pragma once

#include <QDialog>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "export/save_as_line_dock.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

constexpr int SAVE_AS_ETA_TIMER_MS = 1000;
constexpr int SAVE_AS_ETA_MAX_SAMPLES = 400;
constexpr double SAVE_AS_ETA_MAX_AGE_SEC = 12.0;
constexpr double SAVE_AS_ETA_MIN_WINDOW_SEC = 0.12;
constexpr double SAVE_AS_ETA_MIN_ELAPSED_SEC = 0.01;
constexpr double SAVE_AS_ETA_SWITCH_HIGH = 1.22;
constexpr double SAVE_AS_ETA_SWITCH_LOW = 0.78;
constexpr double SAVE_AS_ETA_WINDOW_WEIGHT = 0.55;
constexpr double SAVE_AS_ETA_MAX_REMAINING_SEC = 86400.0;
inline const QString SAVE_AS_ETA_SEPARATOR = QString(QChar(0x3000));

// h:mm:ss from one hour on, else m:ss; seconds rounded half up, below 0 counts as 0.
QString _format_save_as_duration(double seconds);

// The time estimate shared by both export progress windows. Times are monotonic seconds.
class SaveAsEtaHistory {
 public:
  // The run's start, unless one is set already (else the first line sets it).
  void start_at(double now) {
    if (!_time_start) _time_start = now;
  }
  // Raises the peak to `value` when larger.
  void note_value(int value);
  // The state text after "已用：{elapsed}　": pause text, "预计剩余：…" in its forms. Takes a
  // sample of the progress at `now` into the recent window.
  // `extra_seconds` is time known to come beside the counted units (a batch's pages still to
  // be recognised), added to their remaining time.
  QString state_text(double now, int maximum, int bar_value, bool paused, double extra_seconds = 0);
  // The whole line "已用：{elapsed}　{state}".
  QString line(double now, int maximum, int bar_value, bool paused, double extra_seconds = 0);

 private:
  std::optional<double> _time_start;
  int _value_peak = 0;
  std::deque<std::pair<double, int>> _eta_hist;
  double _eta_hist_max_age = SAVE_AS_ETA_MAX_AGE_SEC;
};

// The base of both export progress windows. A subclass lays out its own top, then calls
// _add_progress_bar and _add_control_row, and undocks in its own destructor.
class SaveAsProgressWindow : public QDialog, public SaveAsProgressDockMixin {
  Q_OBJECT
 public:
  SaveAsProgressWindow(QWidget* parent, const QString& title);

  void finish_without_cancel_signal();
  // The cancel button and Escape: canceled once, then hidden.
  void reject() override;

  QString eta_text() const;
  QProgressBar* bar() const { return _bar; }
  QPushButton* minimize_button() const { return _min_btn; }
  QPushButton* pause_button() const { return _pause_btn; }
  QLabel* eta_label() const { return _eta_label; }
  QPushButton* cancel_button() const { return _cancel_btn; }
  bool finished_ok() const { return _finished_ok; }
  // Monotonic seconds; tests set their own clock.
  std::function<double()> clock;
  // Redraws the elapsed/remaining line now (its timer does so every second).
  void refresh_eta_line();

 signals:
  void canceled();

 protected:
  // The bar, its range 0..maximum, added to `layout`.
  void _add_progress_bar(QVBoxLayout* layout, int maximum);
  // The elapsed/remaining line with the minimise, pause and cancel buttons, and the line's timer.
  void _add_control_row(QVBoxLayout* layout);
  // The pause button was clicked.
  virtual void _on_pause_clicked() = 0;
  // Whether the estimate shows the pause text.
  virtual bool _progress_paused() const = 0;
  // What the estimate counts (maximum, value) and the seconds it adds: the bar's own and none,
  // unless a window counts otherwise.
  struct EtaProgress {
    int maximum = 0;
    int value = 0;
    double extra_seconds = 0;
  };
  virtual EtaProgress _eta_progress() const;

  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  QDialog* _dock_window() override { return this; }
  QProgressBar* _dock_bar() const override { return _bar; }

  QProgressBar* _bar = nullptr;
  QLabel* _eta_label = nullptr;
  QPushButton* _min_btn = nullptr;
  QPushButton* _pause_btn = nullptr;
  QPushButton* _cancel_btn = nullptr;
  QTimer* _eta_timer = nullptr;
  SaveAsEtaHistory _eta;

 private:
  void _emit_canceled_once();

  bool _did_center = false;
  bool _finished_ok = false;
  bool _cancel_emitted = false;
};
