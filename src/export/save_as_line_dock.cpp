// The progress line dock: both sides.
#include "export/save_as_line_dock.h"

#include <QDialog>
#include <QEvent>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>

// Moves an export's progress window into the main window's line and back. Entering the dock sets
// the dialog's flag, registers the dialog with the line dock, which asks it for its progress at
// once, and hides the window; a click on the line goes through the registered dialog to show the
// window again. The flag and the dock's pointer are two halves of one state. The flag has to
// change before dock() is called, because the progress sync that dock() triggers does nothing
// while the flag is off.
QString save_as_line_tooltip(const QString& message) {
  const QString m = message.trimmed();
  return (m.isEmpty() ? SAVE_AS_LINE_BUSY_MESSAGE : m) + QStringLiteral("\n\n") + SAVE_AS_LINE_RESTORE_HINT;
}

SaveAsLineDock::SaveAsLineDock(std::function<ExportLineSink*()> sink, QObject* parent)
    : QObject(parent), _sink(std::move(sink)) {}

void SaveAsLineDock::dock(SaveAsProgressDockMixin* dialog) {
  _docked_save_as_progress_dialog = dialog;
  ExportLineSink* line = sink();
  if (!line) return;
  // The line may keep this callback longer than the dock lives, so the callback holds a guarded
  // pointer and a late click does nothing.
  QPointer<SaveAsLineDock> self(this);
  line->set_export_line_click([self] {
    if (self) self->_line_clicked();
  });
  if (dialog) dialog->sync_save_as_bar_dock();
  if (_on_dock_changed) _on_dock_changed(true);
}

void SaveAsLineDock::undock(SaveAsProgressDockMixin* dialog) {
  // A stale request never clears the line of another docked export.
  if (_docked_save_as_progress_dialog != dialog) return;
  // Cleared before the observer is told, so that docked_dialog() already gives null when the
  // observer asks.
  _docked_save_as_progress_dialog = nullptr;
  clear_line();
  if (_on_dock_changed) _on_dock_changed(false);
}

void SaveAsLineDock::show_progress(int value, int maximum, const QString& message) {
  ExportLineSink* line = sink();
  if (!line) return;
  // A maximum of 0 or less becomes 0, the busy state, and the value is then sent as 0 too.
  // Otherwise the value is kept within the range: 12 of 10 goes out as 10 of 10.
  const int max = maximum <= 0 ? 0 : std::max(1, maximum);
  line->show_export_progress(max ? std::clamp(value, 0, max) : 0, max, save_as_line_tooltip(message));
}

void SaveAsLineDock::clear_line() {
  ExportLineSink* line = sink();
  if (!line) return;
  line->set_export_line_click(nullptr);
  line->clear_export_progress();
}

void SaveAsLineDock::_line_clicked() {
  if (_docked_save_as_progress_dialog) _docked_save_as_progress_dialog->exit_save_as_bar_dock();
}

void SaveAsProgressDockMixin::enter_save_as_bar_dock() {
  if (_docked_to_main_bar) return;
  _docked_to_main_bar = true;
  if (_line_dock) _line_dock->dock(this);
  QDialog* w = _dock_window();
  if (!w) return;
  // Taken off before hiding, so that the later show() brings back an open window instead of a
  // minimised one.
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->hide();
}

void SaveAsProgressDockMixin::exit_save_as_bar_dock() {
  if (!_docked_to_main_bar) return;
  _docked_to_main_bar = false;
  if (_line_dock) _line_dock->undock(this);
  QDialog* w = _dock_window();
  if (!w) return;
  w->show();
  w->raise();
  w->activateWindow();
}

void SaveAsProgressDockMixin::sync_save_as_bar_dock() {
  if (!_docked_to_main_bar || !_line_dock) return;
  QProgressBar* bar = _dock_bar();
  _line_dock->show_progress(bar ? bar->value() : 0, bar ? bar->maximum() : 0,
                                            _dock_message().trimmed());
}

void SaveAsProgressDockMixin::exit_dock_on_finish() {
  if (!_docked_to_main_bar) return;
  _docked_to_main_bar = false;
  if (_line_dock) _line_dock->undock(this);
}

void SaveAsProgressDockMixin::_apply_save_as_window_flags() {
  if (QDialog* w = _dock_window()) {
    // Qt hides a visible window when its flags change, so call this before the window is shown or
    // show it again afterwards.
    w->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  }
}

void SaveAsProgressDockMixin::_dock_on_window_state_change(QEvent* event) {
  if (event->type() != QEvent::WindowStateChange) return;
  QDialog* w = _dock_window();
  if (!w || !w->isMinimized() || _docked_to_main_bar) return;
  QPointer<QDialog> guard(w);
  // The timer is bound to the window and dies with it. Entering checks the flag again, so two
  // queued turns dock only once.
  QTimer::singleShot(0, w, [this, guard] {
    if (guard) enter_save_as_bar_dock();
  });
}
