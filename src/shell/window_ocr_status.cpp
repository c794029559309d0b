// OCR's button face and progress line on the main window.
#include "shell/window_ocr_status.h"

#include <QProgressBar>
#include <QPushButton>
#include <QVariant>

#include <algorithm>

#include "shell/window_export_line.h"
#include "ocr/ocr_controller.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"

namespace {

// The line while no docked export owns it; nullptr otherwise.
QProgressBar* free_line(PDFViewer& window) {
  QProgressBar* line = window.tabs() ? window.tabs()->cloud_ocr_line_progress : nullptr;
  // A property that was never set reads as false, so a line no export has touched counts as free.
  if (!line || line->property(SAVE_AS_DOCK_PROPERTY).toBool()) return nullptr;
  return line;
}

}  // namespace

void WindowOcrStatus::show_ocr_switch(bool enabled) {
  QPushButton* button = _window.toolbar().ocr_btn;
  if (!button) return;
  // A button with an icon keeps its face; only its style shows the state.
  if (button->icon().isNull()) button->setText(QString::fromLatin1(OCR_BUTTON_TEXT));
  button->setStyleSheet(ocr_button_style(enabled));
}

void WindowOcrStatus::show_ocr_progress(int value, int maximum, const QString& message) {
  QProgressBar* line = free_line(_window);
  if (!line) return;
  line->show();
  if (maximum <= 0) {
    line->setRange(0, 0);
  } else {
    line->setRange(0, std::max(1, maximum));
    // QProgressBar ignores a value outside its range, so it is clamped: 12 of 10 shows as 10.
    line->setValue(std::clamp(value, 0, maximum));
  }
  line->setToolTip(message);
  // tabs() needs no check here, since free_line() found the line through it.
  _window.tabs()->layout_cloud_ocr_line();
  line->raise();
}

void WindowOcrStatus::hide_ocr_progress() {
  QProgressBar* line = free_line(_window);
  // If an export took the line meanwhile, hiding and resetting it would wipe the export's
  // progress.
  if (!line) return;
  line->hide();
  // This also ends the busy state that an unknown total leaves behind.
  line->setRange(0, 100);
  line->setValue(0);
  line->setToolTip(QString());
  _window.tabs()->layout_cloud_ocr_line();
}
