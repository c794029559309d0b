// The settings read-aloud and export own. They are stored in the OCR settings file beside
// OCR's (one dialog sets them all), so their values live below the three folders.
#pragma once

#include <QString>

// The folder name of the audio cache inside the private temporary folder.
inline constexpr char TTS_CACHE_DIR_NAME[] = "pdf_viewer_tts_cache";

struct SpeechSettings {
  bool highlight_tracking = true;  // the spoken words are highlighted on the page
  QString cache_dir;               // empty: pdf_viewer_tts_cache in the temporary folder
};

struct ExportSettings {
  bool load_markdown_images = true;  // a Markdown export keeps the recognised illustrations
  bool txt_page_markers = true;      // a text export marks where each page begins
};
