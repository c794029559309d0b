// What the speech engine needs of an audio player: play a file, pause, seek, position, state.
#pragma once

#include <QString>

#include <functional>
#include <memory>

class LiveAudioStream;

enum class AudioPlayerKind { QtMultimedia, SdlMixer };

// One player of local audio files. Used on the GUI thread only.
class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  virtual AudioPlayerKind kind() const = 0;
  // Starts `path` from `start_ms`; false with *error when it cannot start.
  virtual bool play(const QString& path, qint64 start_ms, QString* error) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void stop() = 0;
  // Jumps within the file being played; false when the player cannot (the mixer restarts
  // the file from a position with play() instead).
  virtual bool set_position(qint64) { return false; }
  // Milliseconds from the start of the file being played (0 when none).
  virtual qint64 position_ms() const = 0;
  // The player is in its playing state (paused counts for the mixer, as its music is busy).
  virtual bool is_busy() const = 0;
  // A speed factor; false when the player has no speed control.
  virtual bool set_rate(double factor, QString* error) = 0;
  // Starts audio that is still being made, from `start_ms`; a player of files only says no.
  // Such a player stays busy while the stream is incomplete (it waits for more) or failed.
  virtual bool play_stream(std::shared_ptr<LiveAudioStream>, qint64, QString* error) {
    if (error) *error = QStringLiteral("此播放器不能播放音频流");
    return false;
  }

  // Failures noticed after play() returned (a decoder giving up on the file), with a text for
  // people; set by the owner.
  std::function<void(const QString&)> on_error;
};
