// Read-aloud of a page heard while it is synthesised: start, end, stop, pause, seek, failure.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include "platform/capabilities.h"
#include "platform/local_speech_engine.h"
#include "platform/mp3_header.h"
#include "platform/mp3_reader.h"
#include "readaloud/readaloud_fakes.h"
#include "support/test_support.h"
#include "view/pdf_page_widget.h"

namespace {

class ReadAloudLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tts_ = TTS_AVAILABLE;
    saved_media_ = MULTIMEDIA_AVAILABLE;
    TTS_AVAILABLE = true;
    host_ = std::make_unique<FakeReadAloudHost>();
    host_->mixer_seeks_in_place = false;
    host_->use_stream_player = true;
    // Four pieces of audio; the stream waits after the first.
    host_->client->piece_bytes = readaloud_sample_mp3().size() / 4 + 1;
    host_->client->hold_after_pieces = 1;
    dir_ = make_test_dir(QStringLiteral("readaloud_live"));
  }
  void TearDown() override {
    host_.reset();
    QCoreApplication::processEvents();
    TTS_AVAILABLE = saved_tts_;
    MULTIMEDIA_AVAILABLE = saved_media_;
  }

  PDFPageWidget* open_two_pages() {
    std::vector<TestPdfPage> pages(2);
    pages[0].texts.push_back(TestPdfText{72, 700, 24, QStringLiteral("第一页的文字，边合成边朗读。")});
    pages[1].texts.push_back(TestPdfText{72, 700, 24, QStringLiteral("第二页的文字。")});
    return host_->open_tab(write_test_pdf(dir_ + "/live.pdf", pages));
  }

  // Presses play and waits until the first piece of the page's audio plays.
  void start_and_wait_for_first_audio() {
    c().toggle_tts_playback();
    ASSERT_TRUE(pump_until([&] { return h().stream_player && h().stream_player->busy; }));
    ASSERT_TRUE(h().client->waiting_mid_stream.load());
  }

  ReadAloudController& c() { return *host_->controller; }
  FakeReadAloudHost& h() { return *host_; }
  QString playing_path() { return h().engine->current_audio_file; }

  std::unique_ptr<FakeReadAloudHost> host_;
  QString dir_;
  bool saved_tts_ = false, saved_media_ = false;
};

}  // namespace

TEST_F(ReadAloudLiveTest, ColdPagePlaysBeforeItsSynthesisEndsAndIsNotTakenAsEndedMeanwhile) {
  open_two_pages();
  start_and_wait_for_first_audio();
  const QString path = playing_path();
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(c().playing_page(), 0);
  EXPECT_FALSE(QFileInfo::exists(path));  // the cache gets it once made
  EXPECT_GT(c().audio_duration_ms(), 0);
  EXPECT_TRUE(c().progress_timer()->isActive());
  const size_t page_words = size_t(h().client->texts.back().size());
  EXPECT_LT(c().highlight().cues().size(), page_words);

  // Playback has caught up with the synthesis: the player has nothing more to give, yet the
  // page goes on, and the tick never reaches its end.
  h().stream_player->end();
  for (int i = 0; i < 3; ++i) {
    c().update_progress();
    c().check_audio_status();
  }
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(c().playing_page(), 0);
  EXPECT_EQ(h().client->calls.load(), 1);
  EXPECT_LT(h().toolbar.progress, 100);

  h().client->release_rest();
  h().stream_player->busy = true;  // the rest is heard as it comes, until the test ends it
  ASSERT_TRUE(pump_until([&] { return QFileInfo::exists(path) && h().engine->running_syntheses() == 0; }));
  c().update_progress();
  // Once made: the plan covers every word, the length is the audio's own.
  EXPECT_TRUE(pump_until([&] { return c().highlight().cues().size() == page_words; }));
  EXPECT_NEAR(double(c().audio_duration_ms()), double(mp3_decoded_samples(readaloud_sample_mp3())) * 1000.0 /
                                                   LOCAL_SPEECH_SAMPLE_RATE, 2.0);
  // The cached file is the audio the stream delivered behind its Info frame, with its words
  // beside it.
  QFile cached(path);
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  EXPECT_EQ(cached.readAll(), mp3_info_frame_for(readaloud_sample_mp3()) + readaloud_sample_mp3());
  EXPECT_TRUE(QFileInfo::exists(tts_words_path(path)));
  // Both are the reader's alone (the words file was 0644 beside the 0600 audio).
  EXPECT_EQ(file_mode_bits(path), 0600);
  EXPECT_EQ(file_mode_bits(tts_words_path(path)), 0600);
  EXPECT_TRUE(h().messages.empty());

  // Now the end of the audio is the end of the page.
  h().stream_player->end();
  c().check_audio_status();
  EXPECT_EQ(c().playing_page(), 1);
  ASSERT_TRUE(pump_until([&] { return h().client->calls.load() == 2; }));
}

TEST_F(ReadAloudLiveTest, StopWhileStreamingEndsTheStreamAndTheSynthesisLandsInTheCache) {
  // Before: the stop cancelled the synthesis and the page's audio was thrown away.
  open_two_pages();
  start_and_wait_for_first_audio();
  const QString path = playing_path();
  FakeAudioPlayer* player = h().stream_player;
  c().stop_tts_playback();
  EXPECT_FALSE(player->busy);
  EXPECT_FALSE(c().is_playing());
  EXPECT_FALSE(h().engine->is_audio_busy());
  EXPECT_FALSE(h().engine->live_progress(path).has_value());
  h().client->release_rest();
  ASSERT_TRUE(pump_until([&] { return h().engine->running_syntheses() == 0; }, 5000));
  EXPECT_FALSE(h().client->saw_cancel.load());
  pump_until([] { return false; }, 50);
  EXPECT_TRUE(QFileInfo::exists(path));
  EXPECT_TRUE(QFileInfo::exists(tts_words_path(path)));
  EXPECT_FALSE(c().is_playing());
  EXPECT_TRUE(h().messages.empty());
}

TEST_F(ReadAloudLiveTest, StoppedPagesSynthesisLandedInACacheClearedMeanwhile) {
  open_two_pages();
  start_and_wait_for_first_audio();
  const QString path = playing_path();
  c().stop_tts_playback();
  ASSERT_EQ(h().engine->background_synthesis_count(), 1u);
  // Another document's audio is not stopped; this page's is.
  EXPECT_EQ(h().engine->cancel_syntheses([](const QString& name) { return name.startsWith("tts_other_"); }), 0u);
  EXPECT_EQ(h().engine->cancel_syntheses([&](const QString& name) { return name == QFileInfo(path).fileName(); }), 1u);
  EXPECT_EQ(h().engine->background_synthesis_count(), 0u);
  h().client->release_rest();
  ASSERT_TRUE(pump_until([&] { return h().engine->running_syntheses() == 0; }, 5000));
  pump_until([] { return false; }, 50);
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(QFileInfo::exists(tts_words_path(path)));
  EXPECT_TRUE(h().messages.empty());
  // Read again later: made anew.
  const int calls = h().client->calls.load();
  c().toggle_tts_playback();
  ASSERT_TRUE(pump_until([&] { return h().client->calls.load() == calls + 1; }));
  c().stop_tts_playback();
}

TEST_F(ReadAloudLiveTest, StopBeforeTheFirstAudioIsAnsweredOnceAndSilently) {
  open_two_pages();
  h().client->hold = true;
  c().toggle_tts_playback();
  ASSERT_TRUE(pump_until([&] { return h().client->calls.load() == 1; }));
  c().stop_tts_playback();
  h().client->release();
  h().client->release_rest();
  ASSERT_TRUE(pump_until([&] { return h().engine->running_syntheses() == 0; }, 5000));
  pump_until([] { return false; }, 50);
  EXPECT_FALSE(c().is_playing());
  EXPECT_TRUE(h().messages.empty());
  EXPECT_TRUE(h().stream_player == nullptr || h().stream_player->calls.empty() ||
              h().stream_player->calls.back().what == QLatin1String("stop"));
}

TEST_F(ReadAloudLiveTest, PauseSeekAndResumeWhileStreaming) {
  open_two_pages();
  start_and_wait_for_first_audio();
  FakeAudioPlayer* player = h().stream_player;
  c().toggle_tts_playback();
  EXPECT_TRUE(c().is_paused());
  EXPECT_TRUE(player->paused);

  h().toolbar.progress = 50;
  c().on_progress_slider_pressed();
  c().on_progress_slider_released(50);
  ASSERT_FALSE(player->calls.empty());
  bool sought = false;
  for (const FakeAudioPlayer::Call& call : player->calls) sought |= call.what == QLatin1String("seek") && call.ms > 0;
  EXPECT_TRUE(sought);
  EXPECT_TRUE(player->paused);  // a seek while paused stays paused

  c().toggle_tts_playback();
  EXPECT_FALSE(c().is_paused());
  EXPECT_FALSE(player->paused);
  EXPECT_EQ(player->calls.back().what, QStringLiteral("resume"));
  EXPECT_TRUE(c().is_playing());
  EXPECT_TRUE(h().client->waiting_mid_stream.load());
}

TEST_F(ReadAloudLiveTest, SynthesisFailingAfterItsFirstAudioStopsWithThePlaybackFailure) {
  open_two_pages();
  h().client->fail_after_hold = QStringLiteral("engine broke");
  start_and_wait_for_first_audio();
  h().client->release_rest();
  ASSERT_TRUE(pump_until([&] { return !c().is_playing(); }));
  EXPECT_TRUE(h().has_message(QString::fromUtf8(TTS_MSG_AUDIO_PLAY_FAILED)));
  EXPECT_EQ(h().client->calls.load(), 1);  // not taken as the page's end
  EXPECT_FALSE(c().playing_page().has_value());
}

TEST_F(ReadAloudLiveTest, FirstAudioArrivingWhilePausedPlaysOnResumeWithTheWholePagesPlan) {
  open_two_pages();
  h().client->hold = true;
  c().toggle_tts_playback();
  ASSERT_TRUE(pump_until([&] { return h().client->calls.load() == 1; }));
  c().toggle_tts_playback();
  ASSERT_TRUE(c().is_paused());
  h().client->release();
  h().client->release_rest();
  ASSERT_TRUE(pump_until([&] { return h().engine->running_syntheses() == 0; }));
  EXPECT_TRUE(h().stream_player == nullptr || !h().stream_player->busy);  // kept, not played

  c().toggle_tts_playback();
  ASSERT_NE(h().stream_player, nullptr);
  EXPECT_TRUE(h().stream_player->busy);
  EXPECT_TRUE(pump_until([&] { return c().highlight().cues().size() == size_t(h().client->texts.back().size()); }));
  EXPECT_TRUE(h().messages.empty());
}
