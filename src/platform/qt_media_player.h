// The Qt Multimedia player, used when a real test finds an MP3 decoder and an audio sink.
#pragma once

#include <QString>

#include <memory>

#include "platform/audio_player.h"

class QMediaPlayer;
class QObject;

// What the capability decision rests on.
struct QtMultimediaSupport {
  bool mp3_decoder = false;  // the media service says it can decode audio/mpeg
  bool audio_sink = false;   // at least one audio output device exists
};

QtMultimediaSupport qt_multimedia_support();
// Empty when both are present; else what is missing.
QString qt_multimedia_decision(const QtMultimediaSupport& support);
// qt_multimedia_decision of this machine.
QString qt_multimedia_probe();

// GStreamer brings its plugin registry up to date (a fresh or stale cache) by forking the whole
// reader for its scanner; the copy of the page tables holds the address-space lock, so every
// page fault of the GUI thread waits for it. Qt Multimedia's probe loads the plugins into the
// reader anyway: this has the scan run there too. A value set by the user is kept. Call it
// before any thread reads the environment.
void keep_media_registry_scan_in_process();

// QMediaPlayer behind the player interface; the position is the media player's own.
class QtMediaPlayer : public AudioPlayer {
 public:
  // nullptr with *error when no usable media player can be made.
  static std::unique_ptr<QtMediaPlayer> create(QString* error);
  ~QtMediaPlayer() override;
  AudioPlayerKind kind() const override { return AudioPlayerKind::QtMultimedia; }
  bool play(const QString& path, qint64 start_ms, QString* error) override;
  void pause() override;
  void resume() override;
  void stop() override;
  qint64 position_ms() const override;
  bool is_busy() const override;
  bool set_rate(double factor, QString* error) override;
  bool set_position(qint64 ms) override;
  double playback_rate() const;

 private:
  QtMediaPlayer() = default;
  std::unique_ptr<QObject> owner_;  // parent of the media player and its connections
  QMediaPlayer* player_ = nullptr;
};
