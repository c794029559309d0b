/*
 * Works out a file's length from its first bytes, and builds the tag frame that makes such a
 * length exact. Both paths rest on parse_mp3_frame_header, which turns four bytes into a frame's
 * size and layout. The reader skips an ID3v2 tag, parses the first frame and takes the frame count
 * from its Info tag, falling back to an estimate from size and bitrate. The writer walks a stream
 * frame by frame and stores the count and byte total at the offsets the reader looks at, so a
 * change to the layout on one side needs the same change on the other.
 */
#include "platform/mp3_header.h"

#include <QFile>

#include <cstring>

namespace {

constexpr int BITRATES_V1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int BITRATES_V2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr int RATES_V1[3] = {44100, 48000, 32000};

quint32 be32(const unsigned char* p) {
  return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}
void put_be32(unsigned char* p, quint32 v) {
  p[0] = uchar(v >> 24);
  p[1] = uchar(v >> 16);
  p[2] = uchar(v >> 8);
  p[3] = uchar(v);
}

// Bytes of an ID3v2 tag at the start, 0 without one.
qint64 id3v2_size(const unsigned char* p, qint64 n) {
  // The size is stored as four bytes of seven bits, so a set top bit means this is not a valid
  // tag. Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, and the 10-byte header makes 267. Flag 0x10
  // announces a 10-byte footer that the size leaves out.
  if (n < 10 || std::memcmp(p, "ID3", 3) != 0) return 0;
  if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
  const qint64 body = (qint64(p[6]) << 21) | (qint64(p[7]) << 14) | (qint64(p[8]) << 7) | qint64(p[9]);
  return 10 + body + ((p[5] & 0x10) ? 10 : 0);
}

struct InfoTag {
  bool present = false;
  quint32 frames = 0;
  quint32 bytes = 0;
};

InfoTag info_tag_of(const unsigned char* frame, const Mp3FrameHeader& h) {
  InfoTag tag;
  // The tag follows the 4-byte header and the side info: at byte 36 for MPEG-1 stereo, 21 for
  // MPEG-1 mono.
  const int at = 4 + h.side_info_bytes;
  // Room for the name, the flags and both counts, so the reads below stay inside the frame.
  if (at + 16 > h.frame_bytes) return tag;
  const unsigned char* p = frame + at;
  if (std::memcmp(p, "Xing", 4) != 0 && std::memcmp(p, "Info", 4) != 0) return tag;
  tag.present = true;
  const quint32 flags = be32(p + 4);
  p += 8;
  // Fields exist only when their flag is set, so the byte count moves up by four when there is no
  // frame count.
  if (flags & 1) {
    tag.frames = be32(p);
    p += 4;
  }
  if ((flags & 2) && p + 4 <= frame + h.frame_bytes) tag.bytes = be32(p);
  return tag;
}

}  // namespace

std::optional<Mp3FrameHeader> parse_mp3_frame_header(const unsigned char* p) {
  // The caller must supply four readable bytes. Eleven set bits mark the start of a frame.
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version_bits = (p[1] >> 3) & 3;
  const int layer_bits = (p[1] >> 1) & 3;
  const int bitrate_index = p[2] >> 4;
  const int rate_index = (p[2] >> 2) & 3;
  // Refuses the reserved version, other layers, the free and invalid bitrates and the reserved
  // sample rate. This also keeps the table indexes in range and the divisor below above zero.
  if (version_bits == 1 || layer_bits != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
    return std::nullopt;
  Mp3FrameHeader h;
  h.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
  h.bitrate_kbps = h.version == 1 ? BITRATES_V1[bitrate_index] : BITRATES_V2[bitrate_index];
  h.sample_rate = RATES_V1[rate_index] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
  h.padding = (p[2] >> 1) & 1;
  h.mono = (p[3] >> 6) == 3;
  h.samples_per_frame = h.version == 1 ? 1152 : 576;
  const int coefficient = h.version == 1 ? 144 : 72;
  // Integer division drops the fraction: 144 * 128 * 1000 / 44100 gives 417, or 418 with padding.
  h.frame_bytes = coefficient * h.bitrate_kbps * 1000 / h.sample_rate + (h.padding ? 1 : 0);
  h.side_info_bytes = h.version == 1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
  return h;
}

std::optional<Mp3HeaderInfo> read_mp3_header_info(const QString& path, QString* error) {
  const auto fail = [error](const QString& why) -> std::optional<Mp3HeaderInfo> {
    if (error) *error = why;
    return std::nullopt;
  };
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return fail(QStringLiteral("无法打开: ") + f.errorString());
  const qint64 size = f.size();
  if (size <= 0) return fail(QStringLiteral("文件为空"));
  QByteArray head = f.read(10);
  qint64 offset = id3v2_size(reinterpret_cast<const unsigned char*>(head.constData()), head.size());
  if (!f.seek(offset)) return fail(QStringLiteral("文件不完整"));
  // The first frame and the start of the next one.
  head = f.read(2 * 1441 + 4);
  const auto* p = reinterpret_cast<const unsigned char*>(head.constData());
  if (head.size() < 4) return fail(QStringLiteral("不是 MP3 文件"));
  const std::optional<Mp3FrameHeader> first = parse_mp3_frame_header(p);
  if (!first || first->frame_bytes > head.size()) return fail(QStringLiteral("不是 MP3 文件"));
  Mp3HeaderInfo info;
  info.audio_bytes = size - offset;
  const InfoTag tag = info_tag_of(p, *first);
  if (tag.present && tag.frames > 0) {
    info.has_info_tag = true;
    info.stream_bytes = tag.bytes;
    // 1000 frames of 1152 samples at 44100 Hz last about 26.1 seconds.
    info.seconds = double(tag.frames) * first->samples_per_frame / first->sample_rate;
    return info;
  }
  // Without a tag, two frames in a row tell an MP3 from bytes that merely start like one.
  const int next = first->frame_bytes;
  // A file that ends with its first frame passes without a second header.
  if (info.audio_bytes > next) {
    if (head.size() < next + 4 || !parse_mp3_frame_header(p + next)) return fail(QStringLiteral("不是 MP3 文件"));
  }
  // Takes the first frame's bitrate for the whole file: 1,600,000 bytes at 128 kbps give 100
  // seconds.
  info.seconds = double(info.audio_bytes) * 8.0 / (first->bitrate_kbps * 1000.0);
  return info;
}

QByteArray mp3_info_frame_for(const QByteArray& audio) {
  const auto* p = reinterpret_cast<const unsigned char*>(audio.constData());
  if (audio.size() < 4) return QByteArray();
  const std::optional<Mp3FrameHeader> first = parse_mp3_frame_header(p);
  if (!first) return QByteArray();
  quint32 frames = 0;
  // Stops at the first bytes that are no header or at a frame cut short, and counts only whole
  // frames before that.
  for (qint64 at = 0; at + 4 <= audio.size();) {
    const std::optional<Mp3FrameHeader> h = parse_mp3_frame_header(p + at);
    if (!h || at + h->frame_bytes > audio.size()) break;
    ++frames;
    at += h->frame_bytes;
  }
  // The same kind of frame, unpadded, without CRC, at the lowest bitrate that holds the tag.
  unsigned char header[4] = {p[0], uchar(p[1] | 0x01), uchar(p[2] & ~0x02), p[3]};
  std::optional<Mp3FrameHeader> h;
  // MPEG-2 stereo at 22050 Hz needs 4 + 17 + 16 = 37 bytes: 8 kbps gives 26, so 16 kbps with 52 is
  // taken.
  for (int index = 1; index < 15; ++index) {
    header[2] = uchar((header[2] & 0x0F) | (index << 4));
    h = parse_mp3_frame_header(header);
    if (h && h->frame_bytes >= 4 + h->side_info_bytes + 16) break;
  }
  if (!h) return QByteArray();
  QByteArray frame(h->frame_bytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  std::memcpy(out, header, 4);
  unsigned char* tag = out + 4 + h->side_info_bytes;
  std::memcpy(tag, "Info", 4);
  put_be32(tag + 4, 3);  // frame count and byte count
  put_be32(tag + 8, frames);
  // Includes this frame itself, because truncated() compares the value with everything from the
  // first frame on.
  put_be32(tag + 12, quint32(audio.size() + frame.size()));
  return frame;
}
