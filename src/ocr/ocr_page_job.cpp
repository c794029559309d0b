// The page-OCR worker: its job on a worker thread and the thin object that reports it.
#include "ocr/ocr_page_job.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/console.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_rects.h"
#include "ocr/ocr_job_context.h"
#include "platform/capabilities.h"
#include "text/text_normalize.h"

namespace {

// A failure with a message for the receiver; ends the job.
struct JobFailed {
  // Not derived from std::exception, so run_ocr_page_job needs its own handler for it to keep this
  // text.
  QString message;
};

QString format_text(const OcrPageJobServices& services, const QString& text, bool preserve) {
  // Preserved text skips even a custom formatter.
  if (preserve) return text;
  return services.formatter ? services.formatter(text) : format_recognised_text(text);
}

OcrTextFormatter formatter_of(const OcrPageJobServices& services) {
  if (services.formatter) return services.formatter;
  return format_recognised_text;
}

// A token without a login, or a login without a token, means local recognition. The choice also
// sets the cache key's source, so cloud and local results of one page are looked up separately.
bool is_cloud_job(const OcrPageJobSpec& spec) { return !spec.auth_token.isEmpty() && spec.is_logged_in; }

void report(const OcrJobProgress& progress, bool enabled, int value, int maximum, const QString& message) {
  if (enabled && progress) progress(value, maximum, message);
}

// The endpoint list handed to the cloud client: the list, else the single address, else none.
QVariant endpoint_list(const OcrPageJobSpec& spec) {
  // A list that was given wins even when it is empty; the single address is used only when no list
  // was given.
  if (spec.paddle_api_urls) return QVariant(*spec.paddle_api_urls);
  const QString one = spec.paddle_api_url.trimmed();
  if (!one.isEmpty()) return QVariant(QStringList{one});
  return QVariant();
}

// Drops blank entries but keeps order and duplicates.
QStringList trimmed_endpoints(const QStringList& urls) {
  QStringList out;
  for (const QString& u : urls)
    if (!u.trimmed().isEmpty()) out << u.trimmed();
  return out;
}

}  // namespace

// Maps the k-th try onto a bar that starts at 5, cutting fractions. With scan_max 6, k = 0 gives
// 5, k = 3 gives 47 (from 47.5) and k = 5 gives 75. The scan loop keeps k below scan_max, so 90 is
// not reached; the floor of 1 avoids a division by zero.
int _ocr_scan_progress_value(int k, int scan_max) { return static_cast<int>(5 + k * 85.0 / std::max(1, scan_max)); }

// Tries the cache, then checks the engine, renders the page and recognises it. There are three
// ways to end without text: a missing engine sets ok to false with err, a bad page number or
// failed render throws JobFailed, and a blank page or failed cloud call returns normally with
// empty text. Callers must handle all three.
OcrPageResult _ocr_recognise_page(const OcrPageJobSpec& spec, const std::shared_ptr<PdfiumDocument>& handle,
                                  int page, const OcrPageJobServices& services, const OcrJobProgress& progress,
                                  const CancelToken& cancel) {
  const bool cloud = is_cloud_job(spec);
  const QString source = cloud ? QStringLiteral("cloud") : QStringLiteral("local");
  const int dpi = spec.ocr_dpi;
  OcrPageResult out;
  out.ocr_dpi = dpi;
  out.ocr_source = source;
  out.rotation = spec.rotation;

  // The cache copy first: a hit costs no render.
  const QString key =
      build_ocr_cache_key(spec.cache_filepath, page, source, dpi, spec.column_detection, spec.preserve_format,
                          spec.rotation);
  // A cache that is not a JSON object is treated as empty.
  auto it = spec.memory_cache.is_object() ? spec.memory_cache.find(key.toStdString()) : spec.memory_cache.end();
  if (it != spec.memory_cache.end()) {
    const OcrCacheEntry entry = normalize_ocr_cache_entry(*it);
    // Blank text is never a hit, so such a page is recognised again. A cloud entry must also pass
    // ocr_cache_entry_usable; a local one needs only text.
    const bool usable = !entry.text.trimmed().isEmpty() &&
                        (!cloud || ocr_cache_entry_usable(entry, spec.require_highlight_rects));
    if (usable) {
      out.text = format_text(services, entry.text, spec.preserve_format);
      // When highlighting needs boxes, this replaces the text formatted above: it is built again
      // from the raw cached text together with the boxes, so that both match.
      if (cloud && spec.require_highlight_rects && !entry.word_rects_pixels.empty())
        out.text = ocr_playback_text_align_with_rects(entry.text, entry.word_rects_pixels, spec.preserve_format,
                                                      source, formatter_of(services));
      out.cache_hit = true;
      out.word_rects_pixels = entry.word_rects_pixels;
      out.img_h = entry.img_h;
      // An entry without its own coordinate resolution is taken to be at the requested dpi.
      out.coord_dpi = entry.coord_dpi ? entry.coord_dpi : std::optional<double>(dpi);
      console_print(QStringLiteral("♻️ 第%1页：使用OCR缓存（%2）").arg(page + 1).arg(source));
      return out;
    }
  }

  // The engines' availability is known before anything is rendered.
  if (!cloud && !WINDOWS_OCR_AVAILABLE) {
    out.ok = false;
    out.err = QString::fromUtf8(OCR_ERR_LOCAL_UNAVAILABLE);
    return out;
  }
  if (cloud && !OCR_AVAILABLE) {
    out.ok = false;
    out.err = QString::fromUtf8(OCR_ERR_DEPENDENCIES);
    return out;
  }

  // The range is checked against the opened document, not spec.page_count, which may differ.
  // Messages count from 1: index 5 in a 5-page document is reported as page 6 of 5.
  const int pages = handle->page_count();
  if (page < 0 || page >= pages)
    throw JobFailed{QStringLiteral("页码超出范围：第 %1 页（文档共 %2 页）").arg(page + 1).arg(pages)};
  const std::optional<QSizeF> size = handle->page_size(page);
  const double scale = ocr_render_scale_for_page(*handle, page, dpi, spec.rotation, !cloud && WINDOWS_OCR_AVAILABLE);
  PageRenderRequest request = ocr_page_render_request(page, spec.rotation, scale);
  request.handle = handle;
  request.cancel = cancel;
  const PageRenderResult rendered = render_page_for_ocr(services.render, request);
  if (!rendered.ok() || rendered.image.isNull()) throw JobFailed{ocr_render_failure_text(rendered)};
  const QImage& image = rendered.image;
  out.img_h = image.height();
  // The render scale may not give exactly the requested dpi, so the resolution is worked out from
  // the page size and the actual image. The boxes are in this image's pixels; the requested dpi is
  // only the fallback.
  const std::optional<double> effective = _effective_ocr_dpi_for_page_size(size, image.size(), spec.rotation);
  out.coord_dpi = (effective && *effective > 0) ? *effective : static_cast<double>(dpi);

  QString text;
  std::vector<OcrPixelRect> boxes;
  if (!cloud) {
    const WindowsOcrOutput local =
        services.local_ocr ? services.local_ocr(image, spec.preserve_format) : run_windows_ocr(image, spec.preserve_format);
    text = local.text;
    boxes.assign(local.rects.begin(), local.rects.end());
  } else {
    report(progress, spec.toolbar_progress, 10, 100, QStringLiteral("渲染页面…"));
    // The upload image may differ in size from the rendered one, or be null, in which case the
    // rendered image is sent.
    const QImage upload = ClientOCRService::preprocess_image_for_cloud_upload(image);
    report(progress, spec.toolbar_progress, 38, 100, QStringLiteral("云端识别…"));
    std::unique_ptr<ClientOCRService> client =
        services.make_cloud_client ? services.make_cloud_client() : std::make_unique<ClientOCRService>();
    client->set_user_token(spec.auth_token, spec.paddle_token.trimmed(), _ARG_SKIP, endpoint_list(spec));
    const CloudOcrResult answer = ClientOCRService::recognize_layout_then_standard(
        *client, upload.isNull() ? image : upload, trimmed_endpoints(client->paddleocr_api_urls));
    text = answer.text.trimmed();
    // The boxes are left on the client by the call above, so they must be read after it and before
    // the client goes away.
    boxes = client->last_ocr_line_rects;
    // An error that still came with text is treated as a success. Without text it is recorded in
    // cloud_error but does not end the job: a scan moves on to the next page.
    if (!answer.ok() && text.isEmpty()) {
      out.cloud_error = answer.error;
      console_print(QStringLiteral("⚠️ 第%1页：云端OCR失败（%2）: %3")
                        .arg(page + 1)
                        .arg(cloud_ocr_error_code_text(answer.error->code), answer.error->message));
    }
    const QSize sent = upload.isNull() ? image.size() : upload.size();
    // Boxes come back in pixels of the image that was sent and are brought to the rendered image,
    // which img_h and coord_dpi describe. With a 2000-pixel-wide render sent at 1000, the x factor
    // is 2, so x = 150 becomes 300. Width and height have separate factors.
    if (!boxes.empty() && sent != image.size())
      boxes = _scale_ocr_rects_pixels(boxes, static_cast<double>(image.width()) / std::max(1, sent.width()),
                                      static_cast<double>(image.height()) / std::max(1, sent.height()));
    report(progress, spec.toolbar_progress, 100, 100, QStringLiteral("识别完成"));
  }
  out.word_rects_pixels = boxes;
  if (text.trimmed().isEmpty()) {
    out.text.clear();
    return out;
  }
  // Keeps the engine's own text, trimmed but before spacing changes or alignment; a cache hit does
  // not set it.
  out.recognised_text = text.trimmed();
  text = format_text(services, text, spec.preserve_format);
  if (cloud && spec.require_highlight_rects && !boxes.empty())
    text = ocr_playback_text_align_with_rects(text, boxes, spec.preserve_format, source, formatter_of(services));
  if (boxes.empty())
    console_print(QStringLiteral(" 第%1页：%2").arg(page + 1).arg(cloud ? QStringLiteral("云端未返回段落框")
                                                                      : QStringLiteral("本地OCR未返回词框")));
  else
    console_print(QStringLiteral(" 第%1页：OCR完成，%2 个框").arg(page + 1).arg(boxes.size()));
  out.text = text;
  return out;
}

// Checks and opens the file, runs the single page or the scan, then cleans up in one place.
// Failures, thrown or returned, end up in outcome.failed and outcome.message. job and pending_seq
// are copied first, so a failed outcome carries them too.
OcrPageJobOutcome run_ocr_page_job(const OcrPageJobSpec& spec, const OcrPageJobServices& services,
                                   const OcrJobProgress& progress, const CancelToken& cancel) {
  OcrPageJobOutcome outcome;
  outcome.result.job = spec.job;
  outcome.result.pending_seq = spec.pending_seq;
  // Changes the shared outcome and returns a copy. The early exits return that copy; inside the
  // try block it is ignored, because the function returns outcome at its end.
  auto fail = [&](const QString& message) {
    outcome.failed = true;
    outcome.message = message;
    return outcome;
  };
  if (spec.pdfium_path.isEmpty() || !QFileInfo(spec.pdfium_path).isFile())
    return fail(QString::fromUtf8(OCR_ERR_CANNOT_OPEN));
  const PdfiumOpenResult opened = open_pdfium_document_safe(spec.pdfium_path, 1);
  if (!opened.doc) return fail(opened.error.isEmpty() ? QString::fromUtf8(OCR_ERR_CANNOT_OPEN) : opened.error);
  std::shared_ptr<PdfiumDocument> handle = opened.doc;

  // The cloud client's waits end when the job is cancelled (the window's exit).
  if (is_cloud_job(spec)) install_ocr_job_tls([cancel] { return cancel.cancelled(); }, OcrWaitReport());
  // Nothing may escape this block: the thread's context must be cleared and the handle released
  // below however the job ends.
  try {
    const int page_count = spec.page_count > 0 ? spec.page_count : handle->page_count();
    const bool cloud_progress = is_cloud_job(spec) && spec.toolbar_progress;
    if (spec.job == QLatin1String(OCR_JOB_SCAN_FIRST)) {
      const int scan_max = spec.scan_max > 0 ? spec.scan_max : OCR_SCAN_FIRST_DEFAULT_MAX;
      // Only the per-page steps are shown while scanning.
      OcrPageJobSpec quiet = spec;
      // Otherwise each page's own 10, 38 and 100 steps would make the bar jump back and forth
      // between the scan's values.
      quiet.toolbar_progress = false;
      for (int k = 0; k < scan_max; ++k) {
        const int p = spec.scan_start + k;
        // Running past the last page or being cancelled is not a failure: the outcome keeps
        // found_page -1 and no pages.
        if (p >= page_count) break;
        if (cancel.cancelled()) break;
        report(progress, cloud_progress, _ocr_scan_progress_value(k, scan_max), 100,
               QStringLiteral("扫描第 %1 页…").arg(p + 1));
        OcrPageResult one = _ocr_recognise_page(quiet, handle, p, services, progress, cancel);
        // A missing engine would fail every further page as well, so the scan stops. A JobFailed
        // thrown for one page ends it too.
        if (!one.ok) {
          fail(one.err.isEmpty() ? QString::fromUtf8(OCR_ERR_GENERIC) : one.err);
          break;
        }
        // Only the first page with text is returned. Starting at 4 with pages 4 and 5 blank and
        // text on 6, found_page is 6 and pages holds just 6; the results of the blank pages are
        // dropped.
        if (!one.text.trimmed().isEmpty()) {
          outcome.result.found_page = p;
          outcome.result.pages = {p};
          outcome.result.results = {std::move(one)};
          break;
        }
      }
    } else if (spec.job == QLatin1String(OCR_JOB_SINGLE)) {
      OcrPageResult one = _ocr_recognise_page(spec, handle, spec.page_num, services, progress, cancel);
      if (!one.ok) {
        fail(one.err.isEmpty() ? QString::fromUtf8(OCR_ERR_GENERIC) : one.err);
      } else {
        // Unlike a scan, a single job delivers its page even when blank, with found_page -1, so
        // the receiver still gets its boxes and cloud_error.
        outcome.result.found_page = one.text.trimmed().isEmpty() ? -1 : spec.page_num;
        outcome.result.pages = {spec.page_num};
        outcome.result.results = {std::move(one)};
      }
    } else {
      fail(QString::fromUtf8(OCR_ERR_UNKNOWN_JOB));
    }
  } catch (const JobFailed& f) {
    fail(f.message);
  } catch (const std::exception& e) {
    fail(QString::fromUtf8(e.what()));
  } catch (...) {
    fail(QString::fromUtf8(OCR_ERR_GENERIC));
  }
  // The context belongs to the thread, not the job: left in place, its cancel test would apply to
  // whatever this thread recognises next.
  if (is_cloud_job(spec)) clear_ocr_job_tls();
  handle.reset();  // closed under the PDFium lock by its destructor
  return outcome;
}

OcrPlaybackExtractThread::OcrPlaybackExtractThread(OcrPageJobSpec spec, OcrPageJobServices services,
                                                   QObject* parent)
    : QObject(parent), _spec(std::move(spec)), _services(std::move(services)) {
  // Done here so that the types are registered before any signal of this object can be queued.
  register_ocr_page_job_metatypes();
}

OcrPlaybackExtractThread::~OcrPlaybackExtractThread() {
  // Its services (renderer, engine) belong to whoever made it and go with it: the job stops
  // and ends before they do. Only an owner's teardown deletes a running worker. Once the
  // outcome is delivered, the job's thread only frees its own copies: the GUI thread, which
  // deletes a worker as soon as it has finished, does not wait for that.
  if (_job != 0 && !_finished && JobRunner::instance().is_running(_job)) {
    // Cancelling only asks the job to stop, so the destructor must then wait. Each timed-out wait
    // prints a line and waits again; there is no upper limit.
    JobRunner::instance().cancel(_job);
    while (!JobRunner::instance().wait(_job, EXIT_JOB_REPORT_AFTER_MS))
      console_print(QStringLiteral("⏳ 等待页面OCR任务结束..."));
  }
}

void OcrPlaybackExtractThread::start() {
  // A worker runs one job in its life; further calls do nothing, even after it has finished.
  if (_started) return;
  _started = true;
  // The job owns copies: deleting this object while it runs is safe.
  const OcrPageJobSpec spec = _spec;
  const OcrPageJobServices services = _services;
  JobHandlers<OcrPageJobOutcome> handlers;
  handlers.done = [this](JobId, OcrPageJobOutcome outcome) {
    // Set before the signals so that a slot asking isRunning() already gets false. finished()
    // comes last in both handlers.
    _finished = true;
    if (outcome.failed)
      emit failed(outcome.message);
    else
      emit extract_done(outcome.result);
    emit finished();
  };
  // Covers a failure reported by the job runner itself; failures inside run_ocr_page_job arrive
  // through done with outcome.failed set.
  handlers.failed = [this](JobId, const JobFailure& f) {
    _finished = true;
    emit failed(f.message.isEmpty() ? QString::fromUtf8(OCR_ERR_GENERIC) : f.message);
    emit finished();
  };
  handlers.progress = [this](JobId, const JobProgress& p) { emit toolbar_progress(p.value, p.maximum, p.label); };
  _job = JobRunner::instance().start<OcrPageJobOutcome>(
      JobKind::PageOcr, this,
      [spec, services](JobContext& ctx) {
        // Runs to its end inside this call, so the progress callback may hold ctx by reference.
        // The job's lambda captures only the copies, never this object.
        return run_ocr_page_job(
            spec, services,
            [&ctx](int value, int maximum, const QString& message) { ctx.report_progress(value, maximum, message); },
            ctx.token());
      },
      std::move(handlers));
}

void register_ocr_page_job_metatypes() {
  // A function-local static is initialised once even when several threads arrive together, so
  // repeated calls cost almost nothing.
  static const bool once = [] {
    qRegisterMetaType<OcrPageJobSpec>("OcrPageJobSpec");
    qRegisterMetaType<OcrJobResult>("OcrJobResult");
    register_ocr_page_result_metatypes();
    return true;
  }();
  (void)once;
}
