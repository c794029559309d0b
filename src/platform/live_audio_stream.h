// A growing stream of decoded audio: MP3 bytes go in while they are made, 16-bit samples come out to a player.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// One writer (the synthesis thread) appends MP3 bytes, decoded at once with libmpg123's feed
// decoder; any number of readers (the GUI, the audio device's thread) read the samples made
// so far. The samples are what a decoder of the whole file yields, lead samples included, so
// positions in them are the positions the word boundaries speak of.
class LiveAudioStream {
 public:
  LiveAudioStream();
  ~LiveAudioStream();
  LiveAudioStream(const LiveAudioStream&) = delete;
  LiveAudioStream& operator=(const LiveAudioStream&) = delete;

  // Writer side. False once the stream has failed (decoder error), with the reason kept.
  bool append_mp3(const QByteArray& bytes);
  // Samples already decoded (16-bit, interleaved), for a writer that has them before the MP3;
  // a stream takes either these or MP3 bytes, never both. False once failed, or when the
  // rate or channels differ from those already given.
  bool append_pcm(const int16_t* samples, size_t count, int rate, int channels);
  // All bytes are in: the stream is complete and its length final.
  void finish();
  // The writer gave up; readers see the failure.
  void fail(const QString& message);

  // Reader side.
  int rate() const;      // 0 until the first frame decoded
  int channels() const;  // 0 until the first frame decoded
  qint64 frames() const;  // decoded so far, per channel
  qint64 duration_ms() const;
  bool is_complete() const;
  bool has_failed() const;
  QString error() const;
  // Copies up to `count` frames from `first` into `out` (interleaved); returns the frames copied.
  qint64 read(qint64 first, int16_t* out, qint64 count) const;

 private:
  mutable std::mutex mutex_;
  struct Decoder;
  std::unique_ptr<Decoder> decoder_;  // touched by the writer only
  std::vector<int16_t> samples_;
  int rate_ = 0;
  int channels_ = 0;
  bool complete_ = false;
  bool failed_ = false;
  QString error_;
};
