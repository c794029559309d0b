// The main window's side of the page context menu.
#include "shell/page_menu.h"
#include "shell/pdf_viewer.h"

void PDFViewer::show_page_context_menu(PDFPageWidget* widget, const QPoint& position,
                                       std::optional<PageIndex> clicked_page) {
  if (_page_menu) _page_menu->show_context_menu(widget, position, clicked_page);
}
