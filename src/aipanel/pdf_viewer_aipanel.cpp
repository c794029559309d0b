// AI side-panel methods of the main window.
#include "shell/pdf_viewer.h"

// Reads OLVEN_ai_config.json into the panel settings (defaults stand until then).
void PDFViewer::_load_ai_config() {}

// The web panel, created on first use inside the floating container; none exists yet.
QWidget* PDFViewer::_get_ai_panel() { return ai.ai_panel; }

// Places the floating AI container beside or over the document.
void PDFViewer::_update_ai_panel_geometry() {}

// The panel's current address (empty without a panel).
QString PDFViewer::_ai_panel_current_url() const { return QString(); }

// The toolbar's side-panel buttons; they come with the side panel.
void PDFViewer::open_search_books_site() {}
void PDFViewer::_on_search_books_btn_context_menu(const QPoint&) {}
void PDFViewer::toggle_ai_panel() {}
void PDFViewer::_on_ai_btn_context_menu(const QPoint&) {}
