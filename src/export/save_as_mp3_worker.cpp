// The MP3 export worker's run: page texts (seed, OCR, text layer), the short-text rule, the
// per-page files and their synthesis.
#include "export/save_as_mp3_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "export/export_file_write.h"
#include "export/export_scratch.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_rects.h"
#include "ocr/ocr_job_context.h"
#include "ocr/windows_ocr.h"
#include "platform/capabilities.h"
#include "platform/local_speech_engine.h"
#include "text/speech_text.h"
#include "text/text_normalize.h"

namespace {

// Turns PDF pages into one MP3 each. For a page, run() takes the text from cached OCR results, a
// fresh recognition or the text layer, reduces it to what is spoken, sets the page aside if too
// little is left, and otherwise has it synthesised into a temporary file that is renamed to the
// target. Page failures are gathered in one result, while a failure outside the page turns ends
// the run with the error signal. _page_cloud_failure carries a cloud failure from the recognition
// to the short-text rule, so _page_text clears it at the start of a page.
int char_count(const QString& text) { return text.toUcs4().size(); }

// Clears the thread's job context however the recognition ends.
struct JobContextScope {
  ~JobContextScope() { clear_ocr_job_tls(); }
};

}  // namespace

SaveAsMp3Worker::SaveAsMp3Worker(SaveAsMp3Request request) : _request(std::move(request)) {
  register_save_as_result_metatypes();
  // Pages recognised during the run are merged into this member; the request keeps the seed it
  // came with.
  _ocr_cache_seed = _request.ocr_cache_seed;
  _speech = _request.speech_client ? _request.speech_client : std::make_shared<LocalSpeechEngine>();
}

SaveAsMp3Worker::~SaveAsMp3Worker() = default;

// Part of the cache key, so cloud and local results of the same page are looked up separately and
// switching engines does not bring up the other one's text.
QString SaveAsMp3Worker::_save_as_ocr_cache_source() const {
  return _has_cloud_token() ? QStringLiteral("cloud") : QStringLiteral("local");
}

// Applied as text is handed out, from the cache as well as fresh from an engine. The cloud merge
// is given the raw text instead.
QString SaveAsMp3Worker::_apply_ocr_formatting(const QString& text) const {
  return _request.ocr_config.preserve_text_format ? text : normalize_text_spacing(text);
}

// Built at the first page that needs the cloud and reused for later ones; a run served wholly from
// the cache builds none.
ClientOCRService& SaveAsMp3Worker::_ocr_client() {
  if (!_client) {
    _client = std::make_unique<ClientOCRService>(_request.ocr_client_template);
    _client->last_ocr_line_rects.clear();
  }
  return *_client;
}

// Hands the result on twice: by signal to the receiver outside, and into the worker's own seed,
// where _cached_ocr_page_text looks. Without a cache path there is no key to store under, and
// nothing is done.
void SaveAsMp3Worker::_merge_cloud_result(int page, const QString& raw_text, const QImage& image,
                                          const std::vector<OcrPixelRect>& boxes) {
  if (!_request.ocr_cache_filepath || _request.ocr_cache_filepath->trimmed().isEmpty()) return;
  const QString identity = _request.ocr_cache_filepath->trimmed();
  const int dpi = _ocr_cache_dpi_setting(_request.ocr_config);
  OcrPageResult one;
  one.ok = true;
  one.text = raw_text.trimmed();
  one.cache_hit = false;
  one.word_rects_pixels = boxes;
  one.img_h = image.height();
  one.ocr_dpi = dpi;
  one.coord_dpi = double(dpi);
  one.ocr_source = QStringLiteral("cloud");
  emit merge_ocr_page_cache(identity, page, one);
  merge_ocr_page_into_cache_seed(&_ocr_cache_seed, identity, page, &one, _request.ocr_config, QStringLiteral("cloud"),
                                 format_recognised_text, _request.ocr_cache_fingerprint);
}

// The key holds path, page, source, resolution, column detection and format setting, so a change
// in one of them is a miss. A stored but blank text also counts as a miss, and the caller goes on
// to recognise the page.
QString SaveAsMp3Worker::_cached_ocr_page_text(int page) const {
  const OcrConfig& c = _request.ocr_config;
  if (!_request.ocr_cache_filepath || _request.ocr_cache_filepath->trimmed().isEmpty()) return QString();
  const QString key = build_ocr_cache_key(_request.ocr_cache_filepath->trimmed(), page, _save_as_ocr_cache_source(),
                                          _ocr_cache_dpi_setting(c), c.column_detection, c.preserve_text_format);
  auto it = _ocr_cache_seed.find(key.toStdString());
  if (it == _ocr_cache_seed.end()) return QString();
  const QString stored = parse_ocr_cache_stored_text(*it).trimmed();
  return stored.isEmpty() ? QString() : _apply_ocr_formatting(stored);
}

// Gives an empty string for a blank page, a cancel, a missing engine and an exception alike; the
// caller then falls back to the text layer.
QString SaveAsMp3Worker::_ocr_page_text(const std::shared_ptr<PdfiumDocument>& handle, int page) {
  const OcrConfig& c = _request.ocr_config;
  const int dpi = _ocr_cache_dpi_setting(c);
  try {
    const bool local_engine = bool(_request.local_recognizer) || WINDOWS_OCR_AVAILABLE;
    // Also true for a recogniser supplied with the request, so its page image is scaled as for the
    // Windows engine.
    const bool windows_path = !_has_cloud_token() && local_engine;
    PageRenderRequest req;
    req.handle = handle;
    req.first_page = page;
    req.rotation = 0;  // the page as stored, not as the view turns it
    req.zoom = ocr_render_scale_for_page(*handle, page, dpi, 0, windows_path);
    req.cancel = cancel_token();
    const PageRenderResult rendered = render_pages(req);
    if (!rendered.ok()) throw std::runtime_error((rendered.message.isEmpty() ? QStringLiteral("渲染失败") : rendered.message).toStdString());
    const QImage& image = rendered.image;

    if (_has_cloud_token()) {
      ClientOCRService& client = _ocr_client();
      QStringList urls = _request.paddleocr_api_urls;
      // The single address is used only when the list is empty.
      if (urls.isEmpty() && !_request.paddleocr_api_url.trimmed().isEmpty()) urls << _request.paddleocr_api_url.trimmed();
      client.set_user_token(_request.auth_token, QVariant(_request.paddleocr_token.trimmed()),
                            QVariant(_request.paddleocr_api_url), urls.isEmpty() ? QVariant() : QVariant(urls));
      CloudOcrResult result;
      {
        // Declared before the context is installed and confined to this block, so the context is
        // gone before the result is merged, and also when the recognition throws.
        JobContextScope scope;
        const CancelToken token = cancel_token();
        install_ocr_job_tls([token] { return token.cancelled(); }, OcrWaitReport(), true, true);
        result = _request.cloud_recognizer ? _request.cloud_recognizer(client, image, urls)
                                           : ClientOCRService::recognize_layout_then_standard(client, image, urls);
      }
      // Leaves before a failure is noted or a result merged, so a recognition cut short by the
      // cancel leaves no trace in either.
      if (is_cancelled()) return QString();
      // Noted before the text is looked at. If the cloud gives no text but the text layer has
      // enough, the page is still spoken and the note goes unused; it counts only when the final
      // text is too short.
      _page_cloud_failure = save_as_cloud_page_failure(result).value_or(QString());
      const QString raw = result.text.trimmed();
      if (raw.isEmpty()) return QString();
      _merge_cloud_result(page, raw, image, cloud_ocr_rects_to_page_image_space(client.last_ocr_line_rects, image));
      return _apply_ocr_formatting(raw);
    }
    if (local_engine) {
      const QString text = (_request.local_recognizer ? _request.local_recognizer(image)
                                                      : run_windows_ocr(image, c.preserve_text_format).text)
                               .trimmed();
      if (!text.isEmpty()) return _apply_ocr_formatting(text);
    }
    return QString();
  } catch (const std::exception& e) {
    console_print(QStringLiteral("OCR识别失败(第%1页): %2").arg(page + 1).arg(QString::fromUtf8(e.what())));
    return QString();
  }
}

// Tries the cache first, then, without a cloud token, the text layer, then recognition, and the
// text layer last. With a token the recognition comes before the layer. For a scanned page without
// a token, the layer reads blank, the engine runs, and if it finds nothing the blank layer text is
// returned.
QString SaveAsMp3Worker::_page_text(const std::shared_ptr<PdfiumDocument>& handle, int page) {
  _page_cloud_failure.clear();
  std::optional<PageText> read;
  if (_request.ocr_enabled && OCR_AVAILABLE) {
    const QString cached = _cached_ocr_page_text(page);
    if (!cached.isEmpty()) return cached;
    // The local engine gives nothing a text layer lacks (no tables, no formulas) and garbles
    // born-digital pages: with it only pages without a text layer are recognised.
    if (!_has_cloud_token()) {
      read = page_text(handle, page);
      if (read->ok() && !read->text().trimmed().isEmpty()) return read->text().trimmed();
    }
    const QString text = _ocr_page_text(handle, page);
    if (!text.isEmpty()) return text;
  }
  // A layer already read above is used again, not read twice.
  if (!read) read = page_text(handle, page);
  const PageText& layer = *read;
  // These two errors make the page a failed one through the handler in run(). Other errors pass,
  // and the page is judged by whatever text the layer holds.
  if (layer.error() == PageTextError::NoDocument || layer.error() == PageTextError::PageLoadFailed)
    throw std::runtime_error(layer.message().toStdString());
  return layer.text().trimmed();
}

// Reports in two ways: a speech failure comes back as an answer and costs only this page, while a
// failure to write throws ExportWriteException, from which run() takes the cause and sees whether
// the disk is full.
SpeechAnswer SaveAsMp3Worker::_synthesize(const QString& text, const QString& target, int page) {
  SpeechRequest speech;
  speech.text = text;
  speech.voice = _request.voice;
  speech.rate = _request.rate;
  speech.volume = _request.volume;
  speech.boundary = SpeechBoundaryKind::Sentence;
  // The audio goes to a temporary file beside the target and takes its name only when whole,
  // so a failed synthesis or a full disk leaves the old file (if any) and nothing half made.
  WriteError write_error;
  const QString temporary = atomic_scratch_beside(target, &write_error);
  if (temporary.isEmpty()) throw ExportWriteException(write_error);
  // A synthesis once begun runs to its end; the cancel flag is looked at between pages.
  const SpeechError result = _speech->save(speech, temporary);
  const QFileInfo made(temporary);
  // Success reported by the engine is not enough: a missing or zero-byte file would otherwise be
  // renamed over a good one.
  if (!result.ok() || !made.exists() || made.size() <= 0) {
    // A file that cannot be written is the export's failure, not the page's: a full disk
    // stops the export with its cause.
    if (result.kind == SpeechErrorKind::WriteFailed && result.write.kind != WriteFailure::None &&
        result.write.kind != WriteFailure::Aborted) {
      QFile::remove(temporary);
      throw ExportWriteException(result.write);
    }
    if (!result.ok()) console_print(QStringLiteral("第%1页MP3生成失败: %2").arg(page + 1).arg(result.message));
    QFile::remove(temporary);
    // An engine that reported success without producing audio has no error of its own, so one is
    // made here.
    return result.ok() ? SpeechAnswer::failed(SpeechErrorKind::WriteFailed, QStringLiteral("音频文件生成失败"))
                       : speech_answer_for_error(result);
  }
  if (!atomic_commit(temporary, target, &write_error)) throw ExportWriteException(write_error);
  return SpeechAnswer::audio(target);
}

// Ends with either error or export_done. The latter is also sent when pages failed, and carries
// the cancel flag as it stands after the page turns.
void SaveAsMp3Worker::run() {
  if (!TTS_AVAILABLE) {
    emit error(QStringLiteral("TTS功能不可用，无法生成MP3文件"));
    return;
  }
  if (_request.pdf_path.isEmpty()) {
    emit error(QStringLiteral("PDF路径无效"));
    return;
  }
  std::shared_ptr<PdfiumDocument> handle;
  try {
    handle = _open_export_document(_request.pdf_path);
    const int count = handle->page_count();
    const std::vector<int> pages = save_as_export_pages(_request.page_indices, count);
    // An empty list is an error only if pages were selected. Without a selection the run goes on
    // and reports a result with no pages.
    if (_request.page_indices && pages.empty()) {
      handle.reset();
      emit error(QStringLiteral("没有可导出的页面"));
      return;
    }
    const int n = int(pages.size());
    // The chosen file name serves a single page only. With two pages both go to save_dir under
    // names made from base_name and the page.
    const bool chosen_file = !_request.file_path.isEmpty() && n == 1;
    SaveAsAudioResult result;
    result.save_dir = _request.save_dir;
    if (chosen_file) result.file_path = _request.file_path;
    if (!chosen_file && !_request.save_dir.isEmpty()) QDir().mkpath(_request.save_dir);
    // What a killed run of this export left beside its targets.
    if (chosen_file) {
      // The second argument is a pattern, so the name is escaped; otherwise the dot in "a.mp3"
      // would match any character.
      remove_own_scratch_beside(QFileInfo(_request.file_path).absolutePath(),
                                QRegularExpression::escape(QFileInfo(_request.file_path).fileName()));
    } else if (!_request.save_dir.isEmpty()) {
      remove_own_scratch_beside(_request.save_dir, save_as_page_file_name_pattern(_request.base_name, QStringLiteral("mp3")));
    }

    auto label = [n](int i, int page) {
      // Pages are 0-based, positions too: for pages 4 and 9 the second turn shows page 10 and 2/2.
      return QStringLiteral("正在生成第 %1 页音频（%2/%3）...").arg(page + 1).arg(i + 1).arg(n);
    };
    bool disk_full = false;
    _run_page_turns(pages, label, [&](int page) {
      // After a full disk no later page can be saved: they are not tried.
      if (disk_full) {
        result.failed_pages.push_back(page + 1);
        return;
      }
      // Too little text to speak: a skip with its reason, unless the cloud failed on the page,
      // which is then the failure told.
      auto too_little_text = [&](const QString& spoken) {
        if (!_page_cloud_failure.isEmpty()) {
          result.failed_pages.push_back(page + 1);
          if (result.failure.isEmpty()) result.failure = save_as_page_failure_text(page, _page_cloud_failure);
          return;
        }
        (spoken.trimmed().isEmpty() ? result.empty_pages : result.short_text_pages).push_back(page + 1);
      };
      try {
        const QString page_text = _page_text(handle, page);
        // Counted in code points, so a character outside the basic plane counts as one, not two.
        // The same limit is applied again below to the spoken form, which may be shorter than the
        // page text.
        if (char_count(page_text.trimmed()) < SAVE_AS_MP3_MIN_TEXT_CHARS) {
          too_little_text(page_text);
          return;
        }
        const SpeechText speech = speech_text_of(page_text);
        if (char_count(speech.text().trimmed()) < SAVE_AS_MP3_MIN_TEXT_CHARS) {
          too_little_text(speech.text());
          return;
        }
        const QString& text = speech.text();
        const QString target = chosen_file ? _request.file_path
                                           : QDir(_request.save_dir)
                                                 .filePath(save_as_page_file_name(_request.base_name, page,
                                                                                  QStringLiteral("mp3")));
        // A page file made by an earlier run is kept; an empty one is made again. A file the
        // user picked in the save dialog was confirmed for overwriting there.
        const QFileInfo existing(target);
        // A kept file counts as a success. The page's text has already been taken by now, so a
        // repeated run saves the synthesis but not the text step.
        if (!chosen_file && existing.exists() && existing.size() > 0) {
          ++result.success_count;
          return;
        }
        log_speech_payload(QStringLiteral("批量MP3-第%1页").arg(page + 1), text);
        if (_synthesize(text, target, page).is_audio()) {
          ++result.success_count;
        } else {
          result.failed_pages.push_back(page + 1);
        }
      } catch (const ExportWriteException& e) {
        console_print(QStringLiteral("第%1页MP3生成失败: %2").arg(page + 1).arg(QString::fromUtf8(e.what())));
        result.failed_pages.push_back(page + 1);
        // Only a full disk stops the remaining pages; after another write failure the next page is
        // still tried.
        disk_full = e.error.kind == WriteFailure::DiskFull;
        // The first failure text is kept, as later ones often follow from it; the page numbers are
        // all recorded in failed_pages.
        if (result.failure.isEmpty()) {
          result.failure = QString::fromUtf8(e.what());
          if (disk_full) {
            const QString folder = chosen_file ? QFileInfo(_request.file_path).absolutePath() : _request.save_dir;
            result.failure += QStringLiteral("\n保存目录: ") + QDir::toNativeSeparators(folder);
          }
        }
      } catch (const std::exception& e) {
        console_print(QStringLiteral("第%1页MP3生成失败: %2").arg(page + 1).arg(QString::fromUtf8(e.what())));
        result.failed_pages.push_back(page + 1);
      }
    });
    result.canceled = is_cancelled();
    emit progress(n, QStringLiteral("正在完成..."));
    // The run's hold on the document is given up before the result goes out, so a receiver does
    // not find the file held by this handle.
    handle.reset();
    emit export_done(result);
  } catch (const std::exception& e) {
    handle.reset();
    emit error(QStringLiteral("保存MP3文件失败：%1").arg(QString::fromUtf8(e.what())));
  }
}
