// The Qt Multimedia module: QMediaPlayer behind the player interface, and what the capability
// test asks of Qt Multimedia.
#include "platform/qt_media_player.h"

#include <QAudioDeviceInfo>
#include <QMediaPlayer>
#include <QUrl>

#include "platform/qt_media_module.h"

// LeakSanitizer's switch, there only when it is loaded.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

// The first question loads GStreamer's registry, whose names grow GLib's quark table, and GLib
// never frees a table it has outgrown (its lookups take no lock). A leak checker sees only
// GLib's allocator frame on those blocks, so what this call allocates is left out of its count.
bool has_mp3_decoder() {
  if (__lsan_disable) __lsan_disable();
  const bool yes = QMediaPlayer::hasSupport(QStringLiteral("audio/mpeg")) != QMultimedia::NotSupported;
  if (__lsan_enable) __lsan_enable();
  return yes;
}

QtMultimediaSupport module_support() {
  QtMultimediaSupport s;
  s.mp3_decoder = has_mp3_decoder();
  s.audio_sink = !QAudioDeviceInfo::availableDevices(QAudio::AudioOutput).isEmpty();
  return s;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const QtMediaModule* olven_qtmedia_module() {
  static const QtMediaModule module{QT_MEDIA_MODULE_ABI, &module_support};
  return &module;
}

std::unique_ptr<QtMediaPlayer> QtMediaPlayer::create(QString* error) {
  std::unique_ptr<QtMediaPlayer> p(new QtMediaPlayer());
  p->owner_ = std::make_unique<QObject>();
  p->player_ = new QMediaPlayer(p->owner_.get());
  if (!p->player_->isAvailable()) {
    if (error) *error = QStringLiteral("媒体服务不可用");
    return nullptr;
  }
  p->player_->setPlaybackRate(1.0);
  QtMediaPlayer* self = p.get();
  QObject::connect(p->player_, QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error), p->owner_.get(),
                   [self](QMediaPlayer::Error e) {
                     if (e == QMediaPlayer::NoError || !self->on_error) return;
                     self->on_error(self->player_->errorString());
                   });
  QObject::connect(p->player_, &QMediaPlayer::mediaStatusChanged, p->owner_.get(), [self](QMediaPlayer::MediaStatus s) {
    if (s == QMediaPlayer::InvalidMedia && self->on_error) self->on_error(self->player_->errorString());
  });
  return p;
}

QtMediaPlayer::~QtMediaPlayer() {
  if (player_) player_->stop();
}

bool QtMediaPlayer::play(const QString& path, qint64 start_ms, QString*) {
  player_->setMedia(QUrl::fromLocalFile(path));
  if (start_ms > 0) player_->setPosition(start_ms);
  player_->play();
  return true;
}

void QtMediaPlayer::pause() { player_->pause(); }
void QtMediaPlayer::resume() { player_->play(); }
void QtMediaPlayer::stop() { player_->stop(); }
qint64 QtMediaPlayer::position_ms() const { return player_->position(); }
bool QtMediaPlayer::is_busy() const { return player_->state() == QMediaPlayer::PlayingState; }

bool QtMediaPlayer::set_rate(double factor, QString*) {
  player_->setPlaybackRate(factor);
  return true;
}

bool QtMediaPlayer::set_position(qint64 ms) {
  player_->setPosition(ms);
  return true;
}
double QtMediaPlayer::playback_rate() const { return player_->playbackRate(); }
