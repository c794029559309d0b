// Docking an export's progress window into the 3 px line under the tab bar: the dialogs' side
// (SaveAsProgressDockMixin) and the main window's side (SaveAsLineDock), which owns the line
// while an export is docked there. GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QDialog;
class QEvent;
class QProgressBar;

// The line's dynamic property: true while a docked export owns it (cloud OCR progress then
// leaves the line alone).
inline const char* const SAVE_AS_DOCK_PROPERTY = "olven_save_as_dock";
inline const QString SAVE_AS_LINE_RESTORE_HINT = QStringLiteral("点击细线恢复进度窗口");
inline const QString SAVE_AS_LINE_BUSY_MESSAGE = QStringLiteral("另存为进行中…");

class SaveAsProgressDockMixin;

// The tooltip of the docked line for a status text.
QString save_as_line_tooltip(const QString& message);

// The main window's side; the export controller holds the one instance.
class SaveAsLineDock : public QObject {
  Q_OBJECT
 public:
  // `line` gives the tab bar's thin line (nullptr without one); `relayout` lays it out again.
  SaveAsLineDock(std::function<QProgressBar*()> line, std::function<void()> relayout, QObject* parent = nullptr);

  void _dock_save_as_progress_to_line(SaveAsProgressDockMixin* dialog);
  void _undock_save_as_progress_from_line(SaveAsProgressDockMixin* dialog);
  void _update_save_as_line_progress(int value, int maximum, const QString& message);
  void _clear_save_as_line_progress();

  SaveAsProgressDockMixin* docked_dialog() const { return _docked_save_as_progress_dialog; }
  // Told after each docking (true) and undocking (false).
  std::function<void(bool docked)> on_dock_changed;
  QProgressBar* line() const { return _line ? _line() : nullptr; }

  // The click filter: a left button release on the line brings the docked window back.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<QProgressBar*()> _line;
  std::function<void()> _relayout;
  SaveAsProgressDockMixin* _docked_save_as_progress_dialog = nullptr;
  bool _save_as_line_click_filter = false;  // installed on the line
};

// A base of both export progress windows, placed before QDialog.
class SaveAsProgressDockMixin {
 public:
  virtual ~SaveAsProgressDockMixin() = default;

  void enter_save_as_bar_dock();
  void exit_save_as_bar_dock();
  void sync_save_as_bar_dock();
  void _exit_save_as_bar_dock_on_finish();
  bool is_docked_to_main_bar() const { return _docked_to_main_bar; }
  // The main window's side; without one the dialog docks without touching a line.
  void set_save_as_line_dock(SaveAsLineDock* dock) { _line_dock = dock; }

 protected:
  virtual QDialog* _dock_window() = 0;
  virtual QProgressBar* _dock_bar() const = 0;
  // The status text (single dialog) or summary (batch), trimmed.
  virtual QString _dock_message() const = 0;
  // A dialog window with title bar, close and minimise buttons and a system menu only.
  void _apply_save_as_window_flags();
  // From changeEvent: a window that became minimised docks on the next turn of the loop.
  void _dock_on_window_state_change(QEvent* event);

  bool _docked_to_main_bar = false;
  QPointer<SaveAsLineDock> _line_dock;
};
