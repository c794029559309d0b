// The OCR settings the main window holds as `ocr_config` (values only; the settings file is separate).
#pragma once

#include <QString>

struct OcrConfig {
  bool enabled = false;  // mirrors the current document's OCR switch; never stored
  int ocr_dpi = 264;     // 0 means unset: readers use 200
  bool column_detection = false;
  bool preserve_text_format = false;
  QString cache_dir;  // empty: pdf_viewer_ocr_cache in the temporary folder
};
