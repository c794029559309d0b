// The speech engine's live answers with the real local voice and the stream player on the dummy device.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "core/job_runner.h"
#include "platform/capabilities.h"
#include "platform/local_speech_engine.h"
#include "platform/mp3_reader.h"
#include "readaloud/readaloud_fakes.h"
#include "readaloud/tts_system.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

// Runs the speech engine with the local voice through playing, stopping and asking again, and
// checks that each request is answered exactly once. The fixture opens the engine and its audio
// output. speak() sends one shared text for a chosen page, and record() copies the answer into an
// Answers the test polls with pump_until. The callback keeps a bare pointer to that Answers, so a
// request has to be answered before the test's locals go. Audio files are read after
// running_syntheses() has fallen to 0 or a Saved answer has come.
QByteArray file_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Holds the latest answer and how many came. A second answer would overwrite the first, so the
// tests check count as well as the result.
struct Answers {
  int count = 0;
  bool success = false;
  QString result;
  bool file_existed = false;
  size_t words = 0;
};

// Looks for the file inside the callback, since a later look could not tell an answer given ahead
// of the file from one given after it. On failure result holds the message in place of a path.
TTSSynthesisCallback record(Answers* a) {
  return [a](const SpeechAnswer& s) {
    ++a->count;
    a->success = s.is_audio();
    a->result = s.is_audio() ? s.path : s.message;
    a->file_existed = QFileInfo::exists(a->result);
    a->words = s.words ? s.words->size() : 0;
  };
}


const QString TEXT = QStringLiteral("边生成边播放：第一句先听到，后面的句子还在合成。第三句话也在这里，直到整页读完为止。");

class TTSLiveSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString probe = local_speech_probe();
    if (!probe.isEmpty()) SKIP_FOR_MISSING() << "no local speech here: " << probe.toStdString();
    saved_tts_ = TTS_AVAILABLE;
    saved_mm_ = MULTIMEDIA_AVAILABLE;
    TTS_AVAILABLE = true;
    MULTIMEDIA_AVAILABLE = false;
    TTSSystemOptions o;
    o.runner = &runner_;
    QString error;
    engine_ = TTSSystem::create(make_test_dir(QStringLiteral("tts_live_cache")), &error, std::move(o));
    ASSERT_TRUE(engine_) << error.toStdString();
    // The output has to be open before a test body runs, as play_audio needs somewhere to send the
    // samples.
    const TTSOutputAnswer output = open_output_and_wait(*engine_);
    ASSERT_TRUE(output.is_open()) << output.detail.toStdString();
  }
  void TearDown() override {
    // The engine goes first, so it is destroyed under the same flags it was created with.
    engine_.reset();
    TTS_AVAILABLE = saved_tts_;
    MULTIMEDIA_AVAILABLE = saved_mm_;
  }
  // Text, voice and rate stay fixed, so the page alone decides the cache file: another page forces
  // a new synthesis, the same page can be answered from the cache or from a running one.
  void speak(int page, TTSAnswerWhen when, Answers* a) {
    engine_->speak_text_async(speech_text_of(TEXT), QStringLiteral("zh-CN-XiaoxiaoNeural"), QStringLiteral("+0%"),
                              QStringLiteral("+0%"), record(a), std::nullopt,
                              TTSFileInfo{QStringLiteral("live.pdf"), QStringLiteral("/x/live.pdf"), page}, when);
  }

  // Declared ahead of engine_, which is given its address: members are destroyed in reverse order,
  // so the runner outlasts the engine.
  JobRunner runner_;
  std::shared_ptr<TTSSystem> engine_;
  bool saved_tts_ = false, saved_mm_ = false;
};

}  // namespace

TEST_F(TTSLiveSystemTest, FirstAudioIsAnsweredBeforeTheFileAndTheCachedFileEqualsASavedSynthesis) {
  Answers live;
  speak(0, TTSAnswerWhen::FirstAudio, &live);
  ASSERT_TRUE(pump_until([&] { return live.count > 0; }, 20000));
  ASSERT_TRUE(live.success) << live.result.toStdString();
  EXPECT_FALSE(live.file_existed);  // answered with the name it will have
  ASSERT_TRUE(engine_->play_audio(live.result));
  EXPECT_TRUE(engine_->is_playing);
  EXPECT_EQ(engine_->current_audio_file, live.result);
  EXPECT_TRUE(engine_->is_audio_busy());
  ASSERT_TRUE(engine_->live_progress(live.result).has_value());

  ASSERT_TRUE(pump_until([&] { return engine_->running_syntheses() == 0; }, 20000));
  ASSERT_TRUE(QFileInfo::exists(live.result));
  const std::optional<TTSLiveProgress> made = engine_->live_progress(live.result);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->running);
  // Once the synthesis has ended the estimate has to match the finished file. The duration is in
  // seconds, so 12.3 s is compared as 12300 ms, give or take 5.
  EXPECT_NEAR(double(made->estimated_ms), engine_->get_audio_duration(live.result) * 1000.0, 5.0);
  EXPECT_EQ(engine_->live_words(live.result).size(), made->word_count);
  EXPECT_TRUE(engine_->is_audio_busy());  // still playing from memory
  EXPECT_GT(engine_->playback_position_ms(), 0);

  Answers saved;
  // Page 1 has no cached audio yet, so the same text is synthesised a second time, independently
  // of the live run.
  speak(1, TTSAnswerWhen::Saved, &saved);
  ASSERT_TRUE(pump_until([&] { return saved.count > 0; }, 20000));
  ASSERT_TRUE(saved.success) << saved.result.toStdString();
  EXPECT_NE(saved.result, live.result);
  // espeak-ng's output varies by a few samples from one call to the next; the same speech
  // is the same length, and the same words at about the same times.
  const qint64 live_samples = mp3_decoded_samples(file_bytes(live.result));
  const qint64 saved_samples = mp3_decoded_samples(file_bytes(saved.result));
  // The tolerance is a twentieth of a second's samples, 50 ms either way.
  EXPECT_NEAR(double(live_samples), double(saved_samples), LOCAL_SPEECH_SAMPLE_RATE * 0.05);
  const std::optional<TTSWordBoundaryList> live_words = parse_tts_words_json(file_bytes(tts_words_path(live.result)));
  const std::optional<TTSWordBoundaryList> saved_words =
      parse_tts_words_json(file_bytes(tts_words_path(saved.result)));
  ASSERT_TRUE(live_words && saved_words);
  ASSERT_EQ(live_words->size(), saved_words->size());
  ASSERT_FALSE(live_words->empty());
  for (size_t i = 0; i < live_words->size(); ++i) {
    EXPECT_EQ((*live_words)[i].text, (*saved_words)[i].text) << i;
    EXPECT_NEAR(double((*live_words)[i].offset), double((*saved_words)[i].offset), 50.0 * SPEECH_TICKS_PER_MS) << i;
  }

  // A second request for the page is a cache hit, answered within the call.
  Answers again;
  speak(0, TTSAnswerWhen::FirstAudio, &again);
  // Checked with no event loop turn after speak(), which is what proves the answer came within the
  // call.
  EXPECT_EQ(again.count, 1);
  EXPECT_TRUE(again.file_existed);

  engine_->stop_audio();
  EXPECT_FALSE(engine_->is_audio_busy());
  EXPECT_FALSE(engine_->live_progress(live.result).has_value());
  // Lets any answer still queued arrive, so a duplicate after the stop would show in the counts
  // below.
  QCoreApplication::processEvents();
  EXPECT_EQ(live.count, 1);
  EXPECT_EQ(saved.count, 1);
}

TEST_F(TTSLiveSystemTest, StopEndsTheLiveSynthesisAndItsRequestIsAnsweredOnce) {
  Answers live;
  speak(2, TTSAnswerWhen::FirstAudio, &live);
  // Stopped at once: the request is answered as cancelled, or (already heard) not again.
  engine_->stop_audio();
  ASSERT_TRUE(pump_until([&] { return engine_->running_syntheses() == 0; }, 5000));
  QCoreApplication::processEvents();
  EXPECT_EQ(live.count, 1);
  // Both outcomes are allowed because the stop races with the first audio; a failure must be the
  // cancellation and no other error.
  if (!live.success) EXPECT_EQ(live.result, QString::fromUtf8(TTS_SYNTHESIS_CANCELLED));
  EXPECT_FALSE(engine_->is_audio_busy());
}

TEST_F(TTSLiveSystemTest, StoppedPagesSynthesisWasThrownAwayInsteadOfLandingInTheCache) {
  // Before: a stop cancelled the page's synthesis, so reading it again synthesised it again.
  Answers live;
  speak(3, TTSAnswerWhen::FirstAudio, &live);
  ASSERT_TRUE(pump_until([&] { return live.count > 0; }, 20000));
  ASSERT_TRUE(live.success) << live.result.toStdString();
  ASSERT_TRUE(engine_->play_audio(live.result));
  // Stopping after playback has begun silences the page but leaves its synthesis to finish in the
  // background, as the checks on the file below show.
  engine_->stop_audio();
  EXPECT_FALSE(engine_->is_audio_busy());
  // Asked again while it is still being made: heard from the running synthesis, not a new one.
  Answers again;
  speak(3, TTSAnswerWhen::FirstAudio, &again);
  // A fast machine may have finished the file by now, and then there is no running synthesis to
  // join. Otherwise a count of 1 shows that the second request shares the first one's work.
  if (!QFileInfo::exists(live.result)) {
    EXPECT_EQ(again.count, 1);
    EXPECT_EQ(engine_->running_syntheses(), 1u);
  }
  engine_->stop_audio();
  ASSERT_TRUE(pump_until([&] { return engine_->running_syntheses() == 0; }, 20000));
  EXPECT_TRUE(QFileInfo::exists(live.result));
  EXPECT_TRUE(QFileInfo::exists(tts_words_path(live.result)));
  EXPECT_EQ(engine_->background_synthesis_count(), 0u);
  // Later: at once from the audio cache.
  Answers later;
  speak(3, TTSAnswerWhen::FirstAudio, &later);
  EXPECT_EQ(later.count, 1);
  EXPECT_TRUE(later.file_existed);
  EXPECT_EQ(later.result, live.result);
  EXPECT_EQ(live.count, 1);
  EXPECT_EQ(again.count, 1);
}
