// The OCR hand-off of read-aloud: one recognition held at a time, stale answers dropped, the
// recognised text going on into the playback.
#include <QTimer>

#include <stdexcept>

#include "core/console.h"
#include "core/pdf_document.h"
#include "ocr/cloud_ocr_types.h"
#include "ocr/ocr_controller.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/readaloud_context.h"
#include "text/text_normalize.h"
#include "view/pdf_page_widget.h"

namespace {

// Carries one read-aloud recognition from request to speech. _build_playback_ocr_job fills the job
// from the document and settings, and _start_play_ocr_thread numbers it, replaces the previous
// worker and starts the new one. The worker pointer and the pending request are shared state: an
// answer is used only if its sender is the current worker and its number matches the request still
// pending. The request's mode then decides whether the text starts a playback, continues to the
// next page or reads a single page, and the worker is retired after its answer.
QString what_of(const std::exception& e) { return QString::fromUtf8(e.what()); }
QString text_of(const char* s) { return QString::fromUtf8(s); }

// A worker that cannot be made fails as the real one does without its dependencies.
class UnavailablePlaybackOcrWorker : public PlaybackOcrWorker {
 public:
  void start() override {
    // The failure is posted rather than emitted at once, so it arrives after
    // _start_play_ocr_thread has shown its progress line and the failure handler can hide it.
    // Deleting the worker first cancels it.
    QTimer::singleShot(0, this, [this] { emit failed(QStringLiteral("OCR 依赖不可用")); });
  }
  bool is_running() const override { return false; }
};

}  // namespace

PlaybackOcrJob ReadAloudController::_build_playback_ocr_job(PDFPageWidget* widget, const QString& job, int page) const {
  PlaybackOcrJob spec;
  spec.job = job;
  const PDFDocument* doc = widget->document().get();
  // The file that is rendered may differ from the one that names the cache, so the two paths are
  // kept apart.
  spec.pdfium_path = doc->loaded_path.isEmpty() ? doc->filepath : doc->loaded_path;
  spec.cache_filepath = doc->filepath;
  spec.page_count = doc->get_page_count();
  // Only the fields of the requested kind are filled; the others keep their zero defaults.
  if (job == QLatin1String(PLAYBACK_OCR_JOB_SCAN_FIRST)) {
    spec.scan_start = page;
    spec.scan_max = TTS_START_SCAN_PAGES;
  } else {
    spec.page_num = page;
  }
  spec.rotation = widget->view().rotation;
  const OcrConfig& config = _ocr.ocr_config();
  // A configured value of zero or less falls back to 200.
  spec.ocr_dpi = config.ocr_dpi > 0 ? config.ocr_dpi : 200;
  spec.preserve_format = config.preserve_text_format;
  spec.column_detection = config.column_detection;
  const CloudOcrCredentials& cloud = cloud_ocr_environment();
  spec.auth_token = cloud.auth_token;
  spec.is_logged_in = _context.is_cloud_logged_in();
  spec.paddle_token = cloud.paddleocr_token;
  spec.paddle_api_url = cloud.paddleocr_jobs_url;
  spec.paddle_api_urls = cloud.paddleocr_api_urls;
  return spec;
}

void ReadAloudController::_start_play_ocr_thread(PlaybackOcrJob spec, OcrPendingRequest pending) {
  ++_play_ocr_seq;
  // The same number goes into the request and the job, and the answer brings it back. If request 7
  // is withdrawn or replaced by 8, an answer numbered 7 no longer matches.
  pending.seq = _play_ocr_seq;
  spec.pending_seq = _play_ocr_seq;
  if (!spec.toolbar_progress) spec.toolbar_progress = true;

  OcrController& ocr = _ocr;
  try {
    // Pages recognised before (in memory or in the file) come back as cache hits.
    ocr.load_cache_file(spec.cache_filepath);
  } catch (const std::exception&) {
  }
  // Copied only after the file was loaded, so that pages stored there are included. If loading
  // failed, recognition goes on with what memory holds.
  spec.memory_cache = ocr.ocr_cache().ocr_cache_copy(spec.cache_filepath);
  if (!spec.require_highlight_rects) spec.require_highlight_rects = ocr.speech_settings().highlight_tracking;

  // A copy-text or extract-text recognition finishes unseen; read-aloud takes over.
  ocr.retire_page_text_jobs();
  _ocr.hide_progress_line();
  // Only the newest read-aloud recognition is ever heard of.
  if (_play_ocr_thread) {
    PlaybackOcrWorker* old = _play_ocr_thread;
    // Cleared before retiring, so the member never points at a worker that is on its way to
    // deletion.
    _play_ocr_thread = nullptr;
    _retire_play_ocr_thread(old);
  }

  // Stored before the worker is made and started, since an answer without a pending request is
  // dropped.
  _play_ocr_pending = pending;
  std::unique_ptr<PlaybackOcrWorker> made;
  made = _ocr_worker_factory ? _ocr_worker_factory(spec) : make_page_ocr_worker(ocr, spec);
  if (!made) made = std::make_unique<UnavailablePlaybackOcrWorker>();
  // From here no smart pointer owns the worker; it lives until _retire_play_ocr_thread deletes it.
  PlaybackOcrWorker* worker = made.release();
  _play_ocr_thread = worker;
  // The lambdas carry the worker along so the handlers can compare it with the current one.
  connect(worker, &PlaybackOcrWorker::extract_done, this,
          [this, worker](const PlaybackOcrResult& result) { _on_ocr_playback_thread_finished(worker, result); });
  connect(worker, &PlaybackOcrWorker::failed, this,
          [this, worker](const QString& msg) { _on_ocr_playback_thread_failed(worker, msg); });
  connect(worker, &PlaybackOcrWorker::toolbar_progress, this,
          [this](int value, int maximum, const QString& message) {
            _ocr.show_progress_line(value, maximum, message);
          });
  worker->start();
  // A recognition takes many seconds: the thin line runs until its answer (a cloud job
  // reports its own progress on it).
  const int shown = pending.mode == OcrPendingMode::StartTtsScan ? pending.page : spec.page_num;
  _ocr.show_progress_line(0, 0, QStringLiteral("正在识别第%1页文字…").arg(shown + 1));
  console_print(QStringLiteral("朗读: 正在识别第%1页文字…").arg(shown + 1));
}

void ReadAloudController::_on_ocr_playback_thread_finished(PlaybackOcrWorker* sender, const PlaybackOcrResult& result) {
  // Touches nothing when the sender was replaced, since the progress line and the pending request
  // then belong to the newer worker.
  if (!sender || sender != _play_ocr_thread) return;
  _play_ocr_thread = nullptr;
  // The request is copied and both members are cleared before the answer is used, so a recognition
  // started during the handling below is not wiped out afterwards.
  const std::optional<OcrPendingRequest> request = _play_ocr_pending;
  _play_ocr_pending.reset();
  if (!request || result.pending_seq != request->seq) {
    // Withdrawn by a stop, or replaced: dropped without a word.
    _ocr.hide_progress_line();
    _retire_play_ocr_thread(sender);
    return;
  }
  _ocr.hide_progress_line();
  try {
    OcrController& ocr = _ocr;
    // The job kind must fit the request's mode. A pair that does not fit runs none of the
    // branches, and the worker is just retired.
    const bool single = result.job == QLatin1String(PLAYBACK_OCR_JOB_SINGLE);
    const bool scan = result.job == QLatin1String(PLAYBACK_OCR_JOB_SCAN_FIRST);
    PDFPageWidget* widget = request->widget;
    auto merge_pages = [&] {
      // Stops at the shorter of the two lists, so a page without a result is never read.
      for (size_t i = 0; i < result.pages.size() && i < result.results.size(); ++i) {
        ocr.merge_page_result(widget->document()->filepath, result.pages[i], &result.results[i]);
      }
    };
    auto text_of_page = [&](int page) -> QString {
      for (size_t i = 0; i < result.pages.size() && i < result.results.size(); ++i) {
        if (result.pages[i] == page) return result.results[i].text;
      }
      // When the page is not listed, the first result's text stands in; without results the text
      // is empty.
      return result.results.empty() ? QString() : result.results.front().text;
    };

    // A reader who moved on during a start's recognition stays where they are.
    _skip_next_view_follow = request->mode != OcrPendingMode::PlayNext && _reader_moved_on(*request);
    if (request->mode == OcrPendingMode::StartTtsScan && scan) {
      if (!_widget_is_gone(widget)) {
        merge_pages();
        _start_ocr_found_page(*request, result);
      }
    } else if (request->mode == OcrPendingMode::PlayNext && single) {
      if (_widget_is_gone(widget)) {
        reset_tts_buttons();
      } else {
        merge_pages();
        const int next = request->page;
        const QString recognised = text_of_page(next);
        const SpeechText speech = speech_text_of(recognised);
        if (speech.is_empty()) {
          // The silent page becomes the playing page before the skip is scheduled. With 10 pages,
          // index 8 schedules a move on, while index 9 is the last and ends the playback with a
          // notice.
          _playing_page = next;
          if (next < request->page_count - 1) {
            QPointer<ReadAloudController> self(this);
            const quint64 stop_count = _tts_stop_count;
            _schedule(TTS_EMPTY_PAGE_SKIP_MS, [self, stop_count] {
              // The count taken at scheduling must still hold when the timer fires; a stop in
              // between that changed it cancels the skip. The QPointer covers a controller
              // destroyed meanwhile.
              if (self && stop_count == self->_tts_stop_count) self->play_next_page();
            });
          } else {
            reset_tts_buttons();
            _info(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_ALL_PAGES_PLAYED));
          }
        } else {
          start_reading(speech, tts_page_desc(next), _file_info_for(widget, next));
        }
      }
    } else if (request->mode == OcrPendingMode::PlaySingle && single) {
      if (!_widget_is_gone(widget)) {
        merge_pages();
        const int page = request->page;
        const QString recognised = text_of_page(page);
        if (recognised.trimmed().isEmpty()) {
          _info(text_of(TTS_MSG_TITLE_HINT), tts_page_nothing_recognised_message(page));
        } else {
          start_reading(speech_text_of(recognised), tts_page_desc(page), _file_info_for(widget, page));
        }
      }
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("播放路径 OCR 完成回调异常: %1").arg(what_of(e)));
    _critical(text_of(TTS_MSG_TITLE_ERROR), QStringLiteral("TTS播放失败: %1").arg(what_of(e)));
    reset_tts_buttons();
  }
  _retire_play_ocr_thread(sender);
}

void ReadAloudController::_start_ocr_found_page(const OcrPendingRequest& request, const PlaybackOcrResult& result) {
  PDFPageWidget* widget = request.widget;
  PDFDocument* doc = widget->document().get();
  if (result.found_page < 0) {
    // Recognition ran over the pages it scans: the switch is on, nothing was found.
    _info(text_of(TTS_MSG_TITLE_HINT), text_of(TTS_MSG_NOTHING_RECOGNISED));
    return;
  }
  const int found = result.found_page;
  // Relies on the caller having set _skip_next_view_follow for this answer; a reader who moved on
  // is not pulled to the found page.
  if (found != request.page && !_skip_next_view_follow) {
    console_print(QStringLiteral(" 从第%1页跳转到第%2页（有文字层）").arg(request.page + 1).arg(found + 1));
    _show_page(widget, found);
  }
  // Unlike the lookup in the caller there is no fallback here: a found page missing from the list
  // leaves the text empty and takes the silent-page branch.
  QString recognised;
  for (size_t i = 0; i < result.pages.size() && i < result.results.size(); ++i) {
    if (result.pages[i] == found) recognised = result.results[i].text;
  }
  const SpeechText speech = speech_text_of(recognised);
  // Set ahead of the branch, because both the silent page and the spoken one count as being
  // played.
  _playing_filepath = doc->filepath;
  _playing_page = found;
  if (speech.is_empty()) {
    // The page has text but nothing to say: the playback starts there and moves on.
    _is_playing = true;
    _is_auto_playing = true;
    _show_play_state(true);
    refresh_rate_slider();
    _context.update_window_title();
    QPointer<ReadAloudController> self(this);
    const quint64 stop_count = _tts_stop_count;
    _schedule(TTS_EMPTY_PAGE_SKIP_MS, [self, stop_count] {
      if (self && stop_count == self->_tts_stop_count) self->play_next_page();
    });
    return;
  }
  // The new text is set and the old cues are dropped before synthesis is requested, so cues of the
  // previous text do not apply to this page.
  _highlight.set_text(speech.text());
  _clear_tts_highlight_cues();
  console_print(QStringLiteral("OCR朗读第%1页，识别文本长度: %2，朗读文本长度: %3")
                    .arg(found + 1)
                    .arg(recognised.size())
                    .arg(speech.text().size()));
  _show_play_state(true);
  _is_playing = true;
  refresh_rate_slider();
  _context.update_window_title();
  _request_synthesis(speech, _file_info_for(widget, found));
}

void ReadAloudController::_on_ocr_playback_thread_failed(PlaybackOcrWorker* sender, const QString& msg) {
  // A failure carries no request number, so the sender test is what keeps out a late failure of a
  // replaced worker.
  if (!sender || sender != _play_ocr_thread) return;
  _play_ocr_thread = nullptr;
  const std::optional<OcrPendingRequest> request = _play_ocr_pending;
  _play_ocr_pending.reset();
  _ocr.hide_progress_line();
  console_print(QStringLiteral("播放路径 OCR 失败: %1").arg(msg));
  _warning(text_of(TTS_MSG_TITLE_OCR_FAILED), msg);
  // A recognition withdrawn by a stop leaves a later playback alone.
  if (request && request->seq == _play_ocr_seq) reset_tts_buttons();
  _retire_play_ocr_thread(sender);
}
