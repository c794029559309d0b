// What read-aloud needs of the main window besides ViewerContext: its toolbar controls, the
// current tab and the reading positions.
#pragma once

#include <QString>

#include <optional>

class PDFPageWidget;
class QAbstractButton;
class QComboBox;
class QLabel;
class QSlider;

// The toolbar's read-aloud controls; any of them may be missing (null).
struct ReadAloudToolbar {
  QAbstractButton* play_btn = nullptr;
  QAbstractButton* stop_btn = nullptr;
  QComboBox* voice_combo = nullptr;
  QSlider* rate_slider = nullptr;
  QLabel* rate_label = nullptr;
  QSlider* progress_slider = nullptr;
  QLabel* progress_time_label = nullptr;
};

// Implemented by the main window; tests give a fake. GUI thread only.
class ReadAloudWindow {
 public:
  virtual ~ReadAloudWindow() = default;

  virtual ReadAloudToolbar readaloud_toolbar() = 0;
  // Draws the play button: the pause face while `is_playing` and not paused.
  virtual void update_play_button(bool is_playing) = 0;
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
