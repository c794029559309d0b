// SDL2_mixer's music hook behind the stream player.
#include "platform/sdl_stream_player.h"


#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/live_audio_stream.h"
#include "platform/media_engines.h"
#include "platform/sdl_mixer_player.h"

// What the audio thread reads. The stream is swapped only while the hook is off.
struct SdlStreamPlayer::Shared {
  std::shared_ptr<LiveAudioStream> stream;
  int device_rate = 0;
  int device_channels = 0;
  // The position in source frames times the device rate: one device frame adds the source
  // rate, so any pair of rates steps without drift.
  std::atomic<qint64> ticks{0};
  std::atomic<bool> paused{false};
  std::vector<int16_t> scratch;  // audio thread only
};

qint64 _stream_fill(int16_t* dst, qint64 out_frames, int device_rate, int device_channels,
                    const LiveAudioStream& stream, qint64 ticks, std::vector<int16_t>& scratch) {
  const int src_rate = stream.rate();
  const int src_channels = stream.channels();
  if (src_rate <= 0 || src_channels <= 0 || device_rate <= 0 || device_channels <= 0) return ticks;
  const qint64 first = ticks / device_rate;
  const qint64 want = (out_frames * src_rate) / device_rate + 2;
  scratch.resize(size_t(want * src_channels));
  const qint64 got = stream.read(first, scratch.data(), want);
  for (qint64 i = 0; i < out_frames; ++i) {
    const qint64 f = ticks / device_rate - first;
    if (f >= got) break;  // caught up with the synthesis: wait here
    // Between two source frames, in proportion (the same frame when the rates match).
    const qint64 frac = ticks % device_rate;
    const int16_t* a = scratch.data() + f * src_channels;
    const int16_t* b = f + 1 < got ? a + src_channels : a;
    for (int c = 0; c < device_channels; ++c) {
      const int k = std::min(c, src_channels - 1);
      dst[i * device_channels + c] = int16_t(a[k] + (qint64(b[k]) - a[k]) * frac / device_rate);
    }
    ticks += src_rate;
  }
  return ticks;
}

namespace {

void stream_hook(void* udata, Uint8* out, int len) {
  auto* s = static_cast<SdlStreamPlayer::Shared*>(udata);
  // The mixer hands over silence; what is not written stays silent.
  if (!s || !s->stream || s->paused.load() || s->device_channels <= 0) return;
  qint64 start = s->ticks.load();
  const qint64 out_frames = len / qint64(sizeof(int16_t)) / s->device_channels;
  const qint64 ticks = _stream_fill(reinterpret_cast<int16_t*>(out), out_frames, s->device_rate, s->device_channels,
                                    *s->stream, start, s->scratch);
  // A seek made meanwhile wins over this step.
  s->ticks.compare_exchange_strong(start, ticks);
}

// SDL2_mixer's functions: called only while sdl_mixer_is_open(), which the library's being
// open is part of.
const SdlMixerApi& sdl() { return *sdl_mixer_api(); }

}  // namespace

SdlStreamPlayer::SdlStreamPlayer() : shared_(std::make_unique<Shared>()) {}

SdlStreamPlayer::~SdlStreamPlayer() { _unhook(); }

void SdlStreamPlayer::_unhook() {
  if (hooked_) {
    // Takes the audio lock: once it returns, the hook no longer runs.
    if (sdl_mixer_is_open()) sdl().Mix_HookMusic(nullptr, nullptr);
    hooked_ = false;
  }
  shared_->stream.reset();
}

bool SdlStreamPlayer::play(const QString&, qint64, QString* error) {
  if (error) *error = QStringLiteral("音频流播放器不能播放文件");
  return false;
}

bool SdlStreamPlayer::play_stream(std::shared_ptr<LiveAudioStream> stream, qint64 start_ms, QString* error) {
  _unhook();
  int frequency = 0, channels = 0;
  Uint16 format = 0;
  if (!stream || !sdl_mixer_is_open() || sdl().Mix_QuerySpec(&frequency, &format, &channels) == 0) {
    if (error) *error = QStringLiteral("SDL2_mixer 未打开");
    return false;
  }
  if (format != AUDIO_S16SYS || frequency <= 0 || channels <= 0) {
    if (error) *error = QStringLiteral("SDL2_mixer 设备格式不是16位采样");
    return false;
  }
  // The mixer's own music would play beneath the hook's.
  sdl().Mix_HaltMusic();
  shared_->stream = std::move(stream);
  shared_->device_rate = frequency;
  shared_->device_channels = channels;
  shared_->paused = false;
  shared_->ticks = 0;
  set_position(start_ms);
  sdl().Mix_HookMusic(stream_hook, shared_.get());
  hooked_ = true;
  return true;
}

void SdlStreamPlayer::pause() { shared_->paused = true; }

void SdlStreamPlayer::resume() { shared_->paused = false; }

void SdlStreamPlayer::stop() {
  _unhook();
  shared_->paused = false;
  shared_->ticks = 0;
}

bool SdlStreamPlayer::set_position(qint64 ms) {
  if (!shared_->stream) return false;
  const int rate = shared_->stream->rate();
  if (rate <= 0) return false;
  // Rounded up, so the position reads back as the milliseconds asked for.
  const qint64 frame = (std::max<qint64>(0, ms) * rate + 999) / 1000;
  shared_->ticks = frame * shared_->device_rate;
  return true;
}

qint64 SdlStreamPlayer::position_ms() const {
  if (!shared_->stream || shared_->device_rate <= 0) return 0;
  const int rate = shared_->stream->rate();
  if (rate <= 0) return 0;
  return shared_->ticks.load() / shared_->device_rate * 1000 / rate;
}

bool SdlStreamPlayer::is_busy() const {
  if (!hooked_ || !shared_->stream) return false;
  const LiveAudioStream& s = *shared_->stream;
  if (!s.is_complete() || s.has_failed()) return true;
  return shared_->ticks.load() / std::max(1, shared_->device_rate) < s.frames();
}

bool SdlStreamPlayer::set_rate(double, QString* error) {
  if (error) *error = QStringLiteral("SDL2_mixer 不支持调整播放速度");
  return false;
}
