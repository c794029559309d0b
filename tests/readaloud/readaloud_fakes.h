// Fakes for read-aloud controller tests: the window, the speech client, the players, the
// page-OCR worker and a scheduler the test runs by hand.
#pragma once

#include <QPointer>
#include <QProgressBar>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/job_runner.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "platform/audio_player.h"
#include "platform/speech_client.h"
#include "readaloud/playback_ocr.h"
#include "readaloud/readaloud_context.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/tts_system.h"
#include "support/fake_user_prompts.h"
#include "view/pdf_page_widget.h"

class PDFDocument;
class PDFPageWidget;

// A short real MP3 (made once by the local engine), so the engine's play and length checks run.
const QByteArray& readaloud_sample_mp3();

// Answers with the sample MP3 and one word per character. `hold` keeps answers back (on the
// worker's thread) until release().
// An opener of the output device that is held back until release(), as a device whose
// start takes long on a busy machine; it notes the calls and whether one ran on the GUI thread.
class HeldOutputOpener {
 public:
  // Released, and left once no call is inside (the jobs may outlive the test's body).
  ~HeldOutputOpener();
  std::function<QString()> opener();
  // Lets the calls answer `answer` (empty: opened), the ones waiting and the later ones.
  void release(const QString& answer = QString());
  // Later calls wait again.
  void hold();
  std::atomic<int> calls{0};
  std::atomic<bool> ran_on_gui_thread{false};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  QString answer_;
  std::atomic<int> inside_{0};
};

// The engine's output device opened through its job, as read-aloud opens it before a start.
TTSOutputAnswer open_output_and_wait(TTSSystem& engine, int timeout_ms = 20000);

class FakeSpeechClient : public SpeechClient {
 public:
  SpeechError stream(const SpeechRequest& r, const SpeechChunkSink& sink, const SpeechCancelCheck& cancel) override;
  void release();
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  // Above 0: the audio goes in pieces of this many bytes, the words spread among them, so
  // the audio can be heard before the stream ends.
  int piece_bytes = 0;
  // With pieces: after this many, the stream waits for release_rest() or a cancel.
  std::atomic<int> hold_after_pieces{-1};
  void release_rest();
  std::atomic<bool> waiting_mid_stream{false};
  std::atomic<bool> saw_cancel{false};
  // Set: after the held part the stream fails with this text.
  QString fail_after_hold;
  // Set: every request fails with this text (only those whose text holds `fail_only_for`, when set).
  QString fail_with;
  QString fail_only_for;
  std::mutex m;
  std::condition_variable cv;
  std::vector<QString> texts;  // the texts asked for, in order
  // A copy taken under the lock, for reads while a stream may still be asking.
  std::vector<QString> texts_asked() {
    std::lock_guard<std::mutex> lock(m);
    return texts;
  }
};

// A player whose state the test drives: busy until it "ends".
class FakeAudioPlayer : public AudioPlayer {
 public:
  explicit FakeAudioPlayer(AudioPlayerKind k) : k_(k) {}
  AudioPlayerKind kind() const override { return k_; }
  bool play(const QString& path, qint64 start_ms, QString* error) override;
  void pause() override;
  void resume() override;
  void stop() override;
  bool set_position(qint64 ms) override;
  qint64 position_ms() const override { return position; }
  bool is_busy() const override { return busy; }
  bool set_rate(double, QString*) override { return k_ == AudioPlayerKind::QtMultimedia; }
  // A stream player (streams = true) takes live audio and seeks in it.
  bool play_stream(std::shared_ptr<LiveAudioStream> stream, qint64 start_ms, QString* error) override;
  void end() { busy = false; }
  bool streams = false;
  bool seeks_in_place = false;
  std::shared_ptr<LiveAudioStream> live;

  struct Call {
    QString what;  // "play", "pause", "resume", "stop", "seek"
    QString path;
    qint64 ms = 0;
  };
  std::vector<Call> calls;
  std::vector<QString> played;
  bool busy = false;
  bool paused = false;
  qint64 position = 0;
  // Called from play(): what the controller had set by then.
  std::function<void()> on_play;

 private:
  AudioPlayerKind k_;
};

// A page-OCR worker the test answers.
class FakeOcrWorker : public PlaybackOcrWorker {
 public:
  explicit FakeOcrWorker(PlaybackOcrJob j) : job(std::move(j)) {}
  ~FakeOcrWorker() override;
  void start() override { running = true; }
  bool is_running() const override { return running; }
  void answer(const PlaybackOcrResult& result) {
    emit extract_done(result);
    finish();
  }
  void fail(const QString& message) {
    emit failed(message);
    finish();
  }
  void finish() {
    running = false;
    emit thread_ended();
  }
  PlaybackOcrJob job;
  bool running = false;
};

// Single-shot timers the test fires by hand.
struct ManualScheduler {
  struct Entry {
    int ms;
    std::function<void()> fn;
  };
  std::vector<Entry> pending;
  ReadAloudController::Scheduler fn() {
    return [this](int ms, std::function<void()> f) { pending.push_back({ms, std::move(f)}); };
  }
  // Runs what is due now (in order); true when something ran.
  bool run_all() {
    if (pending.empty()) return false;
    std::vector<Entry> now;
    now.swap(pending);
    for (Entry& e : now) e.fn();
    return true;
  }
  bool has(int ms) const {
    for (const Entry& e : pending)
      if (e.ms == ms) return true;
    return false;
  }
};

// What read-aloud last showed on the toolbar.
struct ShownToolbar {
  ReadAloudPlayState play = ReadAloudPlayState::Stopped;
  std::vector<TTSVoice> voices;
  QString voice;  // the voice the box shows
  bool rate_enabled = true;
  QString rate_tooltip;
  QString rate = QStringLiteral("1.0x");
  int progress = 0;
  QString time = QString::fromLatin1(TTS_TIME_LABEL_IDLE);
};

// The main window as read-aloud sees it: tabs of real page widgets, the toolbar's state
// recorded, the reading positions in memory, message boxes recorded.
class FakeReadAloudHost : public OcrContext,
                          public ReadAloudContext,
                          public ReadAloudToolbarSink,
                          public OcrStatusSink,
                          public FakeUserPrompts {
 public:
  FakeReadAloudHost();
  ~FakeReadAloudHost() override;

  // A new tab with the document at `path`, made current.
  PDFPageWidget* open_tab(const QString& path);
  // The tab's widget goes away, as a closed tab's does.
  void close_tab(PDFPageWidget* widget);
  void set_current(PDFPageWidget* widget) { current_ = widget; }

  // ---- OcrContext / ReadAloudContext ----
  PDFDocument* current_document() const override;
  PDFDocument* document_for_path(const QString& filepath) const override;
  QList<PDFDocument*> open_documents() const override;
  UserPrompts& prompts() override { return *this; }
  bool is_cloud_logged_in() const override { return cloud_logged_in; }
  PDFPageWidget* get_current_pdf_widget() const override { return current_; }
  PDFPageWidget* find_pdf_widget_by_filepath(const QString& filepath) const override;
  QList<PDFPageWidget*> open_pdf_widgets() const override { return tabs_; }
  QWidget* dialog_parent() override { return &root; }
  TTSSystem* tts_system() override;
  void update_toolbar_for_current_tab() override { ++toolbar_syncs; }
  void update_window_title() override;
  OcrStatusSink* ocr_status() override { return this; }
  // The page view's answers, as the window gives them.
  void rerender_current_page() override {
    if (PDFPageWidget* w = get_current_pdf_widget()) w->render_page();
  }

  ReadAloudToolbarSink& readaloud_toolbar() override { return *this; }
  void make_tab_current(PDFPageWidget* widget) override;
  QString reading_position_key_of(const QString& filepath) const override { return filepath.toLower(); }
  std::optional<QString> reading_position_voice(const QString& filepath) const override;
  void set_reading_position_voice(const QString& filepath, const QString& voice) override;
  void remember_reading_position(PDFPageWidget* widget) override;
  void save_reading_positions() override { ++position_saves; }

  // ---- ReadAloudToolbarSink: recorded in `toolbar` ----
  void show_play_state(ReadAloudPlayState state) override { toolbar.play = state; }
  void show_voices(const std::vector<TTSVoice>& voices, const QString& selected) override;
  void show_selected_voice(const QString& voice_id) override { toolbar.voice = voice_id; }
  void show_rate_enabled(bool enabled, const QString& tooltip) override {
    toolbar.rate_enabled = enabled;
    toolbar.rate_tooltip = tooltip;
  }
  void show_rate(const QString& label) override { toolbar.rate = label; }
  void show_progress(int value) override { toolbar.progress = value; }
  void show_time(const QString& text) override { toolbar.time = text; }
  // The user picks a voice of the box; a box already showing it tells nobody, as a real one.
  void choose_voice(const QString& voice_id);

  // ---- OcrStatusSink: the progress line as the window shows it ----
  void show_ocr_switch(bool) override {}
  void show_ocr_progress(int value, int maximum, const QString& message) override;
  void hide_ocr_progress() override;

  bool has_message(const QString& text) const;

  QWidget root;
  ShownToolbar toolbar;

  std::unique_ptr<OcrController> ocr;
  std::unique_ptr<ReadAloudController> controller;
  JobRunner runner;
  std::shared_ptr<FakeSpeechClient> client = std::make_shared<FakeSpeechClient>();
  // The player of every page's file, on the mixer device.
  FakeAudioPlayer* mixer = nullptr;
  std::shared_ptr<TTSSystem> engine;
  QString cache_dir;
  // Set before the engine is made: the mixer jumps within the music, else it restarts there.
  bool mixer_seeks_in_place = true;
  // Set before the engine is made: the output device is opened by this, on a job.
  std::function<QString()> open_output;
  // Set before the engine is made: live audio plays on `stream_player`.
  bool use_stream_player = false;
  FakeAudioPlayer* stream_player = nullptr;

  QString title = QStringLiteral("OLVEN");
  bool cloud_logged_in = false;
  QProgressBar* progress_line = nullptr;  // the thin line under the tab bar
  int toolbar_syncs = 0;
  int tab_changes = 0;
  int position_saves = 0;
  int positions_recorded = 0;
  std::map<QString, QString> entry_voices;  // key -> voice
  ManualScheduler scheduler;
  std::vector<QPointer<FakeOcrWorker>> ocr_workers;  // every worker made, in order

 private:
  QList<PDFPageWidget*> tabs_;
  PDFPageWidget* current_ = nullptr;
};
