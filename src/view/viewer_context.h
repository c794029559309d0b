// What the feature controllers above the page view see of the main window.
#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

#include "ocr/ocr_context.h"

class ClientOCRService;
class ExportController;
class OcrController;
class PDFPageWidget;
class ReadAloudController;
class QWidget;
class SearchController;
class TTSSystem;

// Implemented by the main window; a controller's test gives a fake. Each controller that
// comes adds its accessor here, so the controllers reach one another through the window
// without knowing it. GUI thread only.
class ViewerContext : public OcrContext {
 public:
  // The page widget of the current tab; nullptr while the start page is shown.
  virtual PDFPageWidget* get_current_pdf_widget() const = 0;
  // The first tab (in tab order) whose document has exactly this filepath.
  virtual PDFPageWidget* find_pdf_widget_by_filepath(const QString& filepath) const = 0;
  // Every document tab's page widget, in tab order.
  virtual QList<PDFPageWidget*> open_pdf_widgets() const = 0;

  // The one speech engine, made on first use; a failure to make it reaches the caller.
  virtual TTSSystem* tts_system() = 0;
  // The cloud OCR client, made on first use when OCR is available; nullptr otherwise.
  virtual ClientOCRService* client_ocr_service() = 0;

  // After a change of page, view, zoom, rendering or playback.
  virtual void update_toolbar_for_current_tab() = 0;
  // After playback starts, stops or moves on.
  virtual void update_window_title() = 0;

  virtual OcrController& ocr_controller() = 0;
  // The feature controllers. A feature's folder cannot include another's, so a test's fake of
  // one feature cannot make another's controller: one it does not have is a logic error.
  virtual ReadAloudController& readaloud_controller() { throw std::logic_error("no read-aloud controller"); }
  virtual SearchController& search_controller() { throw std::logic_error("no search controller"); }
  virtual ExportController& export_controller() { throw std::logic_error("no export controller"); }

  // What OCR asks of the window, answered by the page view.
  QWidget* current_page_view() const override;
  void rerender_current_page() override;

  // Read-aloud as the other features see it: whether a playback runs, the filepath of the
  // document being read (nullopt when none), and stopping it.
  virtual bool is_playing() const = 0;
  virtual std::optional<QString> playing_filepath() const = 0;
  virtual void stop_tts_playback() = 0;
  // Stops the speech syntheses still running (a stopped page's, the look-ahead's) whose audio
  // cache file name `names` takes, so that none writes into caches that are being cleared.
  virtual void cancel_speech_syntheses(const std::function<bool(const QString& cache_file_name)>& names) {
    (void)names;
  }
};
