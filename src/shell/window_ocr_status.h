// OCR's state on the main window: the toolbar's OCR button and the thin progress line under
// the tab bar, which a docked export owns while it is there.
#pragma once

#include "ocr/ocr_context.h"

class PDFViewer;

class WindowOcrStatus : public OcrStatusSink {
 public:
  explicit WindowOcrStatus(PDFViewer& window) : _window(window) {}
  void show_ocr_switch(bool enabled) override;
  void show_ocr_progress(int value, int maximum, const QString& message) override;
  void hide_ocr_progress() override;

 private:
  PDFViewer& _window;
};
