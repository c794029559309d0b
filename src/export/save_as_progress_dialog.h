// The progress window of a single-document export: status, bar, elapsed time and an estimate
// of the time left, with minimise (into the thin line), pause/resume and cancel.
#pragma once

#include <QDialog>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "export/save_as_line_dock.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class SaveAsWorker;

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
struct SaveAsEtaHistory {
  std::optional<double> _time_start;
  int _value_peak = 0;
  std::deque<std::pair<double, int>> _eta_hist;
  double _eta_hist_max_age = SAVE_AS_ETA_MAX_AGE_SEC;

  // Raises the peak to `value` when larger.
  void note_value(int value);
  // The state text after "已用：{elapsed}　": pause text, "预计剩余：…" in its forms.
  QString state_text(double now, int maximum, int bar_value, bool paused);
  // The whole line "已用：{elapsed}　{state}".
  QString line(double now, int maximum, int bar_value, bool paused);
};

class SaveAsProgressDialog : public QDialog, public SaveAsProgressDockMixin {
  Q_OBJECT
 public:
  SaveAsProgressDialog(QWidget* parent, const QString& title, const QString& message, int maximum,
                       std::shared_ptr<SaveAsWorker> worker);
  ~SaveAsProgressDialog() override;

  void setLabelText(const QString& text);
  void setValue(int value);
  void finish_without_cancel_signal();
  // The cancel button and Escape: canceled once, then hidden.
  void reject() override;

  QString label_text() const;
  QString eta_text() const;
  QProgressBar* bar() const { return _bar; }
  QPushButton* minimize_button() const { return _min_btn; }
  QPushButton* pause_button() const { return _pause_btn; }
  QPushButton* cancel_button() const { return _cancel_btn; }
  bool finished_ok() const { return _finished_ok; }
  SaveAsEtaHistory& eta_history() { return _eta; }
  // Monotonic seconds; tests set their own clock.
  std::function<double()> clock;
  void _refresh_eta_line();

 signals:
  void canceled();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  QDialog* _dock_window() override { return this; }
  QProgressBar* _dock_bar() const override { return _bar; }
  QString _dock_message() const override;

 private:
  void _on_pause_clicked();
  void _on_cancel_clicked();
  void _emit_canceled_once();
  bool _worker_paused() const;

  std::shared_ptr<SaveAsWorker> _worker;
  QLabel* _label = nullptr;
  QProgressBar* _bar = nullptr;
  QLabel* _eta_label = nullptr;
  QPushButton* _min_btn = nullptr;
  QPushButton* _pause_btn = nullptr;
  QPushButton* _cancel_btn = nullptr;
  QTimer* _eta_timer = nullptr;
  bool _did_center = false;
  bool _finished_ok = false;
  bool _cancel_emitted = false;
  SaveAsEtaHistory _eta;
};
