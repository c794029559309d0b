// Live audio: MP3 decoded piece by piece as a whole file decodes, and the stream player on the dummy device;
// MP3 lengths from the headers (the Info frame of our syntheses, its size check).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include "platform/live_audio_stream.h"
#include "platform/local_speech_engine.h"
#include "platform/mp3_header.h"
#include "platform/mp3_reader.h"
#include "platform/sdl_mixer_player.h"
#include "platform/sdl_stream_player.h"
#include "support/test_support.h"

namespace {

// The MP3 of a few seconds of speech, made once.
const QByteArray& speech_bytes() {
  // The synthesis runs on the first call only; later calls, from whichever test, get the same
  // bytes.
  static const QByteArray bytes = [] {
    LocalSpeechEngine engine;
    SpeechRequest r;
    r.text = QStringLiteral("这段话用来测试边生成边播放的音频流，它有好几秒长，足够暂停和跳转。");
    r.voice = QStringLiteral("zh-CN-XiaoxiaoNeural");
    QByteArray out;
    engine.stream(r, [&](const SpeechChunk& c) {
      // Chunks of other types carry no sound and would corrupt the MP3 if they were joined in.
      if (c.type == QLatin1String(SPEECH_CHUNK_AUDIO)) out.append(c.data);
      return true;
    });
    return out;
  }();
  return bytes;
}

// Keeps the event loop turning while real time passes for the device's thread. The last round may
// run a few milliseconds over the asked time.
void pump_ms(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(5);
  }
}

bool wait_for(const std::function<bool()>& pred, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < timeout_ms) pump_ms(5);
  // Asked once more after the loop, so a condition met during the last pump still counts as
  // success.
  return pred();
}

}  // namespace

TEST(LiveAudioStream, PiecesOfAnyCutDecodeToTheSamplesOfTheWholeFile) {
  const QByteArray& mp3 = speech_bytes();
  ASSERT_GT(mp3.size(), 4000);
  const std::optional<Mp3Pcm> whole = mp3_decode(mp3);
  ASSERT_TRUE(whole.has_value());
  // Pieces are cut by byte count alone, so an MP3 frame may be split between two calls and the
  // stream has to carry its start over to the next one.
  for (const int piece : {777, 8192}) {
    LiveAudioStream live;
    for (int at = 0; at < mp3.size(); at += piece) ASSERT_TRUE(live.append_mp3(mp3.mid(at, piece)));
    // Having been given every byte does not complete the stream; only the finish call does.
    EXPECT_FALSE(live.is_complete());
    live.finish();
    EXPECT_TRUE(live.is_complete());
    ASSERT_EQ(live.rate(), whole->rate);
    ASSERT_EQ(live.channels(), whole->channels);
    // Samples of all channels are interleaved, so their number divided by the channels gives
    // frames: 2000 stereo samples are 1000 frames.
    ASSERT_EQ(live.frames(), qint64(whole->samples.size()) / whole->channels) << piece;
    std::vector<int16_t> got(whole->samples.size());
    EXPECT_EQ(live.read(0, got.data(), live.frames()), live.frames());
    EXPECT_EQ(got, whole->samples) << piece;
    // Reading from the very end gives zero frames, not an error or old data.
    EXPECT_EQ(live.read(live.frames(), got.data(), 10), 0);
  }
}

TEST(LiveAudioStream, FailureIsKeptForTheReaders) {
  LiveAudioStream live;
  ASSERT_TRUE(live.append_mp3(speech_bytes().left(3000)));
  live.fail(QStringLiteral("gave up"));
  EXPECT_TRUE(live.has_failed());
  EXPECT_EQ(live.error(), QStringLiteral("gave up"));
  // Once failed, the stream refuses further pieces, even the valid rest of the same MP3.
  EXPECT_FALSE(live.append_mp3(speech_bytes().mid(3000)));
}

// The device's thread consumes the stream in real time under the dummy driver.
TEST(SdlStreamPlayer, PlaysWhileMadeWaitsAtTheEndOfWhatIsMadePausesAndSeeks) {
  ASSERT_EQ(sdl_mixer_open(), QString());
  const QByteArray& mp3 = speech_bytes();
  auto live = std::make_shared<LiveAudioStream>();
  // Only the first third is supplied, so playback and the seek below can get ahead of the
  // synthesis.
  ASSERT_TRUE(live->append_mp3(mp3.left(mp3.size() / 3)));
  const qint64 made_ms = live->duration_ms();
  // Enough sound must exist for the position to pass 100 ms before the player runs out.
  ASSERT_GT(made_ms, 300);

  SdlStreamPlayer player;
  QString error;
  // This player takes streams only, so a file path is refused.
  EXPECT_FALSE(player.play(QStringLiteral("/x.mp3"), 0, &error));
  ASSERT_TRUE(player.play_stream(live, 0, &error)) << error.toStdString();
  EXPECT_TRUE(wait_for([&] { return player.position_ms() > 100; }, 3000));
  EXPECT_TRUE(player.is_busy());

  // A seek past what is made waits there, busy, for the synthesis.
  ASSERT_TRUE(player.set_position(made_ms + 500));
  pump_ms(200);
  // Exact equality shows that the position does not creep forward while the player waits for
  // sound.
  EXPECT_EQ(player.position_ms(), made_ms + 500);
  EXPECT_TRUE(player.is_busy());
  // The rest starts at the same byte offset where the first part ended, so no byte is lost or
  // doubled.
  ASSERT_TRUE(live->append_mp3(mp3.mid(mp3.size() / 3)));
  live->finish();
  EXPECT_TRUE(wait_for([&] { return player.position_ms() > made_ms + 600; }, 3000));

  // Paused, the position holds.
  player.pause();
  // The held position is read after a short pump, so that a buffer under way when the pause came
  // does not count as movement.
  pump_ms(60);
  const qint64 held = player.position_ms();
  pump_ms(200);
  EXPECT_EQ(player.position_ms(), held);
  EXPECT_TRUE(player.is_busy());
  player.resume();
  EXPECT_TRUE(wait_for([&] { return player.position_ms() > held + 100; }, 3000));

  // Near the end it plays out and is done.
  ASSERT_TRUE(player.set_position(live->duration_ms() - 200));
  // The player goes idle here because the stream was finished; at the end of an unfinished one it
  // stays busy, as seen after the first seek.
  EXPECT_TRUE(wait_for([&] { return !player.is_busy(); }, 3000));
  player.stop();
  EXPECT_FALSE(player.is_busy());
  EXPECT_EQ(player.position_ms(), 0);
}

// The mixer's own music plays again once the stream player lets the device go.
TEST(SdlStreamPlayer, FilePlayerWorksAfterTheStreamStops) {
  ASSERT_EQ(sdl_mixer_open(), QString());
  auto live = std::make_shared<LiveAudioStream>();
  ASSERT_TRUE(live->append_mp3(speech_bytes()));
  live->finish();
  {
    // The inner scope destroys the stream player before the file player asks for the device.
    SdlStreamPlayer player;
    ASSERT_TRUE(player.play_stream(live, 0, nullptr));
    pump_ms(50);
    player.stop();
  }
  const QString path = QDir::temp().filePath(QStringLiteral("live_after.mp3"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(speech_bytes());
  f.close();
  SdlMixerPlayer mixer;
  QString error;
  ASSERT_TRUE(mixer.play(path, 0, &error)) << error.toStdString();
  EXPECT_TRUE(wait_for([&] { return mixer.is_busy(); }, 1000));
  mixer.stop();
  QFile::remove(path);
}

TEST(SdlStreamPlayer, MixingStepCopiesAtTheStreamRateInterpolatesAtTwiceItAndStopsAtTheEnd) {
  LiveAudioStream live;
  ASSERT_TRUE(live.append_mp3(speech_bytes()));
  live.finish();
  const int rate = live.rate();
  // With one channel, a sample index is also a frame index, which the comparisons below rely on.
  ASSERT_EQ(live.channels(), 1);
  const qint64 from = 5000, n = 1000;
  ASSERT_GT(live.frames(), from + n + 1);
  // One frame more than is played, because the last interpolated sample needs its right-hand
  // neighbour.
  std::vector<int16_t> src(size_t(n + 1));
  ASSERT_EQ(live.read(from, src.data(), n + 1), n + 1);
  std::vector<int16_t> scratch;

  std::vector<int16_t> stereo(size_t(2 * n));
  // Positions are stream frames multiplied by the output rate, which keeps fractions of a frame
  // exact in integers. Each output frame advances by the stream's rate, so 1000 frames from 5000
  // end at 6000 times the rate.
  EXPECT_EQ(_stream_fill(stereo.data(), n, rate, 2, live, from * rate, scratch), (from + n) * rate);
  for (qint64 i = 0; i < n; ++i) {
    // The mono sample goes unchanged to both left and right.
    ASSERT_EQ(stereo[size_t(2 * i)], src[size_t(i)]) << i;
    ASSERT_EQ(stereo[size_t(2 * i + 1)], src[size_t(i)]) << i;
  }

  const int twice = 2 * rate;
  std::vector<int16_t> fine(size_t(2 * n));
  // At twice the rate, 2000 output frames cover 1000 stream frames, so dividing the returned
  // position by the output rate gives 6000 again.
  EXPECT_EQ(_stream_fill(fine.data(), 2 * n, twice, 1, live, from * twice, scratch) / twice, from + n);
  for (qint64 i = 0; i < n; ++i) {
    ASSERT_EQ(fine[size_t(2 * i)], src[size_t(i)]) << i;
    // Odd outputs lie halfway between two samples, and the half difference is cut toward zero: 10
    // and 13 give 11, 13 and 10 give 12.
    ASSERT_EQ(fine[size_t(2 * i + 1)], int16_t(src[size_t(i)] + (int(src[size_t(i + 1)]) - src[size_t(i)]) / 2)) << i;
  }

  // The sevens mark untouched places. Ten frames remain and 100 are asked for, so index 10 must
  // still hold 7 and the position must stop at the last frame.
  std::vector<int16_t> tail(100, 7);
  const qint64 last = live.frames();
  EXPECT_EQ(_stream_fill(tail.data(), 100, rate, 1, live, (last - 10) * rate, scratch), last * rate);
  EXPECT_EQ(tail[10], 7);  // nothing written past what is made
}

TEST(Mp3Header, InfoFrameGivesTheLengthAndTellsAFileCutShort) {
  const QByteArray audio = speech_bytes();
  ASSERT_GT(audio.size(), 2000);
  const QString dir = make_test_dir("mp3_header");
  const QString plain = write_test_file(dir + "/plain.mp3", audio);
  const QByteArray info = mp3_info_frame_for(audio);
  ASSERT_FALSE(info.isEmpty());
  // The Info frame goes in front of the audio, where the header reader and decoders meet it first.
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

  // Both cut files keep their start, so the Info frame stays readable and gives the shortage away,
  // even when a single byte is missing. The last row begins like a frame but has no valid one, so
  // two matching bytes must not be enough.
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
    // Each row overwrites the same file, so it has to be read before the next row is written.
    const std::optional<Mp3HeaderInfo> h = read_mp3_header_info(write_test_file(dir + "/case.mp3", c.bytes));
    EXPECT_EQ(h.has_value(), c.readable) << c.why;
    // An unreadable file gives no header to ask, so the truncated column counts only for readable
    // rows.
    if (h) EXPECT_EQ(h->truncated(), c.truncated) << c.why;
  }
}
