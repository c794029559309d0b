// What the OCR controller sees of the main window: documents, message boxes, the cloud session.
#pragma once

#include <QList>
#include <QString>

class PDFDocument;

// The look of a message box; the window's hook decides how it is shown.
enum class MessageKind {
  Information,
  Warning,
  Critical,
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
  // Shows a message box parented to the window (or whatever the window's hook does instead).
  virtual void show_message(MessageKind kind, const QString& title, const QString& text) = 0;
  // True while the access token of the cloud session is configured.
  virtual bool is_cloud_logged_in() const = 0;
};
