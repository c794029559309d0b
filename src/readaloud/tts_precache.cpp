// The look-ahead chain: one page at a time, ending at a blank page, a failure, the
// document's end or the end of read-aloud.
#include "readaloud/tts_precache.h"

#include <QFileInfo>

#include <exception>
#include <memory>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "ocr/windows_ocr.h"
#include "readaloud/tts_char_rects.h"
#include "readaloud/tts_system.h"
#include "text/text_normalize.h"
#include "view/pdf_page_widget.h"

namespace {

// Decodes what() as UTF-8, the encoding QString::toStdString() writes, so a message thrown from a
// QString below comes back with its Chinese text intact.
QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

// A null widget or one without a document counts as zero pages, so the "page >= count" tests below
// stop there without a null check of their own.
int page_count_of(PDFPageWidget* widget) {
  return widget && widget->document() ? widget->document()->get_page_count() : 0;
}

}  // namespace

// Without a document both names stay empty and only the page number is set. The file name keeps
// its extension here; tts_clean_filename drops it when a cache name is built.
TTSFileInfo TTSPrecacheHost::file_info_for(PDFPageWidget* widget, int page) const {
  TTSFileInfo info;
  if (widget && widget->document()) {
    info.filepath = widget->document()->filepath;
    info.filename = QFileInfo(info.filepath).fileName();
  }
  info.page_num = page;
  return info;
}

// A layer that cannot be read gives the same empty SpeechText as a page with nothing to say, so a
// caller testing is_empty() cannot tell the two apart.
SpeechText tts_precache_text_layer_speech(const PDFDocument& doc, int page) {
  const PageText layer = page_text(doc, page);
  if (!layer.ok()) return SpeechText();
  return speech_text_of(layer.text().trimmed());
}

TTSPrecacheOcrWork tts_local_ocr_page_work(std::shared_ptr<PDFDocument> doc, int page, int rotation, double ocr_dpi,
                                           bool preserve_text_format) {
  // Everything is captured by value, and the shared_ptr keeps the document alive until the job is
  // done, even if its tab closes meanwhile.
  return [doc, page, rotation, ocr_dpi, preserve_text_format](JobContext& ctx) {
    const double dpi = ocr_dpi > 0 ? ocr_dpi : WINDOWS_OCR_DEFAULT_DPI;
    PageRenderRequest request;
    request.document = doc;
    request.first_page = page;
    request.rotation = rotation;
    // Page sizes are in points, 72 to the inch: at 200 dpi the zoom is about 2.78, and a page 595
    // points wide comes out some 1653 pixels wide.
    request.zoom = dpi / 72.0;
    request.caps = RenderCaps{};
    request.cancel = ctx.token();
    PageRenderResult rendered = render_pages(request);
    if (!rendered.ok()) throw JobError(rendered.message, static_cast<int>(rendered.error));
    // Cancellation is checked again between the two slow steps, so a job cancelled during
    // rendering does not go on to recognition.
    ctx.throw_if_cancelled();
    const WindowsOcrOutput out = run_windows_ocr(rendered.image, preserve_text_format);
    OcrPageResult r;
    r.text = out.text;
    r.word_rects_pixels.assign(out.rects.begin(), out.rects.end());
    r.img_h = rendered.image.height();
    r.ocr_dpi = static_cast<int>(dpi);
    // The resolution of the word boxes comes from the scale the renderer reports, not from the one
    // requested, because the boxes are measured in the pixels of the image actually made.
    r.coord_dpi = rendered.scale * 72.0;
    r.ocr_source = QStringLiteral("local");
    return std::vector<OcrPageResult>{r};
  };
}

// The result goes into console messages only; cache names take the page number from TTSFileInfo.
QString tts_precache_page_desc(int page) { return QStringLiteral("第%1页").arg(page + 1); }

// The host is kept as a reference and is used again by callbacks that arrive later, so it must
// outlive this object.
TTSPrecache::TTSPrecache(TTSPrecacheHost& host, QObject* parent) : QObject(parent), _host(host) {}

TTSPrecache::~TTSPrecache() = default;

// Overwriting the document's entry is what ends its older chain: no job is cancelled, but later
// steps holding the old number fail _chain_current. The counter is shared by all documents. If A
// gets 1, B gets 2 and A then gets 3, steps holding A/1 stop while B/2 carries on.
TTSPrecache::ChainRef TTSPrecache::_new_chain(const QString& document) {
  const quint64 generation = ++_next_generation;
  _chains[document] = generation;
  return ChainRef{document, generation};
}

bool TTSPrecache::_chain_current(const ChainRef& chain) const {
  const auto it = _chains.find(chain.document);
  return it != _chains.end() && it->second == chain.generation;
}

// Makes the page after the playing one, then passes the chain to _continue, which goes on page by
// page through _after_page. Each step starts only from the callback of the one before, so one
// chain never makes two pages at once. A callback that is not called, or gets false, ends the
// chain.
void TTSPrecache::precache_next_page() {
  try {
    if (!_host.is_playing()) return;
    const auto page = _host.playing_page();
    const auto path = _host.playing_filepath();
    if (!page || !path) return;
    PDFPageWidget* widget = _host.find_pdf_widget_by_filepath(*path);
    if (!widget) return;
    const int next = *page + 1;
    // Pages are 0-based: with 10 pages and page 9 playing, next is 10 and there is nothing to
    // prepare.
    if (next >= page_count_of(widget)) return;
    // The new chain is registered only after the checks above, so a call that finds nothing to do
    // leaves the document's running chain alone.
    const ChainRef chain = _new_chain(*path);
    const TTSFileInfo info = _host.file_info_for(widget, next);
    QPointer<PDFPageWidget> weak(widget);
    QPointer<TTSPrecache> self(this);
    auto after = [self, chain, weak, next](bool ok) {
      // The hand-over to the second page asks neither whether read-aloud is still active
      // nor whether the document is open: only that its chain was not replaced.
      if (!self || !ok || !weak || !self->_chain_current(chain)) return;
      // One page of the allowance is already used. With page 4 playing, page 5 was made here and
      // _continue gets page 6 with 2 left, which covers pages 6 and 7.
      self->_continue(chain, weak, next + 1, TTS_PRECACHE_MAX_AHEAD - 1);
    };
    if (_host.ocr_enabled_for(widget)) {
      _precache_ocr_page_background(widget, next, [self, info, next, after](bool ok, const SpeechText& text) {
        // Recognition finishes later, so playback is asked about again before any synthesis.
        // Whether the chain was replaced is tested only in `after`, so this page's audio may still
        // be made for an older chain.
        if (!self || !ok || text.is_empty() || !self->_host.is_playing()) return;
        self->_precache_tts_for_text(text, tts_precache_page_desc(next), info, after);
      });
      return;
    }
    _read_page_text(widget, next, [self, info, next, after](const SpeechText& speech) {
      if (!self || speech.is_empty()) return;
      self->_precache_tts_for_text(speech, tts_precache_page_desc(next), info, after);
    });
  } catch (const std::exception& e) {
    console_print(QStringLiteral("预缓存下一页调度失败: %1").arg(error_text(e)));
  }
}

void TTSPrecache::_schedule_precache_continuous(PDFPageWidget* widget, int first_page, int max_ahead) {
  const QString path = widget && widget->document() ? widget->document()->filepath : QString();
  _continue(_new_chain(path), QPointer<PDFPageWidget>(widget), first_page, max_ahead);
}

void TTSPrecache::_schedule_precache_continuous_ocr_bg(PDFPageWidget* widget, int first_page, int max_ahead) {
  const QString path = widget && widget->document() ? widget->document()->filepath : QString();
  _continue_ocr(_new_chain(path), QPointer<PDFPageWidget>(widget), first_page, max_ahead);
}

// Runs when a page's audio is settled and decides whether another page follows. max_ahead still
// counts the page just finished: page 6 arrives with 2 and starts page 7 with 1, and page 7 then
// stops at the "<= 1" test.
void TTSPrecache::_after_page(const ChainRef& chain, QPointer<PDFPageWidget> widget, int page, int max_ahead,
                              bool ok) {
  if (!ok || !widget || !_chain_current(chain)) return;
  if (!_host.is_playing() || max_ahead <= 1 || page + 1 >= page_count_of(widget)) return;
  _continue(chain, widget, page + 1, max_ahead - 1);
}

// The engine, widget and page range are tested at every step, because time passes between steps.
// The choice between OCR and text layer is also made per page, so switching OCR on during a chain
// takes effect at its next page.
void TTSPrecache::_continue(const ChainRef& chain, QPointer<PDFPageWidget> widget, int first_page, int max_ahead) {
  try {
    if (!_host.tts_available() || !widget || !widget->document() || max_ahead <= 0) return;
    if (first_page >= page_count_of(widget)) return;
    if (_host.ocr_enabled_for(widget)) {
      _continue_ocr(chain, widget, first_page, max_ahead);
      return;
    }
    QPointer<TTSPrecache> self(this);
    // Taken before the job starts, so the cache name belongs to the page and path this step was
    // started for.
    const TTSFileInfo info = _host.file_info_for(widget, first_page);
    _read_page_text(widget, first_page, [self, chain, widget, first_page, max_ahead, info](const SpeechText& speech) {
      // A superseded chain stops here, before it spends a synthesis on the page.
      if (!self || speech.is_empty() || !widget || !self->_chain_current(chain)) return;
      self->_precache_tts_for_text(speech, tts_precache_page_desc(first_page), info,
                                   [self, chain, widget, first_page, max_ahead](bool ok) {
                                     if (self) self->_after_page(chain, widget, first_page, max_ahead, ok);
                                   });
    });
  } catch (const std::exception& e) {
    console_print(QStringLiteral("持续预缓存调度失败: %1").arg(error_text(e)));
  }
}

void TTSPrecache::_continue_ocr(const ChainRef& chain, QPointer<PDFPageWidget> widget, int first_page,
                                int max_ahead) {
  if (!widget) return;
  QPointer<TTSPrecache> self(this);
  const TTSFileInfo info = _host.file_info_for(widget, first_page);
  _precache_ocr_page_background(
      widget, first_page, [self, chain, widget, first_page, max_ahead, info](bool ok, const SpeechText& text) {
        // A failed or blank page ends the chain, because _after_page is never reached.
        if (!self || !ok || text.is_empty() || !self->_host.is_playing()) return;
        if (!widget || !self->_chain_current(chain)) return;
        self->_precache_tts_for_text(text, tts_precache_page_desc(first_page), info,
                                     [self, chain, widget, first_page, max_ahead](bool done_ok) {
                                       if (self) self->_after_page(chain, widget, first_page, max_ahead, done_ok);
                                     });
      });
}

// `done` is called only on success. An empty work function, a failed job or a closed widget leaves
// it uncalled, and the chain ends without being told.
void TTSPrecache::_read_page_text(PDFPageWidget* widget, int page, std::function<void(const SpeechText&)> done) {
  TTSPrecacheTextWork work = _host.page_text_work(widget, page);
  if (!work) return;
  QPointer<PDFPageWidget> weak(widget);
  JobHandlers<SpeechText> handlers;
  handlers.done = [this, weak, done](JobId id, SpeechText speech) {
    // The id is removed before `done` runs and even when the widget is gone, so
    // running_text_jobs() does not count a finished job.
    _text_jobs.erase(id);
    if (weak) done(speech);
  };
  handlers.failed = [this](JobId id, const JobFailure& failure) {
    _text_jobs.erase(id);
    // A cancelled reading is an expected end and prints nothing.
    if (failure.kind != JobFailureKind::Cancelled)
      console_print(QStringLiteral("持续预缓存调度失败: %1").arg(failure.message));
  };
  const JobId id =
      JobRunner::instance().start<SpeechText>(JobKind::Precache, this, std::move(work), std::move(handlers));
  // Inserted after start() returns, which relies on handlers being delivered later: a handler run
  // inside start() would erase the id before it was added.
  _text_jobs.insert(id);
}

// Unlike _read_page_text, this reports failure through `done(false, ...)`, and it may do so before
// returning when OCR is unavailable or the work cannot be built. Once the job has started, a
// closed widget means no call at all.
void TTSPrecache::_precache_ocr_page_background(PDFPageWidget* widget, int page,
                                                std::function<void(bool, const SpeechText&)> done) {
  if (!_host.ocr_available()) {
    done(false, SpeechText());
    return;
  }
  std::optional<TTSPrecacheOcrWork> work;
  try {
    QString error;
    work = _host.make_precache_ocr_work(widget, page, &error);
    // A nullopt becomes an exception so that it shares the message and the failure call below with
    // anything the host throws.
    if (!work) throw std::runtime_error(error.toStdString());
  } catch (const std::exception& e) {
    console_print(QStringLiteral("预缓存 OCR 规格构建失败: %1").arg(error_text(e)));
    done(false, SpeechText());
    return;
  }
  // The job holds only what its work captured; the widget is held weakly here, so closing
  // the tab frees nothing the job uses and its result is then dropped.
  QPointer<PDFPageWidget> weak(widget);
  // Copied now because the results are stored under this path when they arrive, without asking the
  // widget again.
  const QString path = widget && widget->document() ? widget->document()->filepath : QString();
  // Both handlers need the callback but `done` can be moved only once, so they share one copy.
  auto shared_done = std::make_shared<std::function<void(bool, const SpeechText&)>>(std::move(done));
  JobHandlers<std::vector<OcrPageResult>> handlers;
  handlers.done = [this, weak, path, page, shared_done](JobId id, std::vector<OcrPageResult> results) {
    _precache_ocr_jobs.erase(id);
    if (!weak) return;
    try {
      if (results.empty()) {
        (*shared_done)(false, SpeechText());
        return;
      }
      const OcrPageResult& first = results.front();
      // Stored before the blank test below, so the result of a page without text is kept in the
      // OCR caches too.
      _host.merge_ocr_playback_page_caches(path, page, first);
      const QString text = first.text.trimmed();
      if (text.isEmpty()) {
        (*shared_done)(false, SpeechText());
        return;
      }
      // Text that is not blank can still leave nothing to speak; the success flag therefore
      // follows the speech, not the recognised text.
      const SpeechText speech = speech_text_of(text);
      (*shared_done)(!speech.is_empty(), speech);
    } catch (const std::exception& e) {
      console_print(QStringLiteral("预缓存 OCR 完成处理异常: %1").arg(error_text(e)));
      (*shared_done)(false, SpeechText());
    }
  };
  handlers.failed = [this, weak, shared_done](JobId id, const JobFailure& failure) {
    _precache_ocr_jobs.erase(id);
    if (!weak) return;
    console_print(QStringLiteral("预缓存 OCR 失败: %1").arg(failure.message));
    (*shared_done)(false, SpeechText());
  };
  const JobId id = JobRunner::instance().start<std::vector<OcrPageResult>>(JobKind::Precache, this, std::move(*work),
                                                                          std::move(handlers));
  // A job that could not start has already queued its failure; it is removed there.
  _precache_ocr_jobs.insert(id);
}

// Three outcomes: an existing file reports true at once, a synthesis reports later from the
// engine's callback, and an error on the way to it reports false. The two early returns call
// nothing, so the chain ends there silently.
void TTSPrecache::_precache_tts_for_text(const SpeechText& speech, const QString& page_desc, const TTSFileInfo& file_info,
                                         std::function<void(bool)> done) {
  if (!_host.tts_available()) return;
  if (speech.is_empty()) return;
  try {
    TTSSystem* tts = _host.tts_system();
    if (!tts) throw std::runtime_error("speech engine unavailable");
    // Read once and used for both the cache name and the request. Reading the settings twice could
    // file audio of one voice or rate under the name of another.
    const TTSPrecacheSpeech s = _host.speech_settings();
    QString error;
    const QString cache_path =
        tts->get_cache_filename(speech.text(), s.voice, s.rate, s.volume, s.settings, file_info, &error);
    if (cache_path.isEmpty()) throw std::runtime_error(error.toStdString());
    // A page that already has its file counts as success, so the chain moves past it to pages
    // still lacking audio.
    if (QFileInfo::exists(cache_path)) {
      console_print(QStringLiteral("预缓存：%1 已存在缓存").arg(page_desc));
      done(true);
      return;
    }
    console_print(QStringLiteral("开始预缓存%1，文本长度: %2").arg(page_desc).arg(tts_code_points(speech.text()).size()));
    QPointer<TTSPrecache> self(this);
    tts->speak_text_async(
        speech, s.voice, s.rate, s.volume,
        [self, page_desc, file_info, done](const SpeechAnswer& answer) {
          if (!self) return;
          const bool success = answer.is_audio();
          // The outer try has long been left when this callback runs, so it needs its own to keep
          // exceptions out of the engine's call.
          try {
            // If the document was closed during synthesis the outcome is reported as false even
            // when audio arrived, which stops the chain from working on for it.
            if (!self->_host.is_filepath_open_in_tabs(file_info.filepath)) {
              done(false);
              return;
            }
            console_print(success ? QStringLiteral("预缓存完成：%1").arg(page_desc)
                                  : QStringLiteral("预缓存失败：%1").arg(page_desc));
            done(success);
          } catch (const std::exception& e) {
            console_print(QStringLiteral("预缓存完成回调异常: %1").arg(error_text(e)));
          }
        },
        s.settings, file_info);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("预缓存TTS失败: %1").arg(error_text(e)));
    done(false);
  }
}
