// Where the highlight plan and the look-ahead join the playback: the plan steps around the
// start of a page's audio, the drawing at each tick, and the look-ahead's view of read-aloud.
#include <stdexcept>

#include "core/console.h"
#include "core/pdf_document.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_page_job.h"
#include "platform/capabilities.h"
#include "readaloud/readaloud_context.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/tts_system.h"
#include "view/pdf_page_widget.h"

// What the look-ahead chain sees of read-aloud.
class ReadAloudPrecacheHost : public TTSPrecacheHost {
 public:
  // Keeps only a reference; the controller owns this host through _precache_host and passes itself
  // in.
  explicit ReadAloudPrecacheHost(ReadAloudController& c) : c_(c) {}
  // Auto-play counts as playing, so the look-ahead still sees playback when _is_playing alone is
  // false.
  bool is_playing() const override { return c_._is_playing || c_._is_auto_playing; }
  std::optional<int> playing_page() const override { return c_._playing_page; }
  std::optional<QString> playing_filepath() const override { return c_._playing_filepath; }
  PDFPageWidget* find_pdf_widget_by_filepath(const QString& filepath) const override {
    return c_._context.find_pdf_widget_by_filepath(filepath);
  }
  bool is_filepath_open_in_tabs(const QString& filepath) const override { return c_._is_filepath_open_in_tabs(filepath); }
  // Turns a failure to get the engine into a console message and a null pointer, so callers have
  // to check the result.
  TTSSystem* tts_system() override {
    try {
      return c_._context.tts_system();
    } catch (const std::exception& e) {
      console_print(QStringLiteral("预缓存无法获取TTS系统: %1").arg(QString::fromUtf8(e.what())));
      return nullptr;
    }
  }
  bool tts_available() const override { return TTS_AVAILABLE; }
  bool ocr_available() const override { return OCR_AVAILABLE; }
  // The setting is global to read-aloud, so the widget makes no difference to the answer.
  bool ocr_enabled_for(PDFPageWidget*) const override { return c_._ocr_enabled(); }
  // Returns the job that reads a page's text layer, or an empty one when the widget has no
  // document.
  TTSPrecacheTextWork page_text_work(PDFPageWidget* widget, int page) override {
    if (!widget || !widget->document()) return {};
    std::shared_ptr<PDFDocument> doc = widget->document();
    // The lambda holds the shared pointer by value, which keeps the document alive until the job
    // is done, even if its tab closes meanwhile.
    return [doc, page](JobContext&) { return tts_precache_text_layer_speech(*doc, page); };
  }
  TTSPrecacheSpeech speech_settings() const override {
    TTSPrecacheSpeech s;
    // These are the fields that the voice and rate handlers set, so speech made ahead matches what
    // playback would ask for.
    s.voice = c_._current_voice;
    s.rate = c_._current_rate;
    s.volume = c_._current_volume;
    s.settings = c_._get_tts_ocr_config_with_source();
    return s;
  }
  // The same record as the playback's, so both name the page's audio alike.
  TTSFileInfo file_info_for(PDFPageWidget* widget, int page) const override { return c_._file_info_for(widget, page); }
  // Prepares the OCR of a page as a job. Problems in the preparation come back as an empty result
  // with a text in `error`, which may be null; a failure of the OCR itself appears only when the
  // job runs, as a thrown JobError.
  std::optional<TTSPrecacheOcrWork> make_precache_ocr_work(PDFPageWidget* widget, int page, QString* error) override {
    if (!widget || !widget->document()) {
      if (error) *error = QStringLiteral("文档已关闭");
      return std::nullopt;
    }
    OcrController& ocr = c_._ocr;
    try {
      // The page-OCR job of one page, cache first; its progress stays off the thin line.
      OcrPageJobSpec spec = ocr.page_job_spec(widget->document().get(), page);
      spec.toolbar_progress = false;
      const OcrPageJobServices services = ocr.page_job_services();
      // The spec and services are captured by value because the job runs after this function has
      // returned.
      return TTSPrecacheOcrWork([spec, services](JobContext& ctx) {
        const OcrPageJobOutcome outcome = run_ocr_page_job(spec, services, {}, ctx.token());
        // Throwing keeps a failed page from passing as one with results.
        if (outcome.failed) throw JobError(outcome.message);
        return outcome.result.results;
      });
    } catch (const JobError& e) {
      if (error) *error = e.message();
      return std::nullopt;
    }
  }
  void merge_ocr_playback_page_caches(const QString& filepath, int page, const OcrPageResult& result) override {
    c_._ocr.merge_page_result(filepath, page, &result);
  }

 private:
  // Not owned.
  ReadAloudController& c_;
};

// The host is made first because the look-ahead is constructed with a reference to it.
void ReadAloudController::_make_precache() {
  _precache_host = std::make_unique<ReadAloudPrecacheHost>(*this);
  _precache = std::make_unique<TTSPrecache>(*_precache_host, this);
}

// Collects the playback state that both plan steps work from. The word boundaries are null for the
// step after the start; they and the OCR cache are handed over by address, so they must outlive
// the use of the context.
TTSPlanContext ReadAloudController::_plan_context(const TTSWordBoundaryList* word_boundaries) const {
  TTSPlanContext c;
  const OcrController& ocr = _ocr;
  c.tracking = ocr.speech_settings().highlight_tracking;
  c.boundaries = word_boundaries;
  c.widget = _playing_widget();
  c.playing_page = _playing_page;
  c.ocr_cache = &ocr.ocr_cache();
  c.ocr_enabled = _ocr_enabled();
  c.is_logged_in = _context.is_cloud_logged_in();
  c.duration_ms = _audio_duration_ms;
  return c;
}

// Tries to plan from the word boundaries before the audio starts and tells whether a plan exists.
// An exception is logged and the plan cleared, so the answer is then false rather than a
// half-built plan, and playback is not interrupted.
bool ReadAloudController::_build_tts_highlight_plan_before_play(const TTSWordBoundaryList& word_boundaries) {
  try {
    _highlight.plan_before_play(_plan_context(&word_boundaries));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("构建朗读高亮失败: %1").arg(QString::fromUtf8(e.what())));
    _highlight.clear_plan();
  }
  return _highlight.has_plan();
}

void ReadAloudController::_build_tts_highlight_plan_after_play() {
  try {
    // No boundaries are passed at this step; the plan has to come from the rest of the context,
    // such as the audio's duration.
    _highlight.plan_after_play(_plan_context(nullptr));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("构建朗读高亮失败: %1").arg(QString::fromUtf8(e.what())));
    _highlight.clear_plan();
  }
}

void ReadAloudController::_clear_tts_highlight_plan() { _highlight.clear_plan(); }

void ReadAloudController::_clear_tts_highlight_cues() { _highlight.clear_cues(); }

void ReadAloudController::_update_tts_highlight(qint64 position_ms) {
  try {
    _highlight.update_highlight(position_ms, _playing_page);
  } catch (const std::exception&) {
    // The highlight never reports to the user.
  }
}

void ReadAloudController::_precache_next_page_after_current_cached() {
  // Does nothing until _make_precache has run.
  if (_precache) _precache->precache_next_page();
}

void ReadAloudController::follow_page_view(PDFPageWidget* widget, ViewChanges changes) {
  // The changes are bit flags; anything without the layout bit, however many other flags it has,
  // leaves the highlight as it is.
  if (changes & ViewChangeLayout) refresh_tts_highlight(widget);
}

void ReadAloudController::refresh_tts_highlight(PDFPageWidget* widget) {
  try {
    // A null widget stands for whichever one holds the highlight; any other widget than that one
    // is ignored.
    if (widget && widget != _highlight.widget()) return;
    // Checked before the position is read, so the engine is not asked for it without a playback to
    // follow.
    if (!_is_playing || !_highlight.widget()) return;
    _highlight.refresh_tts_highlight(_is_playing, _audio_position_ms(), _playing_page);
  } catch (const std::exception&) {
  }
}
