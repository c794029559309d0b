// What printing needs of the main window: the current document and the user prompts. The
// main window implements it; tests give a fake.
#pragma once

#include <memory>

#include "core/user_prompts.h"

class PDFDocument;

class PrintHost {
 public:
  virtual ~PrintHost() = default;
  // The current tab's document; nullptr without a page widget or without a document in it.
  virtual std::shared_ptr<PDFDocument> current_print_document() = 0;
  // The page index the current tab shows (what "the current page" prints).
  virtual int current_print_page() const { return 0; }
  // Every print dialog, box and question goes through these, over the main window.
  virtual UserPrompts& prompts() = 0;
};
