// What the exports need of the main window: the current tab, the user prompts, the cloud
// OCR session's credentials and the thin line under the tab bar a minimised export docks into.
#pragma once

#include "core/user_prompts.h"
#include "ocr/cloud_ocr_types.h"

class ExportLineSink;
class PDFPageWidget;

// Implemented by the main window; tests give a fake. GUI thread only.
class ExportContext {
 public:
  virtual ~ExportContext() = default;

  virtual UserPrompts& prompts() = 0;
  // The page widget of the current tab; nullptr while the start page is shown.
  virtual PDFPageWidget* get_current_pdf_widget() const = 0;
  // The cloud OCR session's credentials (never printed).
  virtual CloudOcrCredentials cloud_credentials() const { return cloud_ocr_environment(); }
  // The thin line under the tab bar a minimised export docks into (nullptr without one).
  virtual ExportLineSink* export_line() { return nullptr; }
};
