// Fakes for read-aloud controller tests.
#include "readaloud/readaloud_fakes.h"

#include <QCoreApplication>
#include <QSignalBlocker>
#include <QThread>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/pdf_document.h"
#include "platform/capabilities.h"
#include "platform/local_speech_engine.h"
#include "readaloud/playback_rules.h"
#include "support/test_support.h"
#include "view/pdf_page_widget.h"

// Stands in for the window, the speech client, the audio players and the output device, so
// read-aloud can be driven and checked step by step. The host builds its engine on the first
// tts_system() call from its own fields, giving it the fake client and factories for fake players.
// The client streams sample audio and word marks, while the players only record calls and flip
// their state. Streams and device openings can be held on a mutex and condition variable until the
// test releases them, so held work has to be released before teardown.
const QByteArray& readaloud_sample_mp3() {
  // A function-local static is initialized once even when several threads arrive together, so the
  // local engine runs a single time and later callers share the bytes.
  static const QByteArray bytes = [] {
    LocalSpeechEngine engine;
    SpeechRequest r;
    r.text = QStringLiteral("测试音频，测试音频。");
    r.voice = QString::fromLatin1(DEFAULT_TTS_VOICE);
    QByteArray out;
    engine.stream(r, [&](const SpeechChunk& c) {
      if (c.type == QLatin1String(SPEECH_CHUNK_AUDIO)) out.append(c.data);
      return true;
    });
    return out;
  }();
  return bytes;
}

// The call is counted and its text stored before the wait, so a test can see a request that is
// still held. The failure check comes after the wait, so a held request fails only once released.
// A sink that returns false ends the stream as Cancelled.
SpeechError FakeSpeechClient::stream(const SpeechRequest& r, const SpeechChunkSink& sink, const SpeechCancelCheck& cancel) {
  ++calls;
  {
    std::unique_lock<std::mutex> lock(m);
    texts.push_back(r.text);
    cv.wait(lock, [this] { return !hold.load(); });
  }
  if (!fail_with.isEmpty() && (fail_only_for.isEmpty() || r.text.contains(fail_only_for)))
    return {SpeechErrorKind::EngineFailed, fail_with};
  if (piece_bytes > 0) {
    const QByteArray& mp3 = readaloud_sample_mp3();
    // Rounds up so a short tail gets its own piece: 1000 bytes in pieces of 300 give 1299 / 300 =
    // 4, the last holding 100 bytes.
    const int pieces = (mp3.size() + piece_bytes - 1) / piece_bytes;
    const int words = r.boundary == SpeechBoundaryKind::Word ? r.text.size() : 0;
    int sent_words = 0;
    for (int i = 0; i < pieces; ++i) {
      SpeechChunk audio;
      audio.type = QString::fromLatin1(SPEECH_CHUNK_AUDIO);
      audio.data = mp3.mid(i * piece_bytes, piece_bytes);
      if (!sink(audio)) return {SpeechErrorKind::Cancelled, QStringLiteral("cancelled")};
      // Spreads the words evenly by a running total, so rounding loses none: 10 words over 4
      // pieces stop at 2, 5, 7 and 10. Without word boundaries `words` is 0 and the loop never
      // runs.
      for (const int upto = (i + 1) * words / pieces; sent_words < upto; ++sent_words) {
        SpeechChunk w;
        w.type = QString::fromLatin1(SPEECH_CHUNK_WORD_BOUNDARY);
        w.offset = sent_words * 10000LL;
        // Shorter than the 10000 step between offsets, so one word ends before the next begins.
        w.duration = 9000;
        w.text = r.text.mid(sent_words, 1);
        if (!sink(w)) return {SpeechErrorKind::Cancelled, QStringLiteral("cancelled")};
      }
      // i + 1 starts at 1, so the default -1 never matches and the stream runs through.
      if (i + 1 == hold_after_pieces.load()) {
        std::unique_lock<std::mutex> lock(m);
        waiting_mid_stream = true;
        while (hold_after_pieces.load() >= 0) {
          if (cancel && cancel()) {
            saw_cancel = true;
            waiting_mid_stream = false;
            return {SpeechErrorKind::Cancelled, QStringLiteral("cancelled")};
          }
          // A cancel does not notify this condition variable, so the wait wakes every 5 ms to ask
          // again.
          cv.wait_for(lock, std::chrono::milliseconds(5));
        }
        waiting_mid_stream = false;
        if (!fail_after_hold.isEmpty()) return {SpeechErrorKind::EngineFailed, fail_after_hold};
      }
    }
    return {};
  }
  SpeechChunk audio;
  audio.type = QString::fromLatin1(SPEECH_CHUNK_AUDIO);
  audio.data = readaloud_sample_mp3();
  if (!sink(audio)) return {SpeechErrorKind::Cancelled, QStringLiteral("cancelled")};
  if (r.boundary == SpeechBoundaryKind::Word) {
    for (int i = 0; i < r.text.size(); ++i) {
      SpeechChunk w;
      w.type = QString::fromLatin1(SPEECH_CHUNK_WORD_BOUNDARY);
      w.offset = i * 10000LL;  // 1 ms a character: inside the sample audio
      w.duration = 9000;
      w.text = r.text.mid(i, 1);
      if (!sink(w)) return {SpeechErrorKind::Cancelled, QStringLiteral("cancelled")};
    }
  }
  return {};
}

// The value stays -1 afterwards, so later streams run through too until a test sets a new count.
void FakeSpeechClient::release_rest() {
  {
    std::lock_guard<std::mutex> lock(m);
    hold_after_pieces = -1;
  }
  cv.notify_all();
}

void FakeSpeechClient::release() {
  {
    // The flag changes under the mutex the waiter tests it with. Otherwise the change and its
    // notify could fall between the test and the sleep, and stream(), which waits here without a
    // timeout, would miss it.
    std::lock_guard<std::mutex> lock(m);
    hold = false;
  }
  cv.notify_all();
}

bool FakeAudioPlayer::play(const QString& path, qint64 start_ms, QString*) {
  calls.push_back({QStringLiteral("play"), path, start_ms});
  played.push_back(path);
  busy = true;
  paused = false;
  position = start_ms;
  // Runs last, so the callback already sees the player busy at its start position.
  if (on_play) on_play();
  return true;
}

// The player stays busy while paused; only stop() or end() clears that.
void FakeAudioPlayer::pause() {
  calls.push_back({QStringLiteral("pause"), {}, 0});
  paused = true;
}

void FakeAudioPlayer::resume() {
  calls.push_back({QStringLiteral("resume"), {}, 0});
  paused = false;
}

void FakeAudioPlayer::stop() {
  calls.push_back({QStringLiteral("stop"), {}, 0});
  busy = false;
  paused = false;
}

// Without `streams` the base class answers and nothing is recorded here. Otherwise `live` keeps a
// share of the stream, which stop() does not drop.
bool FakeAudioPlayer::play_stream(std::shared_ptr<LiveAudioStream> stream, qint64 start_ms, QString* error) {
  if (!streams) return AudioPlayer::play_stream(stream, start_ms, error);
  calls.push_back({QStringLiteral("play_stream"), {}, start_ms});
  live = std::move(stream);
  busy = true;
  paused = false;
  position = start_ms;
  if (on_play) on_play();
  return true;
}

bool FakeAudioPlayer::set_position(qint64 ms) {
  // A refused seek leaves no entry in `calls` and the position unchanged.
  if (k_ != AudioPlayerKind::QtMultimedia && !streams && !seeks_in_place) return false;
  calls.push_back({QStringLiteral("seek"), {}, ms});
  position = ms;
  return true;
}

FakeOcrWorker::~FakeOcrWorker() = default;

FakeReadAloudHost::FakeReadAloudHost() {
  root.resize(900, 700);
  progress_line = new QProgressBar(&root);
  progress_line->hide();
  cache_dir = make_test_dir(QStringLiteral("readaloud_cache"));
  // Made before the controller, which takes a reference to it.
  ocr = std::make_unique<OcrController>(*this);
  controller = std::make_unique<ReadAloudController>(*this, *ocr);
  controller->set_scheduler(scheduler.fn());
  // The steps of a playback are checked call by call; the read on a job has its own test.
  controller->set_text_layers_read_here(true);
  controller->set_ocr_worker_factory([this](const PlaybackOcrJob& job) -> std::unique_ptr<PlaybackOcrWorker> {
    auto w = std::make_unique<FakeOcrWorker>(job);
    // The caller owns the worker; the list holds a QPointer, which turns null once the worker is
    // destroyed.
    ocr_workers.push_back(w.get());
    return w;
  });
}

FakeReadAloudHost::~FakeReadAloudHost() {
  // Both holds are lifted first, so no stream stays blocked on a worker thread while the rest is
  // torn down.
  client->release();
  client->release_rest();
  // Reset by hand because members die in reverse order of declaration, which would drop the host's
  // engine before the controller.
  controller.reset();
  engine.reset();
  for (PDFPageWidget* w : tabs_) delete w;
}

PDFPageWidget* FakeReadAloudHost::open_tab(const QString& path) {
  auto doc = std::make_shared<PDFDocument>(path);
  EXPECT_TRUE(doc->load_pdf());
  auto* widget = new PDFPageWidget(doc, nullptr, &root);
  widget->resize(800, 600);
  tabs_ << widget;
  // Sets the current tab directly, so unlike make_tab_current() it neither counts a tab change nor
  // restores a voice.
  current_ = widget;
  return widget;
}

void FakeReadAloudHost::close_tab(PDFPageWidget* widget) {
  // The controller is told while the tab is still listed, so its lookups by path still find the
  // widget and document.
  if (widget->document()) controller->on_pdf_file_closed(widget->document()->filepath);
  tabs_.removeAll(widget);
  if (current_ == widget) current_ = tabs_.isEmpty() ? nullptr : tabs_.front();
  widget->document()->close();
  widget->deleteLater();
}

void FakeReadAloudHost::show_ocr_progress(int value, int maximum, const QString& message) {
  // A negative maximum becomes 0, and a QProgressBar with the range 0 to 0 shows a busy indicator.
  progress_line->setRange(0, std::max(0, maximum));
  progress_line->setValue(value);
  progress_line->setToolTip(message);
  progress_line->show();
}

void FakeReadAloudHost::hide_ocr_progress() {
  progress_line->hide();
  progress_line->setToolTip(QString());
}

PDFDocument* FakeReadAloudHost::current_document() const { return current_ ? current_->document().get() : nullptr; }

PDFDocument* FakeReadAloudHost::document_for_path(const QString& filepath) const {
  PDFPageWidget* w = find_pdf_widget_by_filepath(filepath);
  return w ? w->document().get() : nullptr;
}

QList<PDFDocument*> FakeReadAloudHost::open_documents() const {
  QList<PDFDocument*> out;
  for (PDFPageWidget* w : tabs_) out << w->document().get();
  return out;
}

// Compares paths exactly, case included, unlike the lower-cased reading position keys; the first
// matching tab wins.
PDFPageWidget* FakeReadAloudHost::find_pdf_widget_by_filepath(const QString& filepath) const {
  for (PDFPageWidget* w : tabs_)
    if (w->document() && w->document()->filepath == filepath) return w;
  return nullptr;
}

// The returned function captures `this`, so this object has to outlive its calls. An unreleased
// call gives up after 20 seconds and returns the answer stored at that time.
std::function<QString()> HeldOutputOpener::opener() {
  return [this] {
    ++inside_;
    ++calls;
    const QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) ran_on_gui_thread = true;
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    const QString answer = answer_;
    --inside_;
    return answer;
  };
}

HeldOutputOpener::~HeldOutputOpener() {
  release(answer_);
  // Polls for at most 500 x 10 ms, about 5 seconds, because calls still inside use the mutex and
  // condition variable of this object.
  for (int i = 0; i < 500 && inside_.load() > 0; ++i) QThread::msleep(10);
}

void HeldOutputOpener::release(const QString& answer) {
  {
    std::lock_guard<std::mutex> lock(m_);
    released_ = true;
    answer_ = answer;
  }
  cv_.notify_all();
}

// A call that release() has woken but that has not yet retaken the lock tests the flag again, so a
// hold() right after release() can keep it waiting.
void HeldOutputOpener::hold() {
  std::lock_guard<std::mutex> lock(m_);
  released_ = false;
}

TTSOutputAnswer open_output_and_wait(TTSSystem& engine, int timeout_ms) {
  QObject context;
  std::optional<TTSOutputAnswer> answer;
  engine.when_output_ready(&context, [&](const TTSOutputAnswer& a) { answer = a; });
  pump_until([&] { return answer.has_value(); }, timeout_ms);
  // A timeout also comes back as NoDevice; only the text "no answer" marks it.
  return answer.value_or(TTSOutputAnswer{TTSOutputKind::NoDevice, QStringLiteral("no answer")});
}

// Later calls return the same engine, so changing the options afterwards does not rebuild it. If
// creation fails, the test records a failure, null is returned and the next call tries again.
TTSSystem* FakeReadAloudHost::tts_system() {
  if (!engine) {
    TTSSystemOptions o;
    o.client = client;
    o.runner = &runner;
    o.make_mixer_player = [this] {
      auto p = std::make_unique<FakeAudioPlayer>(AudioPlayerKind::SdlMixer);
      p->seeks_in_place = mixer_seeks_in_place;
      // A borrowed pointer for the test to look at; ownership goes to the caller of the factory.
      mixer = p.get();
      return p;
    };
    if (open_output) {
      o.open_mixer = open_output;
      o.open_mixer_on_runner = true;
    } else {
      // An empty string means the device opened, so by default it answers at once.
      o.open_mixer = [] { return QString(); };
    }
    if (use_stream_player) {
      o.make_stream_player = [this] {
        auto p = std::make_unique<FakeAudioPlayer>(AudioPlayerKind::SdlMixer);
        p->streams = true;
        stream_player = p.get();
        return p;
      };
    }
    QString error;
    engine = TTSSystem::create(cache_dir, &error, std::move(o));
    EXPECT_TRUE(engine) << error.toStdString();
  }
  return engine.get();
}

void FakeReadAloudHost::update_window_title() {
  const ReadAloudController& c = *controller;
  if (!c.is_playing()) {
    title = QStringLiteral("OLVEN");
  } else if (PDFPageWidget* w = c.playing_filepath() ? find_pdf_widget_by_filepath(*c.playing_filepath()) : nullptr;
             w && c.playing_page()) {
    // Pages count from 0 inside, so page 4 is shown as 5. A closed tab or an unset page falls
    // through to the plain playing title.
    title = QStringLiteral("OLVEN - %1 - 正在播放第%2页").arg(w->document()->filename).arg(*c.playing_page() + 1);
  } else {
    title = QStringLiteral("OLVEN - 正在播放");
  }
}

void FakeReadAloudHost::show_voices(const std::vector<TTSVoice>& voices, const QString& selected) {
  toolbar.voices = voices;
  toolbar.voice = selected;
}

void FakeReadAloudHost::choose_voice(const QString& voice_id) {
  if (voice_id == toolbar.voice) return;
  // The box changes before the controller hears of it, so the controller's own toolbar updates
  // come last and win.
  toolbar.voice = voice_id;
  controller->on_voice_chosen(voice_id);
}

void FakeReadAloudHost::make_tab_current(PDFPageWidget* widget) {
  // Choosing the current tab again or a widget that is not a tab does nothing, so `tab_changes`
  // counts real switches only.
  if (current_ == widget || !tabs_.contains(widget)) return;
  current_ = widget;
  ++tab_changes;
  if (widget->document()) controller->restore_document_voice(widget->document().get());
}

std::optional<QString> FakeReadAloudHost::reading_position_voice(const QString& filepath) const {
  // Looked up by the lower-cased key, so "A.pdf" and "a.pdf" share an entry. No entry gives
  // nullopt, which differs from a stored empty voice.
  auto it = entry_voices.find(reading_position_key_of(filepath));
  if (it == entry_voices.end()) return std::nullopt;
  return it->second;
}

void FakeReadAloudHost::set_reading_position_voice(const QString& filepath, const QString& voice) {
  entry_voices[reading_position_key_of(filepath)] = voice;
}

void FakeReadAloudHost::remember_reading_position(PDFPageWidget*) { ++positions_recorded; }

// The whole text has to match; part of a message is not enough.
bool FakeReadAloudHost::has_message(const QString& text) const {
  for (const RecordedMessage& m : messages)
    if (m.text == text) return true;
  return false;
}
