// Read-aloud on the main window: the playback state, starting, pausing and stopping, page
// playback and the page advance, the OCR hand-off, and the voice, rate and progress controls.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "text/speech_text.h"
#include "core/job_runner.h"
#include "core/view_state.h"
#include "readaloud/playback_ocr.h"
#include "readaloud/playback_rules.h"
#include "readaloud/tts_highlight.h"
#include "readaloud/tts_precache.h"
#include "readaloud/tts_rules.h"
#include "readaloud/tts_worker.h"

class PDFDocument;
class PDFPageWidget;
class OcrController;
class QTimer;
class ReadAloudContext;
class TTSSystem;
struct TTSOutputAnswer;

// What a pending read-aloud recognition is for.
enum class OcrPendingMode {
  StartTtsScan,  // the start of a playback: a scan for the first page with text
  PlaySingle,    // the single-page start of one page
  PlayNext,      // the page advance
};

// The pending recognition. It refers to its page widget without owning it.
struct OcrPendingRequest {
  OcrPendingMode mode = OcrPendingMode::StartTtsScan;
  int seq = 0;
  QPointer<PDFPageWidget> widget;
  int page = 0;  // StartTtsScan: the start page; PlaySingle: the page; PlayNext: the next page
  int page_count = 0;
  // Where the reader was when it was asked (the tab's widget and its current page): a reader
  // who has moved on when a long recognition ends is not pulled back.
  QPointer<PDFPageWidget> shown_widget;
  int shown_page = -1;
};

// Lives on the GUI thread; the main window owns one. It sees the window through
// ReadAloudContext only; page recognition and its settings are the OCR controller's.
class ReadAloudController : public QObject {
  Q_OBJECT
 public:
  ReadAloudController(ReadAloudContext& context, OcrController& ocr, QObject* parent = nullptr);
  ~ReadAloudController() override;

  // ---- seams (tests; the window connects the real ones) ----
  // Runs `fn` once after `ms` on the GUI thread (the 100 ms skips, the 10 ms look-ahead start).
  using Scheduler = std::function<void(int ms, std::function<void()> fn)>;
  void set_scheduler(Scheduler scheduler);
  // Console lines of the time label, which whole-program checks read.
  void set_trace(bool on) { _trace = on; }
  // Makes the page-OCR worker of one recognition; the OCR controller's unless replaced.
  void set_ocr_worker_factory(PlaybackOcrWorkerFactory factory);
  // Recognises one page on the calling thread, cache first (the two-page audio of an export
  // with OCR on); the OCR controller's interactive page OCR unless replaced.
  using PageOcrText = std::function<QString(PDFPageWidget* widget, int page)>;
  void set_page_ocr_text(PageOcrText fn);
  // Reads the pages' text layers on the calling thread instead of a job: for tests that drive
  // the playback steps one call at a time.
  void set_text_layers_read_here(bool here) { _text_layers_read_here = here; }

  // ---- the state other parts of the window read ----
  bool is_playing() const { return _is_playing; }
  bool is_paused() const { return _is_paused; }
  bool is_auto_playing() const { return _is_auto_playing; }
  const std::optional<QString>& playing_filepath() const { return _playing_filepath; }
  const std::optional<int>& playing_page() const { return _playing_page; }
  // Two pages read as a pair: no road of read-aloud reads a pair, so always false.
  bool playing_is_dual_page() const { return false; }
  const QString& current_voice() const { return _current_voice; }
  const QString& current_rate() const { return _current_rate; }
  const QString& current_volume() const { return _current_volume; }
  const std::optional<QString>& last_voice() const { return _last_voice; }
  qint64 audio_duration_ms() const { return _audio_duration_ms; }
  qint64 progress_offset_ms() const { return _progress_offset_ms; }
  bool is_user_dragging() const { return _is_user_dragging; }
  QTimer* progress_timer() const { return _progress_timer; }
  QTimer* audio_check_timer() const { return _audio_check_timer; }
  const QString& tts_highlight_text() const { return _highlight.text(); }
  // The highlight plan and its display; the look-ahead.
  TTSHighlight& highlight() { return _highlight; }
  TTSPrecache& precache() { return *_precache; }
  int play_ocr_seq() const { return _play_ocr_seq; }
  const std::optional<OcrPendingRequest>& play_ocr_pending() const { return _play_ocr_pending; }
  PlaybackOcrWorker* play_ocr_thread() const { return _play_ocr_thread; }

  // ---- playback control ----
  // Play or pause: the play button, F2, Space.
  void toggle_tts_playback();
  // Starts at the current page of the current tab (single-page or continuous view).
  void start_tts_playback();
  // A start is waiting for the output device to open (the play button shows it playing).
  bool is_starting() const { return _waiting_start.has_value(); }
  // Requests the synthesis of one page and makes it the page being read.
  void start_reading(const SpeechText& text, const QString& page_desc, const std::optional<TTSFileInfo>& file_info);
  void stop_tts_playback();
  // Back to Idle without touching the engine, the poll or a pending recognition.
  void reset_tts_buttons();
  // "回播放页".
  void goto_playing_page();
  // "停止播放".
  void stop_current_playback();
  // A tab is about to close its document.
  void on_pdf_file_closed(const QString& filepath);

  // ---- the page widget's read-aloud entries ----
  // Reads one page (0-based) of an open document; the view stays until its audio starts.
  void play_page(const PDFDocument& document, int page_index);
  // One page's speech text, empty when there is none (OCR on: recognised on this thread).
  SpeechText page_speech_text(PDFPageWidget* widget, int page_num);
  // The speech text of `first_page` and the page after it.
  SpeechText pair_speech_text(PDFPageWidget* widget, int first_page);
  // The speech text of `pages` (1 or 2) pages from `first_page`, as the two above, for an
  // export: text layers not read yet are read on a job, since the PDFium lock may be held long
  // by a worker. `done` runs on this thread, at once when nothing is left to read, and never
  // when a newer request came first or the tab's document went. OCR on: as the two above.
  using SpeechTextDone = std::function<void(const SpeechText&)>;
  void speech_text_when_read(PDFPageWidget* widget, int first_page, int pages, SpeechTextDone done);

  // ---- page playback and the page advance ----
  // The answer to the current request (the engine's callback goes through a stop check first).
  void on_tts_finished(const SpeechAnswer& answer);
  void setup_audio_end_callback();
  void check_audio_status();
  void on_audio_finished();
  void play_next_page();

  // ---- voice, rate and progress: the toolbar shows them, the user's actions come here ----
  // The voices for the voice box, the current voice (the last one, else the current one) shown.
  void show_voices();
  // The user chose a voice the box shows: the current document's voice, saved at once.
  void on_voice_chosen(const QString& voice_id);
  void restore_document_voice(PDFDocument* pdf_doc);
  void refresh_rate_slider();
  void on_rate_changed(int value);
  void on_progress_slider_pressed();
  // The slider let go at `value` (0 to 100): a playing page seeks there.
  void on_progress_slider_released(int value);
  void on_progress_slider_changed(int value);
  void update_progress();
  void update_progress_display();
  // The view of `widget` changed (mode, zoom, rotation, size): the highlight drawn there is
  // drawn again for the current position and brought into view.
  void refresh_tts_highlight(PDFPageWidget* widget = nullptr);
  // The view_changed of `widget`: a new layout redraws the highlight; a bare page turn, scroll
  // or redraw leaves it to the playback's own ticks.
  void follow_page_view(PDFPageWidget* widget, ViewChanges changes);

  // ---- the window's reading positions and shutdown ----
  // `last_voice` of the reading-positions file at start-up.
  void apply_last_voice_from_file(const QString& voice_id);
  // The voice a reading-position record stores for a document: its own, else the current one.
  std::optional<QString> voice_for_reading_position(const QString& filepath) const;
  // A reading position was recorded with this voice: it is the document's and the last one.
  void note_recorded_document_voice(const QString& filepath, const QString& voice_id);
  // A reopened document's stored voice becomes its voice, the last and the current one.
  void adopt_restored_document_voice(const QString& filepath, const QString& voice_id);
  // `last_voice` as the file stores it: the last voice, else the current one.
  std::optional<QString> last_voice_for_file() const;
  // At window close the current voice becomes the last voice.
  void make_current_voice_last() { _last_voice = _current_voice; }
  // At window close: the end-of-audio poll stops (the window stops the engine's audio).
  void stop_audio_end_poll();

 private:
  bool _is_filepath_open_in_tabs(const QString& filepath) const;
  std::optional<QString> _resolve_filepath_from_file_info(const std::optional<TTSFileInfo>& file_info) const;
  // "text", "cloud" or "local".
  QString _get_active_ocr_source_for_tts() const;
  // The OCR settings every synthesis request carries.
  TTSOcrSettings _get_tts_ocr_config_with_source() const;
  // Runs start(widget) once the output device is open: at once when it is, else when the
  // engine's opening job answers, unless the start was withdrawn meanwhile (a second press,
  // a stop, the tab's close) or the tab is gone. When no device opens, says so instead.
  void _start_when_output_ready(PDFPageWidget* widget, std::function<void(PDFPageWidget*)> start);
  void _on_output_answer(const TTSOutputAnswer& answer, bool face_shown, PDFPageWidget* widget,
                         const std::function<void(PDFPageWidget*)>& start);
  // Withdraws a start that waits for the device; the play button goes back.
  void _cancel_waiting_start(const QString& why);
  void _start_tts_playback_on(PDFPageWidget* widget);
  // A start of `page` of `widget`'s document is being recognised already (not restarted).
  bool _already_recognising(PDFPageWidget* widget, int page) const;
  // Whether the reader left the page and tab where the pending start was asked.
  bool _reader_moved_on(const OcrPendingRequest& request) const;
  bool _handle_empty_tts_page_during_playback();
  // The end-of-audio poll looks closer as the end of the page's audio comes near.
  void _tighten_audio_end_poll(qint64 position_ms);
  void _sync_view_to_tts_playing_page();
  // The OCR hand-off.
  void _start_play_ocr_thread(PlaybackOcrJob spec, OcrPendingRequest pending);
  void _on_ocr_playback_thread_finished(PlaybackOcrWorker* sender, const PlaybackOcrResult& result);
  void _on_ocr_playback_thread_failed(PlaybackOcrWorker* sender, const QString& msg);
  // The job of a recognition on the widget's document.
  PlaybackOcrJob _build_playback_ocr_job(PDFPageWidget* widget, const QString& job, int page) const;
  // Hands `page` of `widget` to the page-OCR worker for the playback step `mode`.
  void _recognise_for_playback(OcrPendingMode mode, PDFPageWidget* widget, const char* job, int page, int page_count);
  std::optional<QString> _get_doc_voice(const QString& filepath) const;
  void _remember_doc_voice(const QString& filepath, const QString& voice_id);
  void _apply_voice_ui(const QString& voice_id);
  // The audio position the tick and the time label read.
  qint64 _audio_position_ms() const;

  struct HeldTtsAnswer {
    QString path;
    TTSWordBoundaryList words;
  };

  TTSSystem* _engine() const;
  bool _ocr_enabled() const;
  void _schedule(int ms, std::function<void()> fn);
  void _info(const QString& title, const QString& text);
  void _warning(const QString& title, const QString& text);
  void _critical(const QString& title, const QString& text);
  // The play button's face: Stopped unless `playing`, else Paused or Playing.
  void _show_play_state(bool playing);
  void _reset_progress_widgets();
  TTSFileInfo _file_info_for(PDFPageWidget* widget, int page) const;
  PDFPageWidget* _playing_widget() const;
  PDFPageWidget* _widget_of(const PDFDocument& document) const;
  // Moves the view to `page` through the widget's own navigation.
  void _show_page(PDFPageWidget* widget, int page);
  // The single-page start.
  void _play_single_page(PDFPageWidget* widget, int page_index);
  bool _widget_is_gone(PDFPageWidget* widget) const;
  QString _page_text_layer(PDFPageWidget* widget, int page) const;
  void _forget_text_layers(const QString& filepath);
  void _request_synthesis(const SpeechText& speech_text, const TTSFileInfo& file_info);
  void _on_tts_answer(quint64 stop_count, const SpeechAnswer& answer);
  void _on_player_failed(quint64 stop_count, const QString& detail);
  void _start_playing_answer(const QString& path, const TTSWordBoundaryList& words);
  // The page heard while it is synthesised: its duration and highlight plan as they grow.
  void _follow_live_synthesis();
  void _rebuild_live_highlight_plan(const TTSWordBoundaryList& words);
  // The page's words are laid out on a worker while the audio plays; the plan follows when
  // the layout is done (the plan so far stays meanwhile).
  void _start_highlight_layout(TtsPageLayoutInput input, const TTSWordBoundaryList& words);
  void _apply_highlight_layout(const TTSWordBoundaryList& words, const TtsPageLayout& layout);
  void _start_ocr_found_page(const OcrPendingRequest& request, const PlaybackOcrResult& result);
  void _clear_drawn_tts_highlight();
  void _set_time_label(const QString& text);

  // Where the highlight and the look-ahead join the playback.
  TTSPlanContext _plan_context(const TTSWordBoundaryList* word_boundaries) const;
  void _make_precache();
  // The plan from the word boundaries, before the audio starts; true when a plan was built.
  bool _build_tts_highlight_plan_before_play(const TTSWordBoundaryList& word_boundaries);
  // The fallback plan, once the audio's length is known and no plan came before.
  void _build_tts_highlight_plan_after_play();
  // Empties the cues, the character rectangles and the word-level flag.
  void _clear_tts_highlight_plan();
  // Empties the cues only (the tick reached 100 %).
  void _clear_tts_highlight_cues();
  // Draws the highlight for an audio position.
  void _update_tts_highlight(qint64 position_ms);
  // Starts the look-ahead synthesis after the current page's audio has started.
  void _precache_next_page_after_current_cached();

  ReadAloudContext& _context;
  OcrController& _ocr;
  Scheduler _scheduler;
  PlaybackOcrWorkerFactory _ocr_worker_factory;
  PageOcrText _page_ocr_text;

  // Playback state.
  bool _is_playing = false;
  bool _is_paused = false;
  bool _is_auto_playing = false;
  std::optional<QString> _playing_filepath;
  std::optional<int> _playing_page;
  // Raised by every stop: an answer to a request made before the latest stop never plays.
  quint64 _tts_stop_count = 0;
  // A start waiting for the output device: its number and the tab it was asked on.
  struct WaitingStart {
    quint64 seq = 0;
    QPointer<PDFPageWidget> widget;
    bool face_shown = false;
  };
  std::optional<WaitingStart> _waiting_start;
  quint64 _start_seq = 0;
  // The text layers read last (an open document's never change), newest at the back.
  struct TextLayerMemo {
    const PDFDocument* document = nullptr;
    QString filepath;
    int page = 0;
    QString text;
    QString error;  // the page could not be read (told once, then read again)
  };
  static constexpr size_t TTS_TEXT_LAYER_MEMO_PAGES = 8;
  mutable std::deque<TextLayerMemo> _text_layer_memo;
  // The text layers of pages first .. end - 1 (up to the first with text when `until_text`)
  // are in the memo: true. Otherwise a job reads them, since the PDFium lock may be held long
  // by a worker, and `again` runs once they are in, unless a stop or a newer read came
  // first; false.
  bool _text_layers_at_hand(PDFPageWidget* widget, int first, int end, bool until_text, std::function<void()> again);
  const TextLayerMemo* _memo_of(const PDFDocument* doc, int page) const;
  void _remember_text_layer(const PDFDocument* doc, int page, const QString& text, const QString& error) const;
  JobSlot _text_layer_job;
  JobSlot _export_text_job;  // speech_text_when_read's
  bool _text_layers_read_here = false;
  // An answer that came while paused; resuming plays it.
  std::optional<HeldTtsAnswer> _held_tts_answer;
  // The audio playing is still being synthesised; the plan was made from this many words.
  bool _live_synthesis = false;
  size_t _live_words_planned = 0;
  QElapsedTimer _live_plan_clock;

  // Voice, rate, volume.
  QString _current_voice = QString::fromLatin1(DEFAULT_TTS_VOICE);
  QString _current_rate = QString::fromLatin1(DEFAULT_TTS_RATE);
  QString _current_volume = QString::fromLatin1(DEFAULT_TTS_VOLUME);
  std::optional<QString> _last_voice;
  // What the voice box was given to show.
  std::vector<TTSVoice> _shown_voices;
  QHash<QString, QString> _doc_voice;  // reading-position key -> voice id

  // Progress.
  double _audio_duration = 0;
  qint64 _audio_duration_ms = 0;
  qint64 _progress_offset_ms = 0;
  bool _is_user_dragging = false;
  QTimer* _progress_timer = nullptr;
  QTimer* _audio_check_timer = nullptr;

  // The highlight plan: the speech text of the page being read, the page widget that shows
  // the highlight, its cues and rectangles, the last cue scrolled into view.
  TTSHighlight _highlight;
  JobSlot _highlight_layout;
  // The look-ahead chain, and what it sees of read-aloud.
  std::unique_ptr<TTSPrecacheHost> _precache_host;
  std::unique_ptr<TTSPrecache> _precache;
  friend class ReadAloudPrecacheHost;

  // The OCR hand-off.
  QPointer<PlaybackOcrWorker> _play_ocr_thread;
  std::optional<OcrPendingRequest> _play_ocr_pending;
  // The first page of a start whose reader moved on meanwhile: its view is not moved.
  bool _skip_next_view_follow = false;
  int _play_ocr_seq = 0;

  bool _trace = false;
  QString _traced_time_label;
};
