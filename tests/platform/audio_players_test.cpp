// The MP3 reader and the two players: lengths of streamed MP3s, damaged files, the mixer under the dummy driver.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include "platform/local_speech_engine.h"
#include "platform/mp3_reader.h"
#include "platform/qt_media_player.h"
#include "platform/sdl_mixer_player.h"
#include "support/address_space_probe.h"
#include "support/test_support.h"

namespace {

// A streamed MP3 (no Xing header) of a short sentence, and its decoded length.
QString speech_mp3(const QString& name, const QString& text, QByteArray* bytes = nullptr) {
  const QString path = make_test_dir(QStringLiteral("players")) + QLatin1Char('/') + name;
  LocalSpeechEngine engine;
  SpeechRequest r;
  r.text = text;
  r.voice = QStringLiteral("zh-CN-XiaoxiaoNeural");
  EXPECT_TRUE(engine.save(r, path).ok());
  if (bytes) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    *bytes = f.readAll();
  }
  return path;
}

void pump_ms(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(5);
  }
}

}  // namespace

TEST(Mp3Reader, StreamedMp3LengthIsCountedFrameByFrame) {
  QByteArray bytes;
  const QString path = speech_mp3(QStringLiteral("len.mp3"), QStringLiteral("这句话用来测量音频的长度，没有任何文件头。"), &bytes);
  const std::optional<Mp3Pcm> pcm = mp3_decode(bytes);
  ASSERT_TRUE(pcm.has_value());
  const std::optional<double> seconds = mp3_duration_seconds(path);
  ASSERT_TRUE(seconds.has_value());
  EXPECT_NEAR(*seconds, pcm->seconds(), 0.03);
  EXPECT_TRUE(mp3_file_is_playable(path));

  // Half the file is about half the length; a broken-off copy is still measured.
  const QString half = write_test_file(path + QStringLiteral(".half.mp3"), bytes.left(bytes.size() / 2));
  const std::optional<double> half_seconds = mp3_duration_seconds(half);
  ASSERT_TRUE(half_seconds.has_value());
  EXPECT_NEAR(*half_seconds, *seconds / 2, 0.2);
}

TEST(Mp3Reader, MissingEmptyAndForeignFilesHaveNoLength) {
  const QString dir = make_test_dir(QStringLiteral("mp3_bad"));
  const QString empty = write_test_file(dir + QStringLiteral("/empty.mp3"), QByteArray());
  const QString text = write_test_file(dir + QStringLiteral("/text.mp3"), QByteArray("this is not audio at all\n").repeated(50));
  for (const QString& p : {dir + QStringLiteral("/missing.mp3"), empty, text}) {
    QString error;
    EXPECT_FALSE(mp3_duration_seconds(p, &error).has_value()) << p.toStdString();
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(mp3_file_is_playable(p)) << p.toStdString();
  }
  EXPECT_FALSE(mp3_decode(QByteArray()).has_value());
}

// Before, the probe's first start of GStreamer on a fresh or stale plugin registry forked the
// whole reader for the registry's scanner, and each page fault of the GUI thread waited out the
// copy of its page tables (up to a second beside a busy machine).
TEST(QtMultimediaCapability, TheProbeOnAFreshPluginRegistryForksNothing) {
  qputenv("XDG_CACHE_HOME", QFile::encodeName(make_test_dir(QStringLiteral("fresh_cache"))));
  qunsetenv("GST_REGISTRY_FORK");
  keep_media_registry_scan_in_process();
  EXPECT_EQ(qgetenv("GST_REGISTRY_FORK"), QByteArray("no"));
  QString probe;
  const long faults = page_faults_after([&] { probe = qt_multimedia_probe(); });
  EXPECT_LT(faults, ADDRESS_SPACE_COPY_FAULTS) << "the probe forked this process; it said: " << probe.toStdString();
  // A user's own choice stays.
  qputenv("GST_REGISTRY_FORK", "yes");
  keep_media_registry_scan_in_process();
  EXPECT_EQ(qgetenv("GST_REGISTRY_FORK"), QByteArray("yes"));
}

TEST(QtMultimediaCapability, NeedsBothAnMp3DecoderAndASink) {
  struct Case {
    bool decoder, sink, available;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(qt_multimedia_decision(QtMultimediaSupport{c.decoder, c.sink}).isEmpty(), c.available)
        << c.decoder << c.sink;
  }
}

TEST(QtMediaPlayer, PlaysOnARealSinkWhenThereIsOne) {
  if (!qt_multimedia_probe().isEmpty()) GTEST_SKIP() << "no Qt Multimedia sink here: " << qt_multimedia_probe().toStdString();
  // Several seconds of speech, so that a pipeline slow to start on a busy machine still finds
  // the clip playing when its clock first moves.
  const QString path = speech_mp3(QStringLiteral("qt.mp3"),
                                  QStringLiteral("媒体播放器测试，这句话要足够长，好让播放持续好几秒钟，机器再忙也还在播放。"));
  QString error;
  std::unique_ptr<QtMediaPlayer> player = QtMediaPlayer::create(&error);
  ASSERT_TRUE(player) << error.toStdString();
  ASSERT_TRUE(player->play(path, 0, &error));
  QElapsedTimer waited;
  waited.start();
  while (player->position_ms() <= 0 && waited.elapsed() < 15000) pump_ms(20);
  EXPECT_GT(player->position_ms(), 0) << "the clock never moved in " << waited.elapsed() << " ms";
  EXPECT_TRUE(player->is_busy());
  player->stop();
  EXPECT_FALSE(player->is_busy());
}

TEST(SdlMixerPlayer, PlayPauseSeekStopFollowOurOwnClock) {
  ASSERT_EQ(sdl_mixer_probe(), QString());
  ASSERT_EQ(sdl_mixer_open(), QString());
  const QString path = speech_mp3(QStringLiteral("sdl.mp3"), QStringLiteral("混音器播放测试，这句话要足够长，好让播放持续几秒钟。"));
  SdlMixerPlayer player;
  QString error;
  ASSERT_TRUE(player.play(path, 0, &error)) << error.toStdString();
  EXPECT_TRUE(player.is_busy());
  pump_ms(300);
  const qint64 p1 = player.position_ms();
  EXPECT_GE(p1, 250);
  EXPECT_LT(p1, 1500);

  // Paused time does not count.
  player.pause();
  const qint64 paused_at = player.position_ms();
  pump_ms(300);
  EXPECT_EQ(player.position_ms(), paused_at);
  EXPECT_TRUE(player.is_busy());  // paused music is still the mixer's busy music
  player.resume();
  pump_ms(100);
  EXPECT_GE(player.position_ms(), paused_at + 80);

  // A start from a position: the clock begins at the offset.
  ASSERT_TRUE(player.play(path, 2000, &error)) << error.toStdString();
  EXPECT_GE(player.position_ms(), 2000);
  EXPECT_LT(player.position_ms(), 2300);

  EXPECT_FALSE(player.set_rate(1.5, &error));  // no speed control

  player.stop();
  EXPECT_FALSE(player.is_busy());
  EXPECT_EQ(player.position_ms(), 0);
}

TEST(SdlMixerPlayer, NaturalEndStopsTheMusicAndHoldsThePositionAtTheLength) {
  ASSERT_EQ(sdl_mixer_open(), QString());
  const QString path = speech_mp3(QStringLiteral("short.mp3"), QStringLiteral("好。"));
  const double seconds = mp3_duration_seconds(path).value_or(0);
  ASSERT_GT(seconds, 0);
  SdlMixerPlayer player;
  QString error;
  ASSERT_TRUE(player.play(path, 0, &error));
  QElapsedTimer t;
  t.start();
  while (player.is_busy() && t.elapsed() < 10000) pump_ms(20);
  EXPECT_FALSE(player.is_busy());
  pump_ms(200);
  EXPECT_LE(player.position_ms(), qint64(seconds * 1000) + 50);
}

TEST(SdlMixerPlayer, FileItCannotDecodeFailsToStart) {
  ASSERT_EQ(sdl_mixer_open(), QString());
  const QString bad = write_test_file(make_test_dir(QStringLiteral("sdl_bad")) + QStringLiteral("/bad.mp3"), QByteArray("nope"));
  SdlMixerPlayer player;
  QString error;
  EXPECT_FALSE(player.play(bad, 0, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(player.is_busy());
}
