// TTSSystem: cache look-up and damage rule, workers on the job runner, the cache moves, the players.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/job_runner.h"
#include "core/temp_dir.h"
#include "platform/capabilities.h"
#include "platform/live_audio_stream.h"
#include "platform/local_speech_engine.h"
#include "platform/mp3_reader.h"
#include "readaloud/readaloud_fakes.h"
#include "readaloud/tts_system.h"
#include "support/fsync_threads.h"
#include "support/test_support.h"

namespace {

// Keeps the GUI event loop turning for a fixed time, with no condition to end it early. It suits
// the places where the test wants time to pass, or wants to see that nothing more arrives. Waiting
// for an event is left to pump_until.
void pump_ms(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(5);
  }
}

// A short real MP3, made once.
const QByteArray& sample_mp3() {
  // A function-local static is initialised once, and C++ makes that initialisation thread-safe.
  // This matters because FakeSpeechClient::stream calls in from worker threads, and two of them
  // may arrive together. The reference handed out stays valid until the program ends.
  static const QByteArray bytes = [] {
    LocalSpeechEngine engine;
    SpeechRequest r;
    r.text = QStringLiteral("测试音频。");
    r.voice = QStringLiteral("zh-CN-XiaoxiaoNeural");
    QByteArray out;
    engine.stream(r, [&](const SpeechChunk& c) {
      // Only the audio chunks are joined into the MP3; boundary chunks are passed over. Returning
      // true tells the engine to go on.
      if (c.type == QLatin1String(SPEECH_CHUNK_AUDIO)) out.append(c.data);
      return true;
    });
    return out;
  }();
  return bytes;
}

// A speech client that answers with the sample MP3 and one boundary per character.
class FakeSpeechClient : public SpeechClient {
 public:
  // Atomic because workers count up while the test reads on the GUI thread.
  std::atomic<int> calls{0};
  std::function<void(const SpeechRequest&)> before_answer;  // runs on the worker's thread
  // When set, its result replaces the sample audio and the boundaries. It runs after the call has
  // been counted, the request stored and before_answer run.
  std::function<SpeechError(const SpeechCancelCheck&)> override_answer;

  // The latest request (two workers may stream at once).
  SpeechRequest last() const {
    // Returns a copy made under the lock, so the caller holds no reference to a request that a
    // worker may be replacing.
    std::lock_guard<std::mutex> lock(last_mutex_);
    return last_;
  }

  SpeechError stream(const SpeechRequest& r, const SpeechChunkSink& sink, const SpeechCancelCheck& cancel) override {
    ++calls;
    {
      // The inner block drops the lock before the hooks run. A hook may take long or wait for a
      // cancel, and last() must not block on it.
      std::lock_guard<std::mutex> lock(last_mutex_);
      last_ = r;
    }
    if (before_answer) before_answer(r);
    if (override_answer) return override_answer(cancel);
    SpeechChunk audio;
    audio.type = QString::fromLatin1(SPEECH_CHUNK_AUDIO);
    audio.data = sample_mp3();
    // A sink that returns false has asked for the stream to stop, which is reported as Cancelled
    // and not as a failure of the speech service.
    if (!sink(audio)) return {SpeechErrorKind::Cancelled, QStringLiteral("cancelled")};
    // Boundaries are sent only for a Word request. With Sentence the sink gets audio alone, which
    // is how the tests with tracking off come to see an empty word list.
    if (r.boundary == SpeechBoundaryKind::Word) {
      // One boundary goes out for each UTF-16 unit, so the number of words equals text.size(). For
      // the 13 characters of TEXT the last one starts at 1,200,000 and ends at 1,290,000 units of
      // 100 ns, which is 129 ms.
      for (int i = 0; i < r.text.size(); ++i) {
        SpeechChunk w;
        w.type = QString::fromLatin1(SPEECH_CHUNK_WORD_BOUNDARY);
        w.offset = i * 100000LL;  // 10 ms a character: well inside the sample audio
        w.duration = 90000;
        w.text = r.text.mid(i, 1);
        if (!sink(w)) return {SpeechErrorKind::Cancelled, QStringLiteral("cancelled")};
      }
    }
    return {};
  }

 private:
  mutable std::mutex last_mutex_;
  SpeechRequest last_;
};

// A player that records what it was asked.
class FakePlayer : public AudioPlayer {
 public:
  explicit FakePlayer(AudioPlayerKind k) : k_(k) {}
  AudioPlayerKind kind() const override { return k_; }
  bool play(const QString& path, qint64 start_ms, QString* error) override {
    // The request is recorded before the refusal below, so a start that fails also appears in
    // plays.
    plays.push_back({path, start_ms});
    // Only a start past zero can be refused. A fallback to the beginning of the same file still
    // succeeds, which the mixer seek test depends on.
    if (start_ms > 0 && fail_from_position) {
      if (error) *error = QStringLiteral("cannot start there");
      return false;
    }
    busy = true;
    return true;
  }
  void pause() override { ++pauses; }
  void resume() override { ++resumes; }
  void stop() override {
    busy = false;
    ++stops;
  }
  bool set_position(qint64 ms) override {
    // The mixer kind cannot move within a playing file, so the engine has to seek by calling
    // play() again with a start position. That is why the seek test looks at plays and not at
    // positions.
    if (k_ != AudioPlayerKind::QtMultimedia) return false;
    positions.push_back(ms);
    return true;
  }
  // A fixed, unusual value lets a test recognise that the engine's position was taken from its
  // player.
  qint64 position_ms() const override { return 1234; }
  bool is_busy() const override { return busy; }
  bool set_rate(double f, QString*) override {
    rate = f;
    return k_ == AudioPlayerKind::QtMultimedia;
  }
  std::vector<std::pair<QString, qint64>> plays;
  std::vector<qint64> positions;
  int pauses = 0, resumes = 0, stops = 0;
  double rate = 0;
  bool busy = false;
  bool fail_from_position = false;

 private:
  AudioPlayerKind k_;
};

// Keeps a copy of what the callback received, so a test can examine it after the callback has
// returned. called tells an answer of failure apart from no answer at all.
struct Answer {
  bool called = false;
  bool success = false;
  QString result;  // the audio's path, else the message
  TTSWordBoundaryListOpt words;
  SpeechAnswerKind kind = SpeechAnswerKind::Failed;
  // The object must outlive the pending call, because the callbacks in these tests hold a
  // reference or a pointer to it.
  void take(const SpeechAnswer& s) {
    called = true;
    success = s.is_audio();
    result = s.is_audio() ? s.path : s.message;
    words = s.words;
    kind = s.kind;
  }
};

class TTSSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two capability flags are globals shared by the whole test program. They are saved here
    // and put back in TearDown, so a test may change them freely without affecting the next one.
    saved_tts_ = TTS_AVAILABLE;
    saved_mm_ = MULTIMEDIA_AVAILABLE;
    TTS_AVAILABLE = true;
    MULTIMEDIA_AVAILABLE = false;
    cache_ = make_test_dir(QStringLiteral("tts_cache"));
    // The client must exist before make_engine runs, since the engine's options take a copy of
    // this shared pointer.
    client_ = std::make_shared<FakeSpeechClient>();
  }
  void TearDown() override {
    TTS_AVAILABLE = saved_tts_;
    MULTIMEDIA_AVAILABLE = saved_mm_;
  }

  // An engine on the fake client with a fake player; `mixer` sees what it does.
  std::shared_ptr<TTSSystem> make_engine(bool with_media = false) {
    // Builds an engine that needs neither a speech service nor a sound device. The runner is
    // passed as a plain pointer, so the fixture's runner_ has to outlive the engine; the engines
    // are locals of the test bodies and go first.
    TTSSystemOptions o;
    o.client = client_;
    o.runner = &runner_;
    o.make_mixer_player = [this] {
      auto p = std::make_unique<FakePlayer>(AudioPlayerKind::SdlMixer);
      // mixer_ only observes; the unique_ptr handed back carries the ownership to the engine. The
      // pointer stays null until this factory runs, and a test uses that to show that no player
      // was made. It must not be used once the engine has dropped the player.
      mixer_ = p.get();
      return p;
    };
    // The member is read when the opener is called, not when the engine is built. A test can
    // therefore let the first opening fail and clear the error to let a later one succeed. An
    // empty string stands for a device that opened.
    o.open_mixer = [this] { return mixer_open_error_; };
    // The flag has to be set before create(), so that the engine is made under the conditions the
    // test asks for.
    MULTIMEDIA_AVAILABLE = with_media;
    QString error;
    auto e = TTSSystem::create(cache_, &error, std::move(o));
    EXPECT_TRUE(e) << error.toStdString();
    return e;
  }

  // An engine whose device opens on a job, through `held`.
  std::shared_ptr<TTSSystem> make_engine_opened_by(HeldOutputOpener& held, QString* error = nullptr) {
    TTSSystemOptions o;
    o.client = client_;
    o.runner = &runner_;
    o.make_mixer_player = [] { return std::make_unique<FakePlayer>(AudioPlayerKind::SdlMixer); };
    o.open_mixer = held.opener();
    // With this set the opener runs as a job, so the engine comes back with its device still
    // closed and a test can watch the opening itself.
    o.open_mixer_on_runner = true;
    return TTSSystem::create(cache_, error, std::move(o));
  }

  // Makes an asynchronous request look like a plain call. A cached page is answered before
  // speak_text_async returns, so the wait ends at once; a synthesised page is answered while the
  // event loop is pumped. An Answer whose called is still false means that the wait ran out.
  Answer speak(TTSSystem& e, const QString& text, const TTSOcrSettings& s = TTSOcrSettings(),
               const QString& filename = QStringLiteral("doc.pdf"), int page = 0,
               const QString& voice = QStringLiteral("zh-CN-XiaoxiaoNeural")) {
    Answer a;
    e.speak_text_async(speech_text_of(text), voice, QStringLiteral("+0%"), QStringLiteral("+0%"),
                       [&a](const SpeechAnswer& s) { a.take(s); },
                       s, TTSFileInfo{filename, QStringLiteral("/x/") + filename, page});
    pump_until([&] { return a.called; });
    return a;
  }

  // Must name the voice, third argument, path and page that speak() uses by default, or the
  // comparisons with its result would fail.
  QString cache_path(const TTSSystem& e, const QString& filename = QStringLiteral("doc.pdf"),
                     const TTSOcrSettings& s = TTSOcrSettings()) const {
    // The text and the fourth argument are left empty here. A match with the path that speak()
    // returned therefore also shows that neither of them takes part in the file name.
    return e.get_cache_filename({}, QStringLiteral("zh-CN-XiaoxiaoNeural"), QStringLiteral("+0%"), {}, s,
                                TTSFileInfo{filename, QStringLiteral("/x/") + filename, 0});
  }

  static QStringList temp_mp3s() {
    // Lists the engine's audio files in the temporary folder with no filter per test, so a file
    // left behind by an earlier test would show up here too.
    return QDir(olven_temp_dir()).entryList({QStringLiteral("tts_*.mp3")}, QDir::Files);
  }

  // Members are destroyed in reverse order, so being declared first keeps the runner alive until
  // the client and the other members are gone.
  JobRunner runner_;
  QString cache_;
  std::shared_ptr<FakeSpeechClient> client_;
  FakePlayer* mixer_ = nullptr;
  QString mixer_open_error_;
  bool saved_tts_ = false, saved_mm_ = false;
};

// 13 characters, each a single UTF-16 unit, so TEXT.size() is also the number of boundaries that
// the fake client sends.
const QString TEXT = QStringLiteral("今天天气很好我们去公园散步");

}  // namespace

TEST_F(TTSSystemTest, EmptyPageAnswersAnEmptyTextBeforeReturningWithoutAWorker) {
  auto e = make_engine();
  // Three kinds of nothing to read: a null string, white space, and control characters that are
  // not white space but cannot be spoken either.
  for (const QString& text : {QString(), QStringLiteral("   \n\t"), QStringLiteral("\x01\x02")}) {
    bool called = false;
    e->speak_text_async(speech_text_of(text), QStringLiteral("zh-CN-XiaoxiaoNeural"), QStringLiteral("+0%"), QStringLiteral("+0%"),
                        [&](const SpeechAnswer& a) {
                          called = true;
                          EXPECT_FALSE(a.is_audio());
                          EXPECT_TRUE(a.is_empty_text());
                          EXPECT_FALSE(a.words.has_value());
                        },
                        std::nullopt, TTSFileInfo{QStringLiteral("doc.pdf"), QStringLiteral("/x/doc.pdf"), 0});
    // Checked without pumping the event loop, so the callback must have run inside
    // speak_text_async.
    EXPECT_TRUE(called);
  }
  EXPECT_TRUE(e->running_syntheses() == 0);
  EXPECT_EQ(client_->calls.load(), 0);
  EXPECT_TRUE(QDir(cache_).entryList(QDir::Files).isEmpty());
}

TEST_F(TTSSystemTest, WithoutTheSpeechCapabilityEverythingRefuses) {
  auto e = make_engine();
  // Switched off after the engine was made, so the refusals below show that the flag is looked at
  // on each request and not just at creation.
  TTS_AVAILABLE = false;
  EXPECT_TRUE(e->get_available_voices().empty());
  const Answer a = speak(*e, TEXT);
  EXPECT_FALSE(a.success);
  EXPECT_EQ(a.result, QStringLiteral("TTS功能不可用"));
  // The file is real, playable MP3, which leaves the missing capability as the reason for the
  // refusal.
  EXPECT_FALSE(e->play_audio(write_test_file(cache_ + QStringLiteral("/x.mp3"), sample_mp3())));
  EXPECT_FALSE(e->seek_audio(100));
}

TEST_F(TTSSystemTest, SynthesisMovesAudioIntoTheCacheWithItsWordsAndIsThenAnsweredAtOnce) {
  auto e = make_engine();
  EXPECT_EQ(e->get_available_voices().size(), 21u);
  const Answer a = speak(*e, TEXT);
  ASSERT_TRUE(a.success) << a.result.toStdString();
  const QString path = cache_path(*e);
  EXPECT_EQ(a.result, path);
  // The word list is optional: no value means there are no word timings to speak of, as in a
  // failed answer, while an empty list means that none were asked for.
  ASSERT_TRUE(a.words.has_value());
  EXPECT_EQ(a.words->size(), size_t(TEXT.size()));
  // Default settings have highlight tracking on, and that is what makes the engine ask for word
  // boundaries.
  EXPECT_EQ(client_->last().boundary, SpeechBoundaryKind::Word);
  EXPECT_TRUE(QFileInfo::exists(path));
  QFile words(tts_words_path(path));
  ASSERT_TRUE(words.open(QIODevice::ReadOnly));
  // Compared byte for byte with the serialised form of the list the callback got, so the stored
  // words and the answered words cannot drift apart.
  EXPECT_EQ(words.readAll().toStdString(), tts_words_json(*a.words));
  // The answer can arrive before the worker has finished, so its end is awaited before the
  // temporary folder is examined.
  EXPECT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
  EXPECT_TRUE(temp_mp3s().isEmpty());

  // The same page again: answered before the call returns, without the client.
  bool called = false;
  // The fourth argument is now "+50%" where the first call had "+0%", and the page still comes
  // from the cache. A change in that argument must not cause a new synthesis.
  e->speak_text_async(speech_text_of(TEXT), QStringLiteral("zh-CN-XiaoxiaoNeural"), QStringLiteral("+0%"), QStringLiteral("+50%"),
                      [&](const SpeechAnswer& a) {
                        called = true;
                        EXPECT_TRUE(a.is_audio());
                        EXPECT_EQ(a.path, path);
                        EXPECT_EQ(a.words->size(), size_t(TEXT.size()));
                      },
                      std::nullopt, TTSFileInfo{QStringLiteral("doc.pdf"), QStringLiteral("/x/doc.pdf"), 0});
  EXPECT_TRUE(called);
  EXPECT_EQ(client_->calls.load(), 1);
}

TEST_F(TTSSystemTest, TheAudioGoesIntoTheCacheOffTheGuiThreadAndACancelDuringTheMoveLeavesNoCacheFile) {
  // The move of a page's audio into the cache (a whole copy onto another file system) and the
  // rename of its words ran on the GUI thread, which a busy disk held.
  auto e = make_engine();
  const QString path = cache_path(*e);
  // Measures how long the GUI thread was held. The timer fires on that thread about every 10 ms,
  // so any stretch in which it is blocked shows up as a gap between two ticks.
  qint64 longest_gap = 0;
  QElapsedTimer beat;
  beat.start();
  qint64 last = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest_gap = std::max(longest_gap, beat.elapsed() - last);
    last = beat.elapsed();
  });
  tick.start(10);
  // Cleared before the request, so the threads recorded below belong to this synthesis alone.
  clear_rename_threads();
  // The disk delay of 300 ms lies above the 250 ms limit checked below, so a single slow step on
  // the GUI thread is enough to fail the test.
  set_slow_disk_ms(300);
  const Answer a = speak(*e, TEXT);
  // Put back before the first ASSERT, since an ASSERT leaves the function and would let the slow
  // disk carry over into later tests.
  set_slow_disk_ms(0);
  ASSERT_TRUE(a.success) << a.result.toStdString();
  EXPECT_EQ(a.result, path);
  EXPECT_TRUE(QFileInfo::exists(path));
  EXPECT_TRUE(QFileInfo::exists(tts_words_path(path)));
  EXPECT_LT(longest_gap, 250) << "the GUI thread waited for the disk";
  const std::vector<std::thread::id> renames = rename_threads();
  EXPECT_GE(renames.size(), 2u) << "the audio and its words";
  // Looks at the thread that did each rename, which catches a move on the GUI thread even when it
  // happens to be quick.
  EXPECT_EQ(std::count(renames.begin(), renames.end(), std::this_thread::get_id()), 0) << "the GUI thread renamed";
  ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));

  // The document's caches cleared while its audio is on the way in: nothing is left there.
  ASSERT_TRUE(QFile::remove(path));
  QFile::remove(tts_words_path(path));
  // The count of moves so far; a higher value later is the sign that the new move has started.
  const int moves_before = renameat2_calls();
  set_slow_disk_ms(400);
  Answer b;
  e->speak_text_async(speech_text_of(TEXT), QStringLiteral("zh-CN-XiaoxiaoNeural"), QStringLiteral("+0%"),
                      QStringLiteral("+0%"), [&b](const SpeechAnswer& s) { b.take(s); }, TTSOcrSettings(),
                      TTSFileInfo{QStringLiteral("doc.pdf"), QStringLiteral("/x/doc.pdf"), 0});
  ASSERT_TRUE(pump_until([&] { return renameat2_calls() > moves_before; })) << "the move began";
  // The predicate is given the bare file name without its folder. The expected result of 1 is the
  // number of syntheses cancelled, and the 400 ms delay keeps the move under way while this call
  // is made.
  EXPECT_EQ(e->cancel_syntheses([&](const QString& name) { return name == QFileInfo(path).fileName(); }), 1u);
  // A cancelled synthesis still answers its caller, as a failure, so nobody is left waiting for
  // the page.
  ASSERT_TRUE(pump_until([&] { return b.called; }));
  set_slow_disk_ms(0);
  EXPECT_FALSE(b.success);
  EXPECT_EQ(b.kind, SpeechAnswerKind::Failed);
  // Both conditions are needed: the answer may come before the worker has ended, and the file may
  // still be there until the worker has cleared up.
  ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0 && !QFileInfo::exists(path); }))
      << "the audio stayed in the cleared cache";
  // The condition is never true, so this is a plain wait of 200 ms in which a file arriving late
  // would still be noticed.
  pump_until([] { return false; }, 200);
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(QFileInfo::exists(tts_words_path(path)));
}

TEST_F(TTSSystemTest, TrackingOffUsesCachedAudioWithoutAWordsFileAndAsksNoWords) {
  auto e = make_engine();
  TTSOcrSettings off;
  off.tts_highlight_tracking = false;
  const Answer a = speak(*e, TEXT, off);
  ASSERT_TRUE(a.success);
  // With tracking off there is no use for word timings, so sentence boundaries are asked for. The
  // fake client sends none, which gives the present but empty list checked next.
  EXPECT_EQ(client_->last().boundary, SpeechBoundaryKind::Sentence);
  EXPECT_TRUE(a.words.has_value() && a.words->empty());
  EXPECT_FALSE(QFileInfo::exists(tts_words_path(a.result)));
  // No words file exists, yet the audio is taken from the cache: with tracking off the missing
  // words do not count as damage.
  const Answer again = speak(*e, TEXT, off);
  EXPECT_TRUE(again.success);
  EXPECT_EQ(again.result, a.result);
  EXPECT_EQ(client_->calls.load(), 1);
}

// Audio in a cache folder that another local user can write was played as the page's own.
TEST_F(TTSSystemTest, AudioInACacheFolderOtherUsersCanWriteWasPlayedAsThePages) {
  auto e = make_engine();
  ASSERT_TRUE(speak(*e, TEXT).success);
  // The pair must be complete in the cache before the folder's mode is changed, so that only the
  // mode can explain a second synthesis.
  ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
  const QByteArray folder = QFile::encodeName(cache_);
  // Mode 0777 lets other users write to the folder; 0755 below leaves writing to the owner alone.
  ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
  EXPECT_TRUE(speak(*e, TEXT).success);
  EXPECT_EQ(client_->calls.load(), 2) << "made again, not taken from the open folder";
  ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
  ASSERT_EQ(::chmod(folder.constData(), 0755), 0);
  // Nothing but the mode has changed since the last request, and the count stays at 2, so the
  // folder's permissions are examined again on each look-up.
  EXPECT_TRUE(speak(*e, TEXT).success);
  EXPECT_EQ(client_->calls.load(), 2) << "the private folder's audio is used";
}

TEST_F(TTSSystemTest, DamagedCacheIsDeletedAndSynthesisedAgain) {
  auto e = make_engine();
  const QString path = cache_path(*e);
  const QString words = tts_words_path(path);
  // Builds a words file whose first n characters of text have one entry each, so the share of the
  // text it covers is n out of text.size().
  auto boundaries_covering = [](const QString& text, int n) {
    TTSWordBoundaryList list;
    for (int i = 0; i < n; ++i) list.push_back({i * 1000LL, 1000, text.mid(i, 1)});
    return QByteArray::fromStdString(tts_words_json(list));
  };
  // Ten characters make each word worth 10 percent of the page: eight words give exactly the 80
  // percent that is still accepted.
  const QString ten = QStringLiteral("一二三四五六七八九十");
  // One cached pair and its expected fate. words without a value means that no words file is
  // written, and used tells whether the pair is answered as it stands or made again.
  struct Case {
    const char* why;
    QByteArray mp3;
    std::optional<QByteArray> words;
    bool used;
  } cases[] = {
      {"no words file", sample_mp3(), std::nullopt, false},
      {"empty words", sample_mp3(), QByteArray("[]"), false},
      {"words not JSON", sample_mp3(), QByteArray("{{{"), false},
      {"79 percent", sample_mp3(), std::nullopt, false},  // filled below
      {"80 percent", sample_mp3(), boundaries_covering(ten, 8), true},
      {"zero-byte MP3", QByteArray(), boundaries_covering(ten, 10), false},
      {"words past the end of the audio", sample_mp3().left(600),
       QByteArray::fromStdString(tts_words_json({{0, 1, ten.left(9)}, {600000000, 1, ten.mid(9)}})), false},
  };
  // The case with words past the end passes the coverage rule, as 9 and 1 characters make up all
  // ten. Its last word starts at 600,000,000 units of 100 ns, which is 60 s, far beyond the 600
  // bytes of audio, so the time check must reject it.
  for (Case& c : cases) {
    // Ten characters cannot express 79 percent, so this case uses a page of 100 letters and a
    // single word of 79. It also shows that characters are counted and not entries.
    const QString text = std::string(c.why) == "79 percent" ? QString(100, QLatin1Char('x')) : ten;
    if (std::string(c.why) == "79 percent") {
      c.words = QByteArray::fromStdString(tts_words_json({{0, 1, QString(79, QLatin1Char('x'))}}));
    }
    write_test_file(path, c.mp3);
    // Removes what the previous case left, or a case without a words file would find an old one.
    QFile::remove(words);
    if (c.words) write_test_file(words, *c.words);
    // The counter runs on through the cases, so each one looks at the difference.
    const int before = client_->calls.load();
    const Answer a = speak(*e, text);
    ASSERT_TRUE(a.success) << c.why;
    EXPECT_EQ(client_->calls.load() - before, c.used ? 0 : 1) << c.why;
    EXPECT_EQ(a.result, path) << c.why;
    // The worker has to be finished before the files are examined, and before the next case writes
    // over them.
    ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
    if (!c.used) {
      // The new audio and its own words replaced the damaged pair.
      QFile w(words);
      ASSERT_TRUE(w.open(QIODevice::ReadOnly)) << c.why;
      const auto list = parse_tts_words_json(w.readAll());
      ASSERT_TRUE(list.has_value()) << c.why;
      EXPECT_EQ(list->size(), size_t(text.size())) << c.why;
      QFile made(path);
      ASSERT_TRUE(made.open(QIODevice::ReadOnly)) << c.why;
      // Compared by its ending, as the cached file may carry bytes in front of the audio that the
      // client sent.
      EXPECT_TRUE(made.readAll().endsWith(sample_mp3())) << c.why;
    }
  }
}

TEST_F(TTSSystemTest, DamagedCachedAudioBlockedItsPageWhenTrackingWasOff) {
  // Before: with tracking off any non-empty file of the right name was played: one that does
  // not decode failed on every try, one cut short ended the page early, and neither was made
  // again.
  TTSOcrSettings off;
  off.tts_highlight_tracking = false;
  auto e = make_engine();
  const Answer made = speak(*e, TEXT, off);
  ASSERT_TRUE(made.success);
  ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
  const QString path = cache_path(*e, QStringLiteral("doc.pdf"), off);
  ASSERT_EQ(made.result, path);
  QFile whole(path);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  // The reference is read back from the cache instead of using sample_mp3(), because the stored
  // file need not be identical to the bytes of the stream.
  const QByteArray good = whole.readAll();
  whole.close();
  const struct {
    const char* why;
    QByteArray bytes;
  } cases[] = {
      {"not audio", QByteArray("<html>not audio</html>").repeated(200)},
      {"cut short", good.left(good.size() / 2)},
      {"cut inside the first frame", good.left(100)},
  };
  for (const auto& c : cases) {
    // Keeps the correct name and changes only the content, so the damage must be found in the
    // audio itself; there are no words to judge it by.
    write_test_file(path, c.bytes);
    const int before = client_->calls.load();
    const Answer a = speak(*e, TEXT, off);
    ASSERT_TRUE(a.success) << c.why;
    EXPECT_EQ(client_->calls.load() - before, 1) << c.why;
    ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; })) << c.why;
    QFile again(path);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly)) << c.why;
    // Equality with the first file shows that the whole page was made again and that nothing of
    // the damaged bytes remains.
    EXPECT_EQ(again.readAll(), good) << c.why;
  }
  // The whole file is used as it is, and its length comes from its first frame.
  const int before = client_->calls.load();
  // The last case has left a whole file behind, so this request must not reach the client.
  const Answer a = speak(*e, TEXT, off);
  EXPECT_EQ(client_->calls.load(), before);
  EXPECT_EQ(a.result, path);
  const std::optional<double> scanned = mp3_duration_seconds(path);
  ASSERT_TRUE(scanned);
  // The engine's figure is held against one obtained separately by mp3_duration_seconds, with 60
  // ms of tolerance.
  EXPECT_NEAR(e->get_audio_duration(path), *scanned, 0.06);
}

TEST_F(TTSSystemTest, AudioUnderTheEarlierSharedNameIsUsedOnlyWhenItsWordsMatchThePage) {
  auto e = make_engine();
  // The name holds the document's base name, the page counted from 1 (page 0 becomes p1) and the
  // voice, but nothing that tells apart two documents of the same name.
  const QString legacy = cache_ + QStringLiteral("/tts_doc_p1_zh-CN-XiaoxiaoNeural_+0%+b_txt.mp3");
  TTSWordBoundaryList words;
  // One word for each character of TEXT, so the words cover the page fully and identify the old
  // audio as belonging to it.
  for (int i = 0; i < TEXT.size(); ++i) words.push_back({i * 1000LL, 1000, TEXT.mid(i, 1)});
  write_test_file(legacy, sample_mp3());
  write_test_file(tts_words_path(legacy), QByteArray::fromStdString(tts_words_json(words)));
  const Answer mine = speak(*e, TEXT);
  EXPECT_TRUE(mine.success);
  // The answer is the old path itself: the file is played where it lies and is not brought over to
  // the present name.
  EXPECT_EQ(mine.result, legacy);
  EXPECT_EQ(client_->calls.load(), 0);
  // Another text: the old file may be the other document's; it is left alone.
  const Answer other = speak(*e, QStringLiteral("另一份同名文件讲的是别的事情"));
  EXPECT_TRUE(other.success);
  // The old words do not fit this text, so the page is made under its own name and the old pair
  // remains for the document it may belong to.
  EXPECT_EQ(other.result, cache_path(*e));
  EXPECT_EQ(client_->calls.load(), 1);
  EXPECT_TRUE(QFileInfo::exists(legacy));
  // Without its words the old file tells nothing: not used.
  QFile::remove(tts_words_path(legacy));
  // The pair made for the other text is removed as well, so the last request can find nothing but
  // the old audio without words.
  QFile::remove(cache_path(*e));
  QFile::remove(tts_words_path(cache_path(*e)));
  TTSOcrSettings off;
  off.tts_highlight_tracking = false;
  ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
  // For the present name, missing words are accepted when tracking is off. For the old name they
  // are not, since the words are the proof that the audio is of this page.
  const Answer blind = speak(*e, TEXT, off);
  EXPECT_NE(blind.result, legacy);
  EXPECT_EQ(client_->calls.load(), 2);
  EXPECT_TRUE(QFileInfo::exists(legacy));
}

TEST_F(TTSSystemTest, LongDocumentNameKeptNoAudioInTheCache) {
  // Before: "移动缓存文件失败: File name too long" on every page of such a document.
  auto e = make_engine();
  // The character takes three bytes in UTF-8, so 80 of them make 240. With "tts_", "_p1_" and the
  // 20 characters of the voice that is already 268 bytes, over the usual Linux limit of 255 for
  // one file name.
  const QString name = QString(80, QChar(0x6587)) + QStringLiteral(".pdf");
  const Answer a = speak(*e, TEXT, TTSOcrSettings(), name);
  ASSERT_TRUE(a.success);
  EXPECT_EQ(a.result, cache_path(*e, name));
  EXPECT_TRUE(QFileInfo::exists(a.result));
  EXPECT_TRUE(QFileInfo::exists(tts_words_path(a.result)));
  ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
  // The name must come out the same on each request, or the cached page would not be found again.
  const Answer again = speak(*e, TEXT, TTSOcrSettings(), name);
  EXPECT_EQ(again.result, a.result);
  EXPECT_EQ(client_->calls.load(), 1);
}

TEST_F(TTSSystemTest, SameNamedDocumentsAudioIsNotPlayedWhenTrackingIsOff) {
  // Before: with tracking off any MP3 of the right name was used, so a second "notes.pdf" in
  // another folder read out the first one's page.
  auto e = make_engine();
  const Answer first = speak(*e, QStringLiteral("第一份文件的内容完全不同"), TTSOcrSettings(), QStringLiteral("notes.pdf"));
  ASSERT_TRUE(first.success);
  ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
  TTSOcrSettings off;
  off.tts_highlight_tracking = false;
  // speak() builds the same name and path for both calls, so the path cannot tell the two
  // documents apart; the decision has to rest on the words stored with the first audio.
  const Answer second = speak(*e, QStringLiteral("另一份同名文件讲的是别的事情"), off, QStringLiteral("notes.pdf"));
  ASSERT_TRUE(second.success);
  EXPECT_EQ(client_->calls.load(), 2);
  EXPECT_EQ(client_->last().text, QStringLiteral("另一份同名文件讲的是别的事情"));
}

TEST_F(TTSSystemTest, WordsFileIsWrittenOnlyBesideAudioMovedIntoTheCache) {
  // Before: a synthesis that could not move its audio into the cache (another one had just
  // put its file there) still wrote its words beside the other audio.
  auto e = make_engine();
  const QString path = cache_path(*e);
  // One word that spans the whole page, unlike the one entry per character that the fake client
  // sends. Overwriting this file would therefore be visible.
  const QByteArray other_words = QByteArray::fromStdString(tts_words_json({{0, 1, TEXT}}));
  // Runs on the worker after the cache look-up has found nothing and before any audio is
  // delivered. The destination is thus taken by the time the worker wants to move its own file
  // there.
  client_->before_answer = [&](const SpeechRequest&) {
    write_test_file(path, sample_mp3());
    write_test_file(tts_words_path(path), other_words);
  };
  const Answer a = speak(*e, TEXT);
  ASSERT_TRUE(a.success);
  EXPECT_NE(a.result, path);  // played from its temporary file
  EXPECT_TRUE(QFileInfo::exists(a.result));
  QFile w(tts_words_path(path));
  ASSERT_TRUE(w.open(QIODevice::ReadOnly));
  EXPECT_EQ(w.readAll(), other_words);
  // The engine remembers the temporary file that it answered with, so that it can delete it later.
  EXPECT_EQ(e->unmoved_temp_files().count(a.result), 1u);
}

TEST_F(TTSSystemTest, UnmovedTemporaryAudioIsDeletedOnceNoLongerPlayed) {
  // Before: audio that could not go into the cache stayed in the temporary folder for ever.
  auto e = make_engine();
  const QString path = cache_path(*e);
  // Occupies the destination in the middle of the synthesis, which forces the engine to answer
  // with its temporary file.
  client_->before_answer = [&](const SpeechRequest&) { write_test_file(path, sample_mp3()); };
  const Answer a = speak(*e, TEXT);
  ASSERT_TRUE(a.success);
  ASSERT_TRUE(e->play_audio(a.result));
  EXPECT_TRUE(QFileInfo::exists(a.result));  // kept while it plays
  // Stopping ends the need for the file, so it is deleted and its entry in unmoved_temp_files goes
  // with it.
  e->stop_audio();
  EXPECT_FALSE(QFileInfo::exists(a.result));
  EXPECT_TRUE(e->unmoved_temp_files().empty());
}

TEST_F(TTSSystemTest, TwoSynthesesOfOneNameBothAnswerAndTheCacheKeepsOnePair) {
  auto e = make_engine();
  Answer a, b;
  auto cb = [](Answer* x) {
    return [x](const SpeechAnswer& s) { x->take(s); };
  };
  const TTSFileInfo info{QStringLiteral("doc.pdf"), QStringLiteral("/x/doc.pdf"), 0};
  // Both requests are made before the event loop runs again, so neither finds the other's result
  // in the cache and two workers head for the same name. The empty third argument must lead to the
  // same cache name as the "+0%" in cache_path.
  e->speak_text_async(speech_text_of(TEXT), QStringLiteral("zh-CN-XiaoxiaoNeural"), {}, {}, cb(&a), std::nullopt, info);
  e->speak_text_async(speech_text_of(TEXT), QStringLiteral("zh-CN-XiaoxiaoNeural"), {}, {}, cb(&b), std::nullopt, info);
  ASSERT_TRUE(pump_until([&] { return a.called && b.called; }));
  EXPECT_TRUE(a.success && b.success);
  const QString path = cache_path(*e);
  // Exactly one of the two wins the cache name; the inequality of the two tests acts as an
  // exclusive or. The other is answered with its temporary file.
  EXPECT_TRUE((a.result == path) != (b.result == path));
  EXPECT_TRUE(QFileInfo::exists(tts_words_path(path)));
  // Nothing is playing, but stopping also clears away the temporary audio of the synthesis that
  // lost, which the empty folder below confirms.
  e->stop_audio();
  EXPECT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
  EXPECT_TRUE(temp_mp3s().isEmpty());
}

TEST_F(TTSSystemTest, ClientFailureReachesTheCallbackAndLeavesNoFileUnderTheCacheName) {
  auto e = make_engine();
  client_->override_answer = [](const SpeechCancelCheck&) {
    return SpeechError{SpeechErrorKind::NoAudio, QString::fromLatin1(SPEECH_NO_AUDIO_MESSAGE)};
  };
  // The text is not blank, so the early answer for empty pages does not apply and the client's own
  // report of no audio is what gets tested.
  const Answer a = speak(*e, QStringLiteral("。。。好"));
  EXPECT_FALSE(a.success);
  EXPECT_TRUE(a.result.startsWith(QStringLiteral("TTS生成失败: ")));
  // The client's NoAudio error turns into the same kind that a blank page gives, though the
  // message still carries the prefix of a failure.
  EXPECT_EQ(a.kind, SpeechAnswerKind::EmptyText);  // nothing speakable: the page is skipped
  EXPECT_FALSE(a.words.has_value());
  ASSERT_TRUE(pump_until([&] { return e->running_syntheses() == 0; }));
  EXPECT_TRUE(QDir(cache_).entryList(QDir::Files).isEmpty());
  EXPECT_TRUE(temp_mp3s().isEmpty());
}

TEST_F(TTSSystemTest, UnsafeVoiceIdIsRefusedWithAMessage) {
  auto e = make_engine();
  // The voice is part of the cache file name, so path separators in it would lead out of the
  // folder. The request ends before the client is asked and before a file is made.
  const Answer a = speak(*e, TEXT, TTSOcrSettings(), QStringLiteral("doc.pdf"), 0, QStringLiteral("../../x"));
  EXPECT_FALSE(a.success);
  EXPECT_FALSE(a.result.isEmpty());
  EXPECT_EQ(client_->calls.load(), 0);
  EXPECT_TRUE(QDir(cache_).entryList(QDir::Files).isEmpty());
}

TEST_F(TTSSystemTest, DroppingTheEngineCancelsItsSynthesisAndLeavesNoFiles) {
  auto e = make_engine();
  // Written on the worker's thread and read on the GUI thread, hence atomic.
  std::atomic<bool> started{false}, saw_cancel{false};
  client_->override_answer = [&](const SpeechCancelCheck& cancel) {
    started = true;
    // The limit of five seconds keeps a cancel that does not arrive from hanging the run;
    // saw_cancel then stays false and the test fails instead.
    QElapsedTimer t;
    t.start();
    while (!cancel() && t.elapsed() < 5000) QThread::msleep(2);
    saw_cancel = cancel();
    return SpeechError{SpeechErrorKind::Cancelled, QStringLiteral("cancelled")};
  };
  bool called = false;
  e->speak_text_async(speech_text_of(TEXT), QStringLiteral("zh-CN-XiaoxiaoNeural"), {}, {},
                      [&](const SpeechAnswer&) { called = true; }, std::nullopt,
                      TTSFileInfo{QStringLiteral("doc.pdf"), QStringLiteral("/x/doc.pdf"), 0});
  // Dropping the engine sooner might catch the job before it has begun, and then the cancel of a
  // running stream would go untested.
  ASSERT_TRUE(pump_until([&] { return started.load(); }));
  e.reset();
  // The engine is gone, so the end of its job is read from the runner, which the fixture owns.
  ASSERT_TRUE(pump_until([&] { return runner_.running_count() == 0; }));
  // Gives an answer already queued for the GUI thread the time to show itself before called is
  // checked.
  pump_ms(50);
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_FALSE(called);
  EXPECT_TRUE(temp_mp3s().isEmpty());
}

TEST_F(TTSSystemTest, UnplayableFileFailsPlayInsteadOfEndingThePage) {
  // Before: a file no decoder could read "played" for an instant and the end-of-audio poll
  // took it for the end of the page.
  auto e = make_engine();
  const QString empty = write_test_file(cache_ + QStringLiteral("/empty.mp3"), QByteArray());
  const QString junk = write_test_file(cache_ + QStringLiteral("/junk.mp3"), QByteArray("junk").repeated(100));
  // Three ways to be unplayable: no bytes, bytes that are not audio, and no file. In each case
  // play_audio itself must say no, and is_playing must stay false so that nothing takes the page
  // for finished.
  for (const QString& p : {empty, junk, cache_ + QStringLiteral("/missing.mp3")}) {
    EXPECT_FALSE(e->play_audio(p)) << p.toStdString();
    EXPECT_TRUE(e->playback_error().startsWith(QString::fromUtf8(TTS_PLAYBACK_FAILED)));
    EXPECT_FALSE(e->is_playing);
  }
}

TEST_F(TTSSystemTest, CachedPageWentToQtsMediaPlayerInsteadOfTheOpenedDevice) {
  // Before: with Qt Multimedia "available" a cached page went to QMediaPlayer, which took a
  // placeholder output for a sink and played into nothing while live pages were heard.
  auto e = make_engine(true);
  // The engine is made with Qt Multimedia marked as available, and the file must still go to the
  // mixer player whose device was opened.
  const QString ok = write_test_file(cache_ + QStringLiteral("/ok.mp3"), sample_mp3());
  ASSERT_TRUE(e->play_audio(ok));
  ASSERT_TRUE(mixer_);
  EXPECT_EQ(mixer_->plays.back(), (std::pair<QString, qint64>(ok, 0)));
  EXPECT_FALSE(e->use_qmediaplayer);
  EXPECT_EQ(e->current_audio_file, ok);
  EXPECT_TRUE(e->is_playing);
  e->pause_audio();
  e->resume_audio();
  EXPECT_EQ(mixer_->pauses, 1);
  EXPECT_EQ(mixer_->resumes, 1);
  // 1234 is the fake player's fixed answer, so the position comes from the player and not from a
  // clock kept by the engine.
  EXPECT_EQ(e->playback_position_ms(), 1234);
  e->stop_audio();
  EXPECT_FALSE(e->is_playing);
  EXPECT_TRUE(e->current_audio_file.isEmpty());
}

TEST_F(TTSSystemTest, WithoutAnOutputDeviceNothingPretendsToPlay) {
  // Set before the engine is made, because this engine opens its device itself and not on a job.
  mixer_open_error_ = QStringLiteral("No available audio device");
  auto e = make_engine(true);
  const QString ok = write_test_file(cache_ + QStringLiteral("/ok.mp3"), sample_mp3());
  EXPECT_EQ(e->output_device_error(), mixer_open_error_);
  EXPECT_FALSE(e->play_audio(ok));
  EXPECT_EQ(e->playback_error(), QString::fromUtf8(TTS_NO_OUTPUT_DEVICE));
  EXPECT_FALSE(e->is_playing);
  // Still null, so the player's factory has not run: without a device no player is made.
  EXPECT_EQ(mixer_, nullptr);
  // A device that turns up later is taken.
  mixer_open_error_.clear();
  EXPECT_TRUE(e->play_audio(ok));
  EXPECT_TRUE(e->output_device_error().isEmpty());
}

// Before: the engine opened SDL2_mixer and its device on the GUI thread when it was made,
// which a play pressed early did (easily 100 ms and more, under the loader's lock).
TEST_F(TTSSystemTest, TheOutputDeviceOpensOnAJobOnceForEveryWaiterStillThere) {
  HeldOutputOpener held;
  QString error;
  auto e = make_engine_opened_by(held, &error);
  ASSERT_TRUE(e) << error.toStdString();
  // Neither making the engine nor asking about the device opens it.
  EXPECT_FALSE(e->output_device_error().isEmpty());
  const QString ok = write_test_file(cache_ + QStringLiteral("/ok.mp3"), sample_mp3());
  // With the device still to be opened on a job, playing fails at once and does not open it by the
  // back door; the count of opener calls stays at zero.
  EXPECT_FALSE(e->play_audio(ok));
  EXPECT_EQ(held.calls.load(), 0);

  // Each waiter is tied to a QObject whose lifetime decides whether its callback may still run.
  // One of them survives the opening and the other does not.
  QObject stays;
  auto goes = std::make_unique<QObject>();
  std::vector<TTSOutputKind> stays_got;
  int goes_got = 0;
  e->when_output_ready(&stays, [&](const TTSOutputAnswer& a) { stays_got.push_back(a.kind); });
  e->when_output_ready(goes.get(), [&](const TTSOutputAnswer&) { ++goes_got; });
  EXPECT_TRUE(e->is_opening_output());
  // Waits until the opener has been entered and is being held, so the waiter below disappears in
  // the middle of the opening.
  ASSERT_TRUE(pump_until([&] { return held.calls.load() == 1; }));
  goes.reset();  // its window closed while the device opened
  QCoreApplication::processEvents();
  EXPECT_TRUE(stays_got.empty());
  held.release();
  ASSERT_TRUE(pump_until([&] { return !stays_got.empty(); }));
  // One entry exactly: a waiter is answered once, and the two waiters shared a single opening.
  EXPECT_EQ(stays_got, std::vector<TTSOutputKind>{TTSOutputKind::Open});
  EXPECT_EQ(goes_got, 0);
  EXPECT_EQ(held.calls.load(), 1);
  EXPECT_FALSE(held.ran_on_gui_thread.load());
  EXPECT_TRUE(e->output_is_open());
  EXPECT_TRUE(e->output_device_error().isEmpty());
  // Open now: answered at once, with no job.
  bool at_once = false;
  // No event loop runs between this call and the check, so the answer must have come from inside
  // when_output_ready.
  e->when_output_ready(&stays, [&](const TTSOutputAnswer& a) { at_once = a.is_open(); });
  EXPECT_TRUE(at_once);
  EXPECT_TRUE(e->play_audio(ok));
  EXPECT_EQ(held.calls.load(), 1);
}

TEST_F(TTSSystemTest, AnOutputDeviceThatCannotOpenIsSaidWithItsKindAndTriedAgain) {
  const struct {
    const char* what;
    bool speech_present;
    const char* device_error;
    TTSOutputKind kind;
    int opener_calls;
  } cases[] = {
      {"no device", true, "No available audio device", TTSOutputKind::NoDevice, 1},
      {"no speech engine", false, "", TTSOutputKind::EngineUnavailable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTS_AVAILABLE = true;
    HeldOutputOpener held;
    // Released in advance, so the opener does not block and reports the given text as its result.
    held.release(QString::fromUtf8(c.device_error));
    auto e = make_engine_opened_by(held);
    ASSERT_TRUE(e);
    TTS_AVAILABLE = c.speech_present;  // the probe's answer, read by the job
    const TTSOutputAnswer first = open_output_and_wait(*e);
    EXPECT_EQ(first.kind, c.kind);
    // The count of 0 in the case without a speech engine shows that the engine is examined first
    // and the device is not touched when it is missing.
    EXPECT_EQ(held.calls.load(), c.opener_calls);
    EXPECT_FALSE(e->output_is_open());
    if (c.kind == TTSOutputKind::NoDevice) {
      EXPECT_EQ(first.detail, QString::fromUtf8(c.device_error));
      EXPECT_EQ(e->output_device_error(), first.detail);
    }
    // The next start asks again: a device or an engine that has turned up since is taken.
    TTS_AVAILABLE = true;
    held.release();
    EXPECT_TRUE(open_output_and_wait(*e).is_open());
    // One further opener call in both cases: a failure is not remembered as final, and the next
    // request makes a real attempt.
    EXPECT_EQ(held.calls.load(), c.opener_calls + 1);
  }
}

// An output device that takes the frames of the stream it plays only when the test says, as a
// device running slower than the wall clock would.
class SlowDevicePlayer : public AudioPlayer {
 public:
  AudioPlayerKind kind() const override { return AudioPlayerKind::SdlMixer; }
  // Refuses files outright, so a page can be heard on this player only through play_stream.
  bool play(const QString&, qint64, QString* error) override {
    if (error) *error = QStringLiteral("streams only");
    return false;
  }
  bool play_stream(std::shared_ptr<LiveAudioStream> s, qint64 start_ms, QString*) override {
    stream = std::move(s);
    // Positions are held as frames. At 24,000 frames a second, for example, a start at 300 ms
    // gives 24000 * 300 / 1000 = 7200.
    taken = stream->rate() * start_ms / 1000;
    // Noted at the moment of the start because the stream goes on growing while it is decoded, so
    // the question cannot be answered afterwards.
    complete_at_start = stream->is_complete();
    frames_at_start = stream->frames();
    return true;
  }
  void pause() override {}
  void resume() override {}
  void stop() override { stream.reset(); }
  bool set_position(qint64 ms) override {
    if (!stream) return false;
    taken = stream->rate() * ms / 1000;
    return true;
  }
  qint64 position_ms() const override { return stream && stream->rate() > 0 ? taken * 1000 / stream->rate() : 0; }
  // An unfinished stream counts as busy even when the device has taken what there is so far.
  // Otherwise a pause in decoding would look like the end of the page.
  bool is_busy() const override { return stream && (!stream->is_complete() || taken < stream->frames()); }
  bool set_rate(double, QString*) override { return false; }
  // The device plays `ms` of audio: what has been decoded of it.
  void take(qint64 ms) {
    // Room for one frame more than is asked for, with at least one channel, so the buffer is not
    // empty even for very short times.
    std::vector<int16_t> buf(size_t(stream->rate() * ms / 1000 + 1) * std::max(1, stream->channels()));
    // Moves on by the number of frames that read() delivered, not by the number asked for, so
    // taken does not pass what has been decoded.
    taken += stream->read(taken, buf.data(), stream->rate() * ms / 1000);
  }
  std::shared_ptr<LiveAudioStream> stream;
  qint64 taken = 0;
  bool complete_at_start = false;
  qint64 frames_at_start = 0;
};

TEST_F(TTSSystemTest, CachedPagesPositionWasTheWallClockAndRanAheadOfASlowDevice) {
  // Before: a cached page played through the mixer's music, whose position was our own clock
  // since it started; on a device slower than real time the highlight ran ahead of the voice.
  TTSSystemOptions o;
  o.client = client_;
  o.runner = &runner_;
  SlowDevicePlayer* device = nullptr;
  // Supplying a stream player leads cached pages through a live stream; the mixer factory below
  // exists only to show that it is not used.
  o.make_stream_player = [&device] {
    auto p = std::make_unique<SlowDevicePlayer>();
    device = p.get();
    return p;
  };
  bool mixer_made = false;
  o.make_mixer_player = [&mixer_made] {
    mixer_made = true;
    return std::make_unique<FakePlayer>(AudioPlayerKind::SdlMixer);
  };
  o.open_mixer = [] { return QString(); };
  QString error;
  auto e = TTSSystem::create(cache_, &error, std::move(o));
  ASSERT_TRUE(e) << error.toStdString();
  // Long enough that most of it is decoded by a job while the start already plays.
  const QByteArray mp3 = sample_mp3().repeated(12);
  const QString ok = write_test_file(cache_ + QStringLiteral("/ok.mp3"), mp3);
  const std::optional<Mp3Pcm> whole = mp3_decode(mp3);
  ASSERT_TRUE(whole);
  const qint64 length_ms = qint64(whole->seconds() * 1000);
  // Guards the setup: a shorter page might be decoded completely before playing starts, and the
  // checks on the partial start would mean nothing.
  ASSERT_GT(length_ms, 8000);

  ASSERT_TRUE(e->play_audio(ok));
  EXPECT_FALSE(mixer_made);
  ASSERT_TRUE(device && device->stream);
  // The device starts on the first part; the rest is decoded while it plays, and the wall
  // clock runs on.
  EXPECT_FALSE(device->complete_at_start);
  EXPECT_LT(device->frames_at_start, qint64(whole->samples.size()) / whole->channels);
  // After this the stream holds the entire page, and its frame count is compared with a decoding
  // done in one piece.
  pump_until([&] { return device->stream->is_complete(); });
  EXPECT_EQ(device->stream->frames(), qint64(whole->samples.size()) / whole->channels);
  // Half a second passes while the device takes nothing. A position derived from the clock would
  // move, but this one has to stay at 0.
  pump_ms(500);
  EXPECT_EQ(e->playback_position_ms(), 0);
  EXPECT_TRUE(e->is_audio_busy());
  // The position is what the device has played, and the page ends when it has played all.
  device->take(200);
  EXPECT_EQ(e->playback_position_ms(), 200);
  EXPECT_TRUE(e->is_audio_busy());
  EXPECT_TRUE(e->seek_audio(300));
  EXPECT_EQ(e->playback_position_ms(), 300);
  // Asks for more than is left after the seek to 300 ms. The device gets just the remainder, taken
  // reaches the frame count, and the page is no longer busy.
  device->take(length_ms);
  EXPECT_FALSE(e->is_audio_busy());
  EXPECT_NEAR(double(e->playback_position_ms()), double(length_ms), 2.0);
  e->stop_audio();
  EXPECT_FALSE(e->is_playing);
}

TEST_F(TTSSystemTest, MixerSeekThatCannotStartAtThePositionRestartsFromTheBeginning) {
  auto e = make_engine();
  const QString ok = write_test_file(cache_ + QStringLiteral("/ok.mp3"), sample_mp3());
  ASSERT_TRUE(e->play_audio(ok));
  ASSERT_TRUE(mixer_);
  // The mixer player refuses set_position, so the seek shows up as a new play of the same file at
  // 800 ms.
  EXPECT_TRUE(e->seek_audio(800));
  EXPECT_EQ(mixer_->plays.back(), (std::pair<QString, qint64>(ok, 800)));
  mixer_->fail_from_position = true;
  // The attempt at 900 ms is refused and a second play starts at 0. The result is false because
  // the requested position was not reached, although sound is running again.
  EXPECT_FALSE(e->seek_audio(900));
  EXPECT_EQ(mixer_->plays.back(), (std::pair<QString, qint64>(ok, 0)));
  EXPECT_TRUE(mixer_->busy);
}

TEST(TTSSystemPlain, StopWithNoPlayerAndNoMixerChangesNothing) {
  const bool saved_tts = TTS_AVAILABLE, saved_mm = MULTIMEDIA_AVAILABLE;
  // Without the fixture the flags are handled by hand. Both must be off before create(), which is
  // given no options here and would otherwise turn to the real device.
  TTS_AVAILABLE = false;  // no mixer is opened at creation
  MULTIMEDIA_AVAILABLE = false;
  auto e = TTSSystem::create(make_test_dir(QStringLiteral("tts_plain")));
  ASSERT_TRUE(e);
  // The state is set by hand with no player behind it, so any change seen afterwards was made by
  // stop_audio.
  e->is_playing = true;
  e->current_audio_file = QStringLiteral("/x.mp3");
  e->stop_audio();
  EXPECT_TRUE(e->is_playing);
  EXPECT_EQ(e->current_audio_file, QStringLiteral("/x.mp3"));
  TTS_AVAILABLE = saved_tts;
  MULTIMEDIA_AVAILABLE = saved_mm;
}

TEST(TTSSystemPlain, CacheFolderIsTheSettingOrThePrivateTemporaryOne) {
  // Surrounding blanks are trimmed from the setting, and a setting made of blanks alone counts as
  // not set.
  EXPECT_EQ(tts_cache_dir_for_setting(QStringLiteral("  /data/tts  ")), QStringLiteral("/data/tts"));
  EXPECT_EQ(tts_cache_dir_for_setting(QStringLiteral("  ")), olven_temp_dir() + QStringLiteral("/pdf_viewer_tts_cache"));
  // Several levels are missing, so creation has to make the parents as well as the folder itself.
  const QString nested = make_test_dir(QStringLiteral("tts_nested")) + QStringLiteral("/a/b/c");
  auto e = TTSSystem::create(nested);
  ASSERT_TRUE(e);
  EXPECT_TRUE(QFileInfo(nested).isDir());
  // A folder that cannot be made fails the creation with a message.
  const QString file = write_test_file(make_test_dir(QStringLiteral("tts_blocked")) + QStringLiteral("/f"), "x");
  QString error;
  EXPECT_FALSE(TTSSystem::create(file + QStringLiteral("/sub"), &error));
  EXPECT_FALSE(error.isEmpty());
}


TEST(TTSSystemReal, LocalVoiceRoundTripThroughTheCacheAndTheMixer) {
  const bool saved_tts = TTS_AVAILABLE, saved_mm = MULTIMEDIA_AVAILABLE;
  // An empty string means that the local engine is ready. The check comes before the flags are
  // changed, so leaving the test here changes nothing for later ones.
  ASSERT_EQ(local_speech_probe(), QString());
  TTS_AVAILABLE = true;
  MULTIMEDIA_AVAILABLE = false;  // SDL2_mixer on the dummy driver
  auto e = TTSSystem::create(make_test_dir(QStringLiteral("tts_real")));
  ASSERT_TRUE(e);
  ASSERT_TRUE(open_output_and_wait(*e).is_open());
  // Mixes Chinese, Latin letters and digits with two characters outside the basic plane. Each of
  // those takes two units in a QString, which puts the counting of covered text to the test with a
  // real voice.
  const QString text = QStringLiteral("这是朗读测试。Hello world，还有数字 2024 年和表情 \U0001F600 以及 \U00020000 字。");
  Answer a;
  e->speak_text_async(speech_text_of(text), QStringLiteral("zh-CN-XiaoxiaoNeural"), QStringLiteral("+20%"), QStringLiteral("+0%"),
                      [&](const SpeechAnswer& s) { a.take(s); },
                      std::nullopt, TTSFileInfo{QStringLiteral("报告.pdf"), {}, 2});
  ASSERT_TRUE(pump_until([&] { return a.called; }, 30000));
  ASSERT_TRUE(a.success) << a.result.toStdString();
  // Page index 2 appears as p3, the ending .pdf is dropped, and the third argument is part of the
  // name.
  EXPECT_EQ(QFileInfo(a.result).fileName(), QStringLiteral("tts_报告_p3_zh-CN-XiaoxiaoNeural_+20%+b_txt.mp3"));
  ASSERT_TRUE(a.words && !a.words->empty());
  EXPECT_TRUE(e->is_cache_complete_for_text(text, *a.words));
  const double seconds = e->get_audio_duration(a.result);
  const TTSWordBoundary& last = a.words->back();
  // Seconds are turned into units of 100 ns to match the boundaries. The 10,000 added is 1 ms of
  // slack, within which the last word must end inside the audio.
  EXPECT_GE(seconds * 1e7 + 10000, double(last.offset + last.duration));
  // The duration is held against the length obtained by decoding the complete file, with 30 ms of
  // tolerance.
  EXPECT_NEAR(seconds, mp3_decode([&] {
                         QFile f(a.result);
                         f.open(QIODevice::ReadOnly);
                         return f.readAll();
                       }())->seconds(),
              0.03);

  ASSERT_TRUE(e->play_audio(a.result));
  EXPECT_TRUE(e->is_audio_busy());
  pump_ms(200);
  // Real playback needs a moment to start, so only half of the 200 ms that went by is demanded.
  EXPECT_GT(e->playback_position_ms(), 100);
  e->pause_audio();
  const qint64 paused = e->playback_position_ms();
  pump_ms(150);
  // Must be exactly equal, since a paused page may not advance while the clock runs on.
  EXPECT_EQ(e->playback_position_ms(), paused);
  e->resume_audio();
  EXPECT_TRUE(e->seek_audio(1500));
  EXPECT_GE(e->playback_position_ms(), 1500);
  e->stop_audio();
  EXPECT_FALSE(e->is_audio_busy());
  EXPECT_FALSE(e->is_playing);
  // A file that is not there has the length 0.0; the caller gets no separate error.
  EXPECT_EQ(e->get_audio_duration(QStringLiteral("/nonexistent.mp3")), 0.0);
  TTS_AVAILABLE = saved_tts;
  MULTIMEDIA_AVAILABLE = saved_mm;
}
