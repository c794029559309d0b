// Read-aloud's playback: start, pause, stop and reset, the page entries, the synthesis answer,
// the end of a page's audio and the page advance, the view following the page being read.
#include "readaloud/readaloud_controller.h"

#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/console.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "ocr/ocr_controller.h"
#include "platform/capabilities.h"
#include "readaloud/readaloud_context.h"
#include "readaloud/tts_precache.h"
#include "readaloud/tts_system.h"
#include "text/text_normalize.h"
#include "view/pdf_page_widget.h"

namespace {

QString what_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

QString text_of(const char* s) { return QString::fromUtf8(s); }

// The even page at or below `page`: the left page of its pair.
int left_page_of_pair(int page) { return page - (page % 2); }

}  // namespace

ReadAloudController::ReadAloudController(ReadAloudContext& context, OcrController& ocr, QObject* parent)
    : QObject(parent), _context(context), _ocr(ocr) {
  // Parented to the controller, so Qt deletes the timer with it. It only gets its interval here;
  // _start_playing_answer starts it once a page's audio length is known, and
  // _reset_progress_widgets stops it again.
  _progress_timer = new QTimer(this);
  _progress_timer->setInterval(TTS_PROGRESS_TICK_MS);
  connect(_progress_timer, &QTimer::timeout, this, &ReadAloudController::update_progress);
  _make_precache();
}

ReadAloudController::~ReadAloudController() {
  if (_play_ocr_thread) _retire_play_ocr_thread(_play_ocr_thread);
}

void ReadAloudController::set_scheduler(Scheduler scheduler) { _scheduler = std::move(scheduler); }

void ReadAloudController::set_ocr_worker_factory(PlaybackOcrWorkerFactory factory) {
  _ocr_worker_factory = std::move(factory);
}

void ReadAloudController::set_page_ocr_text(PageOcrText fn) { _page_ocr_text = std::move(fn); }

bool ReadAloudController::_ocr_enabled() const {
  return _ocr.ocr_enabled();
}

// Runs fn after ms milliseconds. Qt's timer drops the callback if this controller is destroyed
// first, because `this` is its context object; a scheduler that was set in its place gives no such
// promise, so callers capture a QPointer and test it themselves.
void ReadAloudController::_schedule(int ms, std::function<void()> fn) {
  if (_scheduler) {
    _scheduler(ms, std::move(fn));
    return;
  }
  QTimer::singleShot(ms, this, std::move(fn));
}

// Turns a null engine into an exception, so playback code inside a try block reports it like any
// other failure. stop_tts_playback asks the context directly instead, since having no engine is no
// error there.
TTSSystem* ReadAloudController::_engine() const {
  TTSSystem* tts = _context.tts_system();
  if (!tts) throw std::runtime_error("TTS系统初始化失败");
  return tts;
}

void ReadAloudController::_info(const QString& title, const QString& text) {
  _context.prompts().show_message(MessageKind::Information, title, text);
}

void ReadAloudController::_warning(const QString& title, const QString& text) {
  _context.prompts().show_message(MessageKind::Warning, title, text);
}

void ReadAloudController::_critical(const QString& title, const QString& text) {
  _context.prompts().show_message(MessageKind::Critical, title, text);
}

// Paused or playing is read from _is_paused, so callers change that flag before calling. With
// `playing` false the flag is ignored and the stopped face is shown.
void ReadAloudController::_show_play_state(bool playing) {
  _context.readaloud_toolbar().show_play_state(!playing   ? ReadAloudPlayState::Stopped
                                               : _is_paused ? ReadAloudPlayState::Paused
                                                            : ReadAloudPlayState::Playing);
}

QString ReadAloudController::_get_active_ocr_source_for_tts() const {
  return tts_ocr_source_tag(_ocr_enabled(), _context.is_cloud_logged_in());
}

TTSOcrSettings ReadAloudController::_get_tts_ocr_config_with_source() const {
  const OcrController& ocr = _ocr;
  return tts_ocr_settings_from(ocr.ocr_config(), ocr.speech_settings(), _ocr_enabled(), _get_active_ocr_source_for_tts());
}

TTSFileInfo ReadAloudController::_file_info_for(PDFPageWidget* widget, int page) const {
  TTSFileInfo info;
  if (widget && widget->document()) {
    info.filename = widget->document()->filename;
    info.filepath = widget->document()->filepath;
  }
  info.page_num = page;
  return info;
}

bool ReadAloudController::_is_filepath_open_in_tabs(const QString& filepath) const {
  return !filepath.isEmpty() && _context.find_pdf_widget_by_filepath(filepath) != nullptr;
}

// The path in the info wins. Without one, the first tab in tab order with the same file name and a
// non-empty path is taken, so of two open files that share a name the earlier tab is chosen. No
// match gives no value.
std::optional<QString> ReadAloudController::_resolve_filepath_from_file_info(
    const std::optional<TTSFileInfo>& file_info) const {
  if (!file_info) return std::nullopt;
  if (!file_info->filepath.isEmpty()) return file_info->filepath;
  for (PDFPageWidget* w : _context.open_pdf_widgets()) {
    if (w->document() && !w->document()->filepath.isEmpty() && w->document()->filename == file_info->filename)
      return w->document()->filepath;
  }
  return std::nullopt;
}

// The tab is looked up by path each time instead of keeping a widget pointer, so a tab closed
// during playback gives nullptr, not a dangling pointer.
PDFPageWidget* ReadAloudController::_playing_widget() const {
  if (!_playing_filepath) return nullptr;
  return _context.find_pdf_widget_by_filepath(*_playing_filepath);
}

bool ReadAloudController::_widget_is_gone(PDFPageWidget* widget) const {
  if (!widget || !widget->document() || !widget->document()->is_open()) return true;
  // A widget can outlive its tab, and its document can still be open; being absent from the tab
  // list counts as gone too.
  return !_context.open_pdf_widgets().contains(widget);
}

namespace {

// A page's text layer as read-aloud takes it, on any thread; a page that cannot be loaded
// gives its message in *error.
QString read_text_layer(const PDFDocument& doc, int page, QString* error) {
  const PageText layer = page_text(doc, page);
  // Only a page that failed to load fills *error. The other failures fall through to an empty
  // string, which callers treat like a page without text.
  if (layer.error() == PageTextError::PageLoadFailed) *error = layer.message();
  if (!layer.ok()) return QString();
  return layer.text().trimmed();
}

struct TextLayerRead {
  int page = 0;
  QString text;
  QString error;
};

}  // namespace

// The path is compared along with the address, because a new document may be allocated where a
// closed one was. The pointer returned points into _text_layer_memo, so use it before that list is
// changed.
const ReadAloudController::TextLayerMemo* ReadAloudController::_memo_of(const PDFDocument* doc, int page) const {
  for (const TextLayerMemo& m : _text_layer_memo)
    if (m.document == doc && m.page == page && m.filepath == doc->filepath) return &m;
  return nullptr;
}

void ReadAloudController::_remember_text_layer(const PDFDocument* doc, int page, const QString& text,
                                               const QString& error) const {
  // Removes the old entry for this page first, so a page has one entry per document. The path is
  // left out of the comparison on purpose of the match: an entry left over from another document
  // at the same address is replaced as well.
  _text_layer_memo.erase(std::remove_if(_text_layer_memo.begin(), _text_layer_memo.end(),
                                        [&](const TextLayerMemo& m) { return m.document == doc && m.page == page; }),
                         _text_layer_memo.end());
  // New entries go to the back and the excess is dropped from the front, so the pages remembered
  // longest ago go first.
  _text_layer_memo.push_back(TextLayerMemo{doc, doc->filepath, page, text, error});
  while (_text_layer_memo.size() > TTS_TEXT_LAYER_MEMO_PAGES) _text_layer_memo.pop_front();
}

QString ReadAloudController::_page_text_layer(PDFPageWidget* widget, int page) const {
  if (!widget || !widget->document()) return QString();
  const PDFDocument* doc = widget->document().get();
  // A page read again (played again, read by the advance after a start, read by a job just
  // before) takes no PDFium call here: that call waits for the PDFium lock behind any worker.
  for (auto it = _text_layer_memo.begin(); it != _text_layer_memo.end(); ++it) {
    if (it->document != doc || it->page != page || it->filepath != doc->filepath) continue;
    if (it->error.isEmpty()) return it->text;
    // The message is copied before the erase, which invalidates `it`. A remembered error is thrown
    // once and then forgotten, so the next request for the page reads it again instead of
    // repeating an old failure.
    const std::string error = it->error.toStdString();
    _text_layer_memo.erase(it);
    throw std::runtime_error(error);
  }
  QString error;
  const QString text = read_text_layer(*doc, page, &error);
  if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
  _remember_text_layer(doc, page, text, QString());
  return text;
}

// Returns true when the caller can go on at once. On false a job has been started and the caller
// must return without changing playback state: `again` runs the caller from its beginning once the
// texts are remembered. The memo has to hold at least one whole range, or the first pages would be
// gone by then and the read would start over.
bool ReadAloudController::_text_layers_at_hand(PDFPageWidget* widget, int first, int end, bool until_text,
                                               std::function<void()> again) {
  // Also true for a missing or closed document, which is left to the caller's own checks, and when
  // texts are to be read on the calling thread.
  if (_text_layers_read_here || !widget || !widget->document() || !widget->document()->is_open()) return true;
  const std::shared_ptr<PDFDocument> doc = widget->document();
  int from = -1;
  for (int p = first; p < end; ++p) {
    const TextLayerMemo* m = _memo_of(doc.get(), p);
    if (!m) {
      // The job starts at the first page not yet remembered. For a scan of pages 4 to 9 with 4 and
      // 5 remembered as empty, it reads from 6. A remembered page with text before that point ends
      // the scan with true when until_text is set.
      from = p;
      break;
    }
    // The caller stops at a page that could not be read, as at one with text.
    if (!m->error.isEmpty() || (until_text && !is_empty_for_edge_tts(m->text))) return true;
  }
  if (from < 0) return true;
  const QPointer<PDFPageWidget> alive(widget);
  const quint64 stop_count = _tts_stop_count;
  JobHandlers<std::vector<TextLayerRead>> handlers;
  handlers.done = [this, alive, doc, stop_count, again](JobId id, std::vector<TextLayerRead> reads) {
    // A stop, a newer read or a closed tab during the read: nothing of the old request is spoken.
    if (!_text_layer_job.is_current(id)) return;
    // The slot is freed before again() runs, because the repeated call may start another read and
    // put its id here.
    _text_layer_job.clear();
    if (stop_count != _tts_stop_count || !alive || alive->document() != doc || !doc->is_open()) return;
    // The results must be in the memo before again() is called: the repeated call looks there, and
    // finding nothing it would start the same read once more.
    for (const TextLayerRead& r : reads) _remember_text_layer(doc.get(), r.page, r.text, r.error);
    again();
  };
  handlers.failed = [this, stop_count](JobId id, const JobFailure& failure) {
    if (!_text_layer_job.is_current(id)) return;
    _text_layer_job.clear();
    // A read that could not run (no thread, an error) is told, never a start that stays silent.
    if (failure.kind == JobFailureKind::Cancelled || stop_count != _tts_stop_count) return;
    console_print(QStringLiteral("读取页面文字失败: %1").arg(failure.message));
    // During the page advance a playback is running and needs the full stop. A first start has set
    // no playing state yet, so resetting the controls is enough.
    if (_is_playing) stop_tts_playback();
    else reset_tts_buttons();
    _critical(text_of(TTS_MSG_TITLE_ERROR), QStringLiteral("TTS播放失败: %1").arg(failure.message));
  };
  // The job captures the shared pointer, not the widget, so the document object lives until the
  // read is over even if its tab closes. The generation check is left to the done handler on the
  // controller's side.
  _text_layer_job.set(JobRunner::instance().start<std::vector<TextLayerRead>>(
      JobKind::Other, this,
      [doc, from, end, until_text](JobContext& ctx) {
        std::vector<TextLayerRead> reads;
        for (int p = from; p < end; ++p) {
          ctx.throw_if_cancelled();
          TextLayerRead r;
          r.page = p;
          r.text = read_text_layer(*doc, p, &r.error);
          reads.push_back(r);
          if (until_text && r.error.isEmpty() && !is_empty_for_edge_tts(r.text)) break;
          // A failed page ends the read in both modes. It is stored with its message, and the
          // repeated caller meets it in the memo and gets the exception from _page_text_layer.
          if (!r.error.isEmpty()) break;
        }
        return reads;
      },
      std::move(handlers)));
  return false;
}

void ReadAloudController::_forget_text_layers(const QString& filepath) {
  _text_layer_memo.erase(std::remove_if(_text_layer_memo.begin(), _text_layer_memo.end(),
                                        [&](const TextLayerMemo& m) { return m.filepath == filepath; }),
                         _text_layer_memo.end());
}

// ---------------------------------------------------------------------------------------------
// Play, pause, start

void ReadAloudController::toggle_tts_playback() {
  // Tested before anything else: while a start waits, _is_playing is still false, so a second
  // press would otherwise fall through and ask for another start.
  if (_waiting_start) {
    // Pressed again while the start waits for the device: the start is withdrawn.
    _cancel_waiting_start(QStringLiteral("朗读启动已取消"));
    return;
  }
  if (!TTS_AVAILABLE) {
    _warning(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_UNAVAILABLE));
    return;
  }
  PDFPageWidget* widget = _context.get_current_pdf_widget();
  if (!widget || !widget->document() || !widget->document()->is_open()) {
    _warning(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_OPEN_PDF_FIRST));
    return;
  }
  if (_is_playing) {
    if (!_is_paused) {
      try {
        _engine()->pause_audio();
        // Set after the engine call, so a pause that throws leaves both the flag and the button as
        // playing.
        _is_paused = true;
        _show_play_state(true);
        console_print(QStringLiteral("TTS播放已暂停"));
      } catch (const std::exception& e) {
        console_print(QStringLiteral("暂停TTS播放失败: %1").arg(what_of(e)));
      }
    } else {
      try {
        _is_paused = false;
        _show_play_state(true);
        console_print(QStringLiteral("TTS播放已继续"));
        if (_held_tts_answer) {
          // The page's audio came while paused: it starts now.
          const HeldTtsAnswer held = std::move(*_held_tts_answer);
          _held_tts_answer.reset();
          _start_playing_answer(held.path, held.words);
        } else {
          _engine()->resume_audio();
        }
      } catch (const std::exception& e) {
        console_print(QStringLiteral("继续TTS播放失败: %1").arg(what_of(e)));
      }
    }
    return;
  }
  _is_paused = false;
  const ViewState& view = widget->view();
  // In two-page view the check uses the left page of the pair, with pages counted from 0: for page
  // 7 it is 7 - 7 % 2 = 6. A repeated press on a page still being recognised then does nothing but
  // write a console line.
  if (_already_recognising(widget, view.is_dual_page_mode ? left_page_of_pair(view.current_page) : view.current_page))
    return;
  _start_when_output_ready(widget, [this](PDFPageWidget* w) {
    // The tab's view as it is when the device answers.
    if (w->view().is_dual_page_mode) {
      // Two-page view reads the one page given, while single-page view scans ahead for a page with
      // text. play_page passes through the output check once more, which starts at once when the
      // output is open.
      play_page(*w->document(), w->view().current_page);
    } else {
      _start_tts_playback_on(w);
    }
  });
}

// Runs `start` at once if the output is open, otherwise when the engine answers. The answer may
// come inside when_output_ready or later; the sequence number ties it to its request, so an answer
// to a withdrawn or replaced start is ignored.
void ReadAloudController::_start_when_output_ready(PDFPageWidget* widget, std::function<void(PDFPageWidget*)> start) {
  TTSSystem* tts = _engine();
  if (!TTS_AVAILABLE || tts->output_is_open()) {
    start(widget);  // without the capability the start refuses with its own message
    return;
  }
  const quint64 seq = ++_start_seq;
  // Stored before the engine is asked, since the answer may arrive within that call and the
  // callback drops an answer that finds no waiting start.
  _waiting_start = WaitingStart{seq, QPointer<PDFPageWidget>(widget), false};
  QPointer<ReadAloudController> self(this);
  tts->when_output_ready(this, [self, seq, start](const TTSOutputAnswer& answer) {
    if (!self || !self->_waiting_start || self->_waiting_start->seq != seq) return;  // withdrawn
    // Copied out and cleared first, so the start run from here no longer counts as waiting, and
    // may itself set a new wait.
    const WaitingStart waited = *self->_waiting_start;
    self->_waiting_start.reset();
    self->_on_output_answer(answer, waited.face_shown, waited.widget, start);
  });
  // Still waiting under the same number means the answer did not come within the call. Only then
  // is the playing face shown, and face_shown records that it has to be taken back later.
  if (_waiting_start && _waiting_start->seq == seq) {
    // Answered later, by the job: the button shows the start meanwhile.
    _waiting_start->face_shown = true;
    _show_play_state(true);
    console_print(QStringLiteral("朗读正在启动，等待音频输出设备"));
  }
}

void ReadAloudController::_on_output_answer(const TTSOutputAnswer& answer, bool face_shown, PDFPageWidget* widget,
                                            const std::function<void(PDFPageWidget*)>& start) {
  // The start sets its own face; a refusal leaves the stopped one.
  if (face_shown) _show_play_state(false);
  if (answer.kind == TTSOutputKind::EngineUnavailable) {
    _warning(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_UNAVAILABLE));
    return;
  }
  if (answer.kind == TTSOutputKind::NoDevice) {
    console_print(QStringLiteral("没有可用的音频输出设备: %1").arg(answer.detail));
    _warning(text_of(TTS_MSG_TITLE_HINT), QString::fromUtf8(TTS_NO_OUTPUT_DEVICE));
    return;
  }
  // The widget comes from a QPointer, so it is null if it was destroyed during the wait. The check
  // also catches a tab that was closed while its widget still exists.
  if (_widget_is_gone(widget)) {
    console_print(QStringLiteral("朗读启动前文档已关闭"));
    return;
  }
  start(widget);
}

// The engine's request is not withdrawn; clearing _waiting_start makes its later answer
// ineffective. The stopped face is put back only if this wait had changed it and no playback is
// running.
void ReadAloudController::_cancel_waiting_start(const QString& why) {
  if (!_waiting_start) return;
  const bool face_shown = _waiting_start->face_shown;
  _waiting_start.reset();
  if (face_shown && !_is_playing) _show_play_state(false);
  console_print(why);
}

// Hands the page or scan to the recognition thread and notes what has to happen with its result.
// The widget must not be null, as it is dereferenced here.
void ReadAloudController::_recognise_for_playback(OcrPendingMode mode, PDFPageWidget* widget, const char* job,
                                                  int page, int page_count) {
  OcrPendingRequest pending;
  pending.mode = mode;
  pending.widget = widget;
  pending.page = page;
  pending.page_count = page_count;
  pending.shown_widget = _context.get_current_pdf_widget();
  // Together with shown_widget this is the reader's place at the time of the request.
  // _reader_moved_on compares it with the current place, so any move of the view that belongs to
  // the request must come before this point.
  pending.shown_page = widget->document() ? widget->view().current_page : -1;
  _start_play_ocr_thread(_build_playback_ocr_job(widget, QString::fromLatin1(job), page), pending);
}

void ReadAloudController::start_tts_playback() { _start_tts_playback_on(_context.get_current_pdf_widget()); }

void ReadAloudController::_start_tts_playback_on(PDFPageWidget* widget) {
  if (!widget || !widget->document() || !widget->document()->is_open()) return;
  PDFDocument* doc = widget->document().get();
  try {
    const int count = doc->get_page_count();
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. For an empty document both bounds are 0, the scan range below is empty, and the
    // start ends with the message about no readable text.
    const int start = std::clamp(widget->view().current_page, 0, std::max(0, count - 1));
    if (_ocr_enabled()) {
      _recognise_for_playback(OcrPendingMode::StartTtsScan, widget, PLAYBACK_OCR_JOB_SCAN_FIRST, start, count);
      return;
    }

    // At most six text layers, read on a job, before the first request; a page turn during
    // the read starts from the page shown then.
    const int end = std::min(count, start + TTS_START_SCAN_PAGES);
    const QPointer<PDFPageWidget> alive(widget);
    // Runs on every pass, first and repeated. The second pass starts from the page shown then, so
    // a page turn during the read may need another read. With 5 pages and page 3 shown, the range
    // is 3 and 4, as end is min(5, 9).
    if (!_text_layers_at_hand(widget, start, end, true, [this, alive] { _start_tts_playback_on(alive); })) return;
    QString found_text;
    std::optional<int> found;
    for (int p = start; p < end && !found; ++p) {
      const QString text = _page_text_layer(widget, p);
      if (!is_empty_for_edge_tts(text)) {
        found = p;
        found_text = text;
      }
    }
    if (!found) {
      console_print(QStringLiteral(" 连续%1页没有文字层").arg(TTS_START_SCAN_PAGES));
      _info(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_NO_READABLE_TEXT));
      return;
    }
    // The scan may have passed over pages without text; the view then goes to the page that will
    // be heard.
    if (*found != widget->view().current_page) _show_page(widget, *found);

    const SpeechText speech = speech_text_of(found_text);
    _highlight.set_text(speech.text());
    _clear_tts_highlight_cues();
    // All state before the request: a cached page is answered, and plays, within it.
    _playing_filepath = doc->filepath;
    _playing_page = *found;
    _show_play_state(true);
    _is_playing = true;
    refresh_rate_slider();
    _context.update_window_title();
    _request_synthesis(speech, _file_info_for(widget, *found));
  } catch (const std::exception& e) {
    // Reached when a text layer cannot be read or there is no engine, among others. The playing
    // state may have been set already, so the reset below is needed to bring the button, title and
    // playing page back.
    console_print(QStringLiteral("开始TTS播放失败: %1").arg(what_of(e)));
    _critical(text_of(TTS_MSG_TITLE_ERROR), QStringLiteral("TTS播放失败: %1").arg(what_of(e)));
    reset_tts_buttons();
  }
}

void ReadAloudController::_request_synthesis(const SpeechText& speech_text, const TTSFileInfo& file_info) {
  TTSSystem* tts = _engine();
  if (_trace) console_print(QStringLiteral("🧪 朗读文本: %1").arg(speech_text.text()));
  QPointer<ReadAloudController> self(this);
  // The number of stops at the time of the request travels with the callback. A stop raises the
  // member, and _on_tts_answer then sees that the answer belongs to an earlier playback.
  const quint64 stop_count = _tts_stop_count;
  // The page starts playing with its first audio; the rest follows as it is synthesised.
  tts->speak_text_async(
      speech_text, _current_voice, _current_rate, _current_volume,
      [self, stop_count](const SpeechAnswer& answer) {
        if (self) self->_on_tts_answer(stop_count, answer);
      },
      _get_tts_ocr_config_with_source(), file_info, TTSAnswerWhen::FirstAudio);
}

void ReadAloudController::start_reading(const SpeechText& text, const QString& page_desc,
                                              const std::optional<TTSFileInfo>& file_info) {
  if (!TTS_AVAILABLE) {
    _warning(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_UNAVAILABLE));
    return;
  }
  try {
    const QString& norm = text.text();
    // While a playback is running, an empty text means this page is skipped and the next one
    // follows; otherwise the user is told there is nothing to play.
    if (text.is_empty()) {
      if (!_handle_empty_tts_page_during_playback())
        _info(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_NOTHING_TO_PLAY));
      return;
    }
    _highlight.set_text(norm);
    _clear_tts_highlight_cues();
    // A clean state for the new page; the stop comes before the request, so it does not
    // withdraw it.
    if (_is_playing) stop_tts_playback();
    console_print(QStringLiteral("开始朗读%1，文本长度: %2").arg(page_desc).arg(norm.size()));
    // Path and page are set after the stop above, because that stop clears both. If no file can be
    // resolved they stay as they are, and with neither set play_next_page ends the playback after
    // this audio instead of advancing.
    if (const std::optional<QString> path = _resolve_filepath_from_file_info(file_info)) {
      _playing_filepath = *path;
      _playing_page = file_info->page_num;
    }
    _show_play_state(true);
    _is_playing = true;
    refresh_rate_slider();
    _context.update_window_title();
    _request_synthesis(text, file_info.value_or(TTSFileInfo()));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("启动TTS播放失败: %1").arg(what_of(e)));
    _critical(text_of(TTS_MSG_TITLE_ERROR), QStringLiteral("TTS播放失败: %1").arg(what_of(e)));
    reset_tts_buttons();
  }
}

// ---------------------------------------------------------------------------------------------
// Stop and reset

void ReadAloudController::stop_tts_playback() {
  // A stop has to reach every stage that may still deliver something: a start waiting for the
  // device, a text read, a recognition, a synthesis and an answer held during a pause. The lines
  // below withdraw each in turn, then silence the engine.
  _waiting_start.reset();
  _text_layer_job.cancel();
  try {
    const bool withdrew = _play_ocr_pending.has_value();
    ++_play_ocr_seq;
    _play_ocr_pending.reset();
    if (withdrew) _ocr.hide_progress_line();
    // Raised before the audio is stopped, so an answer or player error reported from within
    // stop_audio already counts as belonging to the old playback.
    ++_tts_stop_count;
    _held_tts_answer.reset();
    if (TTSSystem* tts = _context.tts_system()) tts->stop_audio();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("停止TTS播放失败: %1").arg(what_of(e)));
  }
  // A separate block, so an engine that throws while stopping does not keep the controls and
  // timers from being reset.
  try {
    _is_paused = false;
    _show_play_state(false);
    if (_audio_check_timer) _audio_check_timer->stop();
    _reset_progress_widgets();
    _is_auto_playing = false;
    reset_tts_buttons();
    refresh_rate_slider();
    console_print(QStringLiteral("TTS播放已停止"));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("停止TTS播放失败: %1").arg(what_of(e)));
  }
}

// Also runs between two pages, so it leaves the playing state and the end-of-audio poll alone. A
// length of 0 means unknown: the poll then keeps its long interval until the next page's length is
// set.
void ReadAloudController::_reset_progress_widgets() {
  _progress_timer->stop();
  _live_synthesis = false;
  _context.readaloud_toolbar().show_progress(0);
  _set_time_label(QString::fromLatin1(TTS_TIME_LABEL_IDLE));
  _audio_duration = 0;
  _audio_duration_ms = 0;
  _progress_offset_ms = 0;
  _is_user_dragging = false;
}

// Returns state and controls to idle without touching the audio, the end-of-audio poll or the stop
// count. An audio answer still on its way is dropped by on_tts_finished as long as nothing plays
// when it comes; use stop_tts_playback to withdraw it for certain.
void ReadAloudController::reset_tts_buttons() {
  _is_playing = false;
  _is_paused = false;
  _is_auto_playing = false;
  _held_tts_answer.reset();
  _skip_next_view_follow = false;
  refresh_rate_slider();
  _show_play_state(false);
  _playing_filepath.reset();
  _playing_page.reset();
  _context.update_window_title();
  _reset_progress_widgets();
  _highlight_layout.cancel();
  try {
    _highlight.reset();
  } catch (const std::exception&) {
  }
}

void ReadAloudController::_clear_drawn_tts_highlight() {
  try {
    if (_highlight.widget()) _highlight.widget()->clear_highlight_layer(HighlightLayer::ReadAloud);
  } catch (const std::exception&) {
    // The highlight never reports to the user.
  }
}

void ReadAloudController::stop_current_playback() {
  stop_tts_playback();
  console_print(QStringLiteral("通过右键菜单停止TTS播放"));
}

// Halts both timers but changes no playback state, so the end of the audio goes unnoticed and no
// page advance follows until the poll is set up again.
void ReadAloudController::stop_audio_end_poll() {
  if (_audio_check_timer) _audio_check_timer->stop();
  _progress_timer->stop();
}

void ReadAloudController::goto_playing_page() {
  if (!_is_playing || !_playing_filepath || !_playing_page) return;
  PDFPageWidget* widget = _playing_widget();
  if (!widget) {
    _info(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_PLAYING_FILE_NOT_FOUND));
    return;
  }
  _context.make_tab_current(widget);
  const int page = *_playing_page;
  _show_page(widget, page);
  console_print(QStringLiteral("回到播放页: 第%1页").arg(page + 1));
}

void ReadAloudController::on_pdf_file_closed(const QString& filepath) {
  if (filepath.isEmpty()) return;
  // The position is taken from the open tab, so call this while the tab can still be found by its
  // path; afterwards nothing would be saved. A failure here is logged and the playback is still
  // stopped below.
  try {
    if (PDFPageWidget* widget = _context.find_pdf_widget_by_filepath(filepath)) {
      _context.remember_reading_position(widget);
      _context.save_reading_positions();
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("保存关闭文件阅读位置失败: %1").arg(what_of(e)));
  }
  if (_is_playing && _playing_filepath && *_playing_filepath == filepath) stop_tts_playback();
  // Dropped by path, so the file is read anew when it is opened again and a changed file does not
  // speak its former text.
  _forget_text_layers(filepath);
  if (_waiting_start) {
    PDFPageWidget* asked = _waiting_start->widget;
    // A waiting start whose widget is already gone is cancelled too, since it can no longer be
    // told which file it was for.
    if (!asked || !asked->document() || asked->document()->filepath == filepath)
      _cancel_waiting_start(QStringLiteral("朗读启动已取消：文档已关闭"));
  }
  try {
    PDFPageWidget* shown = _highlight.widget();
    if (shown && shown->document() && shown->document()->filepath == filepath) _highlight.reset();
  } catch (const std::exception&) {
  }
}

// ---------------------------------------------------------------------------------------------
// The page widget's entries

bool ReadAloudController::_already_recognising(PDFPageWidget* widget, int page) const {
  // The page advance is left out, so pressing play on a page being recognised for it is not
  // refused here. For a scan the page compared is the one it started from, not the one it has
  // reached.
  if (!_play_ocr_pending || !_play_ocr_thread || _play_ocr_pending->mode == OcrPendingMode::PlayNext) return false;
  if (_play_ocr_pending->widget != widget || _play_ocr_pending->page != page) return false;
  console_print(QStringLiteral("第%1页正在识别文字，请稍候").arg(page + 1));
  return true;
}

// True once the tab is gone, another tab is shown, or the page differs from the one noted by
// _recognise_for_playback. The last two tell a reader who turned away from one still waiting at
// the same place.
bool ReadAloudController::_reader_moved_on(const OcrPendingRequest& request) const {
  if (!request.widget || !request.widget->document()) return true;
  return _context.get_current_pdf_widget() != request.shown_widget ||
         request.widget->view().current_page != request.shown_page;
}

// Compares the document's address, not its path, so the caller's very object must belong to an
// open tab; anything else gives nullptr and play_page does nothing.
PDFPageWidget* ReadAloudController::_widget_of(const PDFDocument& document) const {
  for (PDFPageWidget* w : _context.open_pdf_widgets())
    if (w->document().get() == &document) return w;
  return nullptr;
}

void ReadAloudController::_show_page(PDFPageWidget* widget, int page) {
  widget->go_to_page(PageIndex(page));
}

void ReadAloudController::play_page(const PDFDocument& document, int page_index) {
  PDFPageWidget* widget = _widget_of(document);
  if (!widget) return;
  if (_already_recognising(widget, page_index)) return;
  // The page given is read, not shown: the view moves only when its audio starts.
  _start_when_output_ready(widget, [this, page_index](PDFPageWidget* w) {
    // The start may run long after play_page has returned, when the device answers, so errors have
    // to be caught inside the callback and not around the call.
    try {
      _play_single_page(w, page_index);
    } catch (const std::exception& e) {
      console_print(QStringLiteral("播放页面失败: %1").arg(what_of(e)));
      _warning(text_of(TTS_MSG_TITLE_ERROR), QStringLiteral("播放页面失败: %1").arg(what_of(e)));
    }
  });
}

void ReadAloudController::_play_single_page(PDFPageWidget* widget, int page_index) {
  if (!widget || !widget->document() || !widget->document()->handle()) return;
  PDFDocument* doc = widget->document().get();
  const int count = doc->get_page_count();
  const int page = std::clamp(page_index, 0, std::max(0, count - 1));
  if (_ocr_enabled()) {
    _recognise_for_playback(OcrPendingMode::PlaySingle, widget, PLAYBACK_OCR_JOB_SINGLE, page, count);
    return;
  }
  const QPointer<PDFPageWidget> alive(widget);
  // Asks for exactly one page. The repeated call passes the QPointer, which is null if the tab was
  // destroyed meanwhile, and the first check of this method then ends it quietly.
  if (!_text_layers_at_hand(widget, page, page + 1, false, [this, alive, page] { _play_single_page(alive, page); }))
    return;
  // Here a read error does not arrive as an exception: page_speech_text logs it and gives an empty
  // text, which leads to the message below.
  const SpeechText text = page_speech_text(widget, page);
  if (text.is_empty()) {
    _info(text_of(TTS_MSG_TITLE_HINT), tts_page_has_no_text_message(page));
    return;
  }
  start_reading(text, tts_page_desc(page), _file_info_for(widget, page));
}

SpeechText ReadAloudController::page_speech_text(PDFPageWidget* widget, int page_num) {
  try {
    QString raw;
    // With recognition on, the text layer is not used at all. Without a set _page_ocr_text
    // function, only the current tab can be recognised; for another tab the result is an empty
    // text.
    if (_ocr_enabled()) {
      if (_page_ocr_text) {
        raw = _page_ocr_text(widget, page_num);
      } else if (widget == _context.get_current_pdf_widget()) {
        // Interactive page OCR reads the current tab's document.
        raw = _ocr.extract_text_with_ocr(page_num);
      }
    } else {
      raw = _page_text_layer(widget, page_num);
    }
    return speech_text_of(raw);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("提取第%1页文本失败: %2").arg(page_num + 1).arg(what_of(e)));
    return SpeechText();
  }
}

// Reads first_page and the one after it, without rounding to a pair, so the caller passes the left
// page. In a document of 5 pages, first_page 4 has no partner (5 < 5 is false) and its text is
// joined with an empty one.
SpeechText ReadAloudController::pair_speech_text(PDFPageWidget* widget, int first_page) {
  if (!widget || !widget->document()) return SpeechText();
  const int page = first_page;
  // Recognition may wait in a nested event loop in which the tab closes.
  const QPointer<PDFPageWidget> alive(widget);
  const SpeechText first = page_speech_text(widget, page);
  if (!alive || !alive->document()) return first;
  const SpeechText second =
      page + 1 < widget->document()->get_page_count() ? page_speech_text(widget, page + 1) : SpeechText();
  return SpeechText::joined(first, second);
}

// Calls `done` either within this call or later from a job. A newer request cancels the older one,
// and a cancelled request or a document closed during the read ends without a call to `done`, so
// callers must not rely on getting one.
void ReadAloudController::speech_text_when_read(PDFPageWidget* widget, int first_page, int pages,
                                               SpeechTextDone done) {
  _export_text_job.cancel();
  auto compose = [this, first_page, pages](PDFPageWidget* w) {
    return pages > 1 ? pair_speech_text(w, first_page) : page_speech_text(w, first_page);
  };
  if (!widget || !widget->document() || !widget->document()->is_open() || _ocr_enabled() || _text_layers_read_here) {
    done(widget && widget->document() ? compose(widget) : SpeechText());
    return;
  }
  const std::shared_ptr<PDFDocument> doc = widget->document();
  // A page count below 1 is taken as 1, and the range is cut at the document's end.
  const int end = std::min(first_page + std::max(1, pages), doc->get_page_count());
  // Only pages missing from the memo are read, and unlike the playback scan the job does not stop
  // at the first text or error, because the composed text needs each page of the range.
  std::vector<int> unread;
  for (int p = first_page; p < end; ++p)
    if (!_memo_of(doc.get(), p)) unread.push_back(p);
  if (unread.empty()) {
    done(compose(widget));
    return;
  }
  const QPointer<PDFPageWidget> alive(widget);
  auto usable = [alive, doc] { return alive && alive->document() == doc && doc->is_open(); };
  JobHandlers<std::vector<TextLayerRead>> handlers;
  handlers.done = [this, usable, alive, doc, compose, done](JobId id, std::vector<TextLayerRead> reads) {
    if (!_export_text_job.is_current(id)) return;
    _export_text_job.clear();
    if (!usable()) return;
    // compose() below finds the pages through the memo, so they are stored first. A page stored
    // with an error becomes an empty text there, and the other page of a pair is still used.
    for (const TextLayerRead& r : reads) _remember_text_layer(doc.get(), r.page, r.text, r.error);
    done(compose(alive));
  };
  handlers.failed = [this, usable, alive, compose, done](JobId id, const JobFailure& f) {
    if (!_export_text_job.is_current(id)) return;
    _export_text_job.clear();
    // No thread to read on: read here rather than not at all.
    if (f.kind == JobFailureKind::CouldNotStart && usable()) done(compose(alive));
  };
  _export_text_job.set(JobRunner::instance().start<std::vector<TextLayerRead>>(
      JobKind::Export, this,
      [doc, unread](JobContext& ctx) {
        std::vector<TextLayerRead> reads;
        for (int p : unread) {
          ctx.throw_if_cancelled();
          TextLayerRead r;
          r.page = p;
          r.text = read_text_layer(*doc, p, &r.error);
          reads.push_back(r);
        }
        return reads;
      },
      std::move(handlers)));
}

// ---------------------------------------------------------------------------------------------
// The synthesis answer and the page's audio

void ReadAloudController::_on_tts_answer(quint64 stop_count, const SpeechAnswer& answer) {
  // Has to come before the comparison of stop counts: a request withdrawn by a stop is also an
  // outdated one, and would otherwise be reported to the user as a failed synthesis.
  if (answer.is_cancelled()) {
    // Only a stop or a newer page withdraws a synthesis: nothing to tell or to undo.
    console_print(QStringLiteral("朗读请求的语音合成已取消"));
    return;
  }
  if (stop_count != _tts_stop_count) {
    // Requested before the latest stop: never played, and never the end of a later playback.
    if (answer.is_audio() || answer.is_empty_text()) {
      console_print(QStringLiteral("TTS已生成，但用户已停止，跳过自动播放"));
    } else {
      console_print(QStringLiteral("已停止的朗读请求失败: %1").arg(answer.message));
      _warning(text_of(TTS_MSG_TITLE_HINT), QStringLiteral("语音生成失败: %1").arg(answer.message));
    }
    return;
  }
  on_tts_finished(answer);
}

void ReadAloudController::on_tts_finished(const SpeechAnswer& answer) {
  if (answer.is_empty_text()) {
    if (_handle_empty_tts_page_during_playback()) return;
    _info(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_NOTHING_TO_PLAY));
    reset_tts_buttons();
    return;
  }
  if (!answer.is_audio()) {
    _warning(text_of(TTS_MSG_TITLE_HINT), QStringLiteral("语音生成失败: %1").arg(answer.message));
    reset_tts_buttons();
    return;
  }
  // Catches a reset that did not raise the stop count, such as the one after a playback error, so
  // the audio does not start in an idle state.
  if (!_is_playing && !_is_auto_playing) {
    console_print(QStringLiteral("TTS已生成，但用户已停止，跳过自动播放"));
    return;
  }
  const TTSWordBoundaryList words = answer.words.value_or(TTSWordBoundaryList());
  if (_is_paused) {
    console_print(QStringLiteral("TTS已生成，但当前处于暂停状态，跳过自动播放"));
    // Kept until play is pressed again, when toggle_tts_playback starts it through the same
    // method. A stop or reset in the meantime discards it.
    _held_tts_answer = HeldTtsAnswer{answer.path, words};
    return;
  }
  _start_playing_answer(answer.path, words);
}

// Turns a finished or growing audio file into a running playback: prepares the highlight, starts
// the player, then sets the length, view and timers. Errors before the player runs end in
// reset_tts_buttons, so the page does not stay marked as playing.
void ReadAloudController::_start_playing_answer(const QString& path, const TTSWordBoundaryList& answered_words) {
  try {
    _clear_drawn_tts_highlight();
    _clear_tts_highlight_plan();
    TTSSystem* tts = _engine();
    // Heard while synthesised: its words so far, more than the answer had if it was held.
    const std::optional<TTSLiveProgress> live = tts->live_progress(path);
    const TTSWordBoundaryList words = live ? tts->live_words(path) : answered_words;
    const bool tracking = _ocr.speech_settings().highlight_tracking;
    // The page's text layer is laid out once the audio plays, so the page starts at once;
    // a plan that needs no layout (paragraph boxes) is made here as before.
    _highlight_layout.cancel();
    // Three cases follow. With a layout input, the plan is made by a job after the audio starts.
    // Without one, it is made now from the word boundaries if there are words and a text. If that
    // gives no plan, another is tried once the length is known.
    std::optional<TtsPageLayoutInput> layout;
    if (tracking) layout = _highlight.layout_input(_plan_context(&words));
    bool planned = false;
    if (tracking && !layout && !words.empty() && !_highlight.text().isEmpty())
      planned = _build_tts_highlight_plan_before_play(words);

    QPointer<ReadAloudController> self(this);
    const quint64 stop_count = _tts_stop_count;
    // Set before play_audio, so an error raised while the file is being opened is reported as
    // well. Each page replaces the handler and gives it the current stop count, which makes a late
    // report from an earlier playback recognisable.
    tts->on_playback_error = [self, stop_count](const QString& detail) {
      // Reported from inside the player: acted on once the player has returned.
      QTimer::singleShot(0, self, [self, stop_count, detail] {
        if (self) self->_on_player_failed(stop_count, detail);
      });
    };
    if (!tts->play_audio(path)) {
      if (!tts->playback_error().isEmpty()) console_print(tts->playback_error());
      const bool no_device = tts->playback_error() == QString::fromUtf8(TTS_NO_OUTPUT_DEVICE);
      _warning(text_of(TTS_MSG_TITLE_HINT), no_device ? tts->playback_error() : text_of(TTS_MSG_AUDIO_PLAY_FAILED));
      reset_tts_buttons();
      return;
    }
    console_print(QStringLiteral("音频播放开始"));
    try {
      tts->set_playback_rate(1.0);
    } catch (const std::exception&) {
    }
    // Heard while synthesised: the length is an estimate and the plan grows until it ends.
    _live_synthesis = live && live->running;
    // The number of words the first plan covers and the time it was made; _follow_live_synthesis
    // measures growth and the rebuild interval from these two.
    _live_words_planned = words.size();
    _live_plan_clock.start();

    const double seconds = tts->get_audio_duration(path);
    if (seconds > 0) {
      _audio_duration = seconds;
      _audio_duration_ms = qint64(seconds * 1000.0);
      _progress_offset_ms = 0;
      _is_user_dragging = false;
      _progress_timer->start(TTS_PROGRESS_TICK_MS);
      console_print(QStringLiteral("音频时长: %1秒 (%2ms)").arg(seconds, 0, 'f', 2).arg(_audio_duration_ms));
      _highlight.forget_followed_cue();
      try {
        _sync_view_to_tts_playing_page();
      } catch (const std::exception&) {
      }
      _schedule(TTS_PRECACHE_START_DELAY_MS, [self] {
        if (self) self->_precache_next_page_after_current_cached();
      });
      // A layout is drawn when its job ends, at the position reached by then. Without one, the
      // highlight is drawn at once from position 0.
      if (layout) {
        _start_highlight_layout(std::move(*layout), words);
      } else {
        if (tracking && !planned) _build_tts_highlight_plan_after_play();
        if (tracking) _update_tts_highlight(0);
      }
    } else {
      console_print(QStringLiteral("无法获取音频时长，进度条将不显示"));
    }
    // Set up even when the length is unknown. The end of the page is found by asking whether the
    // audio is still busy, so the advance works without a progress bar.
    setup_audio_end_callback();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("启动TTS播放失败: %1").arg(what_of(e)));
    _critical(text_of(TTS_MSG_TITLE_ERROR), QStringLiteral("TTS播放失败: %1").arg(what_of(e)));
    reset_tts_buttons();
  }
}

void ReadAloudController::_follow_live_synthesis() {
  if (!_live_synthesis) return;
  TTSSystem* tts = _engine();
  const QString path = tts->current_audio_file;
  const std::optional<TTSLiveProgress> live = tts->live_progress(path);
  // No live record for the file: the last known length stays in use and the following ends.
  if (!live) {
    _live_synthesis = false;
    return;
  }
  const qint64 position = _audio_position_ms();
  // Never reached while it runs: the tick would take the page as played through.
  _audio_duration_ms = live->running ? std::max(live->estimated_ms, position + TTS_AUDIO_END_POLL_MS)
                                     : std::max<qint64>(1, live->estimated_ms);
  // While synthesis runs, the length is kept at least one long poll ahead of the position: at
  // 58000 ms with an estimate of 58500 ms it becomes 59000 ms. Once it has ended, the final value
  // is used as it is, but not below 1 ms, which keeps it distinct from the 0 for an unknown
  // length.
  _audio_duration = double(_audio_duration_ms) / 1000.0;
  const bool tracking = _ocr.speech_settings().highlight_tracking;
  // Both conditions are needed: new words have come and the interval since the last plan has
  // passed. The end of the synthesis forces one more plan below regardless of either, so the last
  // words are covered.
  const bool grew = live->word_count > _live_words_planned && _live_plan_clock.elapsed() >= TTS_LIVE_PLAN_REBUILD_MS;
  if (!live->running) {
    _live_synthesis = false;
    console_print(QStringLiteral("音频生成完毕，时长: %1ms").arg(_audio_duration_ms));
  }
  if (tracking && (grew || !live->running)) _rebuild_live_highlight_plan(tts->live_words(path));
}

void ReadAloudController::_rebuild_live_highlight_plan(const TTSWordBoundaryList& words) {
  if (std::optional<TtsPageLayoutInput> layout = _highlight.layout_input(_plan_context(&words))) {
    // Noted when the job starts, not when it ends, so the next ticks do not ask again for the same
    // words. The plan in use is not cleared on this path and goes on serving until the new layout
    // is applied.
    _live_words_planned = words.size();
    _live_plan_clock.restart();
    _start_highlight_layout(std::move(*layout), words);
    return;
  }
  _clear_tts_highlight_plan();
  const bool planned =
      !words.empty() && !_highlight.text().isEmpty() && _build_tts_highlight_plan_before_play(words);
  if (!planned) _build_tts_highlight_plan_after_play();
  _live_words_planned = words.size();
  _live_plan_clock.restart();
  _update_tts_highlight(_audio_position_ms());
}

void ReadAloudController::_start_highlight_layout(TtsPageLayoutInput input, const TTSWordBoundaryList& words) {
  QPointer<ReadAloudController> self(this);
  // A copy that outlives the caller's list. More words may arrive during the job, but the plan
  // must be made from the same words the layout was computed for, so these travel with the
  // handler.
  auto heard = std::make_shared<const TTSWordBoundaryList>(words);
  JobHandlers<TtsPageLayout> handlers;
  handlers.done = [self, heard](JobId id, TtsPageLayout layout) {
    if (!self || !self->_highlight_layout.is_current(id)) return;
    self->_highlight_layout.clear();
    self->_apply_highlight_layout(*heard, layout);
  };
  handlers.failed = [self](JobId id, const JobFailure& failure) {
    if (!self || !self->_highlight_layout.is_current(id)) return;
    self->_highlight_layout.clear();
    if (failure.kind != JobFailureKind::Cancelled)
      console_print(QStringLiteral("构建朗读高亮失败: %1").arg(failure.message));
  };
  const JobId id = JobRunner::instance().start<TtsPageLayout>(
      JobKind::Other, this, [input = std::move(input)](JobContext&) { return lay_out_tts_page(input); },
      std::move(handlers));
  // The handlers act only if their id is the one stored here. A later layout replaces it, which
  // makes the result of the earlier job count for nothing even if it arrives last.
  _highlight_layout.set(id);
}

void ReadAloudController::_apply_highlight_layout(const TTSWordBoundaryList& words, const TtsPageLayout& layout) {
  // The job may end after the playback has; its result must not draw on an idle page.
  if (!_is_playing && !_is_auto_playing) return;
  try {
    _highlight.plan_from_layout(_plan_context(&words), layout);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("构建朗读高亮失败: %1").arg(what_of(e)));
    _highlight.clear_plan();
  }
  // Drawn at the position now, not at 0, because the audio has gone on while the layout was
  // computed.
  _update_tts_highlight(_audio_position_ms());
}

void ReadAloudController::_on_player_failed(quint64 stop_count, const QString& detail) {
  // The same failure can be reported twice, by the player's callback and by the poll. The first
  // report stops the playback, which clears _is_playing and raises the count, so the second
  // returns here and the user gets one warning.
  if (stop_count != _tts_stop_count || !_is_playing) return;
  console_print(QStringLiteral("播放音频失败: %1").arg(detail));
  stop_tts_playback();
  _warning(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_AUDIO_PLAY_FAILED));
}

// Returns false when nothing plays, leaving the message to the caller. Otherwise the advance is
// scheduled instead of called directly, so a run of empty pages does not nest calls and a stop can
// still come in between.
bool ReadAloudController::_handle_empty_tts_page_during_playback() {
  if (!_is_auto_playing && !_is_playing) return false;
  console_print(QStringLiteral("当前页无有效朗读文本，跳过并播下一页"));
  QPointer<ReadAloudController> self(this);
  const quint64 stop_count = _tts_stop_count;
  _schedule(TTS_EMPTY_PAGE_SKIP_MS, [self, stop_count] {
    // A stop in between already returned to Idle; a later playback is not moved on.
    if (!self) return;
    if (stop_count != self->_tts_stop_count) return;
    self->play_next_page();
  });
  return true;
}

// ---------------------------------------------------------------------------------------------
// End of audio and the page advance

void ReadAloudController::setup_audio_end_callback() {
  if (!TTS_AVAILABLE) return;
  // deleteLater is needed because this can run inside the old timer's own timeout:
  // check_audio_status, on_audio_finished, play_next_page, start_reading, and a cached answer that
  // starts playing at once. Deleting the timer directly would destroy it while it is still
  // emitting.
  if (_audio_check_timer) {
    _audio_check_timer->stop();
    _audio_check_timer->deleteLater();
  }
  _audio_check_timer = new QTimer(this);
  // Its last waits are a few milliseconds, which a coarse timer would round up.
  _audio_check_timer->setTimerType(Qt::PreciseTimer);
  _audio_check_timer->setInterval(TTS_AUDIO_END_POLL_MS);
  connect(_audio_check_timer, &QTimer::timeout, this, &ReadAloudController::check_audio_status);
  _audio_check_timer->start();
}

void ReadAloudController::check_audio_status() {
  try {
    // Checked before the busy test, so a player that is not busy because it is paused is not taken
    // for the end of the page.
    if (_is_paused) {
      // A page paused in its last moments is not polled every few milliseconds.
      if (_audio_check_timer && _audio_check_timer->interval() < TTS_AUDIO_END_NEAR_POLL_MS)
        _audio_check_timer->start(TTS_AUDIO_END_NEAR_POLL_MS);
      return;
    }
    if (!TTS_AVAILABLE) {
      if (_audio_check_timer) _audio_check_timer->stop();
      return;
    }
    TTSSystem* tts = _engine();
    // Comes before the busy test for the same kind of reason: a failed player may no longer be
    // busy, and the page would count as read and the advance would run through the document.
    if (!tts->playback_error().isEmpty()) {
      // A player that gave up on the file: the page did not end, playback did.
      if (_audio_check_timer) _audio_check_timer->stop();
      _on_player_failed(_tts_stop_count, tts->playback_error());
      return;
    }
    if (tts->is_audio_busy()) {
      if (_audio_duration_ms > 0 && !_is_user_dragging) _tighten_audio_end_poll(_audio_position_ms());
      return;
    }
    // Stopped before on_audio_finished, not after: that call may already start the next page and
    // set up a new timer in this member, which a later stop would silence.
    if (_audio_check_timer) _audio_check_timer->stop();
    on_audio_finished();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("检查音频状态失败: %1").arg(what_of(e)));
    if (_audio_check_timer) _audio_check_timer->stop();
  }
}

void ReadAloudController::_tighten_audio_end_poll(qint64 position_ms) {
  if (!_audio_check_timer || !_audio_check_timer->isActive()) return;
  // By the rule of tts_audio_end_poll_interval_ms, 2000 ms left gives the 1000 ms wait and 500 ms
  // left gives 40 ms. The timer is restarted only on a change, since each start() begins the wait
  // anew.
  const int interval = tts_audio_end_poll_interval_ms(_audio_duration_ms - position_ms);
  // Also back to the long wait after a seek away from the end.
  if (interval != _audio_check_timer->interval()) _audio_check_timer->start(interval);
}

void ReadAloudController::on_audio_finished() {
  console_print(QStringLiteral("当前页面音频播放完成"));
  // The progress timer stops here, so no tick works with the finished page's length while the next
  // page is being prepared.
  _reset_progress_widgets();
  if (_is_playing || _is_auto_playing) {
    play_next_page();
  } else {
    reset_tts_buttons();
  }
}

void ReadAloudController::play_next_page() {
  try {
    // Also runs as a delayed callback and after a text read, so the playing file and its tab are
    // looked up afresh each time; if either is missing the playback ends.
    if (!_playing_filepath || !_playing_page) {
      reset_tts_buttons();
      return;
    }
    PDFPageWidget* widget = _playing_widget();
    if (!widget || !widget->document()) {
      reset_tts_buttons();
      return;
    }
    PDFDocument* doc = widget->document().get();
    const int count = doc->get_page_count();
    // Pages count from 0: with 10 pages, page 9 is the last and 9 >= 9 ends the playback. The
    // reset comes before the message, so the controls are idle when it is shown.
    if (*_playing_page >= count - 1) {
      console_print(QStringLiteral("已播放到最后一页，停止自动播放"));
      reset_tts_buttons();
      _info(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_ALL_PAGES_PLAYED));
      return;
    }
    const int next = *_playing_page + 1;
    // The next page's text comes from a job; the advance runs again once it is in (a stop
    // during the read drops it).
    if (!_ocr_enabled() && !_text_layers_at_hand(widget, next, next + 1, false, [this] { play_next_page(); })) return;
    console_print(QStringLiteral("自动播放下一页: %1").arg(next + 1));
    // State changes start here, after the text read. That read runs this method again from the
    // top, and had _playing_page been moved before it, the second pass would skip a page.
    _is_auto_playing = true;
    _playing_page = next;
    _context.make_tab_current(widget);

    // Two-page view showing pages 4 and 5 has current_page 4, so moving on to 5 needs no change of
    // view, while 6 does. The value is taken before anything moves the view.
    const bool right_of_shown_pair = widget->view().is_dual_page_mode && next == widget->view().current_page + 1;
    const auto show_next = [&] {
      if (!right_of_shown_pair) _show_page(widget, next);
    };

    if (_ocr_enabled()) {
      // Must come before the recognition request, which notes the page shown. In the other order
      // the move made by the advance itself would look like the reader turning the page.
      show_next();
      _recognise_for_playback(OcrPendingMode::PlayNext, widget, PLAYBACK_OCR_JOB_SINGLE, next, count);
      return;
    }

    // The text is read before the view moves, so it does not wait for the PDFium lock behind
    // the new page's render; and the synthesis starts before the view waits up to a frame for
    // that render, so the two overlap instead of adding up in the gap between pages.
    const QString text = _page_text_layer(widget, next);
    const SpeechText speech = speech_text_of(text);
    if (speech.is_empty()) {
      show_next();
      // _playing_page already names the empty page, so the delayed call goes on from it: if 5 is
      // empty, the next try is 6. An empty last page ends the playback here.
      if (next < count - 1) {
        QPointer<ReadAloudController> self(this);
        const quint64 stop_count = _tts_stop_count;
        _schedule(TTS_EMPTY_PAGE_SKIP_MS, [self, stop_count] {
          if (self && stop_count == self->_tts_stop_count) self->play_next_page();
        });
      } else {
        reset_tts_buttons();
        _info(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_ALL_PAGES_PLAYED));
      }
      return;
    }
    const QPointer<PDFPageWidget> alive(widget);
    // While a playback is running, start_reading stops it first, which clears the playing page and
    // raises the stop count, and then sets both path and page again from the file info given here.
    // The checks after the call therefore test whether this page is still the one playing.
    start_reading(speech, tts_page_desc(next), _file_info_for(widget, next));
    // A page answered from the cache has moved the view already, as its audio started.
    if (alive && alive->document() && _is_playing && _playing_page == next && !right_of_shown_pair) {
      const ViewState& v = alive->view();
      // In two-page view the widget's current page is the left one, so page 7 is compared as 6.
      // Continuous view is moved in any case, without relying on the page number.
      const int shown = v.is_dual_page_mode ? left_page_of_pair(next) : next;
      if (v.current_page != shown || v.is_continuous_page_mode) _show_page(alive, next);
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("播放下一页失败: %1").arg(what_of(e)));
    reset_tts_buttons();
  }
}

void ReadAloudController::_sync_view_to_tts_playing_page() {
  try {
    if (!_playing_filepath || !_playing_page) return;
    // A one-time request to leave the view alone: it is used up by this audio start, and the next
    // page is followed again. reset_tts_buttons clears it too, so it does not carry over into a
    // later playback.
    if (_skip_next_view_follow) {
      _skip_next_view_follow = false;
      return;
    }
    PDFPageWidget* widget = _playing_widget();
    if (!widget || !widget->document()) return;
    _context.make_tab_current(widget);
    const int count = widget->document()->get_page_count();
    if (count <= 0) return;
    const int page = std::clamp(*_playing_page, 0, count - 1);
    const ViewState& view = widget->view();
    // The same rounding as in the advance, so a right-hand page counts as shown when its pair is.
    // The count was checked above because clamp needs an upper bound of at least 0.
    const int shown = view.is_dual_page_mode ? left_page_of_pair(page) : page;
    if (!view.is_continuous_page_mode && view.current_page == shown) {
      // Shown already (the advance moved it, or the reader was there): its picture is not
      // made again, which would hold the GUI thread up to a frame as the audio starts.
      _context.update_toolbar_for_current_tab();
      return;
    }
    _show_page(widget, page);
  } catch (const std::exception&) {
    // The view is left where it is.
  }
}
