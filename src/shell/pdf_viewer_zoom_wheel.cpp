// The main window's side of the wheel zoom: it holds the one gesture controller.
#include <QComboBox>
#include <QSpinBox>
#include <QWheelEvent>

#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"
#include "view/zoom_wheel_state.h"

ZoomWheelController* PDFViewer::zoom_wheel_controller() {
  // Made after the tabs, so as a child it is deleted after them and can await the workers
  // that closing tabs hand over.
  if (!_zoom_wheel) _zoom_wheel = new ZoomWheelController(this);
  return _zoom_wheel;
}

QSpinBox* PDFViewer::page_box() { return findChild<QSpinBox*>(QStringLiteral("page_spinbox")); }

QComboBox* PDFViewer::zoom_box() { return findChild<QComboBox*>(QStringLiteral("zoom_combo")); }

void PDFViewer::handle_zoom_wheel(QWheelEvent* event) {
  zoom_wheel_controller()->handle_zoom_wheel(get_current_pdf_widget(), event);
}
