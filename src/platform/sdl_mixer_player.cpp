// SDL2_mixer behind the player interface.
#include "platform/sdl_mixer_player.h"

#include "platform/alsa_error_log.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <algorithm>

#include "core/debug_log.h"
#include "platform/media_engines.h"

namespace {
// SDL2_mixer's functions: called once sdl_mixer_api() has answered, and on music only while
// the library is open.
const SdlMixerApi& sdl() { return *sdl_mixer_api(); }

// SDL keeps its error text in a thread's own storage and frees it only on threads it started:
// on one of the job runner's threads it would be left behind when the thread ends. Frees it
// on leaving the calling function, once that has read the error.
struct SdlThreadStateReleaser {
  ~SdlThreadStateReleaser() {
    if (media_engine_is_open("sdl_mixer")) sdl().SDL_TLSCleanup();
  }
};
}  // namespace

QString sdl_mixer_probe() {
  const SdlThreadStateReleaser release_thread_state;
  QString error;
  if (!sdl_mixer_api(&error)) return error;
  route_alsa_errors_to_debug_log();
  if (!sdl().Mix_Linked_Version()) return QStringLiteral("SDL2_mixer 不可用");
  if ((sdl().Mix_Init(MIX_INIT_MP3) & MIX_INIT_MP3) == 0) return QStringLiteral("SDL2_mixer 不支持 MP3: ") + QString::fromUtf8(sdl().SDL_GetError());
  return QString();
}

bool sdl_mixer_is_open() {
  if (!media_engine_is_open("sdl_mixer")) return false;
  int frequency = 0, channels = 0;
  Uint16 format = 0;
  return sdl().Mix_QuerySpec(&frequency, &format, &channels) != 0;
}

QString sdl_mixer_open() {
  if (sdl_mixer_is_open()) return QString();
  const SdlThreadStateReleaser release_thread_state;
  QString error;
  if (!sdl_mixer_api(&error)) return error;
  route_alsa_errors_to_debug_log();
  // SDL would otherwise take SIGINT and SIGTERM (where no handler is set) for a quit event
  // that nobody reads: the program would no longer end on them.
  sdl().SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  const QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) debug_log(QStringLiteral("⚠️ 音频输出设备在界面线程上打开"));
  if (!sdl().SDL_WasInit(SDL_INIT_AUDIO) && sdl().SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return QString::fromUtf8(sdl().SDL_GetError());
  sdl().Mix_Init(MIX_INIT_MP3);
  if (sdl().Mix_OpenAudio(SDL_MIXER_FREQUENCY, AUDIO_S16SYS, SDL_MIXER_CHANNELS, SDL_MIXER_CHUNK_SAMPLES) != 0)
    return QString::fromUtf8(sdl().SDL_GetError());
  return QString();
}

QString open_audio_output() {
  const QString error = sdl_mixer_open();
  if (!error.isEmpty()) return error;
  QString decoder;
  if (!mpg123_api(&decoder)) return decoder;
  return QString();
}

SdlMixerPlayer::~SdlMixerPlayer() { _free_music(); }

void SdlMixerPlayer::_free_music() {
  if (!music_) return;
  if (sdl_mixer_is_open()) sdl().Mix_HaltMusic();
  sdl().Mix_FreeMusic(music_);
  music_ = nullptr;
}

bool SdlMixerPlayer::play(const QString& path, qint64 start_ms, QString* error) {
  _free_music();
  paused_ = false;
  banked_ms_ = 0;
  offset_ms_ = 0;
  length_ms_ = -1;
  if (!sdl_mixer_is_open()) {
    if (error) *error = QStringLiteral("SDL2_mixer 未打开");
    return false;
  }
  music_ = sdl().Mix_LoadMUS(QFile::encodeName(path).constData());
  if (!music_) {
    if (error) *error = QString::fromUtf8(sdl().SDL_GetError());
    return false;
  }
  const int r = start_ms > 0 ? sdl().Mix_FadeInMusicPos(music_, 0, 0, double(start_ms) / 1000.0) : sdl().Mix_PlayMusic(music_, 0);
  if (r != 0) {
    if (error) *error = QString::fromUtf8(sdl().SDL_GetError());
    _free_music();
    return false;
  }
  const double length = sdl().Mix_MusicDuration(music_);
  length_ms_ = length > 0 ? qint64(length * 1000.0) : -1;
  offset_ms_ = start_ms;
  clock_.start();
  return true;
}

void SdlMixerPlayer::pause() {
  if (!music_ || paused_) return;
  sdl().Mix_PauseMusic();
  banked_ms_ += clock_.elapsed();
  paused_ = true;
}

void SdlMixerPlayer::resume() {
  if (!music_ || !paused_) return;
  sdl().Mix_ResumeMusic();
  clock_.start();
  paused_ = false;
}

bool SdlMixerPlayer::set_position(qint64 ms) {
  if (!music_ || !sdl_mixer_is_open()) return false;
  if (sdl().Mix_SetMusicPosition(double(ms) / 1000.0) != 0) return false;
  offset_ms_ = ms;
  banked_ms_ = 0;
  clock_.start();
  return true;
}

void SdlMixerPlayer::stop() {
  _free_music();
  paused_ = false;
  banked_ms_ = 0;
  offset_ms_ = 0;
}

qint64 SdlMixerPlayer::position_ms() const {
  if (!music_) return 0;
  const qint64 played = banked_ms_ + (paused_ || !clock_.isValid() ? 0 : clock_.elapsed());
  const qint64 pos = offset_ms_ + played;
  // Our clock runs on past the end; the music does not.
  return length_ms_ >= 0 ? std::min(pos, length_ms_) : pos;
}

bool SdlMixerPlayer::is_busy() const { return music_ && sdl_mixer_is_open() && sdl().Mix_PlayingMusic() != 0; }

bool SdlMixerPlayer::set_rate(double, QString* error) {
  if (error) *error = QStringLiteral("SDL2_mixer 不支持调整播放速度");
  return false;
}
