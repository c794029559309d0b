// Look-ahead synthesis: how far the chain reaches, where it stops, the cache test, new
// names for a new rate, background OCR landing in the cache, and closed tabs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <memory>

#include "core/job_runner.h"
#include "core/pdf_document.h"
#include "platform/capabilities.h"
#include "platform/speech_client.h"
#include "readaloud/tts_precache.h"
#include "readaloud/tts_system.h"
#include "support/test_support.h"
#include "view/pdf_page_widget.h"

namespace {

// Drives the look-ahead chain with a fake host and a speech client that makes no real audio. A
// chain reads a page's text in a job, synthesises it, and starts the next page from the answer, so
// nothing moves on unless the test keeps the event loop turning. wait_idle() does that until the
// chain falls quiet, while settle() does it for a fixed time, to show that nothing more happens.
// Tests flip the host's fields in mid-run to play a stop, a new page or a closed tab. They judge
// the result by the files in the cache, the client's call count and the host's records.
void settle(int ms = 150) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
}

// Answers every request with a few bytes of "audio"; counts the texts it was asked for.
class CountingSpeechClient : public SpeechClient {
 public:
  // Atomic, so it can be raised on whichever thread runs stream() and read by the test.
  std::atomic<int> calls{0};
  // Ignores the cancel check, so a request once begun runs to its end. The one word covers a
  // single character of the page, far below the 80 % of the coverage rule, yet a second chain
  // still makes no call: for the look-ahead the mp3's existence is enough.
  SpeechError stream(const SpeechRequest& r, const SpeechChunkSink& sink, const SpeechCancelCheck&) override {
    ++calls;
    SpeechChunk audio;
    audio.type = QString::fromLatin1(SPEECH_CHUNK_AUDIO);
    audio.data = QByteArray("ID3fake-mp3-bytes");
    sink(audio);
    SpeechChunk w;
    w.type = QString::fromLatin1(SPEECH_CHUNK_WORD_BOUNDARY);
    w.text = r.text.left(1);
    sink(w);
    return {};
  }
};

// Stands for a window with a single document: the lookups ignore the path they are given and go by
// widget, so setting widget to null closes the tab for all of them.
class FakeHost : public TTSPrecacheHost {
 public:
  bool is_playing() const override { return playing; }
  std::optional<int> playing_page() const override { return page; }
  std::optional<QString> playing_filepath() const override {
    return widget && widget->document() ? std::optional<QString>(widget->document()->filepath) : std::nullopt;
  }
  PDFPageWidget* find_pdf_widget_by_filepath(const QString&) const override { return widget; }
  bool is_filepath_open_in_tabs(const QString&) const override { return widget != nullptr; }
  TTSSystem* tts_system() override { return tts.get(); }
  bool tts_available() const override { return true; }
  bool ocr_available() const override { return true; }
  bool ocr_enabled_for(PDFPageWidget*) const override { return ocr; }
  // Notes the page at once and returns the reading as a job. The job captures the document's
  // shared pointer and not the widget, so it can still run after the tab is gone.
  TTSPrecacheTextWork page_text_work(PDFPageWidget* w, int p) override {
    asked_text.push_back(p);
    std::shared_ptr<PDFDocument> d = w->document();
    auto on_gui = text_read_on_gui;
    return [d, p, on_gui](JobContext&) {
      // Set and never cleared, so one read on the GUI thread anywhere in a chain is enough to fail
      // the check.
      if (QThread::currentThread() == QCoreApplication::instance()->thread()) *on_gui = true;
      return tts_precache_text_layer_speech(*d, p);
    };
  }
  TTSPrecacheSpeech speech_settings() const override {
    TTSPrecacheSpeech s;
    s.voice = QStringLiteral("zh-CN-XiaoxiaoNeural");
    s.rate = rate;
    return s;
  }
  // Without a gate the recognition ends at once; with one the job waits until the test stores
  // true, which lets a stop or a closed tab come first for certain. Page 1 gives the default text
  // followed by "1".
  std::optional<TTSPrecacheOcrWork> make_precache_ocr_work(PDFPageWidget*, int p, QString*) override {
    ocr_pages.push_back(p);
    const QString text = ocr_text;
    auto gate = ocr_gate;
    return TTSPrecacheOcrWork([text, gate, p](JobContext&) {
      while (gate && !gate->load()) QThread::msleep(2);
      OcrPageResult r;
      r.text = text + QString::number(p);
      r.ocr_source = QStringLiteral("local");
      return std::vector<OcrPageResult>{r};
    });
  }
  void merge_ocr_playback_page_caches(const QString&, int p, const OcrPageResult& r) override {
    merged.push_back({p, r.text});
  }

  PDFPageWidget* widget = nullptr;
  std::shared_ptr<TTSSystem> tts;
  bool playing = true;
  std::optional<int> page;
  bool ocr = false;
  QString rate = QStringLiteral("+0%");
  QString ocr_text = QStringLiteral("识别的文字");
  std::shared_ptr<std::atomic<bool>> ocr_gate;
  std::vector<int> asked_text;
  std::shared_ptr<std::atomic<bool>> text_read_on_gui = std::make_shared<std::atomic<bool>>(false);
  std::vector<int> ocr_pages;
  std::vector<std::pair<int, QString>> merged;
};

class PrecacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tts_ = TTS_AVAILABLE;
    TTS_AVAILABLE = true;
  }
  void TearDown() override {
    // The precache works on host, so it goes before the host's other parts are taken down.
    precache.reset();
    TTS_AVAILABLE = saved_tts_;
  }
  bool saved_tts_ = false;
  // Pages with text, except those listed as blank.
  void open(int pages, std::set<int> blank = {}) {
    // Counts across tests, so each open() gets a folder of its own (precache1, precache2) and
    // starts with no audio cached.
    static int n = 0;
    const QString dir = make_test_dir(QStringLiteral("precache%1").arg(++n));
    std::vector<TestPdfPage> list(static_cast<size_t>(pages));
    for (int i = 0; i < pages; ++i) {
      if (!blank.count(i)) list[static_cast<size_t>(i)].texts.push_back({72, 700, 20, QStringLiteral("Page %1 text").arg(i + 1)});
    }
    doc = std::make_shared<PDFDocument>(write_test_pdf(dir + "/doc.pdf", list));
    ASSERT_TRUE(doc->load_pdf());
    widget = std::make_unique<PDFPageWidget>(doc, nullptr);
    client = std::make_shared<CountingSpeechClient>();
    TTSSystemOptions options;
    options.client = client;
    QString error;
    host.tts = TTSSystem::create(dir + "/audio", &error, options);
    ASSERT_TRUE(host.tts) << error.toStdString();
    host.widget = widget.get();
    precache = std::make_unique<TTSPrecache>(host);
  }
  // The pages whose audio is in the cache now.
  std::set<int> cached_pages(int pages, const QString& rate = QStringLiteral("+0%")) const {
    std::set<int> out;
    for (int p = 0; p < pages; ++p) {
      const QString text = tts_precache_text_layer_speech(*doc, p).text();
      if (text.isEmpty()) continue;
      TTSFileInfo info = host.file_info_for(widget.get(), p);
      if (QFileInfo::exists(host.tts->get_cache_filename(text, "zh-CN-XiaoxiaoNeural", rate, "+0%", {}, info)))
        out.insert(p);
    }
    return out;
  }
  // Until no synthesis nor text reading has run for a while (each step starts the next from
  // its answer).
  void wait_idle() {
    QElapsedTimer quiet;
    quiet.start();
    pump_until([&] {
      if (host.tts->running_syntheses() != 0 || precache->running_text_jobs() != 0) quiet.restart();
      return quiet.elapsed() > 150;
    });
  }
  void run_chain(int playing_page) {
    host.page = playing_page;
    precache->precache_next_page();
    wait_idle();
  }

  // The host stands first and the precache built on it last, so reverse destruction takes the
  // precache down before anything it works with.
  FakeHost host;
  std::shared_ptr<PDFDocument> doc;
  std::unique_ptr<PDFPageWidget> widget;
  std::shared_ptr<CountingSpeechClient> client;
  std::unique_ptr<TTSPrecache> precache;
};

}  // namespace

TEST_F(PrecacheTest, ReachesThreePagesAheadOneAfterAnother) {
  open(8);
  run_chain(1);
  // Pages count from 0: playing page 1 gives 2, 3 and 4, and pages 5 to 7 stay unmade.
  EXPECT_EQ(cached_pages(8), (std::set<int>{2, 3, 4}));
  EXPECT_EQ(client->calls.load(), 3);
  // Before: each page's text layer was read on the GUI thread, under the PDFium lock, while
  // the page being heard played.
  EXPECT_FALSE(host.text_read_on_gui->load());
  EXPECT_EQ(precache->running_text_jobs(), 0);
}

TEST_F(PrecacheTest, OnlyTheLastPageWhilePlayingTheOneBeforeIt) {
  open(6);
  run_chain(4);
  // Of six pages the last index is 5, so the chain from page 4 has one page to make.
  EXPECT_EQ(cached_pages(6), (std::set<int>{5}));
  run_chain(5);  // the last page: nothing
  EXPECT_EQ(client->calls.load(), 1);
}

TEST_F(PrecacheTest, ABlankPageEndsTheChain) {
  open(8, {3});
  run_chain(1);  // N+1 = 2 made, N+2 = 3 blank: N+3 = 4 is never asked for
  EXPECT_EQ(cached_pages(8), (std::set<int>{2}));
  EXPECT_EQ(host.asked_text, (std::vector<int>{2, 3}));
}

TEST_F(PrecacheTest, AnExistingMp3MakesNoSynthesisAndANewRateMakesNewNames) {
  open(4);
  run_chain(0);
  ASSERT_EQ(client->calls.load(), 3);
  run_chain(0);  // all three exist: no synthesis at all
  EXPECT_EQ(client->calls.load(), 3);
  host.rate = QStringLiteral("+20%");
  run_chain(0);
  // The rate is part of the cache name, so none of the three files for +0% serves +20%: 3 calls
  // and 3 more.
  EXPECT_EQ(client->calls.load(), 6);
  EXPECT_EQ(cached_pages(4, QStringLiteral("+20%")), (std::set<int>{1, 2, 3}));
}

TEST_F(PrecacheTest, StopBeforeTheSecondPageStillMakesItThenEnds) {
  open(8);
  host.page = 1;
  precache->precache_next_page();
  host.playing = false;  // stopped while N+1 is being made
  wait_idle();
  // Page 2 was under way at the stop and page 3 still follows, but page 4, which would have been
  // the third, is not started.
  EXPECT_EQ(cached_pages(8), (std::set<int>{2, 3}));
}

TEST_F(PrecacheTest, OcrResultLandsInTheCacheAfterAStop) {
  open(4);
  host.ocr = true;
  host.ocr_gate = std::make_shared<std::atomic<bool>>(false);
  host.page = 0;
  precache->precache_next_page();
  host.playing = false;
  host.ocr_gate->store(true);
  ASSERT_TRUE(pump_until([&] { return !host.merged.empty(); }));
  // Gives a wrongly started synthesis time to reach the client before its calls are counted as 0.
  settle(200);
  EXPECT_EQ(host.merged.front().first, 1);
  EXPECT_EQ(client->calls.load(), 0);  // stopped: no synthesis after the recognition
  EXPECT_EQ(precache->running_ocr_jobs(), 0);
}

TEST_F(PrecacheTest, ClosingTheTabDuringBackgroundOcrDropsItsResultAndFreesNothingItUses) {
  open(4);
  host.ocr = true;
  host.ocr_gate = std::make_shared<std::atomic<bool>>(false);
  host.page = 0;
  precache->precache_next_page();
  // Makes sure the recognition was asked for before the tab closes; otherwise the empty merge list
  // below would prove nothing.
  ASSERT_EQ(host.ocr_pages, (std::vector<int>{1}));
  widget.reset();  // the tab closes while the job runs
  // Has to follow the reset, since the host hands this pointer out and it would point at a
  // destroyed widget.
  host.widget = nullptr;
  host.ocr_gate->store(true);
  // Waits on the job count, because a dropped result leaves no merge to wait for.
  ASSERT_TRUE(pump_until([&] { return precache->running_ocr_jobs() == 0; }));
  EXPECT_TRUE(host.merged.empty());
  EXPECT_EQ(client->calls.load(), 0);
}

TEST_F(PrecacheTest, ANewChainOfTheSameDocumentReplacesTheRunningOne) {
  open(10);
  host.page = 1;
  precache->precache_next_page();  // would make 2, 3, 4
  host.page = 2;
  precache->precache_next_page();  // makes 3, 4, 5; the old one stops
  wait_idle();
  // The first chain contributes page 2, the second pages 3, 4 and 5.
  EXPECT_EQ(cached_pages(10), (std::set<int>{2, 3, 4, 5}));
  // Page 3 and 4 were each made once: no second chain made them again.
  EXPECT_EQ(client->calls.load(), 4);
}
