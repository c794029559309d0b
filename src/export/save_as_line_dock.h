// Docking an export's progress window into the 3 px line under the tab bar: the dialogs' side
// (SaveAsProgressDockMixin) and the main window's side (SaveAsLineDock), which holds the line
// through the window's sink while an export is docked there. GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <optional>

class QDialog;
class QEvent;
class QProgressBar;

inline const QString SAVE_AS_LINE_RESTORE_HINT = QStringLiteral("点击细线恢复进度窗口");
inline const QString SAVE_AS_LINE_BUSY_MESSAGE = QStringLiteral("另存为进行中…");

class SaveAsProgressDockMixin;

// The tooltip of the docked line for a status text.
QString save_as_line_tooltip(const QString& message);

// The thin line under the tab bar as a docked export uses it; the main window implements it.
class ExportLineSink {
 public:
  virtual ~ExportLineSink() = default;
  // The export holds the line: shown with its progress (maximum 0: busy) and tooltip, taking
  // the pointer's clicks.
  virtual void show_export_progress(int value, int maximum, const QString& tooltip) = 0;
  // The line is given back: hidden and reset, clicks pass through it again.
  virtual void clear_export_progress() = 0;
  // Called with each left click on the line while an export holds it; empty: none.
  virtual void set_export_line_click(std::function<void()> on_click) = 0;
  // The line's place on the screen; none without a line.
  virtual std::optional<QRect> export_line_screen_rect() const = 0;
};

// The main window's side; the export controller holds the one instance.
class SaveAsLineDock : public QObject {
  Q_OBJECT
 public:
  // `sink` gives the window's line (nullptr without one).
  explicit SaveAsLineDock(std::function<ExportLineSink*()> sink, QObject* parent = nullptr);

  // The dialog's window went into the line, or came back out (a stale request of another
  // dialog is ignored).
  void dock(SaveAsProgressDockMixin* dialog);
  void undock(SaveAsProgressDockMixin* dialog);
  // The docked dialog's progress on the line (maximum <= 0: busy), and the line given back.
  void show_progress(int value, int maximum, const QString& message);
  void clear_line();

  SaveAsProgressDockMixin* docked_dialog() const { return _docked_save_as_progress_dialog; }
  // Told after each docking (true) and undocking (false).
  void set_dock_observer(std::function<void(bool docked)> observer) { _on_dock_changed = std::move(observer); }
  ExportLineSink* sink() const { return _sink ? _sink() : nullptr; }

 private:
  void _line_clicked();

  std::function<ExportLineSink*()> _sink;
  std::function<void(bool docked)> _on_dock_changed;
  SaveAsProgressDockMixin* _docked_save_as_progress_dialog = nullptr;
};

// A base of both export progress windows, placed before QDialog.
class SaveAsProgressDockMixin {
 public:
  virtual ~SaveAsProgressDockMixin() = default;

  void enter_save_as_bar_dock();
  void exit_save_as_bar_dock();
  void sync_save_as_bar_dock();
  // The dialog finished while docked: the line is given back, the window stays hidden.
  void exit_dock_on_finish();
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
