// Reading MP3 files with libmpg123: length, a playability check and decoding to samples.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

struct Mp3Pcm {
  std::vector<int16_t> samples;  // interleaved when channels > 1
  int rate = 0;
  int channels = 0;
  double seconds() const { return rate > 0 && channels > 0 ? double(samples.size()) / channels / rate : 0.0; }
};

// The file's length in seconds, counted frame by frame, so a streamed MP3 without a Xing
// header is measured right. nullopt (with *error) when the file is missing, empty or holds
// no MP3 frame.
std::optional<double> mp3_duration_seconds(const QString& path, QString* error = nullptr);

// True when the file holds at least one decodable MP3 frame.
bool mp3_file_is_playable(const QString& path, QString* error = nullptr);

// Decodes an MP3 held in memory to 16-bit samples; nullopt (with *error) when nothing decodes.
std::optional<Mp3Pcm> mp3_decode(const QByteArray& mp3, QString* error = nullptr);

// Samples per channel an in-memory MP3 decodes to; 0 when none (with *error).
qint64 mp3_decoded_samples(const QByteArray& mp3, QString* error = nullptr);

// Empty when libmpg123 initialises; else the failure's text.
QString mp3_reader_probe();
