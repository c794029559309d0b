// The OCR settings the main window holds as `ocr_config` (values only; the settings file is separate).
#pragma once

#include <QString>

// The audio cache folder's name in the temporary folder.
inline const char* const OCR_TTS_CACHE_DIR_NAME = "pdf_viewer_tts_cache";

struct OcrConfig {
  bool enabled = false;  // mirrors the current document's OCR switch; never stored
  int ocr_dpi = 264;     // 0 means unset: readers use 200
  bool column_detection = false;
  bool preserve_text_format = false;
  bool load_markdown_images = true;
  bool tts_highlight_tracking = true;
  bool export_txt_page_markers = true;
  QString cache_dir;      // empty: pdf_viewer_ocr_cache in the temporary folder
  QString tts_cache_dir;  // empty: pdf_viewer_tts_cache in the temporary folder
};
