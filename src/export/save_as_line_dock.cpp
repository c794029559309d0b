// The progress line dock: both sides.
#include "export/save_as_line_dock.h"

#include <QCursor>
#include <QDialog>
#include <QEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>

QString save_as_line_tooltip(const QString& message) {
  const QString m = message.trimmed();
  return (m.isEmpty() ? SAVE_AS_LINE_BUSY_MESSAGE : m) + QStringLiteral("\n\n") + SAVE_AS_LINE_RESTORE_HINT;
}

SaveAsLineDock::SaveAsLineDock(std::function<QProgressBar*()> line, std::function<void()> relayout, QObject* parent)
    : QObject(parent), _line(std::move(line)), _relayout(std::move(relayout)) {}

void SaveAsLineDock::_dock_save_as_progress_to_line(SaveAsProgressDockMixin* dialog) {
  _docked_save_as_progress_dialog = dialog;
  QProgressBar* bar = line();
  if (!bar) return;
  if (!_save_as_line_click_filter) {
    bar->installEventFilter(this);
    _save_as_line_click_filter = true;
  }
  if (dialog) dialog->sync_save_as_bar_dock();
  if (on_dock_changed) on_dock_changed(true);
}

void SaveAsLineDock::_undock_save_as_progress_from_line(SaveAsProgressDockMixin* dialog) {
  // A stale request never clears the line of another docked export.
  if (_docked_save_as_progress_dialog != dialog) return;
  _docked_save_as_progress_dialog = nullptr;
  _clear_save_as_line_progress();
  if (on_dock_changed) on_dock_changed(false);
}

void SaveAsLineDock::_update_save_as_line_progress(int value, int maximum, const QString& message) {
  QProgressBar* bar = line();
  if (!bar) return;
  bar->setProperty(SAVE_AS_DOCK_PROPERTY, true);
  bar->show();
  if (maximum <= 0) {
    bar->setRange(0, 0);
  } else {
    const int max = std::max(1, maximum);
    bar->setRange(0, max);
    bar->setValue(std::clamp(value, 0, max));
  }
  bar->setToolTip(save_as_line_tooltip(message));
  bar->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  bar->setCursor(Qt::PointingHandCursor);
  if (_relayout) _relayout();
  bar->raise();
}

void SaveAsLineDock::_clear_save_as_line_progress() {
  QProgressBar* bar = line();
  if (!bar) return;
  if (_save_as_line_click_filter) {
    bar->removeEventFilter(this);
    _save_as_line_click_filter = false;
  }
  bar->setProperty(SAVE_AS_DOCK_PROPERTY, false);
  bar->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  bar->unsetCursor();
  bar->setToolTip(QString());
  bar->hide();
  bar->setRange(0, 100);
  bar->setValue(0);
  if (_relayout) _relayout();
}

bool SaveAsLineDock::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && watched == line()) {
    auto* me = static_cast<QMouseEvent*>(event);
    if (me->button() == Qt::LeftButton && _docked_save_as_progress_dialog) {
      _docked_save_as_progress_dialog->exit_save_as_bar_dock();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void SaveAsProgressDockMixin::enter_save_as_bar_dock() {
  if (_docked_to_main_bar) return;
  _docked_to_main_bar = true;
  if (_line_dock) _line_dock->_dock_save_as_progress_to_line(this);
  QDialog* w = _dock_window();
  if (!w) return;
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->hide();
}

void SaveAsProgressDockMixin::exit_save_as_bar_dock() {
  if (!_docked_to_main_bar) return;
  _docked_to_main_bar = false;
  if (_line_dock) _line_dock->_undock_save_as_progress_from_line(this);
  QDialog* w = _dock_window();
  if (!w) return;
  w->show();
  w->raise();
  w->activateWindow();
}

void SaveAsProgressDockMixin::sync_save_as_bar_dock() {
  if (!_docked_to_main_bar || !_line_dock) return;
  QProgressBar* bar = _dock_bar();
  _line_dock->_update_save_as_line_progress(bar ? bar->value() : 0, bar ? bar->maximum() : 0,
                                            _dock_message().trimmed());
}

void SaveAsProgressDockMixin::_exit_save_as_bar_dock_on_finish() {
  if (!_docked_to_main_bar) return;
  _docked_to_main_bar = false;
  if (_line_dock) _line_dock->_undock_save_as_progress_from_line(this);
}

void SaveAsProgressDockMixin::_apply_save_as_window_flags() {
  if (QDialog* w = _dock_window()) {
    w->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  }
}

void SaveAsProgressDockMixin::_dock_on_window_state_change(QEvent* event) {
  if (event->type() != QEvent::WindowStateChange) return;
  QDialog* w = _dock_window();
  if (!w || !w->isMinimized() || _docked_to_main_bar) return;
  QPointer<QDialog> guard(w);
  QTimer::singleShot(0, w, [this, guard] {
    if (guard) enter_save_as_bar_dock();
  });
}
