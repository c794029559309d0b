// Read-aloud's state on the toolbar, as the controller reports it; the window draws it (the
// play button's face, the voice box, the rate and progress sliders and their labels) and
// hands the user's actions back to the controller as calls.
#pragma once

#include <QString>

#include <vector>

#include "readaloud/tts_rules.h"

enum class ReadAloudPlayState { Stopped, Playing, Paused };

// Implemented by the main window; tests record it. GUI thread only.
class ReadAloudToolbarSink {
 public:
  virtual ~ReadAloudToolbarSink() = default;
  // The play button: its pause face while Playing, its play face otherwise.
  virtual void show_play_state(ReadAloudPlayState state) = 0;
  // The voice box's entries in order and the one it shows (a voice id among them). An entry
  // with an empty voice id is a notice, not a voice.
  virtual void show_voices(const std::vector<TTSVoice>& voices, const QString& selected) = 0;
  // The box shows this voice of its entries; not a choice of the user's.
  virtual void show_selected_voice(const QString& voice_id) = 0;
  // Whether the rate slider can be moved, and its tooltip (empty for none).
  virtual void show_rate_enabled(bool enabled, const QString& tooltip) = 0;
  // The rate label ("1.0x").
  virtual void show_rate(const QString& label) = 0;
  // The progress slider's value, 0 to 100.
  virtual void show_progress(int value) = 0;
  // The time label ("00:12 / 01:05").
  virtual void show_time(const QString& text) = 0;
};
