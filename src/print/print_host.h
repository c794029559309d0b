// What printing needs of the main window: the dialog parent, the current document and its
// message boxes. The main window implements it; tests give a fake.
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "ocr/ocr_context.h"

class PDFDocument;
class QWidget;


// Shows one message box; printing never opens a box any other way.
using PrintMessageFn = std::function<void(MessageKind kind, const QString& title, const QString& text)>;

// A plain modal QMessageBox over `parent`.
void show_print_message_box(QWidget* parent, MessageKind kind, const QString& title, const QString& text);
// The Yes/No question box with Yes the default; true for Yes.
bool ask_print_question_box(QWidget* parent, const QString& title, const QString& text);

class PrintHost {
 public:
  virtual ~PrintHost() = default;
  // The main window, parent of every print dialog and box.
  virtual QWidget* print_dialog_parent() = 0;
  // The current tab's document; nullptr without a page widget or without a document in it.
  virtual std::shared_ptr<PDFDocument> current_print_document() = 0;
  virtual void show_print_message(MessageKind kind, const QString& title, const QString& text) = 0;
  // The Yes/No question; true for Yes.
  virtual bool ask_print_question(const QString& title, const QString& text) = 0;
};
