// What the OCR controller sees of the main window: documents, the user prompts, the cloud session.
#pragma once

#include <QList>
#include <QString>

#include "core/user_prompts.h"
#include "core/view_state.h"
#include "ocr/cloud_ocr_types.h"

class PDFDocument;
class QWidget;

// How OCR shows its state on the window: the toolbar's OCR button and the thin progress line
// under the tab bar. The main window implements it; tests record what it is told.
class OcrStatusSink {
 public:
  virtual ~OcrStatusSink() = default;
  // The OCR switch is now on or off.
  virtual void show_ocr_switch(bool enabled) = 0;
  // A recognition's progress (`maximum` 0: busy without a measure); `message` is its tooltip.
  virtual void show_ocr_progress(int value, int maximum, const QString& message) = 0;
  // No recognition runs: the line goes away.
  virtual void hide_ocr_progress() = 0;
};

// Implemented by the main window; tests give a fake. OCR sits below the page view, so it
// deals in documents, never in page widgets. GUI thread only.
class OcrContext {
 public:
  virtual ~OcrContext() = default;

  // The document of the current tab; nullptr while the start page is shown.
  virtual PDFDocument* current_document() const = 0;
  // The document of the first tab (in tab order) whose filepath is exactly this one.
  virtual PDFDocument* document_for_path(const QString& filepath) const = 0;
  // Every open document, in tab order.
  virtual QList<PDFDocument*> open_documents() const = 0;
  // Message boxes, questions and dialogs, over the window.
  virtual UserPrompts& prompts() = 0;
  // True while the access token of the cloud session is configured.
  virtual bool is_cloud_logged_in() const = 0;

  // The rest have defaults, so a window (or a fake) supplies only what it has.
  // The cloud session's credentials (never printed).
  virtual CloudOcrCredentials cloud_credentials() const { return cloud_ocr_environment(); }
  // What the page view of `doc` shows (its page, zoom and turn); a fresh view's state when
  // no page view shows it.
  virtual ViewState view_of(const PDFDocument& doc) const {
    (void)doc;
    return {};
  }
  // The current tab's page view as a plain widget (what a toast is centred on); nullptr
  // while the start page is shown.
  virtual QWidget* get_current_pdf_widget() const { return nullptr; }
  // Where OCR shows its switch and progress; nullptr until the toolbar exists.
  virtual OcrStatusSink* ocr_status() { return nullptr; }
  // After the OCR switch changed: the current tab's page is drawn again.
  virtual void rerender_current_page() {}
  // The audio cache folder changed: the speech engine is released, the next use makes a new one.
  virtual void release_tts_system() {}
};
