// MP3 lengths from the headers: the Info frame our syntheses carry, its size check, and files
// without one.
#include <gtest/gtest.h>

#include <QFile>

#include "platform/local_speech_engine.h"
#include "platform/mp3_header.h"
#include "platform/mp3_reader.h"
#include "support/test_support.h"

namespace {

// Feeds one sentence through the engine and joins the MP3 chunks in the order they come. The
// stream's error is not returned, so a failed synthesis reaches the caller as few or no bytes, and
// the size check at the top of the test stops there.
QByteArray speech_mp3() {
  LocalSpeechEngine engine;
  SpeechRequest r;
  r.text = QStringLiteral("今天天气很好，我们去公园散步，看看湖边的花。");
  r.voice = QStringLiteral("zh-CN-XiaoxiaoNeural");
  QByteArray out;
  engine.stream(r, [&](const SpeechChunk& c) {
    // PCM and word-boundary chunks pass through this same sink. Raw samples mixed into the MP3
    // bytes would spoil every length measured below.
    if (c.type == QLatin1String(SPEECH_CHUNK_AUDIO)) out.append(c.data);
    return true;
  });
  return out;
}

}  // namespace

TEST(Mp3Header, InfoFrameGivesTheLengthAndTellsAFileCutShort) {
  const QByteArray audio = speech_mp3();
  ASSERT_GT(audio.size(), 2000);
  const QString dir = make_test_dir("mp3_header");
  const QString plain = write_test_file(dir + "/plain.mp3", audio);
  // The frame is computed from the complete audio and then put in front of it, so the audio has to
  // be finished first. The same bytes without the frame are kept as the plain file for comparison.
  const QByteArray info = mp3_info_frame_for(audio);
  ASSERT_FALSE(info.isEmpty());
  const QString sealed = write_test_file(dir + "/sealed.mp3", info + audio);
  const std::optional<double> scanned = mp3_duration_seconds(plain);
  ASSERT_TRUE(scanned);

  const std::optional<Mp3HeaderInfo> s = read_mp3_header_info(sealed);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->has_info_tag);
  EXPECT_FALSE(s->truncated());
  EXPECT_NEAR(s->seconds, *scanned, 0.03);
  // Decoders skip the frame: the same length decoded.
  const std::optional<double> sealed_scan = mp3_duration_seconds(sealed);
  ASSERT_TRUE(sealed_scan);
  EXPECT_NEAR(*sealed_scan, *scanned, 0.03);

  // Without a tag the length is the size at the bitrate: right for our constant bitrate.
  const std::optional<Mp3HeaderInfo> p = read_mp3_header_info(plain);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_info_tag);
  EXPECT_NEAR(p->seconds, *scanned, 0.1);

  const struct {
    const char* why;
    QByteArray bytes;
    bool readable;
    bool truncated;
  } cases[] = {
      {"half", (info + audio).left((info.size() + audio.size()) / 2), true, true},
      {"all but one byte", (info + audio).left(info.size() + audio.size() - 1), true, true},
      {"text", QByteArray("not an mp3 at all").repeated(40), false, false},
      {"empty", QByteArray(), false, false},
      {"sync bytes then junk", QByteArray::fromHex("fff3") + QByteArray(600, 'x'), false, false},
  };
  for (const auto& c : cases) {
    // Each row overwrites one file, so a reading depends on that row's bytes alone.
    const std::optional<Mp3HeaderInfo> h = read_mp3_header_info(write_test_file(dir + "/case.mp3", c.bytes));
    EXPECT_EQ(h.has_value(), c.readable) << c.why;
    // A file with no readable header has no truncated() to ask, so the flag in the three
    // unreadable rows is a filler that is not compared.
    if (h) EXPECT_EQ(h->truncated(), c.truncated) << c.why;
  }
}
