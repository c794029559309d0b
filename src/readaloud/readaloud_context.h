// What read-aloud needs of the main window: the tabs, the speech engine, its toolbar state,
// the title and the reading positions.
#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "core/user_prompts.h"
#include "readaloud/readaloud_toolbar.h"

class PDFDocument;
class PDFPageWidget;
class TTSSystem;

// Implemented by the main window; tests give a fake. GUI thread only.
class ReadAloudContext {
 public:
  virtual ~ReadAloudContext() = default;

  virtual UserPrompts& prompts() = 0;
  // The page widget of the current tab; nullptr while the start page is shown.
  virtual PDFPageWidget* get_current_pdf_widget() const = 0;
  // The document of the current tab; nullptr while the start page is shown.
  virtual PDFDocument* current_document() const = 0;
  // The first tab (in tab order) whose document has exactly this filepath.
  virtual PDFPageWidget* find_pdf_widget_by_filepath(const QString& filepath) const = 0;
  // Every document tab's page widget, in tab order.
  virtual QList<PDFPageWidget*> open_pdf_widgets() const = 0;
  // True while the access token of the cloud OCR session is configured.
  virtual bool is_cloud_logged_in() const = 0;
  // The one speech engine, made on first use; a failure to make it reaches the caller.
  virtual TTSSystem* tts_system() = 0;

  // After a change of page or playback.
  virtual void update_toolbar_for_current_tab() = 0;
  // After playback starts, stops or moves on.
  virtual void update_window_title() = 0;

  // Where read-aloud's state is shown on the toolbar.
  virtual ReadAloudToolbarSink& readaloud_toolbar() = 0;
  // Makes the widget's tab the current one (the change of tab runs as any other).
  virtual void make_tab_current(PDFPageWidget* widget) = 0;

  // The reading-position key of a document path (absolute, lower-cased).
  virtual QString reading_position_key_of(const QString& filepath) const = 0;
  // The `voice` of the document's reading-position entry, as stored; none without one.
  virtual std::optional<QString> reading_position_voice(const QString& filepath) const = 0;
  // Sets the `voice` of the document's entry, adding an entry of just `filepath` and `voice`
  // when there is none (memory only).
  virtual void set_reading_position_voice(const QString& filepath, const QString& voice) = 0;
  // Records the tab's reading position in memory.
  virtual void remember_reading_position(PDFPageWidget* widget) = 0;
  // Writes the reading-positions file; never fails.
  virtual void save_reading_positions() = 0;
};
