// MP3 files read from their headers alone: the first frame, its Info (Xing) tag and the file
// size. Cheap enough for the GUI thread; no decoding.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// One MPEG audio Layer III frame header.
struct Mp3FrameHeader {
  int version = 0;         // 1 (MPEG-1), 2 (MPEG-2), 25 (MPEG-2.5)
  int bitrate_kbps = 0;
  int sample_rate = 0;
  bool padding = false;
  bool mono = false;
  int frame_bytes = 0;
  int samples_per_frame = 0;
  int side_info_bytes = 0;
};
// The header at `p` (4 bytes); nullopt for anything but a valid Layer III header.
std::optional<Mp3FrameHeader> parse_mp3_frame_header(const unsigned char* p);

// What the headers tell of a file.
struct Mp3HeaderInfo {
  double seconds = 0;           // from the Info tag's frame count, else estimated from the size
  bool has_info_tag = false;    // the length and size are the encoder's, not an estimate
  qint64 stream_bytes = 0;      // the size the Info tag gives (0 without one)
  qint64 audio_bytes = 0;       // bytes from the first frame to the end of the file
  bool truncated() const { return has_info_tag && stream_bytes > 0 && audio_bytes < stream_bytes; }
};
// nullopt (with *error) when the file is missing, empty or does not start (after an ID3v2
// tag) with two consecutive Layer III frames or an Info frame.
std::optional<Mp3HeaderInfo> read_mp3_header_info(const QString& path, QString* error = nullptr);

// An Info frame for `audio` (Layer III frames, no tags): its frame count and the size of the
// whole stream with the Info frame, in a frame of the first frame's kind; empty when `audio`
// does not start with a frame. Decoders skip it; players and readers take the length from it.
QByteArray mp3_info_frame_for(const QByteArray& audio);
