// ReadAloudController with a fake window, speech client, players and page-OCR worker.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QSignalSpy>
#include <QThread>
#include <QTest>
#include <QTimer>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "platform/capabilities.h"
#include "readaloud/readaloud_fakes.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "text/text_normalize.h"
#include "view/pdf_page_widget.h"
#include "support/view_edit.h"

namespace {

void pump_ms(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A page with one line of text, or a blank page for an empty string.
TestPdfPage text_page(const QString& text) {
  TestPdfPage p;
  if (!text.isEmpty()) p.texts.push_back(TestPdfText{72, 700, 24, text});
  return p;
}

QString page_text(int n) { return QStringLiteral("第%1页的文字。").arg(n); }

class ReadAloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tts_ = TTS_AVAILABLE;
    saved_media_ = MULTIMEDIA_AVAILABLE;
    TTS_AVAILABLE = true;
    host_ = std::make_unique<FakeReadAloudHost>();
    dir_ = make_test_dir(QStringLiteral("readaloud"));
  }
  void TearDown() override {
    host_.reset();
    QCoreApplication::processEvents();
    TTS_AVAILABLE = saved_tts_;
    MULTIMEDIA_AVAILABLE = saved_media_;
  }

  // A document of pages with the given texts ("" makes a blank page), opened in a new tab.
  PDFPageWidget* open(const QString& name, const QStringList& texts) {
    std::vector<TestPdfPage> pages;
    for (const QString& t : texts) pages.push_back(text_page(t));
    return host_->open_tab(write_test_pdf(dir_ + "/" + name, pages));
  }

  ReadAloudController& c() { return *host_->controller; }
  FakeReadAloudHost& h() { return *host_; }

  // Waits until the page's audio plays.
  bool wait_playing(int plays) {
    return pump_until([&] { return h().mixer && int(h().mixer->played.size()) >= plays; });
  }
  // Shows the window, presses play, and waits until the first page plays with its highlight plan.
  void play_until_planned() {
    h().root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h().root));
    c().toggle_tts_playback();
    ASSERT_TRUE(wait_playing(1));
    ASSERT_TRUE(pump_until([&] { return c().highlight().has_plan(); }));
  }
  // The audio of the page now playing ends and the poll sees it.
  void end_audio() {
    ASSERT_NE(h().mixer, nullptr);
    h().mixer->end();
    c().check_audio_status();
  }
  int messages_with(const QString& text) const {
    int n = 0;
    for (const RecordedMessage& m : host_->messages) n += m.text == text;
    return n;
  }

  std::unique_ptr<FakeReadAloudHost> host_;
  QString dir_;
  bool saved_tts_ = false, saved_media_ = false;
};

const QString ALL_PLAYED = QString::fromUtf8(TTS_MSG_ALL_PAGES_PLAYED);

}  // namespace

// ---- rules ----

TEST(ReadAloudRules, TheEndOfAudioPollLooksCloserAsTheEndComes) {
  const struct {
    qint64 remaining_ms;
    int interval_ms;
  } cases[] = {
      {600000, TTS_AUDIO_END_POLL_MS}, {1001, TTS_AUDIO_END_POLL_MS},  {1000, TTS_AUDIO_END_NEAR_POLL_MS},
      {40, TTS_AUDIO_END_NEAR_POLL_MS}, {39, 40},                       {23, 24},
      {1, TTS_AUDIO_END_LAST_POLL_MS},  {0, TTS_AUDIO_END_LAST_POLL_MS}, {-50, TTS_AUDIO_END_LAST_POLL_MS},
  };
  for (const auto& c : cases) EXPECT_EQ(tts_audio_end_poll_interval_ms(c.remaining_ms), c.interval_ms) << c.remaining_ms;
}

TEST(ReadAloudRules, RateSliderLabelsAndRates) {
  const struct {
    int from, to;
    const char* label;
  } ranges[] = {
      {-80, -75, "0.2x"}, {-74, -65, "0.3x"}, {-64, -56, "0.4x"}, {-55, -46, "0.5x"}, {-45, -36, "0.6x"},
      {-35, -26, "0.7x"}, {-25, -16, "0.8x"}, {-15, -5, "0.9x"},  {-4, 4, "1.0x"},    {5, 14, "1.1x"},
      {15, 25, "1.2x"},   {26, 35, "1.3x"},   {36, 45, "1.4x"},   {46, 54, "1.5x"},   {55, 64, "1.6x"},
      {65, 74, "1.7x"},   {75, 85, "1.8x"},   {86, 95, "1.9x"},   {96, 100, "2.0x"},
  };
  for (const auto& r : ranges)
    for (int v = r.from; v <= r.to; ++v) EXPECT_EQ(tts_rate_label_text(v), QString::fromLatin1(r.label)) << v;
  const struct {
    int value;
    const char* rate;
  } rates[] = {{35, "+35%"}, {-55, "-55%"}, {0, "+0%"}, {-80, "-80%"}, {100, "+100%"}};
  for (const auto& r : rates) EXPECT_EQ(tts_rate_percent_text(r.value), QString::fromLatin1(r.rate)) << r.value;
}

TEST(ReadAloudRules, TimeTextProgressValueAndSeekTarget) {
  const struct {
    qint64 ms;
    const char* text;
  } times[] = {{0, "00:00"}, {999, "00:00"}, {65000, "01:05"}, {3725000, "62:05"}, {7530000, "125:30"}, {-5, "00:00"}};
  for (const auto& t : times) EXPECT_EQ(tts_format_time(t.ms), QString::fromLatin1(t.text)) << t.ms;
  EXPECT_EQ(tts_time_label_text(30500, 61000), QStringLiteral("00:30 / 01:01"));
  EXPECT_EQ(tts_seek_target_ms(50, 61000), 30500);
  EXPECT_EQ(tts_progress_value(30500, 61000), 50);
  EXPECT_EQ(tts_progress_value(70000, 61000), 100);
  EXPECT_EQ(tts_progress_value(100, 0), 0);
}

TEST(ReadAloudRules, OcrSourceAndPageTexts) {
  EXPECT_EQ(tts_ocr_source_tag(false, true), QStringLiteral("text"));
  EXPECT_EQ(tts_ocr_source_tag(true, true), QStringLiteral("cloud"));
  EXPECT_EQ(tts_ocr_source_tag(true, false), QStringLiteral("local"));
  const SpeechText a = speech_text_of("A"), b = speech_text_of("B");
  EXPECT_EQ(SpeechText::joined(a, b).text(), normalize_text_for_edge_tts(QStringLiteral("A\n\nB")));
  EXPECT_EQ(SpeechText::joined(SpeechText(), b).text(), QStringLiteral("B"));
  EXPECT_EQ(SpeechText::joined(a, SpeechText()).text(), QStringLiteral("A"));
  EXPECT_EQ(SpeechText::joined(SpeechText(), SpeechText()).text(), QString());
  EXPECT_EQ(speech_text_of("  \n ").text(), QString());
  EXPECT_EQ(speech_text_of(QStringLiteral("\x01\x02")).text(), QString());
}

// ---- start, stop, pause ----

TEST_F(ReadAloudTest, StartLooksAtSixPagesForSpeakableTextAndMovesTheViewThere) {
  PDFPageWidget* w = open("six.pdf", {"", "", "", page_text(4), page_text(5)});
  c().toggle_tts_playback();
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(c().playing_page(), 3);
  EXPECT_EQ(w->view().current_page, 3);
  EXPECT_EQ(h().title, QStringLiteral("OLVEN - six.pdf - 正在播放第4页"));
  EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Playing);
  EXPECT_FALSE(h().toolbar.rate_enabled);
  EXPECT_EQ(h().toolbar.rate_tooltip, QString::fromUtf8(TTS_RATE_LOCKED_TOOLTIP));
  ASSERT_TRUE(wait_playing(1));
  EXPECT_EQ(h().client->texts.back(), normalize_text_for_edge_tts(page_text(4)));
  c().stop_tts_playback();

  // Text only on the seventh page: six pages were looked at and none had any.
  PDFPageWidget* far = open("far.pdf", {"", "", "", "", "", "", page_text(7)});
  h().messages.clear();
  c().toggle_tts_playback();
  EXPECT_FALSE(c().is_playing());
  EXPECT_EQ(far->view().current_page, 0);
  ASSERT_EQ(h().messages.size(), 1u);
  EXPECT_EQ(h().messages[0].title, QString::fromUtf8(TTS_MSG_TITLE_HINT));
  EXPECT_EQ(h().messages[0].text, QString::fromUtf8(TTS_MSG_NO_READABLE_TEXT));
}

TEST_F(ReadAloudTest, CachedPageIsAnsweredWithinTheRequestAndSeesThePlayingState) {
  PDFPageWidget* w = open("cached.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  c().stop_tts_playback();
  ASSERT_EQ(h().client->calls.load(), 1);

  // The second start is answered from the cache before start_tts_playback returns.
  bool seen = false;
  h().mixer->on_play = [&] {
    seen = true;
    EXPECT_TRUE(c().is_playing());
    EXPECT_EQ(c().playing_filepath(), w->document()->filepath);
    EXPECT_EQ(c().playing_page(), 0);
    EXPECT_EQ(h().title, QStringLiteral("OLVEN - cached.pdf - 正在播放第1页"));
  };
  c().toggle_tts_playback();
  EXPECT_TRUE(seen);
  EXPECT_EQ(h().client->calls.load(), 1);
  EXPECT_TRUE(c().progress_timer()->isActive());
  ASSERT_NE(c().audio_check_timer(), nullptr);
  EXPECT_TRUE(c().audio_check_timer()->isActive());
  EXPECT_EQ(c().audio_check_timer()->interval(), TTS_AUDIO_END_POLL_MS);
  EXPECT_GT(c().audio_duration_ms(), 0);
  EXPECT_TRUE(h().scheduler.has(TTS_PRECACHE_START_DELAY_MS));  // the look-ahead's start
}

TEST_F(ReadAloudTest, CachedPageWaitedForItsWordLayoutBeforeItsAudioStarted) {
  PDFPageWidget* w = open("layout.pdf", {page_text(1), page_text(2)});
  ASSERT_NO_FATAL_FAILURE(play_until_planned());
  c().update_progress();
  ASSERT_TRUE(w->highlight_layer_shown(HighlightLayer::ReadAloud));
  const QVector<PdfRect> first_drawn = w->highlight_layer_rects(HighlightLayer::ReadAloud);
  c().stop_tts_playback();
  ASSERT_TRUE(pump_until([&] { return h().engine->running_syntheses() == 0; }));

  // From the cache: the audio starts before the page's words are laid out on it.
  bool planned_at_play = true;
  h().mixer->on_play = [&] { planned_at_play = c().highlight().has_plan(); };
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(2));
  EXPECT_EQ(h().client->calls.load(), 1);
  EXPECT_FALSE(planned_at_play);
  // The layout follows, and draws the word being spoken where it was drawn before.
  ASSERT_TRUE(pump_until([&] { return c().highlight().has_plan() && w->highlight_layer_shown(HighlightLayer::ReadAloud); }));
  EXPECT_EQ(c().highlight().widget(), w);
  EXPECT_EQ(c().highlight().cues().size(), c().highlight().char_rects().size());
  EXPECT_EQ(w->highlight_layer_rects(HighlightLayer::ReadAloud), first_drawn);
  c().stop_tts_playback();
  EXPECT_FALSE(w->highlight_layer_shown(HighlightLayer::ReadAloud));
}

TEST_F(ReadAloudTest, StopFromEveryStateReturnsToIdle) {
  open("stop.pdf", {page_text(1), page_text(2)});
  auto expect_idle = [&](const char* state) {
    SCOPED_TRACE(state);
    EXPECT_FALSE(c().is_playing());
    EXPECT_FALSE(c().is_paused());
    EXPECT_FALSE(c().is_auto_playing());
    EXPECT_FALSE(c().playing_filepath().has_value());
    EXPECT_FALSE(c().playing_page().has_value());
    EXPECT_FALSE(c().progress_timer()->isActive());
    EXPECT_TRUE(!c().audio_check_timer() || !c().audio_check_timer()->isActive());
    EXPECT_EQ(c().audio_duration_ms(), 0);
    EXPECT_EQ(h().toolbar.progress, 0);
    EXPECT_EQ(h().toolbar.time, QString::fromLatin1(TTS_TIME_LABEL_IDLE));
    EXPECT_EQ(h().title, QStringLiteral("OLVEN"));
    EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Stopped);
    EXPECT_TRUE(h().toolbar.rate_enabled);
    EXPECT_FALSE(c().play_ocr_pending().has_value());
  };
  c().stop_tts_playback();  // Idle: nothing visible changes
  expect_idle("idle");

  h().client->hold = true;  // Generating
  c().toggle_tts_playback();
  EXPECT_TRUE(c().is_playing());
  c().stop_tts_playback();
  expect_idle("generating");
  h().client->release();

  c().toggle_tts_playback();  // Playing
  ASSERT_TRUE(wait_playing(1));
  c().update_progress();
  c().stop_tts_playback();
  expect_idle("playing");
  EXPECT_EQ(h().mixer->calls.back().what, QStringLiteral("stop"));

  c().toggle_tts_playback();  // Paused
  c().toggle_tts_playback();
  EXPECT_TRUE(c().is_paused());
  c().stop_tts_playback();
  expect_idle("paused");
}

TEST_F(ReadAloudTest, PauseAndPlayResumeTheSameAudioAndThePollNeverTakesAPauseForTheEnd) {
  open("pause.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  c().toggle_tts_playback();
  EXPECT_TRUE(c().is_paused());
  EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Paused);
  EXPECT_EQ(h().mixer->calls.back().what, QStringLiteral("pause"));
  h().mixer->end();  // even a player that reads as not busy
  c().check_audio_status();
  EXPECT_EQ(c().playing_page(), 0);
  EXPECT_EQ(h().mixer->played.size(), 1u);
  c().toggle_tts_playback();
  EXPECT_FALSE(c().is_paused());
  EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Playing);
  EXPECT_EQ(h().mixer->calls.back().what, QStringLiteral("resume"));
}

TEST_F(ReadAloudTest, AnswerArrivingWhilePausedIsKeptAndResumingPlaysIt) {
  // Before, the answer was dropped and the playback stayed active with nothing playing.
  open("paused_answer.pdf", {page_text(1), page_text(2)});
  h().client->hold = true;
  c().toggle_tts_playback();
  c().toggle_tts_playback();  // paused while generating
  ASSERT_TRUE(c().is_paused());
  h().client->release();
  ASSERT_TRUE(pump_until([&] { return h().engine->running_syntheses() == 0; }));
  EXPECT_TRUE(!h().mixer || h().mixer->played.empty());
  c().toggle_tts_playback();
  ASSERT_NE(h().mixer, nullptr);
  EXPECT_EQ(h().mixer->played.size(), 1u);
  EXPECT_TRUE(c().audio_check_timer() && c().audio_check_timer()->isActive());
  EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Playing);
}

TEST_F(ReadAloudTest, AnswerToARequestBeforeTheLatestStopNeverPlays) {
  PDFPageWidget* w = open("stale.pdf", {page_text(1), page_text(2), page_text(3)});
  h().client->hold = true;
  c().toggle_tts_playback();  // page 1 requested
  c().stop_tts_playback();
  // A new playback of page 3, answered later than the old request.
  edit_view(*w, [&](ViewState& v) { v.current_page = 2; });
  c().toggle_tts_playback();
  h().client->release();
  ASSERT_TRUE(wait_playing(1));
  pump_until([&] { return h().engine->running_syntheses() == 0; });
  pump_ms(50);
  ASSERT_EQ(h().mixer->played.size(), 1u);
  EXPECT_TRUE(h().mixer->played[0].contains(QStringLiteral("_p3_"))) << h().mixer->played[0].toStdString();
  EXPECT_EQ(c().playing_page(), 2);
  EXPECT_TRUE(c().is_playing());
}

TEST_F(ReadAloudTest, StaleFailureOfAStoppedRequestNeverResetsALaterPlayback) {
  // Before, the failure of a request made before a stop reset the playback started after it.
  PDFPageWidget* w = open("stale_fail.pdf", {page_text(1), page_text(2)});
  h().client->hold = true;
  h().client->fail_with = QStringLiteral("service down");
  h().client->fail_only_for = normalize_text_for_edge_tts(page_text(1));
  c().toggle_tts_playback();
  c().stop_tts_playback();
  edit_view(*w, [&](ViewState& v) { v.current_page = 1; });
  c().toggle_tts_playback();
  h().client->release();
  ASSERT_TRUE(pump_until([&] { return h().engine->running_syntheses() == 0 && h().mixer; }));
  pump_ms(20);
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(c().playing_page(), 1);
  EXPECT_EQ(h().mixer->played.size(), 1u);
  EXPECT_TRUE(h().has_message(QStringLiteral("语音生成失败: TTS生成失败: service down")));
}

// ---- the page advance ----

TEST_F(ReadAloudTest, EndOfEachPageMovesOnAndTheLastPageEndsWithTheMessage) {
  PDFPageWidget* w = open("advance.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  end_audio();
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(c().playing_page(), 1);
  EXPECT_EQ(w->view().current_page, 1);
  ASSERT_TRUE(wait_playing(2));
  EXPECT_EQ(h().title, QStringLiteral("OLVEN - advance.pdf - 正在播放第2页"));
  end_audio();
  EXPECT_FALSE(c().is_playing());
  EXPECT_EQ(messages_with(ALL_PLAYED), 1);
  EXPECT_EQ(h().title, QStringLiteral("OLVEN"));
}

TEST_F(ReadAloudTest, BlankPagesAreSkippedAfter100msAndABlankLastPageEndsThePlayback) {
  open("blank.pdf", {page_text(1), "", "", page_text(4), ""});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  end_audio();
  EXPECT_EQ(c().playing_page(), 1);
  EXPECT_TRUE(h().scheduler.has(TTS_EMPTY_PAGE_SKIP_MS));
  EXPECT_EQ(h().client->calls.load(), 1);  // nothing requested for the blank page
  h().scheduler.pending.erase(std::remove_if(h().scheduler.pending.begin(), h().scheduler.pending.end(),
                                             [](const ManualScheduler::Entry& e) { return e.ms != TTS_EMPTY_PAGE_SKIP_MS; }),
                              h().scheduler.pending.end());
  h().scheduler.run_all();  // page 3 is blank too
  EXPECT_EQ(c().playing_page(), 2);
  h().scheduler.run_all();
  EXPECT_EQ(c().playing_page(), 3);
  ASSERT_TRUE(wait_playing(2));
  EXPECT_TRUE(h().messages.empty());
  end_audio();
  EXPECT_EQ(c().playing_page().value_or(-1), -1);
  EXPECT_FALSE(c().is_playing());
  EXPECT_EQ(messages_with(ALL_PLAYED), 1);
}

TEST_F(ReadAloudTest, NothingToSayAnswersSkipThePageDuringPlaybackAndWarnOtherwise) {
  // The answer's kind decides, never its words: failures that read like an empty page are failures.
  const struct {
    const char* why;
    SpeechAnswer answer;
    bool skips;
  } rows[] = {
      {"empty text", SpeechAnswer::empty_text(), true},
      {"the engine heard nothing", SpeechAnswer::empty_text(QStringLiteral("TTS生成失败: No audio was received.")), true},
      {"a failure that says the text is short", SpeechAnswer::failed(SpeechErrorKind::EngineFailed, QStringLiteral("文本太短")), false},
      {"a failure that quotes the engine", SpeechAnswer::failed(SpeechErrorKind::WriteFailed, QStringLiteral("TTS生成失败: No audio was received.")), false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const QString failure_message = QStringLiteral("语音生成失败: ") + row.answer.message;
    h().scheduler.pending.clear();
    h().messages.clear();
    c().on_tts_finished(row.answer);  // no playback: a notice or a warning
    EXPECT_TRUE(h().has_message(row.skips ? QString::fromUtf8(TTS_MSG_NOTHING_TO_PLAY) : failure_message));
    open(QStringLiteral("skip%1.pdf").arg(n++), {page_text(1), page_text(2)});
    h().client->hold = true;
    c().toggle_tts_playback();
    h().messages.clear();
    c().on_tts_finished(row.answer);
    if (row.skips) {
      EXPECT_TRUE(h().messages.empty());
      EXPECT_TRUE(h().scheduler.has(TTS_EMPTY_PAGE_SKIP_MS));
    } else {
      // Any other failure ends the playback with its message.
      EXPECT_FALSE(c().is_playing());
      EXPECT_TRUE(h().has_message(failure_message));
      EXPECT_FALSE(h().scheduler.has(TTS_EMPTY_PAGE_SKIP_MS));
    }
    c().stop_tts_playback();
    h().client->release();
    pump_until([&] { return h().engine->running_syntheses() == 0; });
  }
  h().messages.clear();
  c().toggle_tts_playback();
  c().on_tts_finished(SpeechAnswer::failed(SpeechErrorKind::EngineFailed, QStringLiteral("TTS生成失败: boom")));
  EXPECT_FALSE(c().is_playing());
  EXPECT_TRUE(h().has_message(QStringLiteral("语音生成失败: TTS生成失败: boom")));
}

TEST_F(ReadAloudTest, PlayerErrorStopsWithAMessageInsteadOfMovingOn) {
  // Before, a file the player gave up on counted as the page's end and the next page began.
  open("bad_audio.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  ASSERT_TRUE(h().mixer->on_error);
  h().mixer->on_error(QStringLiteral("decoder gave up"));
  h().mixer->end();
  pump_ms(20);
  c().check_audio_status();
  EXPECT_FALSE(c().is_playing());
  EXPECT_EQ(h().mixer->played.size(), 1u);
  EXPECT_EQ(messages_with(QString::fromUtf8(TTS_MSG_AUDIO_PLAY_FAILED)), 1);

  // An unplayable file fails at the start.
  h().messages.clear();
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(2));
  c().stop_tts_playback();
  const QString broken = dir_ + "/broken.mp3";
  write_test_file(broken, "not audio at all");
  c().start_reading(speech_text_of(page_text(1)), tts_page_desc(0), std::nullopt);
  c().on_tts_finished(SpeechAnswer::audio(broken, TTSWordBoundaryList()));
  EXPECT_FALSE(c().is_playing());
  EXPECT_TRUE(h().has_message(QString::fromUtf8(TTS_MSG_AUDIO_PLAY_FAILED)));
}

// Before: the poll looked every 40 ms near the end, 20 ms on average between a page's last
// audio and the next page's request.
TEST_F(ReadAloudTest, TheEndOfAPagesAudioIsPolledJustPastTheTimeLeft) {
  open("poll.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  const qint64 total = c().audio_duration_ms();
  ASSERT_GT(total, 100);
  QTimer* poll = c().audio_check_timer();
  ASSERT_TRUE(poll && poll->isActive());
  EXPECT_EQ(poll->timerType(), Qt::PreciseTimer);
  const struct {
    const char* what;
    qint64 position;
    bool paused;
    int interval;
  } steps[] = {
      {"far from the end", 0, false, TTS_AUDIO_END_POLL_MS},
      {"within the last second", total - 500, false, TTS_AUDIO_END_NEAR_POLL_MS},
      {"in the last moments", total - 10, false, 11},
      {"paused there", total - 10, true, TTS_AUDIO_END_NEAR_POLL_MS},
      {"resumed", total - 10, false, 11},
      {"sought back", total / 2 - 1000, false, TTS_AUDIO_END_POLL_MS},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    h().mixer->position = step.position;
    if (step.paused != c().is_paused()) c().toggle_tts_playback();
    c().check_audio_status();
    EXPECT_EQ(poll->interval(), step.interval);
    EXPECT_TRUE(poll->isActive());
    EXPECT_EQ(c().playing_page(), 0);
  }
}

// Before: the advance moved the view first, so the next page's text waited for the PDFium
// lock behind that page's render, and the synthesis only started after the view had waited up
// to a frame for the picture; the audio's start then made the same picture again.
TEST_F(ReadAloudTest, TheAdvanceStartsTheNextSynthesisBeforeTheViewMovesAndTheAudioStartDrawsNothingAgain) {
  PDFPageWidget* w = open("overlap.pdf", {page_text(1), page_text(2), page_text(3)});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  std::vector<size_t> running_at_move;
  int redraws = 0;
  QObject::connect(w, &PDFPageWidget::view_changed, [&](ViewChanges changes) {
    running_at_move.push_back(h().engine->running_syntheses());
    if (changes & ViewChangeRedrawn) ++redraws;
  });
  end_audio();
  EXPECT_EQ(w->view().current_page, 1);  // moved within the advance, as before
  ASSERT_FALSE(running_at_move.empty());
  EXPECT_GE(running_at_move.front(), 1u);
  const int redraws_at_advance = redraws;
  EXPECT_GE(redraws_at_advance, 1);
  ASSERT_TRUE(wait_playing(2));
  EXPECT_EQ(c().playing_page(), 1);
  EXPECT_EQ(redraws, redraws_at_advance);
  // A page the reader moved away from is still brought back when its audio starts.
  edit_view(*w, [&](ViewState& v) { v.current_page = 0; });
  end_audio();
  edit_view(*w, [&](ViewState& v) { v.current_page = 0; });
  ASSERT_TRUE(wait_playing(3));
  EXPECT_EQ(w->view().current_page, 2);
}

TEST_F(ReadAloudTest, FacingPagesReadTheLeftPageAndTheRightOneWithoutMovingTheView) {
  PDFPageWidget* w = open("dual.pdf", {page_text(1), page_text(2), page_text(3), page_text(4)});
  edit_view(*w, [&](ViewState& v) { v.is_dual_page_mode = true; });
  c().toggle_tts_playback();
  EXPECT_EQ(c().playing_page(), 0);
  ASSERT_TRUE(wait_playing(1));
  const int syncs = h().toolbar_syncs;
  QSignalSpy view_changes(w, &PDFPageWidget::view_changed);
  end_audio();
  EXPECT_EQ(c().playing_page(), 1);
  EXPECT_EQ(w->view().current_page, 0);  // the right page of the shown pair
  EXPECT_EQ(h().toolbar_syncs, syncs);
  EXPECT_EQ(view_changes.count(), 0);
  ASSERT_TRUE(wait_playing(2));
  end_audio();
  EXPECT_EQ(c().playing_page(), 2);
  EXPECT_EQ(w->view().current_page, 2);  // the next pair
}

TEST_F(ReadAloudTest, FacingPageStartNamesTheLeftPageEvenWhenOnlyTheRightHasText) {
  PDFPageWidget* w = open("dual_blank.pdf", {"", page_text(2)});
  edit_view(*w, [&](ViewState& v) { v.is_dual_page_mode = true; });
  c().toggle_tts_playback();
  EXPECT_FALSE(c().is_playing());
  EXPECT_TRUE(h().has_message(tts_page_has_no_text_message(0)));
}

TEST_F(ReadAloudTest, PlayThisPageReadsTheGivenPageAndTheAdvanceGoesOnFromIt) {
  PDFPageWidget* w = open("this_page.pdf", {page_text(1), page_text(2), page_text(3)});
  c().play_page(*w->document(), 1);
  EXPECT_EQ(c().playing_page(), 1);
  ASSERT_TRUE(wait_playing(1));
  EXPECT_EQ(h().client->texts.back(), normalize_text_for_edge_tts(page_text(2)));
  end_audio();
  EXPECT_EQ(c().playing_page(), 2);
}

TEST_F(ReadAloudTest, PlayThisPageFromTheCacheShowedThePageButTheDocumentKeptTheOldPageNumber) {
  // Before: the page to read was written into the document and put back after the start;
  // a cached page starts within it, so its picture was shown under the old page number.
  PDFPageWidget* w = open("this_page_cached.pdf", {page_text(1), page_text(2), page_text(3)});
  c().play_page(*w->document(), 1);
  EXPECT_EQ(w->view().current_page, 0);  // not shown before its audio starts
  ASSERT_TRUE(wait_playing(1));
  EXPECT_EQ(w->view().current_page, 1);
  c().stop_tts_playback();
  ASSERT_TRUE(pump_until([&] { return h().engine->running_syntheses() == 0; }));
  w->goto_page(PageNumber(1));
  ASSERT_EQ(w->view().current_page, 0);

  c().play_page(*w->document(), 1);
  ASSERT_TRUE(wait_playing(2));
  EXPECT_EQ(h().client->calls.load(), 1);  // from the cache
  EXPECT_EQ(c().playing_page(), 1);
  EXPECT_EQ(w->view().current_page, 1);
  c().stop_tts_playback();
}

TEST_F(ReadAloudTest, DualPageTextForAudioJoinsBothPages) {
  PDFPageWidget* w = open("dual_text.pdf", {page_text(1), page_text(2), ""});
  // Both pages, joined by a blank line, in the form the voice gets (the rules see the joint).
  EXPECT_EQ(c().pair_speech_text(w, w->view().current_page).text(),
            normalize_text_for_edge_tts(normalize_text_for_edge_tts(page_text(1)) + "\n\n" +
                                        normalize_text_for_edge_tts(page_text(2))));
  edit_view(*w, [&](ViewState& v) { v.current_page = 1; });
  EXPECT_EQ(c().pair_speech_text(w, w->view().current_page).text(), normalize_text_for_edge_tts(page_text(2)));
  edit_view(*w, [&](ViewState& v) { v.current_page = 2; });
  EXPECT_EQ(c().pair_speech_text(w, w->view().current_page).text(), QString());
}

TEST_F(ReadAloudTest, ClosingThePlayingTabStopsAndClosingAnotherDoesNot) {
  PDFPageWidget* other = open("other.pdf", {page_text(1)});
  PDFPageWidget* playing = open("playing.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  h().set_current(other);  // switching tabs does not touch the playback
  EXPECT_TRUE(c().is_playing());
  h().close_tab(other);
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(h().positions_recorded, 1);
  h().close_tab(playing);
  EXPECT_FALSE(c().is_playing());
  EXPECT_EQ(h().positions_recorded, 2);
  EXPECT_EQ(h().position_saves, 2);
}

// Before: a play pressed before the device was open opened SDL2_mixer and the device on the
// GUI thread, a window frozen for 100 ms and more on a busy machine.
TEST_F(ReadAloudTest, PlayBeforeTheDeviceIsOpenWaitsForItsJobShowingTheStartThenPlays) {
  HeldOutputOpener held;
  h().open_output = held.opener();
  PDFPageWidget* w = open("early.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  EXPECT_TRUE(c().is_starting());
  EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Playing);
  EXPECT_FALSE(c().is_playing());
  EXPECT_EQ(h().title, QStringLiteral("OLVEN"));
  ASSERT_TRUE(pump_until([&] { return held.calls.load() == 1; }));
  pump_ms(50);
  EXPECT_EQ(h().client->calls.load(), 0);  // nothing is synthesised for a start not yet made
  held.release();
  ASSERT_TRUE(wait_playing(1));
  EXPECT_FALSE(c().is_starting());
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(c().playing_page(), std::optional<int>(0));
  EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Playing);
  EXPECT_FALSE(held.ran_on_gui_thread.load());
  // Once open, a start no longer waits: the page menu's entry starts within its call.
  c().stop_tts_playback();
  c().play_page(*w->document(), 1);
  EXPECT_FALSE(c().is_starting());
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(held.calls.load(), 1);
  EXPECT_TRUE(h().messages.empty());
}

TEST_F(ReadAloudTest, AStartWithdrawnWhileTheDeviceOpensNeverPlays) {
  const struct {
    const char* what;
    std::function<void(ReadAloudController&, FakeReadAloudHost&, PDFPageWidget*)> withdraw;
    bool tab_stays;
  } cases[] = {
      {"second press", [](ReadAloudController& c, FakeReadAloudHost&, PDFPageWidget*) { c.toggle_tts_playback(); },
       true},
      {"stop", [](ReadAloudController& c, FakeReadAloudHost&, PDFPageWidget*) { c.stop_tts_playback(); }, true},
      {"tab closed", [](ReadAloudController&, FakeReadAloudHost& h, PDFPageWidget* w) { h.close_tab(w); }, false},
      {"another tab closed", [](ReadAloudController&, FakeReadAloudHost& h, PDFPageWidget*) {
         h.close_tab(h.open_pdf_widgets().front());
       }, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    HeldOutputOpener held;
    host_ = std::make_unique<FakeReadAloudHost>();
    h().open_output = held.opener();
    open(QStringLiteral("other%1.pdf").arg(n), {page_text(1)});
    PDFPageWidget* w = open(QStringLiteral("withdrawn%1.pdf").arg(n++), {page_text(1), page_text(2)});
    c().toggle_tts_playback();
    ASSERT_TRUE(c().is_starting());
    ASSERT_TRUE(pump_until([&] { return held.calls.load() == 1; }));
    k.withdraw(c(), h(), w);
    const bool withdrawn = std::string(k.what) != "another tab closed";
    EXPECT_EQ(c().is_starting(), !withdrawn);
    if (withdrawn) {
      EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Stopped);
    }
    held.release();
    if (!withdrawn) {
      ASSERT_TRUE(wait_playing(1));
      EXPECT_EQ(c().playing_filepath(), std::optional<QString>(w->document()->filepath));
      continue;
    }
    ASSERT_TRUE(pump_until([&] { return h().engine && h().engine->output_is_open(); }));
    pump_ms(100);
    EXPECT_EQ(h().client->calls.load(), 0);
    EXPECT_FALSE(c().is_playing());
    EXPECT_EQ(h().mixer, nullptr);
    EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Stopped);
    EXPECT_TRUE(h().messages.empty());
    if (k.tab_stays) {
      // The next press plays at once on the device that was opened.
      c().toggle_tts_playback();
      EXPECT_FALSE(c().is_starting());
      EXPECT_TRUE(c().is_playing());
      ASSERT_TRUE(wait_playing(1));
    }
  }
}

TEST_F(ReadAloudTest, NoDeviceAtTheEarlyStartIsSaidAndTheNextPressTriesAgain) {
  HeldOutputOpener held;
  h().open_output = held.opener();
  open("nodevice.pdf", {page_text(1)});
  c().toggle_tts_playback();
  ASSERT_TRUE(c().is_starting());
  held.release(QStringLiteral("No available audio device"));
  ASSERT_TRUE(pump_until([&] { return !c().is_starting(); }));
  EXPECT_EQ(messages_with(QString::fromUtf8(TTS_NO_OUTPUT_DEVICE)), 1);
  EXPECT_EQ(h().toolbar.play, ReadAloudPlayState::Stopped);
  EXPECT_FALSE(c().is_playing());
  EXPECT_EQ(h().client->calls.load(), 0);
  held.release();
  c().toggle_tts_playback();
  EXPECT_TRUE(c().is_starting());
  ASSERT_TRUE(wait_playing(1));
  EXPECT_EQ(held.calls.load(), 2);
  EXPECT_EQ(messages_with(QString::fromUtf8(TTS_NO_OUTPUT_DEVICE)), 1);
}

TEST_F(ReadAloudTest, NextPageBringsTheTabBeingReadBackToTheFront) {
  PDFPageWidget* reading = open("reading.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  PDFPageWidget* elsewhere = open("elsewhere.pdf", {page_text(1)});
  EXPECT_EQ(h().get_current_pdf_widget(), elsewhere);
  end_audio();
  EXPECT_EQ(h().get_current_pdf_widget(), reading);
  EXPECT_EQ(reading->view().current_page, 1);
}

TEST_F(ReadAloudTest, GotoPlayingPageShowsIt) {
  PDFPageWidget* reading = open("goto.pdf", {page_text(1), page_text(2), page_text(3)});
  edit_view(*reading, [&](ViewState& v) { v.current_page = 2; });
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  edit_view(*reading, [&](ViewState& v) { v.current_page = 0; });
  open("another.pdf", {page_text(1)});
  c().goto_playing_page();
  EXPECT_EQ(h().get_current_pdf_widget(), reading);
  EXPECT_EQ(reading->view().current_page, 2);
  edit_view(*reading, [&](ViewState& v) { v.is_dual_page_mode = true; });
  c().goto_playing_page();
  EXPECT_EQ(reading->view().current_page, 2);
  h().close_tab(reading);
  EXPECT_FALSE(c().is_playing());
}

// ---- the OCR hand-off ----

namespace {

OcrPageResult recognised(const QString& text) {
  OcrPageResult r;
  r.ok = true;
  r.text = text;
  r.ocr_source = QStringLiteral("local");
  return r;
}

PlaybackOcrResult ocr_answer(const PlaybackOcrJob& job, int found_page, const QString& text) {
  PlaybackOcrResult r;
  r.job = job.job;
  r.found_page = found_page;
  r.pending_seq = job.pending_seq;
  if (found_page >= 0 || job.job == QLatin1String(PLAYBACK_OCR_JOB_SINGLE)) {
    r.pages = {found_page >= 0 ? found_page : job.page_num};
    r.results = {recognised(text)};
  }
  return r;
}

}  // namespace

TEST_F(ReadAloudTest, OcrScanStartsAtTheFoundPageAndTheViewJumpsThere) {
  PDFPageWidget* w = open("scan.pdf", {"", "", "", "", "", "", "", ""});
  h().ocr->set_ocr_enabled(true);
  edit_view(*w, [&](ViewState& v) { v.current_page = 1; });
  c().toggle_tts_playback();
  EXPECT_FALSE(c().is_playing());  // Recognising
  ASSERT_EQ(h().ocr_workers.size(), 1u);
  FakeOcrWorker* worker = h().ocr_workers[0];
  ASSERT_TRUE(worker && worker->running);
  const PlaybackOcrJob& job = worker->job;
  EXPECT_EQ(job.job, QLatin1String(PLAYBACK_OCR_JOB_SCAN_FIRST));
  EXPECT_EQ(job.scan_start, 1);
  EXPECT_EQ(job.scan_max, TTS_START_SCAN_PAGES);
  EXPECT_EQ(job.page_count, 8);
  EXPECT_EQ(job.pdfium_path, w->document()->loaded_path.isEmpty() ? w->document()->filepath : w->document()->loaded_path);
  EXPECT_EQ(job.cache_filepath, w->document()->filepath);
  EXPECT_EQ(job.pending_seq, c().play_ocr_seq());
  EXPECT_EQ(job.toolbar_progress, std::optional<bool>(true));
  EXPECT_EQ(job.require_highlight_rects, std::optional<bool>(true));
  ASSERT_TRUE(c().play_ocr_pending().has_value());
  EXPECT_EQ(c().play_ocr_pending()->seq, job.pending_seq);

  worker->answer(ocr_answer(job, 3, QStringLiteral("扫描页上识别出的文字。")));
  EXPECT_EQ(w->view().current_page, 3);
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(c().playing_page(), 3);
  EXPECT_TRUE(h().progress_line->isHidden());
  ASSERT_TRUE(wait_playing(1));
  EXPECT_EQ(h().client->texts.back(), normalize_text_for_edge_tts(QStringLiteral("扫描页上识别出的文字。")));
  // The recognised page went into the OCR cache under the document.
  EXPECT_TRUE(h().ocr->ocr_cache().has_document_map(w->document()->filepath));
  EXPECT_TRUE(h().mixer->played[0].contains(QStringLiteral("_ocr_local"))) << h().mixer->played[0].toStdString();

  // The next page comes through a single-page recognition; a blank one is skipped.
  end_audio();
  EXPECT_EQ(c().playing_page(), 4);
  ASSERT_EQ(h().ocr_workers.size(), 2u);
  FakeOcrWorker* next = h().ocr_workers[1];
  EXPECT_EQ(next->job.job, QLatin1String(PLAYBACK_OCR_JOB_SINGLE));
  EXPECT_EQ(next->job.page_num, 4);
  h().scheduler.pending.clear();
  next->answer(ocr_answer(next->job, -1, QString()));
  EXPECT_TRUE(h().scheduler.has(TTS_EMPTY_PAGE_SKIP_MS));
  EXPECT_TRUE(c().is_playing());
  h().ocr->set_ocr_enabled(false);
  c().stop_tts_playback();
}

TEST_F(ReadAloudTest, OcrScanWithoutTextSaysSoAndSinglePageNamesItsPage) {
  PDFPageWidget* w = open("scan_none.pdf", {"", "", ""});
  h().ocr->set_ocr_enabled(true);
  c().toggle_tts_playback();
  ASSERT_EQ(h().ocr_workers.size(), 1u);
  h().ocr_workers[0]->answer(ocr_answer(h().ocr_workers[0]->job, -1, QString()));
  EXPECT_FALSE(c().is_playing());
  // The switch is on and recognition ran: nothing asks to turn it on.
  EXPECT_TRUE(h().has_message(QString::fromUtf8(TTS_MSG_NOTHING_RECOGNISED)));
  EXPECT_FALSE(h().has_message(QString::fromUtf8(TTS_MSG_NO_READABLE_TEXT)));

  c().play_page(*w->document(), 2);
  ASSERT_EQ(h().ocr_workers.size(), 2u);
  EXPECT_EQ(h().ocr_workers[1]->job.page_num, 2);
  h().ocr_workers[1]->answer(ocr_answer(h().ocr_workers[1]->job, -1, QStringLiteral("  ")));
  EXPECT_TRUE(h().has_message(tts_page_nothing_recognised_message(2)));
  EXPECT_FALSE(h().has_message(tts_page_has_no_text_message(2)));
  EXPECT_FALSE(c().is_playing());

  // Found text with nothing speakable: the playback starts there and moves on 100 ms later.
  h().scheduler.pending.clear();
  c().toggle_tts_playback();
  ASSERT_EQ(h().ocr_workers.size(), 3u);
  h().ocr_workers[2]->answer(ocr_answer(h().ocr_workers[2]->job, 0, QStringLiteral("\x01\x02")));
  EXPECT_TRUE(c().is_playing());
  EXPECT_TRUE(c().is_auto_playing());
  EXPECT_EQ(c().playing_page(), 0);
  EXPECT_TRUE(h().scheduler.has(TTS_EMPTY_PAGE_SKIP_MS));
}

TEST_F(ReadAloudTest, PlayPressedTwiceWhileRecognisingOnlyTheNewestCounts) {
  PDFPageWidget* w = open("twice.pdf", {"", ""});
  h().ocr->set_ocr_enabled(true);
  c().toggle_tts_playback();
  edit_view(*w, [&](ViewState& v) {
    v.current_page = 1;  // the reader turned to another page and pressed again
  });
  c().toggle_tts_playback();
  ASSERT_EQ(h().ocr_workers.size(), 2u);
  QPointer<FakeOcrWorker> first = h().ocr_workers[0];
  FakeOcrWorker* second = h().ocr_workers[1];
  ASSERT_TRUE(first);
  EXPECT_EQ(c().play_ocr_thread(), second);
  // The first is let go; its answer reaches nobody, and it goes once its work has ended.
  first->answer(ocr_answer(first->job, 0, QStringLiteral("第一次的文字。")));
  EXPECT_FALSE(c().is_playing());
  second->answer(ocr_answer(second->job, 1, QStringLiteral("第二次的文字。")));
  EXPECT_EQ(c().playing_page(), 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
}

TEST_F(ReadAloudTest, ScannedPageGaveNoSignOfLifeRestartedOnASecondPressAndPulledTheReaderBack) {
  // Before: 13-30 s of recognition with nothing to see, a second press started it all over,
  // and when it ended the view jumped back to where play had been pressed.
  PDFPageWidget* w = open("alive.pdf", {"", "", "", "", "", ""});
  h().ocr->set_ocr_enabled(true);
  c().toggle_tts_playback();
  ASSERT_EQ(h().ocr_workers.size(), 1u);
  EXPECT_FALSE(h().progress_line->isHidden());
  EXPECT_TRUE(h().progress_line->toolTip().contains(QStringLiteral("正在识别第1页"))) << h().progress_line->toolTip().toStdString();
  c().toggle_tts_playback();
  c().play_page(*w->document(), 0);
  EXPECT_EQ(h().ocr_workers.size(), 1u);  // the same page: not started again
  // The reader moves on; the page found is read without pulling the view back.
  edit_view(*w, [&](ViewState& v) { v.current_page = 4; });
  FakeOcrWorker* worker = h().ocr_workers[0];
  worker->answer(ocr_answer(worker->job, 2, QStringLiteral("扫描页上识别出的文字。")));
  EXPECT_TRUE(h().progress_line->isHidden());
  EXPECT_EQ(c().playing_page(), 2);
  ASSERT_TRUE(wait_playing(1));
  EXPECT_EQ(w->view().current_page, 4);
  // The page advance follows the reading again.
  h().ocr->set_ocr_enabled(false);
  c().stop_tts_playback();
}

TEST_F(ReadAloudTest, StopDuringRecognitionDropsTheResultButItsFailureIsStillShown) {
  PDFPageWidget* w = open("stop_ocr.pdf", {"", "", page_text(3)});
  h().ocr->set_ocr_enabled(true);
  c().toggle_tts_playback();
  h().progress_line->show();
  c().stop_tts_playback();
  ASSERT_EQ(h().ocr_workers.size(), 1u);
  h().ocr_workers[0]->answer(ocr_answer(h().ocr_workers[0]->job, 0, QStringLiteral("识别的文字。")));
  EXPECT_FALSE(c().is_playing());
  EXPECT_TRUE(h().progress_line->isHidden());
  EXPECT_TRUE(h().messages.empty());
  EXPECT_TRUE(!h().mixer || h().mixer->played.empty());

  // A recognition withdrawn by a stop fails while a text-layer playback runs: its message
  // shows, the playback goes on. Before, the failure reset the later playback.
  c().toggle_tts_playback();
  ASSERT_EQ(h().ocr_workers.size(), 2u);
  FakeOcrWorker* stopped = h().ocr_workers[1];
  c().stop_tts_playback();
  h().ocr->set_ocr_enabled(false);
  edit_view(*w, [&](ViewState& v) { v.current_page = 2; });
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  stopped->fail(QStringLiteral("Windows OCR 不可用"));
  ASSERT_EQ(h().messages.size(), 1u);
  EXPECT_EQ(h().messages[0].title, QString::fromUtf8(TTS_MSG_TITLE_OCR_FAILED));
  EXPECT_EQ(h().messages[0].text, QStringLiteral("Windows OCR 不可用"));
  EXPECT_TRUE(c().is_playing());
  EXPECT_EQ(c().playing_page(), 2);

  // A failure of the recognition in force returns to Idle.
  c().stop_tts_playback();
  h().ocr->set_ocr_enabled(true);
  h().messages.clear();
  c().toggle_tts_playback();
  ASSERT_EQ(h().ocr_workers.size(), 3u);
  h().ocr_workers[2]->fail(QStringLiteral("无法打开文档进行 OCR"));
  EXPECT_TRUE(h().has_message(QStringLiteral("无法打开文档进行 OCR")));
  EXPECT_FALSE(c().play_ocr_pending().has_value());
}

TEST_F(ReadAloudTest, ClosedTabOfAPendingRecognitionDropsItsResult) {
  PDFPageWidget* w = open("closed_ocr.pdf", {"", ""});
  open("stays.pdf", {page_text(1)});
  h().set_current(w);
  h().ocr->set_ocr_enabled(true);
  c().toggle_tts_playback();
  ASSERT_EQ(h().ocr_workers.size(), 1u);
  const PlaybackOcrJob job = h().ocr_workers[0]->job;
  h().close_tab(w);
  h().ocr_workers[0]->answer(ocr_answer(job, 0, QStringLiteral("识别的文字。")));
  EXPECT_FALSE(c().is_playing());
  EXPECT_TRUE(h().messages.empty());
}

TEST_F(ReadAloudTest, ProgressTickFollowsThePlayerAndStopsItselfAt100Percent) {
  open("tick.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  const qint64 total = c().audio_duration_ms();
  ASSERT_GT(total, 0);
  h().mixer->position = total / 2;
  c().update_progress();
  EXPECT_EQ(h().toolbar.progress, tts_progress_value(total / 2, total));
  EXPECT_EQ(h().toolbar.time, tts_time_label_text(total / 2, total));
  EXPECT_EQ(c().audio_check_timer()->interval(), TTS_AUDIO_END_POLL_MS);
  // Within a poll's interval of the end, the poll looks closely.
  h().mixer->position = std::max<qint64>(0, total - TTS_AUDIO_END_POLL_MS);
  c().update_progress();
  EXPECT_EQ(c().audio_check_timer()->interval(), TTS_AUDIO_END_NEAR_POLL_MS);
  EXPECT_TRUE(c().audio_check_timer()->isActive());
  h().mixer->position = total;
  c().update_progress();
  EXPECT_FALSE(c().progress_timer()->isActive());
  EXPECT_EQ(h().toolbar.progress, 0);
  EXPECT_EQ(h().toolbar.time, QString::fromLatin1(TTS_TIME_LABEL_IDLE));
  EXPECT_TRUE(c().is_playing());  // the poll, not the tick, moves on
}

TEST_F(ReadAloudTest, ReleasingTheProgressSliderSeeksAndNothingElseDoes) {
  open("seek.pdf", {page_text(1), page_text(2)});
  h().toolbar.progress = 50;  // the user's drag
  c().on_progress_slider_released(50);  // nothing plays: no seek
  EXPECT_FALSE(c().is_user_dragging());
  c().toggle_tts_playback();
  ASSERT_TRUE(wait_playing(1));
  const qint64 total = c().audio_duration_ms();
  c().on_progress_slider_pressed();
  EXPECT_TRUE(c().is_user_dragging());
  h().toolbar.progress = 50;
  c().on_progress_slider_changed(50);
  EXPECT_EQ(h().toolbar.time, tts_time_label_text(tts_seek_target_ms(50, total), total));
  const size_t calls = h().mixer->calls.size();
  c().update_progress();  // the tick leaves a held slider alone
  EXPECT_EQ(h().toolbar.progress, 50);
  c().on_progress_slider_released(50);
  ASSERT_EQ(h().mixer->calls.size(), calls + 1);
  EXPECT_EQ(h().mixer->calls.back().what, QStringLiteral("seek"));
  EXPECT_EQ(h().mixer->calls.back().ms, tts_seek_target_ms(50, total));
  EXPECT_EQ(c().progress_offset_ms(), tts_seek_target_ms(50, total));
  EXPECT_FALSE(c().is_user_dragging());
  // A value change that is not a drag seeks nothing.
  c().on_progress_slider_changed(80);
  EXPECT_EQ(h().mixer->calls.size(), calls + 1);
}

TEST_F(ReadAloudTest, SeekWhilePausedWithTheMixerLeavesTheMusicPausedAtTheNewPosition) {
  // Before, the mixer's restart at the target played on although the playback was paused.
  h().mixer_seeks_in_place = false;
  open("mixer_seek.pdf", {page_text(1), page_text(2)});
  c().toggle_tts_playback();
  ASSERT_TRUE(pump_until([&] { return h().mixer && !h().mixer->played.empty(); }));
  c().toggle_tts_playback();
  ASSERT_TRUE(c().is_paused());
  const qint64 target = tts_seek_target_ms(50, c().audio_duration_ms());
  c().on_progress_slider_pressed();
  h().toolbar.progress = 50;
  c().on_progress_slider_released(50);
  ASSERT_GE(h().mixer->calls.size(), 2u);
  const auto& last = h().mixer->calls.back();
  const auto& before = h().mixer->calls[h().mixer->calls.size() - 2];
  EXPECT_EQ(before.what, QStringLiteral("play"));
  EXPECT_EQ(before.ms, target);
  EXPECT_EQ(last.what, QStringLiteral("pause"));
  EXPECT_TRUE(h().mixer->paused);
}

TEST_F(ReadAloudTest, RateSliderIsLockedWhilePlayingAndSetsTheRateOtherwise) {
  open("rate.pdf", {page_text(1)});
  c().on_rate_changed(35);
  EXPECT_EQ(h().toolbar.rate, QStringLiteral("1.3x"));
  EXPECT_EQ(c().current_rate(), QStringLiteral("+35%"));
  EXPECT_DOUBLE_EQ(h().engine->current_playback_rate, 1.0);
  h().client->hold = true;
  c().toggle_tts_playback();
  c().on_rate_changed(-55);
  EXPECT_EQ(h().toolbar.rate, QStringLiteral("1.3x"));
  EXPECT_EQ(c().current_rate(), QStringLiteral("+35%"));
  c().stop_tts_playback();
  h().client->release();
  c().on_rate_changed(-55);
  EXPECT_EQ(h().toolbar.rate, QStringLiteral("0.5x"));
  EXPECT_EQ(c().current_rate(), QStringLiteral("-55%"));
}

// ---- voices ----

TEST_F(ReadAloudTest, VoiceBoxHoldsTheTableAndEachDocumentKeepsItsVoice) {
  PDFPageWidget* a = open("a.pdf", {page_text(1)});
  c().show_voices();
  ASSERT_EQ(h().toolbar.voices.size(), tts_voice_table().size());
  EXPECT_EQ(h().toolbar.voices.size(), 21u);
  EXPECT_EQ(h().toolbar.voice, QString::fromLatin1(DEFAULT_TTS_VOICE));

  // The user's choice belongs to the current document and is saved at once.
  h().choose_voice(QStringLiteral("zh-CN-YunxiNeural"));
  EXPECT_EQ(c().current_voice(), QStringLiteral("zh-CN-YunxiNeural"));
  EXPECT_EQ(h().entry_voices[a->document()->filepath.toLower()], QStringLiteral("zh-CN-YunxiNeural"));
  EXPECT_EQ(h().position_saves, 1);

  // A document opened for the first time takes the last voice; another voice for it; the
  // tab changes switch the box without writing the file.
  PDFPageWidget* b = open("b.pdf", {page_text(1)});
  c().restore_document_voice(b->document().get());
  EXPECT_EQ(c().current_voice(), QStringLiteral("zh-CN-YunxiNeural"));
  h().choose_voice(QStringLiteral("en-US-AriaNeural"));
  EXPECT_EQ(h().position_saves, 2);
  h().make_tab_current(a);
  EXPECT_EQ(c().current_voice(), QStringLiteral("zh-CN-YunxiNeural"));
  EXPECT_EQ(h().toolbar.voice, QStringLiteral("zh-CN-YunxiNeural"));
  h().make_tab_current(b);
  EXPECT_EQ(h().toolbar.voice, QStringLiteral("en-US-AriaNeural"));
  EXPECT_EQ(h().position_saves, 2);

  // A stored retired voice comes back as its successor.
  PDFPageWidget* d = open("davis.pdf", {page_text(1)});
  h().entry_voices[d->document()->filepath.toLower()] = QStringLiteral("en-US-DavisNeural");
  c().restore_document_voice(d->document().get());
  EXPECT_EQ(c().current_voice(), QStringLiteral("en-US-AndrewNeural"));
  EXPECT_EQ(h().toolbar.voice, QStringLiteral("en-US-AndrewNeural"));

  // With no document shown the choice saves the file (its last voice).
  h().set_current(nullptr);
  h().choose_voice(h().toolbar.voices.front().voice_id);
  EXPECT_EQ(h().position_saves, 3);
  EXPECT_EQ(c().last_voice(), QString::fromLatin1(DEFAULT_TTS_VOICE));
}

TEST_F(ReadAloudTest, WithoutSpeechEverythingRefusesWithItsMessage) {
  open("nospeech.pdf", {page_text(1)});
  TTS_AVAILABLE = false;
  c().toggle_tts_playback();
  EXPECT_FALSE(c().is_playing());
  EXPECT_TRUE(h().has_message(QString::fromUtf8(TTS_MSG_UNAVAILABLE)));
  c().show_voices();
  ASSERT_EQ(h().toolbar.voices.size(), 1u);
  EXPECT_EQ(h().toolbar.voices[0].label, QStringLiteral("TTS不可用"));
  EXPECT_TRUE(h().toolbar.voices[0].voice_id.isEmpty());
  TTS_AVAILABLE = true;
  h().set_current(nullptr);
  h().messages.clear();
  c().toggle_tts_playback();
  EXPECT_TRUE(h().has_message(QString::fromUtf8(TTS_MSG_OPEN_PDF_FIRST)));
}

// ---- the highlight and the look-ahead joined to the playback ----

TEST_F(ReadAloudTest, PageAudioStartsThenGetsItsHighlightPlanAndTheNextPageIsMadeAhead) {
  PDFPageWidget* w = open("plan.pdf", {page_text(1), page_text(2)});
  ASSERT_NO_FATAL_FAILURE(play_until_planned());
  EXPECT_EQ(c().highlight().widget(), w);
  c().update_progress();
  EXPECT_TRUE(w->highlight_layer_shown(HighlightLayer::ReadAloud));

  // The look-ahead's start, 10 ms after the audio: page 2 is synthesised into the cache.
  ASSERT_TRUE(h().scheduler.has(TTS_PRECACHE_START_DELAY_MS));
  h().scheduler.run_all();
  ASSERT_TRUE(pump_until([&] { return h().client->calls.load() == 2 && h().engine->running_syntheses() == 0; }));
  end_audio();
  EXPECT_EQ(h().client->calls.load(), 2);  // page 2 came from the cache
  EXPECT_EQ(h().mixer->played.size(), 2u);
  c().stop_tts_playback();
  EXPECT_FALSE(c().highlight().has_plan());
  EXPECT_FALSE(w->highlight_layer_shown(HighlightLayer::ReadAloud));
}

// The page view's view_changed: a new layout draws the highlight again, a bare page change or
// redraw leaves it to the next tick, and another page view's layout is not this one's.
TEST_F(ReadAloudTest, HighlightIsDrawnAgainOnANewLayoutOnly) {
  PDFPageWidget* w = open("follow.pdf", {page_text(1), page_text(2)});
  ASSERT_NO_FATAL_FAILURE(play_until_planned());
  c().update_progress();
  ASSERT_TRUE(w->highlight_layer_shown(HighlightLayer::ReadAloud));

  PDFPageWidget other(nullptr, nullptr);
  const struct {
    const char* what;
    PDFPageWidget* widget;
    ViewChanges changes;
    bool drawn;
  } cases[] = {
      {"a page change and redraw", w, ViewChangePage | ViewChangeRedrawn, false},
      {"a zoom without a new layout", w, ViewChangeZoom, false},
      {"another view's layout", &other, ViewChangeLayout, false},
      {"a new layout", w, ViewChangeLayout, true},
      {"a zoom with its layout", w, ViewChangeZoom | ViewChangeRedrawn | ViewChangeLayout, true},
  };
  for (const auto& k : cases) {
    w->clear_highlight_layer(HighlightLayer::ReadAloud);
    c().follow_page_view(k.widget, k.changes);
    EXPECT_EQ(w->highlight_layer_shown(HighlightLayer::ReadAloud), k.drawn) << k.what;
  }
  c().stop_tts_playback();
}

// ---- a scanned page through the real page-OCR worker ----

namespace {

// An image-only PDF: each text drawn into a picture, the pictures as pages.
QString write_scanned_pdf(const QString& path, const QStringList& texts) {
  QPdfWriter writer(path);
  writer.setResolution(150);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  QPainter painter(&writer);
  for (int i = 0; i < texts.size(); ++i) {
    if (i > 0) writer.newPage();
    QImage image(1240, 1754, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(56);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRect(100, 200, 1040, 1200), Qt::TextWordWrap, texts[i]);
    p.end();
    painter.drawImage(QRect(0, 0, writer.width(), writer.height()), image);
  }
  painter.end();
  return path;
}

}  // namespace

TEST_F(ReadAloudTest, ScannedPageIsRecognisedByTheLocalEngineAndRead) {
  if (!probe_local_ocr().isEmpty()) SKIP_FOR_MISSING() << "the local OCR engine does not load: " << probe_local_ocr().toStdString();
  const bool saved_local = WINDOWS_OCR_AVAILABLE, saved_ocr = OCR_AVAILABLE;
  WINDOWS_OCR_AVAILABLE = true;
  OCR_AVAILABLE = true;
  // The real page-OCR worker: the test's factory steps aside.
  c().set_ocr_worker_factory({});
  PDFPageWidget* w = h().open_tab(write_scanned_pdf(dir_ + "/scanned.pdf", {QString(), QStringLiteral("今天天气很好，我们去公园散步。")}));
  ASSERT_EQ(w->document()->get_page_count(), 2);
  EXPECT_TRUE(c().page_speech_text(w, 1).is_empty());  // no text layer
  h().ocr->set_ocr_enabled(true);
  c().toggle_tts_playback();
  // Two recognitions and a synthesis: seconds of CPU time, minutes of wall time under load.
  ASSERT_TRUE(pump_while_working([&] { return h().mixer && !h().mixer->played.empty(); }, 60000, 240000))
      << h().messages.size();
  EXPECT_EQ(c().playing_page(), 1);  // the blank first page was passed over by the scan
  EXPECT_EQ(w->view().current_page, 1);
  const QString spoken = h().client->texts.back();
  int common = 0;
  for (const QChar ch : QStringLiteral("今天天气很好我们去公园散步")) common += spoken.contains(ch);
  EXPECT_GE(common, 8) << spoken.toStdString();
  EXPECT_TRUE(h().mixer->played[0].contains(QStringLiteral("_ocr_local")));
  c().stop_tts_playback();
  WINDOWS_OCR_AVAILABLE = saved_local;
  OCR_AVAILABLE = saved_ocr;
}

// ---- the page's text read on a job ----


// PDFium's process-wide lock, held by another thread from construction until release() (or
// 700 ms at the most, so a caller that waits for it ends, and fails its check).
class PdfiumLockHeldElsewhere {
 public:
  PdfiumLockHeldElsewhere() {
    _holder = std::thread([this] {
      std::lock_guard<std::recursive_mutex> lock(_PDFIUM_GLOBAL_LOCK);
      _taken.set_value();
      _release.get_future().wait_for(std::chrono::milliseconds(700));
    });
    _taken.get_future().wait();
  }
  ~PdfiumLockHeldElsewhere() { release(); }
  void release() {
    if (!_holder.joinable()) return;
    _release.set_value();
    _holder.join();
  }

 private:
  std::promise<void> _taken, _release;
  std::thread _holder;
};

TEST_F(ReadAloudTest, ThePageTextIsReadOnAJobAndAStopOrAPageTurnDuringTheReadNeverSpeaksTheOldPage) {
  // Beside a worker holding the PDFium lock (the OCR switch's decision reading a page), the
  // start waited for that lock on the GUI thread for 693 ms.
  struct Case {
    const char* what;
    std::function<void(ReadAloudController&, PDFPageWidget*)> during_read;
    bool speaks;
    int spoken_page;  // 1-based
  };
  const Case cases[] = {
      {"nothing happens", [](ReadAloudController&, PDFPageWidget*) {}, true, 1},
      {"a stop", [](ReadAloudController& c, PDFPageWidget*) { c.stop_tts_playback(); }, false, 0},
      {"a page turn", [](ReadAloudController&, PDFPageWidget* w) { edit_view(*w, [](ViewState& v) { v.current_page = 2; }); },
       true, 3},
  };
  c().set_text_layers_read_here(false);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PDFPageWidget* w = open(QStringLiteral("held%1.pdf").arg(n++), {page_text(1), page_text(2), page_text(3)});
    QCoreApplication::processEvents();
    const size_t asked = h().client ? h().client->texts_asked().size() : 0;
    PdfiumLockHeldElsewhere held;
    QElapsedTimer gui;
    gui.start();
    c().toggle_tts_playback();
    const qint64 gui_ms = gui.elapsed();
    EXPECT_LT(gui_ms, 100) << "the GUI thread waited for the PDFium lock";
    EXPECT_FALSE(c().is_playing()) << "nothing plays before the text is in";
    k.during_read(c(), w);
    held.release();
    if (k.speaks) {
      ASSERT_TRUE(pump_until([&] { return c().is_playing(); }));
      EXPECT_EQ(c().playing_page(), k.spoken_page - 1);
      ASSERT_TRUE(pump_until([&] { return h().client && h().client->texts_asked().size() > asked; }));
      EXPECT_EQ(h().client->texts_asked().back(), normalize_text_for_edge_tts(page_text(k.spoken_page)));
    } else {
      pump_ms(300);
      EXPECT_FALSE(c().is_playing());
      EXPECT_EQ(h().client ? h().client->texts_asked().size() : 0, asked) << "the old page was spoken";
    }
    c().stop_tts_playback();
  }
}

TEST_F(ReadAloudTest, APageTextReadThatCannotRunIsToldAndLeavesNothingPlaying) {
  // Before: a read refused a thread (or failed) was dropped, so the start stayed silent with
  // no word, and the advance left the toolbar showing a playback that had ended.
  struct Case {
    const char* what;
    bool from_playing;  // the refusal meets the advance to page 2, not the start
  };
  const Case cases[] = {{"the start", false}, {"the advance", true}};
  c().set_text_layers_read_here(false);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    open(QStringLiteral("refused%1.pdf").arg(n++), {page_text(1), page_text(2)});
    QCoreApplication::processEvents();
    if (k.from_playing) {
      c().toggle_tts_playback();
      ASSERT_TRUE(wait_playing(1));
    }
    const QString failure = QStringLiteral("TTS播放失败: 无法启动后台任务");
    const int before = messages_with(failure);
    JobRunner::instance().set_refuse_start_hook([](JobKind kind) { return kind == JobKind::Other; });
    if (k.from_playing)
      end_audio();
    else
      c().toggle_tts_playback();
    const bool told = pump_until([&] { return messages_with(failure) > before; });
    JobRunner::instance().set_refuse_start_hook({});
    EXPECT_TRUE(told) << "the refused read was not told";
    EXPECT_FALSE(c().is_playing());
    c().stop_tts_playback();
  }
}

TEST_F(ReadAloudTest, AnExportsPageTextIsReadOnAJobAndOnlyTheNewestRequestGetsIt) {
  // The page-audio export read its page's text layer on the GUI thread, behind the PDFium lock.
  struct Case {
    const char* what;
    int first, pages;
    QString expected;
    bool newer_request;  // a second request for page 3 comes during the read
  };
  const Case cases[] = {
      {"one page", 1, 1, normalize_text_for_edge_tts(page_text(2)), false},
      {"the pair", 0, 2, QString(), false},
      {"a newer request during the read", 1, 1, normalize_text_for_edge_tts(page_text(3)), true},
  };
  c().set_text_layers_read_here(false);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PDFPageWidget* w = open(QStringLiteral("export_held%1.pdf").arg(n++), {page_text(1), page_text(2), page_text(3)});
    QCoreApplication::processEvents();
    const QString expected =
        k.pages == 2 ? SpeechText::joined(speech_text_of(page_text(1)), speech_text_of(page_text(2))).text() : k.expected;
    PdfiumLockHeldElsewhere held;
    std::vector<QString> answers_first, answers_second;
    QElapsedTimer gui;
    gui.start();
    c().speech_text_when_read(w, k.first, k.pages, [&](const SpeechText& t) { answers_first.push_back(t.text()); });
    if (k.newer_request)
      c().speech_text_when_read(w, 2, 1, [&](const SpeechText& t) { answers_second.push_back(t.text()); });
    EXPECT_LT(gui.elapsed(), 100) << "the GUI thread waited for the PDFium lock";
    EXPECT_TRUE(answers_first.empty() && answers_second.empty()) << "answered before the text was read";
    held.release();
    std::vector<QString>& answered = k.newer_request ? answers_second : answers_first;
    ASSERT_TRUE(pump_until([&] { return !answered.empty(); }));
    pump_ms(100);
    EXPECT_EQ(answered, std::vector<QString>{expected});
    if (k.newer_request) {
      EXPECT_TRUE(answers_first.empty()) << "the older request was answered";
    }
    // Read once: asked again, the text comes at once from what was read.
    std::vector<QString> again;
    c().speech_text_when_read(w, k.newer_request ? 2 : k.first, k.pages, [&](const SpeechText& t) { again.push_back(t.text()); });
    EXPECT_EQ(again, std::vector<QString>{expected});
  }
}
