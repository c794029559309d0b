// Helpers of the benchmarks that drive a page widget offscreen.
#pragma once

#include <QApplication>
#include <QElapsedTimer>

#include <functional>

#include "core/view_state.h"
#include "view/pdf_page_widget.h"

// A zoom the user chose, fitting neither width nor height.
inline void set_zoom(PDFPageWidget& w, double zoom) {
  ViewState view = w.view();
  view.user_has_changed_zoom = true;
  view.is_fit_to_width = view.is_fit_to_height = false;
  view.zoom_level = zoom;
  w.restore_view(view);
}

// Runs the event loop until `done` or the limit; returns the elapsed milliseconds.
inline double wait_until(const std::function<bool()>& done, int limit_ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limit_ms) QApplication::processEvents(QEventLoop::AllEvents, 1);
  return t.nsecsElapsed() / 1e6;
}
