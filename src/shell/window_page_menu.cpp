// The page menu's entries reach the window's controllers.
#include "shell/window_page_menu.h"

#include "aipanel/ai_panel_controller.h"
#include "core/pdf_document.h"
#include "export/export_controller.h"
#include "ocr/ocr_controller.h"
#include "readaloud/readaloud_controller.h"
#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"

namespace {

// The controllers count pages by bare index.
std::optional<int> index_value(std::optional<PageIndex> page) {
  // No page stays no page instead of becoming 0, which is itself a valid index (the first page).
  if (!page) return std::nullopt;
  return page->value;
}

}  // namespace

UserPrompts& WindowPageMenuHost::prompts() { return _window.prompts(); }
PDFPageWidget* WindowPageMenuHost::get_current_pdf_widget() const { return _window.get_current_pdf_widget(); }

bool WindowPageMenuHost::is_playing() const { return _window.readaloud_controller().is_playing(); }

// Needs a widget with a document, since the controller takes the document by reference; otherwise
// the call does nothing. Without a page, the view's current page is read.
void WindowPageMenuHost::play_page(PDFPageWidget* widget, std::optional<PageIndex> page) {
  if (widget && widget->document())
    _window.readaloud_controller().play_page(*widget->document(), page ? page->value : widget->view().current_page);
}

void WindowPageMenuHost::goto_playing_page() { _window.readaloud_controller().goto_playing_page(); }
void WindowPageMenuHost::stop_current_playback() { _window.readaloud_controller().stop_current_playback(); }

// Unlike play_page, nothing is checked or filled in here: a null widget or an absent page goes on
// to the export controller as it is.
void WindowPageMenuHost::generate_page_audio(PDFPageWidget* widget, std::optional<PageIndex> page) {
  _window.export_controller().generate_page_audio(widget, index_value(page));
}

void WindowPageMenuHost::extract_text_to_file(PDFPageWidget* widget, std::optional<PageIndex> page) {
  // A null widget and a widget without a document both end as a null doc, and the call is still
  // made. The raw pointer does not keep the document alive.
  PDFDocument* doc = widget && widget->document() ? widget->document().get() : nullptr;
  _window.ocr_controller().extract_text_to_file(index_value(page), doc, widget);
}
void WindowPageMenuHost::copy_page_text(PDFPageWidget* widget, std::optional<PageIndex> page) {
  PDFDocument* doc = widget && widget->document() ? widget->document().get() : nullptr;
  _window.ocr_controller().copy_page_text(index_value(page), doc, widget);
}
void WindowPageMenuHost::start_screenshot_capture() { _window.ocr_controller().start_screenshot_capture(); }
void WindowPageMenuHost::start_screenshot_selection() { _window.ocr_controller().start_screenshot_selection(); }
void WindowPageMenuHost::process_ocr_image(const QImage& image, const QString& log_prefix) {
  _window.ocr_controller().process_ocr_image(image, log_prefix);
}
// The page is required here, so its value is unwrapped directly, and the document goes on as a
// shared_ptr rather than the raw pointer the text actions pass.
QImage WindowPageMenuHost::render_page_crop(const std::shared_ptr<PDFDocument>& doc, PageIndex page,
                                            const QRect& page_rect, const QRect& fragment_rect) {
  return _window.ocr_controller().render_page_crop(doc, page.value, page_rect, fragment_rect);
}

bool WindowPageMenuHost::ai_panel_visible() const { return _window.ai_panel_controller().ai_panel_visible(); }
void WindowPageMenuHost::toggle_ai_panel() { _window.ai_panel_controller().toggle_ai_panel(); }
