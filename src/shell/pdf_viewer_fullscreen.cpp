// True fullscreen of the main window: bars hidden, the saved window state brought back after.
#include <QCoreApplication>
#include <QTabBar>
#include <QTimer>

#include "core/pdf_document.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"

namespace {
// The page is refitted once the new geometry has arrived and again once the window manager
// has settled; the side panel is laid out in between.
constexpr int FULLSCREEN_REFIT_LATE_MS = 120;
constexpr int FULLSCREEN_AI_PANEL_LAYOUT_MS = 80;
constexpr int MAXIMIZED_RECHECK_MS = 50;
}  // namespace

void PDFViewer::toggle_fullscreen() {
  if (_is_fullscreen) {
    exit_fullscreen();
  } else if (get_current_pdf_widget()) {
    enter_fullscreen();
  }
}

void PDFViewer::hide_toolbar() {
  if (toolbar_container) toolbar_container->hide();
}

void PDFViewer::show_toolbar() {
  if (toolbar_container) toolbar_container->show();
}

void PDFViewer::hide_tab_bar() {
  if (tab_widget) tab_widget->tabBar()->hide();
}

void PDFViewer::show_tab_bar() {
  if (tab_widget) tab_widget->tabBar()->show();
}

void PDFViewer::enter_fullscreen() {
  if (_is_fullscreen) return;
  PDFPageWidget* page = get_current_pdf_widget();
  if (!page) return;
  _fullscreen_prev_state = windowState();
  hide_toolbar();
  hide_tab_bar();
  showFullScreen();
  _is_fullscreen = true;
  _register_esc_exit_fullscreen_hotkey();
  page->set_fullscreen(true);
  QCoreApplication::processEvents();
  QTimer::singleShot(0, this, &PDFViewer::_refit_current_pdf_after_fullscreen);
  QTimer::singleShot(FULLSCREEN_REFIT_LATE_MS, this, &PDFViewer::_refit_current_pdf_after_fullscreen);
  QTimer::singleShot(FULLSCREEN_AI_PANEL_LAYOUT_MS, this, &PDFViewer::_update_ai_panel_geometry);
}

void PDFViewer::_refit_current_pdf_after_fullscreen() {
  if (!_is_fullscreen) return;
  PDFPageWidget* page = get_current_pdf_widget();
  if (!page || !page->document() || !page->has_document()) return;
  const ViewState& view = page->view();
  if (!view.user_has_changed_zoom && (view.is_fit_to_width || view.is_fit_to_height)) page->auto_fit_to_window();
  page->render_page(QStringLiteral("fullscreen"));
}

void PDFViewer::exit_fullscreen() {
  if (!_is_fullscreen) return;
  _unregister_esc_exit_fullscreen_hotkey();
  // The page may be closed while the events below are processed.
  QPointer<PDFPageWidget> page = get_current_pdf_widget();
  _is_fullscreen = false;
  showNormal();
  QCoreApplication::processEvents();
  const Qt::WindowStates saved = _fullscreen_prev_state.value_or(Qt::WindowNoState);
  if (saved.testFlag(Qt::WindowMaximized)) {
    showMaximized();
    QTimer::singleShot(MAXIMIZED_RECHECK_MS, this, &PDFViewer::_ensure_maximized_after_fullscreen_exit);
  } else {
    setWindowState(saved);
  }
  _fullscreen_prev_state.reset();
  show_toolbar();
  show_tab_bar();
  if (page) page->set_fullscreen(false);
  // No refit here: the page widget's own resize handling refits unless the user has zoomed.
  QTimer::singleShot(FULLSCREEN_AI_PANEL_LAYOUT_MS, this, &PDFViewer::_update_ai_panel_geometry);
}

void PDFViewer::_ensure_maximized_after_fullscreen_exit() {
  if (!_is_fullscreen && !isMaximized()) showMaximized();
}
