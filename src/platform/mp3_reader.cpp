// libmpg123 behind the MP3 reader: one handle per call, the library set up once per process.
#include "platform/mp3_reader.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/media_engines.h"

namespace {

// libmpg123's functions: called only on a handle made once init_library() has succeeded.
const Mpg123Api& mp() { return *mpg123_api(); }

int init_library() {
  // Stays an error when the library cannot be loaded, so new_handle stops before mp() dereferences
  // a null pointer. The outcome is kept for the life of the process, and a failure is not tried
  // again.
  static int status = MPG123_ERR;
  static std::once_flag once;
  std::call_once(once, [] {
    if (const Mpg123Api* api = mpg123_api()) status = api->mpg123_init();
  });
  return status;
}

// Closes the stream before freeing the handle, on every return path of the functions below.
struct HandleDeleter {
  void operator()(mpg123_handle* h) const {
    if (!h) return;
    mp().mpg123_close(h);
    mp().mpg123_delete(h);
  }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

// Gives an empty handle with *error set when the library or the handle cannot be made. No stream
// is attached yet: open_file opens a path, while the in-memory functions open a feed.
Handle new_handle(QString* error) {
  if (init_library() != MPG123_OK) {
    if (error) *error = QStringLiteral("libmpg123 无法初始化");
    return nullptr;
  }
  int err = MPG123_OK;
  Handle h(mp().mpg123_new(nullptr, &err));
  if (!h) {
    if (error) *error = QString::fromUtf8(mp().mpg123_plain_strerror(err));
    return nullptr;
  }
  // No console noise for damaged files; the caller reports.
  mp().mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  return h;
}

QString handle_error(mpg123_handle* h) { return QString::fromUtf8(mp().mpg123_strerror(h)); }

Handle open_file(const QString& path, QString* error) {
  if (!QFile::exists(path)) {
    if (error) *error = QStringLiteral("文件不存在: ") + path;
    return nullptr;
  }
  Handle h = new_handle(error);
  if (!h) return nullptr;
  if (mp().mpg123_open(h.get(), QFile::encodeName(path).constData()) != MPG123_OK) {
    // The text belongs to the handle, so it is copied into *error before the return destroys the
    // handle.
    if (error) *error = handle_error(h.get());
    return nullptr;
  }
  return h;
}

}  // namespace

std::optional<double> mp3_duration_seconds(const QString& path, QString* error) {
  Handle h = open_file(path, error);
  if (!h) return std::nullopt;
  long rate = 0;
  int channels = 0, encoding = 0;
  // Asking for the format makes the library read up to the first frame, so data without one fails
  // here, before the scan.
  if (mp().mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK || rate <= 0) {
    if (error) *error = QStringLiteral("不是可读的 MP3 文件: ") + handle_error(h.get());
    return std::nullopt;
  }
  // A full scan: without a Xing header the length would otherwise be guessed from the size.
  if (mp().mpg123_scan(h.get()) != MPG123_OK) {
    if (error) *error = handle_error(h.get());
    return std::nullopt;
  }
  const off_t samples = mp().mpg123_length(h.get());
  if (samples <= 0) {
    if (error) *error = QStringLiteral("MP3 文件没有音频帧");
    return std::nullopt;
  }
  // The length counts samples per channel, so the channel count plays no part: 441000 samples at
  // 44100 Hz are 10 seconds.
  return double(samples) / double(rate);
}

bool mp3_file_is_playable(const QString& path, QString* error) {
  Handle h = open_file(path, error);
  if (!h) return false;
  off_t num = 0;
  unsigned char* audio = nullptr;
  size_t bytes = 0;
  for (;;) {
    const int r = mp().mpg123_decode_frame(h.get(), &num, &audio, &bytes);
    // The format is announced before the first samples, so this result is no verdict yet and the
    // loop asks again. The first decoded frame then settles the answer, and the rest of the file
    // is not examined.
    if (r == MPG123_NEW_FORMAT) continue;
    if (r == MPG123_OK) return true;
    if (error) *error = r == MPG123_DONE ? QStringLiteral("MP3 文件没有音频帧") : handle_error(h.get());
    return false;
  }
}

std::optional<Mp3Pcm> mp3_decode(const QByteArray& mp3, QString* error) {
  Handle h = new_handle(error);
  if (!h) return std::nullopt;
  // Always 16-bit samples, whatever the stream's own rate and channels.
  mp().mpg123_format_none(h.get());
  const long* rates = nullptr;
  size_t rate_count = 0;
  mp().mpg123_rates(&rates, &rate_count);
  for (size_t i = 0; i < rate_count; ++i) mp().mpg123_format(h.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mp().mpg123_open_feed(h.get()) != MPG123_OK) {
    if (error) *error = handle_error(h.get());
    return std::nullopt;
  }
  Mp3Pcm pcm;
  std::vector<unsigned char> out(1 << 16);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(mp3.constData());
  size_t in_size = size_t(mp3.size());
  for (;;) {
    size_t done = 0;
    // The first pass hands over the whole input. Later passes give none and only drain what the
    // decoder still holds, up to 65536 bytes at a time. Passing the input again would decode it
    // twice.
    const int r = mp().mpg123_decode(h.get(), in, in_size, out.data(), out.size(), &done);
    in = nullptr;
    in_size = 0;
    // The rate and channel count are known only from this point; without it pcm.rate stays 0 and
    // the result is refused below.
    if (r == MPG123_NEW_FORMAT) {
      long rate = 0;
      int encoding = 0;
      mp().mpg123_getformat(h.get(), &rate, &pcm.channels, &encoding);
      pcm.rate = int(rate);
    }
    const int16_t* s = reinterpret_cast<const int16_t*>(out.data());
    // done counts bytes, and two make one sample: a full buffer appends 32768 values.
    pcm.samples.insert(pcm.samples.end(), s, s + done / 2);
    // Samples decoded before the error are kept, so a damaged stream can return PCM and still
    // leave text in *error.
    if (r == MPG123_ERR) {
      if (error) *error = handle_error(h.get());
      break;
    }
    // No more input will come, so a request for more is the normal end of the data.
    if (r == MPG123_NEED_MORE || r == MPG123_DONE) break;
  }
  if (pcm.samples.empty() || pcm.rate <= 0) {
    // Fills only an empty string, so the library's own message is not overwritten.
    if (error && error->isEmpty()) *error = QStringLiteral("MP3 数据没有可解码的音频帧");
    return std::nullopt;
  }
  return pcm;
}

qint64 mp3_decoded_samples(const QByteArray& mp3, QString* error) {
  // Counts without keeping the samples: an hour of speech would be hundreds of megabytes.
  Handle h = new_handle(error);
  if (!h) return 0;
  if (mp().mpg123_open_feed(h.get()) != MPG123_OK) {
    if (error) *error = handle_error(h.get());
    return 0;
  }
  // Reused on every pass, which keeps memory flat however long the audio is.
  std::vector<unsigned char> out(1 << 16);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(mp3.constData());
  size_t in_size = size_t(mp3.size());
  qint64 bytes = 0;
  // One channel until the stream reports its own count, so the division below always has a usable
  // divisor.
  int channels = 1;
  for (;;) {
    size_t done = 0;
    const int r = mp().mpg123_decode(h.get(), in, in_size, out.data(), out.size(), &done);
    in = nullptr;
    in_size = 0;
    if (r == MPG123_NEW_FORMAT) {
      long rate = 0;
      int encoding = 0;
      mp().mpg123_getformat(h.get(), &rate, &channels, &encoding);
    }
    bytes += qint64(done);
    if (r == MPG123_ERR) {
      if (error) *error = handle_error(h.get());
      break;
    }
    if (r == MPG123_NEED_MORE || r == MPG123_DONE) break;
  }
  // A stereo sample takes 4 bytes, so 176400 bytes are 44100 samples per channel, one second at
  // 44100 Hz.
  const int bytes_per_sample = 2 * std::max(1, channels);  // 16-bit by default
  if (bytes == 0 && error && error->isEmpty()) *error = QStringLiteral("MP3 数据没有可解码的音频帧");
  return bytes / bytes_per_sample;
}

QString mp3_reader_probe() {
  QString error;
  // Asked first so that a library that cannot be loaded reports its own reason rather than the
  // general initialisation text.
  if (!mpg123_api(&error)) return error;
  return init_library() == MPG123_OK ? QString() : QStringLiteral("libmpg123 无法初始化");
}
