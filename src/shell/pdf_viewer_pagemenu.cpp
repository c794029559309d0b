// The main window's side of the page context menu: what the menu asks of the window.
#include "aipanel/ai_panel_controller.h"
#include "core/pdf_document.h"
#include "export/export_controller.h"
#include "readaloud/readaloud_controller.h"
#include "shell/page_menu.h"
#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"

PageMenuActions PDFViewer::_page_menu_actions() {
  PageMenuActions a;
  a.is_playing = [this] { return is_playing(); };
  a.ai_panel_visible = [this] { return _ai_panel_controller && _ai_panel_controller->ai_panel_visible(); };
  a.stop_current_playback = [this](PDFPageWidget*) {
    if (_readaloud) _readaloud->stop_current_playback();
  };
  a.goto_playing_page = [this](PDFPageWidget* w) { goto_playing_page(w); };
  a.play_current_page = [this](PDFPageWidget* w, std::optional<int> page) { play_current_page(w, page); };
  a.generate_page_audio = [this](PDFPageWidget* w, std::optional<int> page) { generate_page_audio(w, page); };
  a.toggle_ai_panel = [this] { toggle_ai_panel(); };
  return a;
}

void PDFViewer::show_page_context_menu(PDFPageWidget* widget, const QPoint& position,
                                       std::optional<int> clicked_page) {
  if (_page_menu) _page_menu->show_context_menu(widget, position, clicked_page);
}

// Read-aloud of one page, and back to the page being read.
void PDFViewer::play_current_page(PDFPageWidget* widget, std::optional<int> page_num) {
  if (_readaloud && widget && widget->pdf_doc)
    _readaloud->play_page(*widget->pdf_doc, page_num.value_or(widget->view().current_page));
}
void PDFViewer::goto_playing_page(PDFPageWidget*) {
  if (_readaloud) _readaloud->goto_playing_page();
}
// A page's speech saved as MP3.
void PDFViewer::generate_page_audio(PDFPageWidget* widget, std::optional<int> page_num) {
  _export_controller->generate_page_audio(widget, page_num);
}
