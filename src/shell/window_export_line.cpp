// The docked export's use of the thin line.
#include "shell/window_export_line.h"

#include <QMouseEvent>
#include <QProgressBar>
#include <QVariant>

#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"

// Drives the thin progress line for a docked export and marks it with SAVE_AS_DOCK_PROPERTY while
// it is held. Showing progress takes the line and makes it clickable; clearing returns it hidden
// and reset. The click handler is set separately and reaches the line through an event filter, so
// clearing the progress does not remove it. The line is looked up through the window's tabs on
// each call, and without one the progress calls do nothing.
QProgressBar* WindowExportLine::_line() const {
  return _window.tabs() ? _window.tabs()->cloud_ocr_line_progress : nullptr;
}

void WindowExportLine::_relayout() {
  if (_window.tabs()) _window.tabs()->layout_cloud_ocr_line();
}

void WindowExportLine::show_export_progress(int value, int maximum, const QString& tooltip) {
  QProgressBar* line = _line();
  if (!line) return;
  line->setProperty(SAVE_AS_DOCK_PROPERTY, true);
  line->show();
  if (maximum <= 0) {
    // An empty range puts QProgressBar into its busy state, for an unknown total.
    line->setRange(0, 0);
  } else {
    line->setRange(0, maximum);
    line->setValue(value);
  }
  line->setToolTip(tooltip);
  // While the line is transparent to the mouse, no release reaches eventFilter(); clearing the
  // progress restores that.
  line->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  line->setCursor(Qt::PointingHandCursor);
  _relayout();
  line->raise();
}

void WindowExportLine::clear_export_progress() {
  QProgressBar* line = _line();
  if (!line) return;
  line->setProperty(SAVE_AS_DOCK_PROPERTY, false);
  line->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  line->unsetCursor();
  line->setToolTip(QString());
  line->hide();
  line->setRange(0, 100);
  line->setValue(0);
  _relayout();
}

void WindowExportLine::set_export_line_click(std::function<void()> on_click) {
  _on_click = std::move(on_click);
  QProgressBar* line = _line();
  // Replacing a handler on the same line leaves the filter as it is; a different line moves it.
  // With no line the handler is only stored, and no filter is installed.
  if (_on_click && line && _filtered != line) {
    if (_filtered) _filtered->removeEventFilter(this);
    line->installEventFilter(this);
    _filtered = line;
  } else if (!_on_click && _filtered) {
    _filtered->removeEventFilter(this);
    _filtered = nullptr;
  }
}

std::optional<QRect> WindowExportLine::export_line_screen_rect() const {
  QProgressBar* line = _line();
  if (!line) return std::nullopt;
  return QRect(line->mapToGlobal(QPoint(0, 0)), line->size());
}

bool WindowExportLine::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && watched == _filtered && _on_click) {
    if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      // The handler may give the line back (and clear itself): call a copy.
      const std::function<void()> on_click = _on_click;
      on_click();
      // The release is consumed, so the progress bar does not handle it as well.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}
