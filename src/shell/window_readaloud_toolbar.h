// Read-aloud's state on the main window's toolbar: the play button's face, the voice box, the
// rate slider and label, the progress slider and the time label.
#pragma once

#include <QString>

#include "readaloud/readaloud_toolbar.h"

class PDFViewer;

class WindowReadAloudToolbar : public ReadAloudToolbarSink {
 public:
  explicit WindowReadAloudToolbar(PDFViewer& window) : _window(window) {}
  void show_play_state(ReadAloudPlayState state) override;
  void show_voices(const std::vector<TTSVoice>& voices, const QString& selected) override;
  void show_selected_voice(const QString& voice_id) override;
  void show_rate_enabled(bool enabled, const QString& tooltip) override;
  void show_rate(const QString& label) override;
  void show_progress(int value) override;
  void show_time(const QString& text) override;

  // Whole-program checks: a console line of where the play and stop buttons are, each time
  // that changes while a document is shown.
  void set_trace(bool on) { _trace = on; }
  void trace_buttons();

 private:
  PDFViewer& _window;
  bool _trace = false;
  QString _traced_buttons;
};
