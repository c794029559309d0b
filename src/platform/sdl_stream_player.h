// The player of audio still being made: our own music hook on the open SDL2_mixer device.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_player.h"

class LiveAudioStream;

// Fills `out_frames` device frames from `stream`, starting at `ticks` (source frames times the
// device rate), interpolating between source frames and copying one channel to all; stops early
// where the stream ends so far. Returns the ticks reached. The player's mixing step.
qint64 _stream_fill(int16_t* dst, qint64 out_frames, int device_rate, int device_channels,
                    const LiveAudioStream& stream, qint64 ticks, std::vector<int16_t>& scratch);

// Plays a LiveAudioStream through Mix_HookMusic, in place of the mixer's own music (the two
// never play at once: each stops the other's). The position is the samples handed to the
// device, so it never runs ahead of what was heard; when playback catches up with the
// synthesis it waits in silence. Used on the GUI thread; the hook runs on SDL's audio thread.
class SdlStreamPlayer : public AudioPlayer {
 public:
  SdlStreamPlayer();
  ~SdlStreamPlayer() override;
  AudioPlayerKind kind() const override { return AudioPlayerKind::SdlMixer; }
  bool play(const QString& path, qint64 start_ms, QString* error) override;
  bool play_stream(std::shared_ptr<LiveAudioStream> stream, qint64 start_ms, QString* error) override;
  void pause() override;
  void resume() override;
  void stop() override;
  bool set_position(qint64 ms) override;
  qint64 position_ms() const override;
  bool is_busy() const override;
  bool set_rate(double, QString* error) override;

  struct Shared;

 private:
  void _unhook();
  std::unique_ptr<Shared> shared_;
  bool hooked_ = false;
};
