// What search and the clearing of a document's caches need of the main window: the current
// tab, the user prompts, and read-aloud's playback as far as clearing must stop it.
#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "core/user_prompts.h"

class PDFDocument;
class PDFPageWidget;

// Implemented by the main window; tests give a fake. GUI thread only.
class SearchContext {
 public:
  virtual ~SearchContext() = default;

  virtual UserPrompts& prompts() = 0;
  // The page widget of the current tab; nullptr while the start page is shown.
  virtual PDFPageWidget* get_current_pdf_widget() const = 0;
  // The documents of every open tab: the files they show stay when caches are cleared.
  virtual QList<PDFDocument*> open_documents() const = 0;

  // Whether a playback runs, the filepath of the document being read (nullopt when none),
  // and stopping it.
  virtual bool is_playing() const = 0;
  virtual std::optional<QString> playing_filepath() const = 0;
  virtual void stop_tts_playback() = 0;
  // Stops the speech syntheses still running (a stopped page's, the look-ahead's) whose audio
  // cache file name `names` takes, so that none writes into caches that are being cleared.
  virtual void cancel_speech_syntheses(const std::function<bool(const QString& cache_file_name)>& names) = 0;
};
