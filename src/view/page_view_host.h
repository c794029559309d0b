// What the page widget asks of the window above it (the main window implements it): the
// wheel gesture, and the page and zoom boxes it writes. The window follows the view's state,
// its redraws and its layout through the widget's view_changed signal.
#pragma once

#include <optional>

#include "core/view_state.h"

class PDFPageWidget;
class QComboBox;
class QPoint;
class QSpinBox;
class ZoomWheelController;

class PageViewHost {
 public:
  virtual ~PageViewHost() = default;
  // The one wheel-zoom gesture of the window.
  virtual ZoomWheelController* zoom_wheel_controller() = 0;
  // The page box the continuous view writes, and the zoom box; null when there is none.
  virtual QSpinBox* page_box() = 0;
  virtual QComboBox* zoom_box() = 0;
  // A right click on `widget`'s page view at `position` (viewport pixels) over `clicked_page`
  // (nothing when no page was found there): the window shows its page menu. Nothing by default.
  virtual void show_page_context_menu(PDFPageWidget* widget, const QPoint& position, std::optional<PageIndex> clicked_page) {
    (void)widget;
    (void)position;
    (void)clicked_page;
  }
  // The page view's fullscreen entries, the window's own fullscreen. Nothing by default.
  virtual void enter_fullscreen() {}
  virtual void exit_fullscreen() {}
};
