// Helpers of the benchmarks that drive a page widget offscreen.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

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

// Runs the event loop until `done` or the limit; returns the elapsed milliseconds. Between
// events the thread sleeps, as the program's own event loop does, and a 1 ms timer wakes it
// to look at `done`: a GUI thread spinning here competed for a CPU as a busy loop does, and a
// loaded machine made it wait like one, for hundreds of ms at a time.
inline double wait_until(const std::function<bool()>& done, int limit_ms = 10000) {
  QElapsedTimer t;
  t.start();
  QTimer wake;
  wake.setTimerType(Qt::PreciseTimer);
  wake.start(1);
  while (!done() && t.elapsed() < limit_ms)
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  return t.nsecsElapsed() / 1e6;
}
