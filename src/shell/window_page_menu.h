// The page menu's side of the main window: read-aloud, the page audio, OCR and the AI panel
// as the menu asks for them.
#pragma once

#include "shell/page_menu.h"

// Adapter between the page menu and the window: each override fetches what it needs from the
// window at the time of the call and keeps no state of its own beyond the window reference.
class PDFViewer;

class WindowPageMenuHost : public PageMenuHost {
 public:
  // Holds the window by reference, so the window must outlive this host.
  explicit WindowPageMenuHost(PDFViewer& window) : _window(window) {}
  UserPrompts& prompts() override;
  PDFPageWidget* get_current_pdf_widget() const override;
  bool is_playing() const override;
  // An absent page means the one in view; the audio and text calls below pass the absence on
  // instead.
  void play_page(PDFPageWidget* widget, std::optional<PageIndex> page) override;
  void goto_playing_page() override;
  void stop_current_playback() override;
  void generate_page_audio(PDFPageWidget* widget, std::optional<PageIndex> page) override;
  void extract_text_to_file(PDFPageWidget* widget, std::optional<PageIndex> page) override;
  void copy_page_text(PDFPageWidget* widget, std::optional<PageIndex> page) override;
  void start_screenshot_capture() override;
  void start_screenshot_selection() override;
  void process_ocr_image(const QImage& image, const QString& log_prefix) override;
  QImage render_page_crop(const std::shared_ptr<PDFDocument>& doc, PageIndex page, const QRect& page_rect,
                          const QRect& fragment_rect) override;
  bool ai_panel_visible() const override;
  void toggle_ai_panel() override;

 private:
  PDFViewer& _window;
};
