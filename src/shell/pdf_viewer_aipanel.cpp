// The main window's side of the AI panel: what the panel's controller sees of the window, and
// the forwards of the toolbar, keys and layout to it.
#include <QAbstractButton>
#include <QPushButton>

#include "aipanel/ai_float_container.h"
#include "aipanel/ai_panel_controller.h"
#include "aipanel/ai_web_panel.h"
#include "shell/pdf_viewer.h"

QWidget* PDFViewer::content_area() { return content_container; }
QAbstractButton* PDFViewer::ai_toolbar_button() { return ai_btn; }
QAbstractButton* PDFViewer::search_books_toolbar_button() { return search_books_btn; }

void PDFViewer::_load_ai_config() { _ai_panel_controller->load_config(); }
QWidget* PDFViewer::_get_ai_panel() { return _ai_panel_controller->ensure_ai_panel(); }
void PDFViewer::_update_ai_panel_geometry() {
  if (_ai_panel_controller) _ai_panel_controller->update_panel_geometry();
}
QString PDFViewer::_ai_panel_current_url() const { return _ai_panel_controller->current_url(); }
void PDFViewer::open_search_books_site() { _ai_panel_controller->open_search_books_site(); }
void PDFViewer::_on_search_books_btn_context_menu(const QPoint& pos) {
  _ai_panel_controller->show_search_books_button_menu(pos);
}
void PDFViewer::toggle_ai_panel() { _ai_panel_controller->toggle_ai_panel(); }
void PDFViewer::_on_ai_btn_context_menu(const QPoint& pos) { _ai_panel_controller->show_ai_button_menu(pos); }
