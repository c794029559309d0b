// The SDL2_mixer player: the fallback when Qt Multimedia has no MP3 decoder or audio sink.
#pragma once

#include <QElapsedTimer>
#include <QString>

#include "platform/audio_player.h"

struct _Mix_Music;

// The mixer's device settings.
inline constexpr int SDL_MIXER_FREQUENCY = 22050;
inline constexpr int SDL_MIXER_CHANNELS = 2;
inline constexpr int SDL_MIXER_CHUNK_SAMPLES = 512;

// Opens the process's mixer device (signed 16-bit samples) unless it is open; empty on
// success, else the error.
QString sdl_mixer_open();
bool sdl_mixer_is_open();
// The mixer device and the MP3 decoder that its players read files with: empty once both
// can be used, else the error. Loads libraries and starts the device, which can take long
// on a busy machine: the program calls it on a job.
QString open_audio_output();
// Empty when SDL2_mixer loads with MP3 support; does not open a device.
QString sdl_mixer_probe();

// SDL2_mixer has one music stream for the process; this player drives it. The position is
// our own clock since the last start (not counting pauses) plus the start offset, held at
// the music's length once it has ended.
class SdlMixerPlayer : public AudioPlayer {
 public:
  SdlMixerPlayer() = default;
  ~SdlMixerPlayer() override;
  AudioPlayerKind kind() const override { return AudioPlayerKind::SdlMixer; }
  bool play(const QString& path, qint64 start_ms, QString* error) override;
  void pause() override;
  void resume() override;
  void stop() override;
  // Jumps within the music in place (paused music stays paused).
  bool set_position(qint64 ms) override;
  qint64 position_ms() const override;
  bool is_busy() const override;
  bool set_rate(double, QString* error) override;

 private:
  void _free_music();
  _Mix_Music* music_ = nullptr;
  QElapsedTimer clock_;
  qint64 offset_ms_ = 0;      // where the last start began
  qint64 banked_ms_ = 0;      // played time before the last resume
  qint64 length_ms_ = -1;     // the music's length, when the mixer knows it
  bool paused_ = false;
};
