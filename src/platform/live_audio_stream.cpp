// libmpg123's feed decoder behind the live audio stream.
#include "platform/live_audio_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/media_engines.h"

#include "platform/mp3_reader.h"

namespace {
// libmpg123's functions: called only once mp3_reader_probe() has opened the library.
const Mpg123Api& mp() { return *mpg123_api(); }
}  // namespace

// Owns the decoder handle. A handle exists only after the library was opened, so the destructor
// may call into it; without one it must not touch the function table.
struct LiveAudioStream::Decoder {
  mpg123_handle* handle = nullptr;
  ~Decoder() {
    if (!handle) return;
    mp().mpg123_close(handle);
    mp().mpg123_delete(handle);
  }
};

LiveAudioStream::LiveAudioStream() : decoder_(std::make_unique<Decoder>()) {}

LiveAudioStream::~LiveAudioStream() = default;

// Decodes outside the lock, so readers wait only while samples are added. The decoder itself has
// no lock, so two threads must not append MP3 data at the same time.
bool LiveAudioStream::append_mp3(const QByteArray& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return false;
  }
  // Created with the first bytes and kept for later calls, so a frame split between two chunks is
  // completed by the next one.
  if (!decoder_->handle) {
    const QString probe = mp3_reader_probe();
    int err = MPG123_OK;
    mpg123_handle* h = probe.isEmpty() ? mp().mpg123_new(nullptr, &err) : nullptr;
    if (!h) {
      // fail() takes the mutex itself, so it must not be called with the lock held.
      fail(probe.isEmpty() ? QString::fromUtf8(mp().mpg123_plain_strerror(err)) : probe);
      return false;
    }
    // Stored before the setup goes on, so the destructor also frees a handle whose feed could not
    // be opened.
    decoder_->handle = h;
    mp().mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // 16-bit samples whatever the stream's own rate and channels, as the file decoder gives.
    mp().mpg123_format_none(h);
    const long* rates = nullptr;
    size_t rate_count = 0;
    mp().mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; i < rate_count; ++i) mp().mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mp().mpg123_open_feed(h) != MPG123_OK) {
      fail(QString::fromUtf8(mp().mpg123_strerror(h)));
      return false;
    }
  }
  mpg123_handle* h = decoder_->handle;
  std::vector<unsigned char> out(1 << 16);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes.constData());
  size_t in_size = size_t(bytes.size());
  for (;;) {
    size_t done = 0;
    // The input is handed over only in the first round; the library keeps it, and later rounds
    // pass null to fetch the remaining output. Passing it again would decode the same bytes twice.
    const int r = mp().mpg123_decode(h, in, in_size, out.data(), out.size(), &done);
    in = nullptr;
    in_size = 0;
    int rate = 0, channels = 0;
    if (r == MPG123_NEW_FORMAT) {
      long rl = 0;
      int encoding = 0;
      mp().mpg123_getformat(h, &rl, &channels, &encoding);
      rate = int(rl);
    }
    // A new format can be announced with no samples yet, so the rate alone is reason enough to
    // take the lock and record it.
    if (done > 0 || rate > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rate > 0) {
        rate_ = rate;
        channels_ = channels;
      }
      const int16_t* s = reinterpret_cast<const int16_t*>(out.data());
      // done counts bytes and a sample has two: 4608 bytes add 2304 samples.
      samples_.insert(samples_.end(), s, s + done / 2);
    }
    if (r == MPG123_ERR) {
      fail(QStringLiteral("MP3 解码失败: ") + QString::fromUtf8(mp().mpg123_strerror(h)));
      return false;
    }
    // Any other result, such as a full output buffer, means more may be waiting, so the loop goes
    // round again.
    if (r == MPG123_NEED_MORE || r == MPG123_DONE) return true;
  }
}

bool LiveAudioStream::append_pcm(const int16_t* samples, size_t count, int rate, int channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_ || rate <= 0 || channels <= 0) return false;
  // The first block fixes the format. A later block with another rate or channel count is refused
  // without marking the stream as failed, so matching blocks can still follow. count is in single
  // samples, not frames.
  if (rate_ == 0) {
    rate_ = rate;
    channels_ = channels;
  } else if (rate_ != rate || channels_ != channels) {
    return false;
  }
  samples_.insert(samples_.end(), samples, samples + count);
  return true;
}

void LiveAudioStream::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  complete_ = true;
}

void LiveAudioStream::fail(const QString& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first failure keeps its message; later ones are ignored.
  if (failed_) return;
  failed_ = true;
  error_ = message;
}

int LiveAudioStream::rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

int LiveAudioStream::channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

qint64 LiveAudioStream::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Samples are interleaved, so 2304 of them in stereo are 1152 frames. Before the format is known
  // the answer is 0, which also avoids dividing by zero.
  return channels_ > 0 ? qint64(samples_.size()) / channels_ : 0;
}

qint64 LiveAudioStream::duration_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (channels_ <= 0 || rate_ <= 0) return 0;
  // Multiplied before dividing to keep the milliseconds: 66150 stereo samples at 44100 Hz are
  // 33075 frames, or 750 ms.
  return qint64(samples_.size()) / channels_ * 1000 / rate_;
}

bool LiveAudioStream::is_complete() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return complete_;
}

bool LiveAudioStream::has_failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

QString LiveAudioStream::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

qint64 LiveAudioStream::read(qint64 first, int16_t* out, qint64 count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (channels_ <= 0 || first < 0 || count <= 0) return 0;
  const qint64 have = qint64(samples_.size()) / channels_;
  // With 1000 frames held, asking for 256 from 900 gives 100. A start at or past the end gives 0,
  // which alone does not mean the stream is over: is_complete() tells that.
  const qint64 n = std::min(count, have - first);
  if (n <= 0) return 0;
  // out must have room for count times channels samples; positions are in frames, hence the factor
  // on both sides.
  std::memcpy(out, samples_.data() + first * channels_, size_t(n * channels_) * sizeof(int16_t));
  return n;
}
