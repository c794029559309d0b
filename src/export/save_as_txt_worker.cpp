// The text export worker's run: page pool, OCR seed, recognition, tail retry, layout, writing.
#include "export/save_as_txt_worker.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "export/export_file_write.h"
#include "export/export_html_allow_list.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_rects.h"
#include "ocr/ocr_job_context.h"
#include "ocr/windows_ocr.h"
#include "platform/capabilities.h"
#include "text/text_normalize.h"

// The page tasks of one run, pulled in ascending page order by the page threads; the run's
// thread collects them as they end. Shared with the page threads, which may outlive a
// cancelled run's collection.
struct SaveAsTxtWorker::PagePool {
  // A page ends in one of three ways: with text, which may be empty for an unreadable or blank
  // page; with no text, after a cancel; or as failed, with the reason in `error`. The first
  // failure the collector meets ends the run.
  struct Outcome {
    int page = 0;
    std::optional<QString> text;  // none: given up for a cancel before it was read
    bool failed = false;
    QString error;
  };
  // Guards the queue, the finished outcomes and the thread count. `cond` is signalled after each
  // outcome and at each thread's exit, so the collector can wait for either.
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<int> queue;
  std::deque<Outcome> done;
  // Holds the full number before the first start and falls once per thread, at its exit or when
  // its start is refused. Zero with `done` empty means that no further outcome will come.
  int threads_alive = 0;
};

// The seed is read from `_request`, as the argument has been moved from by then. The worker's own
// copy grows during the run with pages the cloud has read, while the request's seed stays as
// given.
SaveAsTxtWorker::SaveAsTxtWorker(SaveAsExportRequest request) : _request(std::move(request)) {
  _ocr_cache_seed = _request.ocr_cache_seed;
  _install_save_as_pause();
}

SaveAsTxtWorker::~SaveAsTxtWorker() = default;

// The flags are tested in order of precedence: with both `for_word_export` and `as_markdown` set,
// the result is WordStage. With none set it is Txt.
SaveAsTextFormat SaveAsTxtWorker::format() const {
  if (_request.for_word_export) return SaveAsTextFormat::WordStage;
  if (_request.as_html) return SaveAsTextFormat::Html;
  if (_request.as_markdown) return SaveAsTextFormat::Markdown;
  return SaveAsTextFormat::Txt;
}

// A token of blanks counts as none. This test alone chooses between the cloud and the local
// engine, so the cache source, the render scale and the formatting all follow it.
bool SaveAsTxtWorker::_has_cloud_token() const { return !_request.paddleocr_token.trimmed().isEmpty(); }

bool SaveAsTxtWorker::_ocr_usable() const { return _request.ocr_enabled && OCR_AVAILABLE; }

// Without recognition one thread does all pages. Otherwise the engine's limit is cut to the page
// count, so a one-page run gets one thread, and a count of 0 is treated as 1. For the cloud this
// is the upper bound: a page thread still needs an elastic slot before it calls the service.
int SaveAsTxtWorker::parallel_workers_for_run(int n) const {
  if (!_request.ocr_enabled) return 1;
  const int pages = std::max(1, n);
  return std::min(_has_cloud_token() ? EXPORT_CLOUD_OCR_ELASTIC_MAX : SAVE_AS_LOCAL_OCR_PARALLEL, pages);
}

// `run()` sets the flag before it starts the page threads, which then read it without a lock.
bool SaveAsTxtWorker::_cloud_export_elastic_enabled() const {
  return _use_export_cloud_elastic && _request.ocr_enabled && _has_cloud_token();
}

// The source is part of the cache key, so a page stored from one engine is not found when the
// other is in use.
QString SaveAsTxtWorker::ocr_cache_source() const {
  return _has_cloud_token() ? QStringLiteral("cloud") : QStringLiteral("local");
}

// The key holds the path, page, source, DPI and both layout options, so a change in one of them is
// a miss. No cache path also means a miss.
std::optional<QString> SaveAsTxtWorker::_cached_ocr_text_for_page(int page) {
  if (!_request.ocr_cache_filepath || _request.ocr_cache_filepath->trimmed().isEmpty()) return std::nullopt;
  const OcrConfig& c = _request.ocr_config;
  const QString key = build_ocr_cache_key(_request.ocr_cache_filepath->trimmed(), page, ocr_cache_source(),
                                          _ocr_cache_dpi_setting(c), c.column_detection, c.preserve_text_format);
  QString text;
  {
    // The lock covers the parsing too, because `it` points into the seed and another page thread
    // may be merging its result there.
    std::lock_guard<std::mutex> lock(_progress_lock);
    auto it = _ocr_cache_seed.find(key.toStdString());
    if (it == _ocr_cache_seed.end()) return std::nullopt;
    text = parse_ocr_cache_stored_text(*it);
  }
  // An entry that parses to nothing counts as a miss, so the page is read again instead of being
  // exported blank.
  if (text.isEmpty()) return std::nullopt;
  return text;
}

QString SaveAsTxtWorker::_apply_ocr_formatting(const QString& text) const {
  const OcrConfig& c = _request.ocr_config;
  // The local engine reads plain text off the page: "<script>" there is text, kept and escaped
  // like a text layer's, never markup.
  if (!_has_cloud_token()) return _plain_text_form(c.preserve_text_format ? text : save_as_text_layer_text(text));
  QString formatted = text;
  if (!c.preserve_text_format) {
    // The Markdown forms keep image markup here, and lose HTML tags only when images are not to be
    // loaded. Plain text takes the default cleaning. With `preserve_text_format` set, this step is
    // skipped altogether.
    formatted = _writes_markdown()
                    ? normalize_text_spacing(text, std::nullopt, /*strip_markdown_images=*/false,
                                             /*strip_html_tags=*/!_request.export_settings.load_markdown_images)
                    : normalize_text_spacing(text);
  }
  // Markdown viewers render HTML: the service's markup passes the allow-list of the HTML export.
  if (format() == SaveAsTextFormat::Markdown) formatted = sanitize_export_html(formatted);
  return formatted;
}

// The request may supply its own cleaning; without one the default is used. Either way the result
// still passes the escaping for the target format.
QString SaveAsTxtWorker::_text_layer_form(const QString& text) const {
  if (text.isEmpty()) return QString();
  // The document's own words: never the speech cleaning, which drops formulas, tags and lines.
  const QString form = _request.text_layer_form ? _request.text_layer_form(text) : save_as_text_layer_text(text);
  return _plain_text_form(form);
}

QString SaveAsTxtWorker::_plain_text_form(const QString& text) const {
  // A text layer is plain text: it must not become markup (nor formulas) where the format
  // reads markup. Recognition results keep their own path.
  if (text.isEmpty() || !_writes_markdown()) return text;
  // HTML gets a ready text block, Markdown gets escapes, and the last argument tells the escaping
  // whether the Word stage will read the result. Txt has already returned unchanged above.
  if (format() == SaveAsTextFormat::Html) return save_as_html_text_block(text);
  return save_as_markdown_escape_text(text, format() == SaveAsTextFormat::WordStage);
}

// Raising and reading the count under one lock gives each page its own number: two threads
// finishing after page 5 report 6 and 7, not 7 twice.
int SaveAsTxtWorker::_count_page() {
  std::lock_guard<std::mutex> lock(_progress_lock);
  return ++_completed_pages;
}

void SaveAsTxtWorker::_emit_progress(int value, const QString& label) { emit progress(value, label); }

// Returns a null image on failure, with the reason in `error` when the caller passed one. The
// cancel token goes along, so a null image can also mean a cancel; callers that must tell the two
// apart check `is_cancelled()` afterwards.
QImage SaveAsTxtWorker::_render_page_for_ocr(PageThread& thread, int page, QString* error) {
  const bool windows_path = !_has_cloud_token() && WINDOWS_OCR_AVAILABLE;
  const double scale =
      ocr_render_scale_for_page(*thread.handle, page, _ocr_cache_dpi_setting(_request.ocr_config), 0, windows_path);
  PageRenderRequest req;
  req.handle = thread.handle;
  req.first_page = page;
  req.rotation = 0;
  req.zoom = scale;
  req.cancel = cancel_token();
  const PageRenderResult r = render_pages(req);
  if (!r.ok()) {
    if (error) *error = r.message.isEmpty() ? QStringLiteral("渲染失败") : r.message;
    return QImage();
  }
  return r.image;
}

// Opens the document on the thread's first page and keeps the handle in `thread` for its later
// pages. `error` must not be null, and `image` must not be when `render` is set. On failure
// `text_layer` is left as it was.
bool SaveAsTxtWorker::_read_page(PageThread& thread, int page, bool render, QImage* image, QString* text_layer,
                                 QString* error) {
  if (!thread.handle) {
    // One attempt: a page that cannot open is counted empty, the next page tries again.
    PdfiumOpenResult opened = open_pdfium_document_safe(_request.pdf_path, 1);
    if (!opened.doc) {
      *error = opened.error;
      return false;
    }
    thread.handle = opened.doc;
  }
  if (render) {
    *image = _render_page_for_ocr(thread, page, error);
    if (image->isNull()) return false;
  }
  // Just these two errors fail the page; with others the text that was obtained is used. It is
  // trimmed, so a layer of nothing but blanks counts as no text layer.
  const PageText layer = page_text(thread.handle, page);
  if (layer.error() == PageTextError::NoDocument || layer.error() == PageTextError::PageLoadFailed) {
    *error = layer.message();
    return false;
  }
  *text_layer = layer.text().trimmed();
  return true;
}

// Needs a Markdown-based format, an images folder and text that refers to sidecar images;
// otherwise the text goes back untouched.
QString SaveAsTxtWorker::_crops(int page, const QString& text, const QImage& image) {
  if (!_writes_markdown() || !_md_imgs_dir || !_layout_markdown_has_sidecar_images(text)) return text;
  try {
    return _materialize_layout_box_images(page, text, image, *_md_imgs_dir, _sidecar_prefix);
  } catch (const std::exception& e) {
    // Images that cannot be written do not cost the page its words: the failure is logged and the
    // text returned as it came.
    console_print(QStringLiteral("Markdown 插图落盘失败（第%1页）: %2").arg(page + 1).arg(QString::fromUtf8(e.what())));
    return text;
  }
}

// Tries the cache first, then reads the page, recognises it if needed and falls back to its text
// layer. No value means given up for a cancel; an empty string is a result, either a blank or
// unreadable page or one put off to the tail retry. Throws when the cloud failed and the page has
// no words of its own, which the pool turns into a failed outcome.
std::pair<int, std::optional<QString>> SaveAsTxtWorker::_process_one_page_parallel(int page, int n,
                                                                                PageThread& thread) {
  _wait_if_paused();
  // A page given up for a cancel before it was read leaves no result, like one never started.
  if (is_cancelled()) return {page, std::nullopt};

  if (_ocr_usable()) {
    if (std::optional<QString> cached = _cached_ocr_text_for_page(page)) {
      QString text = *cached;
      // The cache holds text but not the picture crops, so a hit that refers to images needs the
      // page rendered again. If that fails, the text is still used without new crops.
      if (_writes_markdown() && _md_imgs_dir && _layout_markdown_has_sidecar_images(text)) {
        QString error;
        QImage image;
        if (!thread.handle) {
          PdfiumOpenResult opened = open_pdfium_document_safe(_request.pdf_path, 1);
          thread.handle = opened.doc;
          error = opened.error;
        }
        if (thread.handle) image = _render_page_for_ocr(thread, page, &error);
        if (image.isNull()) {
          console_print(QStringLiteral("Markdown 插图：缓存命中重渲染第 %1 页失败: %2").arg(page + 1).arg(error));
        } else {
          text = _crops(page, text, image);
        }
      }
      const QString formatted = _apply_ocr_formatting(text);
      // Cached text that the formatting reduces to nothing is no hit: control falls through to the
      // normal reading, where the text layer can still supply the words.
      if (!formatted.isEmpty()) {
        const int done = _count_page();
        _emit_progress(done, QStringLiteral("正在提取文本… 已完成 %1/%2 页（第 %3 页缓存命中）").arg(done).arg(n).arg(page + 1));
        return {page, formatted};
      }
    }
  }

  // Checked again because a cache hit may have spent time on opening and rendering.
  if (is_cancelled()) return {page, std::nullopt};
  QImage image;
  QString text_layer;
  QString error;
  // The local engine gives nothing a text layer lacks (no tables, no formulas) and garbles
  // born-digital pages: with it only pages without a text layer are recognised.
  const bool local_ocr = _ocr_usable() && !_has_cloud_token();
  // With the cloud the page is rendered at once. With the local engine the first call reads just
  // the text layer, and the next line renders if that layer is empty. Without usable recognition
  // nothing is rendered, so the image stays null and the text layer is the only source.
  bool read = _read_page(thread, page, _ocr_usable() && !local_ocr, &image, &text_layer, &error);
  if (read && local_ocr && text_layer.isEmpty()) read = _read_page(thread, page, true, &image, &text_layer, &error);
  // An unreadable page is counted and given an empty text, so one bad page does not end the run.
  if (!read) {
    // A render cut short by the cancel is no reading of the page.
    if (is_cancelled()) return {page, std::nullopt};
    console_print(QStringLiteral("另存为TXT：第 %1 页 pdfium 读取失败: %2").arg(page + 1).arg(error));
    const int done = _count_page();
    _emit_progress(done, QStringLiteral("正在提取文本… 已完成 %1/%2 页").arg(done).arg(n));
    return {page, QString()};
  }

  QString text;
  if (!image.isNull()) {
    // `thread` serves many pages. A failure left over from an earlier page would make a later
    // blank page fail.
    thread.cloud_failure.clear();
    const auto [ocr_text, deferred] = _ocr_from_page_image(image, page, false, thread);
    if (deferred) {
      // A deferred page is not counted as completed, so the count is read and not raised. Its
      // empty result is what the tail retry looks for, together with its entry in
      // `_pending_defer_pages`.
      int done = 0;
      {
        std::lock_guard<std::mutex> lock(_progress_lock);
        done = _completed_pages;
      }
      _emit_progress(done, QStringLiteral("正在提取文本… 第 %1 页云端排队，稍后末尾重试（并发 %2）")
                               .arg(page + 1)
                               .arg(_EXPORT_CLOUD_OCR_ELASTIC.current_limit()));
      return {page, QString()};
    }
    if (!ocr_text.isEmpty()) text = ocr_text;
  }
  // The text layer stands in when recognition was not wanted or gave nothing.
  if (text.isEmpty() && !text_layer.isEmpty()) text = _text_layer_form(text_layer);
  // A recognition the cancel cut short gives nothing: an empty page then is no result, or a
  // cancel before any page was read would replace the target with placeholders.
  if (text.isEmpty() && is_cancelled()) return {page, std::nullopt};
  // A page the cloud failed on and that has no text of its own fails, rather than passing blank.
  if (text.isEmpty() && !thread.cloud_failure.isEmpty()) throw std::runtime_error(thread.cloud_failure.toStdString());
  const int done = _count_page();
  _emit_progress(done, QStringLiteral("正在提取文本… 已完成 %1/%2 页").arg(done).arg(n));
  return {page, text};
}

// Each page thread builds one client from the template at its first cloud page and keeps it. As
// the client stores the line rectangles of its last recognition, sharing it would mix up pages.
ClientOCRService& SaveAsTxtWorker::_get_thread_ocr_client(PageThread& thread) {
  if (!thread.client) {
    thread.client = std::make_unique<ClientOCRService>(_request.ocr_client_template);
    QStringList urls = _request.paddleocr_api_urls;
    // The single address is used when the list is empty; if both are empty the client gets an
    // empty value for the list.
    if (urls.isEmpty() && !_request.paddleocr_api_url.trimmed().isEmpty()) urls << _request.paddleocr_api_url.trimmed();
    thread.client->set_user_token(_request.auth_token, QVariant(_request.paddleocr_token.trimmed()),
                                  QVariant(_request.paddleocr_api_url),
                                  urls.isEmpty() ? QVariant() : QVariant(urls));
  }
  return *thread.client;
}

namespace {

// Gives an elastic slot back however the recognition ends.
struct ElasticSlot {
  // Set once the slot has been acquired, so a refused request does not release a slot it never
  // had.
  bool held = false;
  ~ElasticSlot() {
    if (held) _EXPORT_CLOUD_OCR_ELASTIC.release();
  }
};

// Clears the thread's job context however the recognition ends.
struct JobContextScope {
  ~JobContextScope() { clear_ocr_job_tls(); }
};

}  // namespace

// Returns the formatted text and whether the page was put off. `defer_retry` marks the tail retry.
// A standard exception is logged and becomes empty text, not deferred, while a failure reported by
// the cloud is left in `thread.cloud_failure` for the caller to act on.
std::pair<QString, bool> SaveAsTxtWorker::_ocr_from_page_image(const QImage& image, int page, bool defer_retry,
                                                              PageThread& thread) {
  if (!_ocr_usable() || image.isNull()) return {QString(), false};
  try {
    if (std::optional<QString> cached = _cached_ocr_text_for_page(page)) {
      return {_apply_ocr_formatting(_crops(page, *cached, image)), false};
    }
    const OcrConfig& c = _request.ocr_config;
    if (_has_cloud_token()) {
      // Lives to the end of the cloud branch, so the slot is held through the recognition, the
      // cache merge and the cropping, and returned on each way out.
      ElasticSlot slot;
      if (_cloud_export_elastic_enabled()) {
        const CancelToken token = cancel_token();
        // The cancel check lets a thread stop waiting for a slot. A refusal gives empty text and
        // no deferral, and the caller then tests for the cancel itself.
        if (!_EXPORT_CLOUD_OCR_ELASTIC.acquire([token] { return token.cancelled(); })) return {QString(), false};
        slot.held = true;
      }
      ClientOCRService& client = _get_thread_ocr_client(thread);
      QStringList urls = _request.paddleocr_api_urls;
      if (urls.isEmpty() && !_request.paddleocr_api_url.trimmed().isEmpty()) urls << _request.paddleocr_api_url.trimmed();
      {
        std::lock_guard<std::mutex> lock(_progress_lock);
        // Raised after the slot is held, so pages waiting for one are not shown as being
        // recognised.
        ++_ocr_inflight;
      }
      CloudOcrResult result;
      {
        JobContextScope scope;
        const CancelToken token = cancel_token();
        const bool tail = defer_retry;
        // Takes `_progress_lock`, which is not recursive, so it must not be called with that lock
        // held. The page and the phase are captured by value.
        OcrWaitReport report = [this, page, tail](const QString&, const QString&, double elapsed) {
          int done = 0, inflight = 0, total = 1;
          {
            std::lock_guard<std::mutex> lock(_progress_lock);
            done = _completed_pages;
            inflight = _ocr_inflight;
            total = _export_work_total > 0 ? _export_work_total : 1;
          }
          // The bar runs ahead by the pages in work, capped at the total: 4 done and 3 in work of
          // 10 shows 7, while 9 done and 3 in work shows 10. The label keeps the true count.
          const int value = inflight > 0 ? std::min(total, done + inflight) : done;
          const QString phase = tail ? QStringLiteral("末尾重试") : QStringLiteral("云端识别中");
          _emit_progress(value, QStringLiteral("正在提取文本… 已完成 %1/%2 页（第 %3 页%4，已等待 %5 秒）")
                                    .arg(done)
                                    .arg(total)
                                    .arg(page + 1)
                                    .arg(phase)
                                    .arg(static_cast<long long>(elapsed)));
        };
        const bool elastic = _cloud_export_elastic_enabled();
        // The context belongs to the current thread and must be in place before the recogniser is
        // called. The first pass hands over the defer time when elastic slots are in use; the tail
        // retry leaves it empty.
        install_ocr_job_tls([token] { return token.cancelled(); }, report, true, true,
                            elastic && !defer_retry ? QVariant(EXPORT_CLOUD_OCR_PENDING_DEFER_SEC) : QVariant(),
                            elastic ? QVariant(1) : QVariant());
        try {
          result = _request.cloud_recognizer ? _request.cloud_recognizer(client, image, urls)
                                             : ClientOCRService::recognize_layout_then_standard(client, image, urls);
        } catch (...) {
          // The count must fall here as well, or a failed call would keep the bar one page ahead
          // for the rest of the run. The exception then goes on to the outer handler.
          std::lock_guard<std::mutex> lock(_progress_lock);
          _ocr_inflight = std::max(0, _ocr_inflight - 1);
          throw;
        }
      }
      {
        std::lock_guard<std::mutex> lock(_progress_lock);
        _ocr_inflight = std::max(0, _ocr_inflight - 1);
      }
      // Comes before the failure is noted, so a call cut short by the cancel is not recorded as a
      // failure of the page.
      if (is_cancelled()) return {QString(), false};
      // Assigned on success too, where it becomes empty.
      thread.cloud_failure = save_as_cloud_page_failure(result).value_or(QString());
      if (result.code() == CloudOcrErrorCode::PendingDefer) {
        {
          std::lock_guard<std::mutex> lock(_progress_lock);
          _pending_defer_pages.insert(page);
        }
        console_print(QStringLiteral(" 第%1页：云端排队过久，列入末尾重试").arg(page + 1));
        return {QString(), true};
      }
      const QString raw = result.text.trimmed();
      if (!raw.isEmpty()) {
        // The rectangles come from the client's last recognition, so they must be fetched before
        // this thread sends another page.
        const std::vector<OcrPixelRect> boxes = cloud_ocr_rects_to_page_image_space(client.last_ocr_line_rects, image);
        const int dpi = _ocr_cache_dpi_setting(c);
        // The cache gets the raw text, before crops and formatting, so a later lookup can apply
        // the format then wanted.
        _emit_merge_cloud_ocr_cache(page, raw, image.height(), dpi, boxes, dpi);
        return {_apply_ocr_formatting(_crops(page, raw, image)), false};
      }
      return {QString(), false};
    }
    // A recogniser given in the request takes precedence over the Windows engine. Local text gets
    // no crops and is not merged into the cache.
    if (_request.local_recognizer || WINDOWS_OCR_AVAILABLE) {
      const QString text = (_request.local_recognizer ? _request.local_recognizer(image)
                                                      : run_windows_ocr(image, c.preserve_text_format).text)
                               .trimmed();
      if (!text.isEmpty()) return {_apply_ocr_formatting(text), false};
    }
    return {QString(), false};
  } catch (const std::exception& e) {
    console_print(QStringLiteral("OCR识别失败(第%1页): %2").arg(page + 1).arg(QString::fromUtf8(e.what())));
    return {QString(), false};
  }
}

// Stores a page twice: in the list that is signalled at the end of the run, and in the worker's
// seed, where this run's own lookups find it at once. Does nothing without a cache path, a token
// or text.
void SaveAsTxtWorker::_emit_merge_cloud_ocr_cache(int page, const QString& raw_text, int image_height, int ocr_dpi,
                                                  const std::vector<OcrPixelRect>& boxes, double coord_dpi) {
  if (!_request.ocr_cache_filepath || _request.ocr_cache_filepath->trimmed().isEmpty()) return;
  if (!_has_cloud_token() || raw_text.trimmed().isEmpty()) return;
  OcrPageResult one;
  one.ok = true;
  one.text = raw_text.trimmed();
  one.cache_hit = false;
  one.word_rects_pixels = boxes;
  one.img_h = std::max(0, image_height);
  // A resolution of zero or less falls back to the cache's default, and a negative height above
  // becomes 0.
  one.ocr_dpi = ocr_dpi > 0 ? ocr_dpi : OCR_CACHE_DEFAULT_DPI;
  one.coord_dpi = coord_dpi > 0 ? coord_dpi : double(OCR_CACHE_DEFAULT_DPI);
  one.ocr_source = QStringLiteral("cloud");
  std::lock_guard<std::mutex> lock(_progress_lock);
  // Queues a copy before the merge below, which receives a pointer to the local record.
  _deferred_ocr_cache_merges.emplace_back(page, one);
  merge_ocr_page_into_cache_seed(&_ocr_cache_seed, _request.ocr_cache_filepath->trimmed(), page, &one,
                                 _request.ocr_config, QStringLiteral("cloud"),
                                 format_recognised_text, _request.ocr_cache_fingerprint);
}

void SaveAsTxtWorker::_flush_deferred_ocr_cache_merges() {
  if (!_request.ocr_cache_filepath || _request.ocr_cache_filepath->trimmed().isEmpty()) return;
  OcrPageResultItems items;
  {
    std::lock_guard<std::mutex> lock(_progress_lock);
    if (_deferred_ocr_cache_merges.empty()) return;
    // Swapping the list out lets the signal go out after the lock is released, so a directly
    // connected slot may take the lock and page threads are not held up. A second call finds the
    // list empty and emits nothing.
    items.swap(_deferred_ocr_cache_merges);
  }
  emit flush_ocr_page_caches(_request.ocr_cache_filepath->trimmed(), items);
}

// Runs on the run's own thread, one page at a time, after the page threads are done, so it can
// write to `results` without a lock. A returned text is a failure that ends the export; no value
// means that it went through, had nothing to do or was cancelled.
std::optional<QString> SaveAsTxtWorker::_retry_deferred_ocr_pages(const std::vector<int>& page_set, int n,
                                                                  QMap<int, QString>& results) {
  std::vector<int> pages;
  {
    std::lock_guard<std::mutex> lock(_progress_lock);
    for (int p : page_set) {
      // Walking `page_set` keeps the pages in ascending order. A page missing from `results` reads
      // as an empty string and so qualifies too.
      if (_pending_defer_pages.contains(p) && results.value(p).trimmed().isEmpty()) pages.push_back(p);
    }
  }
  if (pages.empty() || is_cancelled()) return std::nullopt;
  const int m = int(pages.size());
  console_print(QStringLiteral(" 云OCR末尾重试 %1 页（弹性并发 %2）").arg(m).arg(_EXPORT_CLOUD_OCR_ELASTIC.current_limit()));
  PageThread thread;
  std::optional<QString> failure;
  for (int k = 1; k <= m; ++k) {
    const int p = pages[k - 1];
    _wait_if_paused();
    if (is_cancelled()) break;
    int done = 0;
    {
      std::lock_guard<std::mutex> lock(_progress_lock);
      done = _completed_pages;
    }
    _emit_progress(done, QStringLiteral("末尾重试 OCR… 第 %1 页（%2/%3）").arg(p + 1).arg(k).arg(m));
    if (is_cancelled()) break;
    QImage image;
    QString text_layer;
    QString error;
    // Rendering is always asked for, since pages are put off on the cloud path alone. A page that
    // cannot be read keeps its empty result and the retry moves on.
    if (!_read_page(thread, p, true, &image, &text_layer, &error)) {
      console_print(QStringLiteral("末尾重试：第 %1 页 pdfium 读取失败: %2").arg(p + 1).arg(error));
      continue;
    }
    thread.cloud_failure.clear();
    const auto [ocr_text, deferred] = _ocr_from_page_image(image, p, true, thread);
    QString text;
    if (deferred) {
      // Deferred once more: the page keeps its text layer rather than ending empty.
      console_print(QStringLiteral(" 第%1页：末尾重试仍 pending，跳过").arg(p + 1));
    } else {
      text = ocr_text;
    }
    if (text.isEmpty() && !text_layer.isEmpty()) text = _text_layer_form(text_layer);
    // As in the first pass: a page the cloud failed on and that has no text of its own fails.
    if (text.isEmpty() && !thread.cloud_failure.isEmpty()) {
      failure = save_as_page_failure_text(p, thread.cloud_failure);
      break;
    }
    // These pages were left out of the count in the first pass. With 3 of 10 deferred it stands at
    // 7, and each page that now yields text raises it to 8, 9 and 10.
    if (!text.isEmpty()) {
      results[p] = text;
      done = _count_page();
      _emit_progress(done, QStringLiteral("正在提取文本… 已完成 %1/%2 页（第 %3 页末尾重试成功）").arg(done).arg(n).arg(p + 1));
    }
  }
  std::lock_guard<std::mutex> lock(_progress_lock);
  // All listed pages are cleared, whether they gave text or not, so none is put forward twice.
  for (int p : pages) _pending_defer_pages.remove(p);
  return failure;
}

// Each way out emits one of `error`, `canceled` or `export_done` and then flushes the collected
// cloud results, so pages already recognised reach the cache even when the run fails or is
// cancelled.
void SaveAsTxtWorker::run() {
  const SaveAsTextFormat fmt = format();
  const QString kind = fmt == SaveAsTextFormat::Html
                           ? QStringLiteral("HTML")
                           : (fmt == SaveAsTextFormat::Txt ? QStringLiteral("TXT") : QStringLiteral("Markdown"));
  auto finish = [this] { _flush_deferred_ocr_cache_merges(); };
  if (_request.pdf_path.isEmpty()) {
    emit error(QStringLiteral("PDF路径无效"));
    finish();
    return;
  }
  try {
    // Only the page count: the handle goes at once.
    const int count = _open_export_document(_request.pdf_path)->page_count();
    if (count <= 0) {
      emit error(QStringLiteral("PDF 无页面"));
      finish();
      return;
    }
    std::vector<int> page_set;
    if (_request.page_indices) {
      // Works on a sorted copy, as `std::unique` drops neighbouring duplicates only. In a document
      // of 5 pages, a request for 3, 1, 3, 7 becomes 1, 3; indices count from 0.
      std::vector<int> asked = *_request.page_indices;
      std::sort(asked.begin(), asked.end());
      asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
      for (int p : asked)
        if (p >= 0 && p < count) page_set.push_back(p);
      // A request with no valid page is an error and does not fall back to the whole document.
      if (page_set.empty()) {
        emit error(QStringLiteral("没有可导出的页面"));
        finish();
        return;
      }
    } else {
      for (int p = 0; p < count; ++p) page_set.push_back(p);
    }
    const int n = int(page_set.size());
    {
      // The counters must be reset before the page threads start, since their progress reports
      // read them.
      std::lock_guard<std::mutex> lock(_progress_lock);
      _completed_pages = 0;
      _ocr_inflight = 0;
      _export_work_total = n;
      _pending_defer_pages.clear();
    }
    _use_export_cloud_elastic = _request.ocr_enabled && _has_cloud_token();
    if (_use_export_cloud_elastic) {
      _EXPORT_CLOUD_OCR_ELASTIC.reset_for_new_export();
      console_print(QStringLiteral(" 云OCR弹性并发：初始 %1，范围 %2～%3，pending>%4s 末尾重试")
                        .arg(EXPORT_CLOUD_OCR_ELASTIC_START)
                        .arg(EXPORT_CLOUD_OCR_ELASTIC_MIN)
                        .arg(EXPORT_CLOUD_OCR_ELASTIC_MAX)
                        .arg(static_cast<int>(EXPORT_CLOUD_OCR_PENDING_DEFER_SEC)));
    }
    _sidecar_prefix = save_as_sidecar_prefix(_request.file_path);
    // The folder is set when all four conditions hold. While it is unset, `_crops` returns the
    // text unchanged.
    if (_writes_markdown() && _request.ocr_enabled && _request.export_settings.load_markdown_images &&
        _has_cloud_token()) {
      const QDir beside = _request.figures_folder.isEmpty() ? QFileInfo(_request.file_path).absoluteDir()
                                                            : QDir(_request.figures_folder);
      const QString dir = beside.filePath(SAVE_AS_IMGS_DIR_NAME);
      // `mkpath` also succeeds when the folder exists already. If it fails, the export goes on
      // without crops.
      if (QDir().mkpath(dir)) {
        _md_imgs_dir = dir;
      } else {
        console_print(QStringLiteral("无法创建 Markdown 插图目录: %1").arg(dir));
      }
    }
    _emit_progress(0, QStringLiteral("正在提取文本… 已完成 0/%1 页").arg(n));

    // The page pool: its threads run on the job runner and pull pages in ascending order.
    auto pool = std::make_shared<PagePool>();
    for (int p : page_set) pool->queue.push_back(p);
    const int threads = parallel_workers_for_run(n);
    // Set in full before the first start, because a quick thread may finish and lower it while
    // others are still being started.
    pool->threads_alive = threads;
    // Each page thread holds this pointer, so the worker outlives `run()` while one is still busy.
    // It requires that the worker is owned by a `shared_ptr`.
    std::shared_ptr<SaveAsTxtWorker> self = std::static_pointer_cast<SaveAsTxtWorker>(shared_from_this());
    int refused = 0;
    for (int i = 0; i < threads; ++i) {
      // Tells a refused start from a thread that has already finished, as neither is running any
      // more. It is read again after `is_running` because the body may run from start to end
      // between the two checks.
      auto entered = std::make_shared<std::atomic<bool>>(false);
      std::function<int(JobContext&)> body = [self, pool, n, entered](JobContext&) {
        entered->store(true);
        PageThread thread;
        for (;;) {
          int page = 0;
          {
            // Held just while a page is taken, so the other threads can pull theirs during the
            // recognition.
            std::lock_guard<std::mutex> lock(pool->mutex);
            // After a cancel the tasks not yet started are dropped.
            if (pool->queue.empty() || self->is_cancelled()) break;
            page = pool->queue.front();
            pool->queue.pop_front();
          }
          PagePool::Outcome o;
          o.page = page;
          // No exception may leave the body: the thread would end without lowering
          // `threads_alive`, and the collector could wait forever.
          try {
            o.text = self->_process_one_page_parallel(page, n, thread).second;
          } catch (const std::exception& e) {
            o.failed = true;
            o.error = QString::fromUtf8(e.what());
          } catch (...) {
            o.failed = true;
            o.error = QStringLiteral("未知错误");
          }
          std::lock_guard<std::mutex> lock(pool->mutex);
          pool->done.push_back(std::move(o));
          pool->cond.notify_all();
        }
        // The document handle and the client go before the count falls, so once the run sees zero
        // threads none of them still has the document open.
        thread = PageThread();
        std::lock_guard<std::mutex> lock(pool->mutex);
        --pool->threads_alive;
        pool->cond.notify_all();
        return 0;
      };
      const JobId id =
          JobRunner::instance().start<int>(JobKind::Export, nullptr, std::move(body), JobHandlers<int>{}, cancel_token());
      // A page thread the runner refused never runs: it must not be waited for.
      if (!entered->load() && !JobRunner::instance().is_running(id) && !entered->load()) {
        ++refused;
        std::lock_guard<std::mutex> lock(pool->mutex);
        // No signal is needed, as the only waiter is this thread and it has not begun to wait.
        --pool->threads_alive;
      }
    }
    // If just some were refused, the run goes on: the remaining threads share one queue and will
    // take all the pages.
    if (refused == threads) {
      emit error(QStringLiteral("保存%1文件失败：%2").arg(kind, QStringLiteral("无法启动后台任务")));
      finish();
      return;
    }

    // Keyed by page, so the order in which pages finish does not matter. A page without an entry
    // was not read.
    QMap<int, QString> results;
    bool cancel_noted = false;
    std::optional<PagePool::Outcome> failure;
    int collected = 0;
    while (collected < n) {
      PagePool::Outcome o;
      {
        std::unique_lock<std::mutex> lock(pool->mutex);
        // Wakes for a finished page or for the end of the last thread. Without the second
        // condition, a cancel that drops the queued pages would leave this waiting for outcomes
        // that never come.
        pool->cond.wait(lock, [&] { return !pool->done.empty() || pool->threads_alive == 0; });
        // Outcomes are taken before the thread count matters, so pages finished by threads that
        // have since ended are still collected.
        if (pool->done.empty()) break;
        o = std::move(pool->done.front());
        pool->done.pop_front();
      }
      ++collected;
      if (o.failed) {
        failure = o;
        break;
      }
      _wait_if_paused();
      // An empty text is stored too; it marks a page that was dealt with, unlike a page given up
      // for the cancel.
      if (o.text) results[o.page] = *o.text;
      if (is_cancelled()) {
        cancel_noted = true;
        break;
      }
    }
    // Whatever else has ended by now counts too; failed tasks are skipped.
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      while (!pool->done.empty()) {
        PagePool::Outcome o = std::move(pool->done.front());
        pool->done.pop_front();
        if (!o.failed && o.text) results[o.page] = *o.text;
      }
    }
    if (failure) {
      // Cancel first, so queued pages do not spend cloud jobs for a run that has failed.
      cancel();
      // Waits without a time limit, since the threads see the cancel before they take another
      // page.
      std::unique_lock<std::mutex> lock(pool->mutex);
      pool->cond.wait(lock, [&] { return pool->threads_alive == 0; });
      // Released before the signal, so a connected slot does not run with the pool locked.
      lock.unlock();
      emit error(save_as_page_failure_text(failure->page, failure->error));
      finish();
      return;
    }

    if (cancel_noted || is_cancelled()) {
      // The page threads stop at their next page; nothing of this run may still be working
      // (on the document, the OCR clients) once its end is reported.
      std::unique_lock<std::mutex> lock(pool->mutex);
      // Waits at most 60 seconds. A thread that takes longer keeps the worker and the pool alive
      // through its own shared pointers.
      pool->cond.wait_for(lock, std::chrono::seconds(60), [&] { return pool->threads_alive <= 0; });
    }

    if (!cancel_noted && !is_cancelled()) {
      if (const std::optional<QString> retry_failure = _retry_deferred_ocr_pages(page_set, n, results)) {
        emit error(*retry_failure);
        finish();
        return;
      }
    }

    // Tested anew because the cancel may have come during the tail retry.
    bool partial = cancel_noted || is_cancelled();
    // With no page read, the target file is left untouched. One entry is enough for a partial file
    // to be written instead.
    if (partial && results.isEmpty()) {
      emit canceled();
      finish();
      return;
    }
    _wait_if_paused();
    SaveAsLayoutInput in;
    // The full selection is passed even for a partial run; the gaps show as pages without an entry
    // in `texts`.
    in.pages = page_set;
    in.texts = results;
    in.partial = partial;
    // The Word stage gets no page markers, whatever the setting says.
    in.show_markers = _request.export_settings.txt_page_markers && fmt != SaveAsTextFormat::WordStage;
    _wait_if_paused();

    const QString suffix = QStringLiteral("（部分页）");
    if (fmt == SaveAsTextFormat::Html) {
      // The parts are laid out as Markdown, and the writer turns them into HTML page by page.
      const QStringList parts = save_as_page_parts(in, SaveAsTextFormat::Markdown);
      const QString title = QFileInfo(_request.pdf_path).completeBaseName();
      const CancelToken token = cancel_token();
      // Fixes the label's suffix for the callback, as `partial` may still change once the writing
      // is over.
      const bool was_partial = partial;
      const HtmlWriteOutcome w = write_markdown_html_document_by_pages(
          _request.file_path, parts, title, partial ? SAVE_AS_PARTIAL_NOTE.trimmed() : QString(),
          [token] { return token.cancelled(); },
          [this, n, was_partial, suffix](int i, int m) {
            // The bar goes on past the extraction's total: with 10 pages, the first HTML page
            // reports 11 and the tenth 20.
            _emit_progress(n + i + 1, QStringLiteral("正在生成 HTML… 第 %1/%2 页").arg(i + 1).arg(m) +
                                          (was_partial ? suffix : QString()));
          });
      if (!w.ok) throw std::runtime_error(w.error.toStdString());
      // A cancel that came during the writing marks the file as partial even though the writer
      // reported success.
      if (is_cancelled()) partial = true;
    } else {
      _emit_progress(n, QStringLiteral("正在保存文件...") + (partial ? suffix : QString()));
      const QString text = fmt == SaveAsTextFormat::Txt ? save_as_txt_layout(in)
                                                        : save_as_markdown_layout(in, fmt == SaveAsTextFormat::WordStage);
      QString write_error;
      if (fmt == SaveAsTextFormat::WordStage) {
        // Read back at once by the Word stage and deleted after it: a scratch file.
        WriteError e;
        if (!export_write_scratch_file(_request.file_path, text.toUtf8(), &e)) throw ExportWriteException(e);
      } else if (!save_as_write_text_file(_request.file_path, text, &write_error)) {
        throw std::runtime_error(write_error.toStdString());
      }
    }
    emit export_done(_request.file_path, partial);
  } catch (const std::exception& e) {
    emit error(QStringLiteral("保存%1文件失败：%2").arg(kind, QString::fromUtf8(e.what())));
  }
  // Reached after a successful export and after a caught exception alike; the early returns above
  // call it themselves.
  finish();
}
