// Interactive page OCR: one page recognised for a caller on the GUI thread, OCR cache first;
// the cloud calls made from the GUI thread; the OCR error box. The waits run on the job
// runner under a modal wait, so the window never freezes for a recognition.
#include <QAction>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QShortcut>
#include <QTimer>
#include <QWindow>

#include <exception>
#include <limits>
#include <memory>

#include "core/console.h"
#include "core/pdf_document.h"
#include "core/page_renderer.h"
#include "core/pdfium.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_rects.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_job_context.h"
#include "ocr/windows_ocr.h"
#include "platform/capabilities.h"
#include "text/text_normalize.h"

namespace {

// Entries that are blank after trimming are dropped; the order of the rest is kept.
QStringList trimmed_endpoints(const QStringList& urls) {
  QStringList out;
  for (const QString& u : urls)
    if (!u.trimmed().isEmpty()) out << u.trimmed();
  return out;
}

void print_cloud_failure(const CloudOcrError& e) {
  console_print(QStringLiteral("⚠️ 云端OCR失败（%1）: %2").arg(cloud_ocr_error_code_text(e.code), e.message));
}

}  // namespace

// The usage lines are added only to a message that mentions the quota (额度) and carries both
// counts. With 50 used of 50 and 0 remaining, the text gains "今日已使用: 50/50 次" and "剩余次数: 0 次".
QString _ocr_error_dialog_text(const CloudOcrError& error_info) {
  QString text = error_info.message.isEmpty() ? QString::fromUtf8(OCR_ERROR_FALLBACK_TEXT) : error_info.message;
  if (text.contains(QStringLiteral("额度")) && error_info.today_used.isValid() && !error_info.today_used.isNull() &&
      error_info.daily_limit.isValid() && !error_info.daily_limit.isNull()) {
    text += QStringLiteral("\n\n今日已使用: %1/%2 次").arg(error_info.today_used.toString(), error_info.daily_limit.toString());
    bool ok = false;
    // A remaining count that is missing, not a number or negative leaves out just its own line;
    // the usage line stays.
    const double remaining = error_info.remaining.toDouble(&ok);
    if (error_info.remaining.isValid() && !error_info.remaining.isNull() && ok && remaining >= 0)
      text += QStringLiteral("\n剩余次数: %1 次").arg(error_info.remaining.toString());
  }
  return text;
}

namespace {

// Whether input to this object would reach a modal window (the wait itself, or a message box
// that opened over it): those keep working while the rest of the program waits.
bool reaches_modal_window(QObject* target) {
  // Native input passes through the QWindow as well as the widget, so both kinds of target have to
  // be recognised here.
  if (auto* window = qobject_cast<QWindow*>(target)) return window->modality() != Qt::NonModal;
  QWidget* widget = qobject_cast<QWidget*>(target);
  // Shortcuts and actions are not widgets, so the window of their parent widget decides. Without a
  // parent widget the answer is false and the event gets blocked.
  if (!widget) {
    if (auto* shortcut = qobject_cast<QShortcut*>(target)) widget = shortcut->parentWidget();
    else if (auto* action = qobject_cast<QAction*>(target)) widget = action->parentWidget();
  }
  return widget && widget->window()->windowModality() != Qt::NonModal;
}

// Installed on the application for the whole wait: the reader's input (clicks, keys, the
// wheel, shortcuts, drops, a window's close button) reaches only modal windows, from the first
// moment and not only once the wait dialog is shown. Programmatic events pass.
class ModalInputBlocker : public QObject {
 public:
  ModalInputBlocker() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  }
  ~ModalInputBlocker() override {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  }

 protected:
  // Returning true swallows the event before its target sees it; false lets it go on as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Shortcut:
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop:
        // For this group the origin of the event does not matter: it is held back even when
        // spontaneous() is false.
        return !reaches_modal_window(watched);
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::NonClientAreaMouseButtonPress:
      case QEvent::NonClientAreaMouseButtonRelease:
      case QEvent::NonClientAreaMouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TabletPress:
      case QEvent::TabletRelease:
      case QEvent::Close:
        // Only events from the window system are held back here. A close() called by the program
        // is not spontaneous and still goes through, as do key or mouse events sent by code.
        return event->spontaneous() && !reaches_modal_window(watched);
      default:
        return false;
    }
  }
};

}  // namespace

// Starts the work as a job and spins a local event loop until a handler, the cancel button or a
// runner shutdown ends it. The work runs away from the GUI thread and may go on after this
// returns, so callers must capture copies or shared pointers, never references to their locals.
// Its results may be read only when the outcome is Done.
ModalWaitOutcome OcrController::_run_with_modal_wait(const QString& label,
                                                     const std::function<void(const CancelToken&)>& work) {
  // The nested event loop below can lead back into this method. A second wait is refused rather
  // than stacked on the first, and its work is never started.
  if (_in_modal_wait) {
    console_print(QStringLiteral("⚠️ 上一次识别尚未结束"));
    _last_modal_wait = ModalWaitOutcome::Busy;
    return ModalWaitOutcome::Busy;
  }
  _in_modal_wait = true;
  struct State {
    bool finished = false;
    ModalWaitOutcome outcome = ModalWaitOutcome::Failed;
  };
  // Shared with the job: a wait left early (cancelled, application closing) drops its result.
  auto state = std::make_shared<State>();
  // Lives to the end of the function, so input is blocked from before the job starts until the
  // wait has been wound up.
  const ModalInputBlocker blocker;
  QEventLoop loop;
  // Becomes null once the loop is destroyed, so a handler that runs after an early return does not
  // call quit() on a dead object.
  QPointer<QEventLoop> loop_ptr(&loop);
  CancelToken token;
  JobHandlers<bool> handlers;
  handlers.done = [state, loop_ptr](JobId, bool) {
    // Whoever sets finished first decides the outcome. A result that arrives after the user
    // cancelled changes nothing.
    if (state->finished) return;
    state->finished = true;
    state->outcome = ModalWaitOutcome::Done;
    if (loop_ptr) loop_ptr->quit();
  };
  handlers.failed = [state, loop_ptr](JobId, const JobFailure& f) {
    if (state->finished) return;
    state->finished = true;
    // A cancelled job is reported as its own outcome and prints no failure line, since the user
    // asked for it.
    state->outcome = f.kind == JobFailureKind::Cancelled ? ModalWaitOutcome::Cancelled : ModalWaitOutcome::Failed;
    if (f.kind != JobFailureKind::Cancelled) console_print(QStringLiteral("⚠️ 识别失败: %1").arg(f.message));
    if (loop_ptr) loop_ptr->quit();
  };
  JobRunner::instance().start<bool>(
      JobKind::PageOcr, this,
      [work](JobContext& ctx) {
        // The work hands its results over through what it captured, so the job's own bool only
        // marks that it ended without throwing.
        work(ctx.token());
        return true;
      },
      std::move(handlers), token);
  // An outcome may already be set at this point. Entering the loop then would hang, because a
  // quit() issued before exec() has no effect.
  if (!state->finished) {
    // The range 0 to 0 makes the bar a busy indicator, as the work reports no progress.
    QProgressDialog wait(label, QStringLiteral("取消"), 0, 0, _context.prompts().dialog_parent());
    wait.setWindowTitle(QStringLiteral("OCR"));
    wait.setWindowModality(Qt::ApplicationModal);
    wait.setAutoClose(false);
    wait.setAutoReset(false);
    // Shown by the timer below, not by the dialog's own clock (which counts from its first value).
    wait.setMinimumDuration(std::numeric_limits<int>::max());
    wait.hide();
    QTimer show_timer;
    show_timer.setSingleShot(true);
    // Work that ends before the timer fires never shows the dialog, which avoids a flicker on
    // quick pages.
    connect(&show_timer, &QTimer::timeout, &wait, [&wait] { wait.show(); });
    show_timer.start(OCR_MODAL_WAIT_SHOW_AFTER_MS);
    connect(&wait, &QProgressDialog::canceled, &loop, [state, token, loop_ptr] {
      // The token is cancelled first so that the job can stop, but the loop is left at once
      // without waiting for it. A job that is slow to notice keeps running in the background.
      token.cancel();
      if (state->finished) return;
      state->finished = true;
      state->outcome = ModalWaitOutcome::Cancelled;
      console_print(QStringLiteral("识别已取消"));
      if (loop_ptr) loop_ptr->quit();
    });
    // A runner that shuts down drops every delivery: the wait must not outlive it.
    QTimer watch;
    watch.setInterval(50);
    // Leaving this way does not set finished, and that is how the code after the loop comes to
    // report Failed.
    connect(&watch, &QTimer::timeout, &loop, [&loop] {
      if (JobRunner::instance().is_shut_down()) loop.quit();
    });
    watch.start();
    loop.exec();
  }
  _in_modal_wait = false;
  _last_modal_wait = state->finished ? state->outcome : ModalWaitOutcome::Failed;
  // Set on every way out, so that a delivery still on its way returns early from its handler and
  // prints nothing.
  state->finished = true;
  return _last_modal_wait;
}

QString OcrController::_apply_ocr_text_formatting(const QString& text) const {
  if (_ocr_config.preserve_text_format) return text;
  return format_recognised_text(text);
}

void OcrController::_show_ocr_error_dialog(const CloudOcrError& error_info) {
  const QString text = _ocr_error_dialog_text(error_info);
  try {
    QMessageBox box(QMessageBox::Information, QString::fromUtf8(OCR_ERROR_BOX_TITLE), text, QMessageBox::Ok,
                    _context.prompts().dialog_parent());
    // The service's words are shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    _context.prompts().run_modal(box);
  } catch (const std::exception& e) {
    // If the box cannot be built or run, the message still reaches the user as a plain warning
    // through the prompts.
    console_print(QStringLiteral("显示OCR错误对话框失败: %1").arg(QString::fromUtf8(e.what())));
    _context.prompts().show_message(MessageKind::Warning, QString::fromUtf8(OCR_ERROR_FALLBACK_TEXT),
                          error_info.message.isEmpty() ? QString::fromUtf8(OCR_ERROR_FALLBACK_TEXT) : error_info.message);
  }
}

// Text wins over an error: a result that has both counts as a success and clears the last error.
// An empty return can mean failure or nothing found; _last_cloud_error is set only for the former.
// It may open a message box, so it is called after the wait and not from the job.
QString OcrController::_take_cloud_result(const CloudOcrResult& result, const QString& nothing_found) {
  if (!result.text.isEmpty()) {
    _last_cloud_error.reset();
    return result.text;
  }
  if (result.error) {
    _last_cloud_error = result.error;
    print_cloud_failure(*result.error);
    _show_ocr_error_dialog(*result.error);
    return QString();
  }
  _last_cloud_error.reset();
  console_print(nothing_found);
  return QString();
}

QString OcrController::_extract_text_with_paddleocr_standard(const QImage& img, const QString& /*language*/,
                                                             const QString& /*ocr_route*/) {
  try {
    const CloudOcrCredentials creds = _context.cloud_credentials();
    // Refuses only when both tokens are missing. extract_text_with_paddleocr is stricter and asks
    // for each of them before it gets here.
    if (creds.auth_token.isEmpty() && creds.paddleocr_token.trimmed().isEmpty()) {
      console_print(QStringLiteral(" OCR令牌未设置"));
      return QString();
    }
    if (!client_ocr_service()) {
      console_print(QStringLiteral(" OCR服务不可用（缺少依赖）"));
      return QString();
    }
    // The job holds its own reference, so the client outlives an abandoned wait even if the
    // controller lets go of it.
    std::shared_ptr<ClientOCRService> client = _client_ocr_service;
    _hand_client_credentials(*client);
    // The endpoints are copied before the job starts, so the job works on its own list and does
    // not read the client's member for them.
    const QStringList urls = trimmed_endpoints(client->paddleocr_api_urls);
    auto result = std::make_shared<CloudOcrResult>();
    const ModalWaitOutcome waited = _run_with_modal_wait(
        QStringLiteral("正在云端识别页面…"), [client, img, urls, result](const CancelToken& cancel) {
          // Installed inside the job around the recognition call, so that code further down can
          // ask whether the wait was cancelled. It is cleared again once the call has returned.
          install_ocr_job_tls([cancel] { return cancel.cancelled(); }, OcrWaitReport());
          *result = ClientOCRService::recognize_layout_then_standard(*client, img, urls);
          clear_ocr_job_tls();
        });
    // After any other outcome the job may still be writing to result, so it must not be read.
    if (waited != ModalWaitOutcome::Done) return QString();
    return _take_cloud_result(*result, QStringLiteral("⚠️ PaddleOCR 未识别到文字"));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("PaddleOCR识别失败: %1").arg(QString::fromUtf8(e.what())));
    return QString();
  }
}

// Checks both tokens and the document's OCR switch before any image work, and returns an empty
// string after a console line when one of them is lacking. It opens its own modal wait, so it
// cannot be called from inside another one.
QString OcrController::extract_text_with_paddleocr(const QImage& img, const QString& language) {
  const CloudOcrCredentials creds = _context.cloud_credentials();
  if (creds.auth_token.isEmpty()) {
    console_print(QStringLiteral("⚠️ 云端OCR：未设置访问令牌"));
    return QString();
  }
  if (creds.paddleocr_token.trimmed().isEmpty()) {
    console_print(QStringLiteral("⚠️ 云端OCR：未设置 PaddleOCR 令牌"));
    return QString();
  }
  if (!_ocr_enabled) {
    console_print(QStringLiteral("⚠️ 云端OCR：当前文档未开启OCR"));
    return QString();
  }
  QImage prepared = ClientOCRService::preprocess_image_for_cloud_upload(img);
  // A failed preparation does not end the recognition; the picture is then sent as it was given.
  if (prepared.isNull()) {
    console_print(QStringLiteral("⚠️ 云端OCR图像预处理失败，使用原图"));
    prepared = img;
  }
  const QString route = _ocr_config.column_detection ? QStringLiteral("page") : QStringLiteral("tts");
  return _extract_text_with_paddleocr_standard(prepared, language, route).trimmed();
}

// Follows the same path as the PaddleOCR call above, but needs only the access token, passes the
// language on and makes a single request through the client.
QString OcrController::_extract_text_with_proxy_ocr_standard(const QImage& img, const QString& language) {
  try {
    const CloudOcrCredentials creds = _context.cloud_credentials();
    if (creds.auth_token.isEmpty()) {
      console_print(QStringLiteral(" OCR令牌未设置"));
      return QString();
    }
    if (!client_ocr_service()) {
      console_print(QStringLiteral(" OCR服务不可用（缺少依赖）"));
      return QString();
    }
    std::shared_ptr<ClientOCRService> client = _client_ocr_service;
    client->set_user_token(creds.auth_token);
    auto result = std::make_shared<CloudOcrResult>();
    const ModalWaitOutcome waited = _run_with_modal_wait(
        QStringLiteral("正在识别选区…"), [client, img, language, result](const CancelToken& cancel) {
          install_ocr_job_tls([cancel] { return cancel.cancelled(); }, OcrWaitReport());
          *result = client->recognize_text_via_proxy(img, language);
          clear_ocr_job_tls();
        });
    if (waited != ModalWaitOutcome::Done) return QString();
    return _take_cloud_result(*result, QStringLiteral("⚠️ 代理服务器OCR未识别到文字"));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("代理服务器OCR失败: %1").arg(QString::fromUtf8(e.what())));
    return QString();
  }
}

// Tries the cache first, then renders the page in a job that also runs local OCR if needed. Cloud
// recognition follows in a second wait of its own. A fresh text is stored before it is returned.
// An empty string stands for unavailable, cancelled, failed and nothing found alike. page_num
// counts from 0, while messages show it plus 1.
QString OcrController::extract_text_with_ocr(int page_num, bool want_highlight_boxes, PDFDocument* of_doc) {
  if (!OCR_AVAILABLE) return QString();
  try {
    const bool cloud = _cloud_session_active();
    if (!cloud && !WINDOWS_OCR_AVAILABLE) return QString();
    if (cloud) {
      if (!client_ocr_service()) return QString();
      _hand_client_credentials(*_client_ocr_service);
    }
    PDFDocument* doc = of_doc ? of_doc : _context.current_document();
    if (!doc || !doc->handle()) return QString();
    // This reference keeps the PDFium document open for the job, even if the tab is closed during
    // the wait.
    const std::shared_ptr<PdfiumDocument> handle = doc->handle();
    // Thrown to the handler at the end of this method, which prints the reason and returns an
    // empty string.
    if (page_num < 0 || page_num >= doc->get_page_count()) throw std::runtime_error("页码超出范围");

    const int dpi = _ocr_cache_dpi_setting(_ocr_config);
    // Brings any angle into 0 to 359. For -90 the remainder is -90, plus 360 is 270; for 450 it is
    // 90, then 450, then 90 again.
    const int rotation = ((_context.view_of(*doc).rotation % 360) + 360) % 360;
    const std::optional<QSizeF> size = doc->page_size(page_num);
    const bool local_available = !cloud && WINDOWS_OCR_AVAILABLE;
    const double scale =
        _pdfium_scale_for_page_size_ocr(size, dpi, rotation, local_available, _get_windows_ocr_max_dimension());
    const QString path = doc->filepath;
    const QString source = cloud ? QStringLiteral("cloud") : QStringLiteral("local");
    const bool preserve = _ocr_config.preserve_text_format;
    const bool tracking = _speech_settings.highlight_tracking;

    // The look-up does not depend on the render: it decides what the job must do.
    std::optional<OcrCacheEntry> entry;
    QString key;
    if (!path.isEmpty()) {
      if (!_ocr_cache.has_document_map(path)) _ocr_cache.ensure_document_map(path);
      key = cache_key(page_num, path, source);
      entry = _ocr_cache.lookup_entry(path, key);
      // An entry without text counts as a miss, so the page is recognised again.
      if (entry && entry->text.isEmpty()) entry.reset();
    }
    const OcrRectCacheKey rect_key = _ocr_rect_cache_key(path, page_num);
    const bool has_boxes = _ocr_cache.has_word_rects(rect_key);
    // Local OCR also runs on a cached page when highlight boxes are wanted and none are known; its
    // text is then ignored in favour of the cached one. In a cloud session this is always false,
    // as that recognition comes after the render.
    const bool run_local = !cloud && (!entry || (!has_boxes && want_highlight_boxes));

    // A cache hit: its boxes go to the highlight (at the stored resolution, else the given one)
    // and its text comes back aligned with them when the highlight follows the words.
    auto cached_text = [&](double fallback_dpi) {
      OcrPageResult hit;
      hit.word_rects_pixels = entry->word_rects_pixels;
      hit.img_h = entry->img_h;
      hit.coord_dpi = entry->coord_dpi ? *entry->coord_dpi : fallback_dpi;
      hit.ocr_dpi = dpi;
      hit.ocr_source = source;
      _apply_ocr_result_highlight_rects(path, page_num, &hit);
      QString text = entry->text;
      if (cloud && !entry->word_rects_pixels.empty() && tracking)
        text = ocr_playback_text_align_with_rects(text, entry->word_rects_pixels, preserve, source,
                                                  _ocr_cache.text_formatter());
      return text;
    };

    // A cached page needs no picture: the size its render would have gives the resolution of
    // the stored boxes. The GUI thread then never waits for a render of a page it knows.
    if (entry && !run_local && !path.isEmpty()) {
      const std::optional<QSize> full =
          size ? pdf_render_full_size(size->width(), size->height(),
                                      capped_render_zoom(size, std::nullopt, false, false, scale, rotation, RenderCaps{}),
                                      rotation)
               : std::nullopt;
      const std::optional<double> effective =
          full ? _effective_ocr_dpi_for_page_size(size, *full, rotation) : std::optional<double>();
      // Without a known page size no resolution can be worked out, and the configured one serves
      // as the fallback.
      return cached_text((effective && *effective > 0) ? *effective : double(dpi));
    }

    struct Rendered {
      QImage image;
      QString error;
      WindowsOcrOutput local;
    };
    // Shared with the job, which may still be filling it after this method has returned from a
    // cancelled wait.
    auto job = std::make_shared<Rendered>();
    PageRenderRequest request = ocr_page_render_request(page_num, rotation, scale);
    request.handle = handle;
    // The renderer and the local engine are copied so that the job never has to reach into the
    // controller.
    const OcrPageRenderer render = _page_renderer;
    const auto local_engine = _local_ocr_engine;
    const ModalWaitOutcome waited = _run_with_modal_wait(
        QStringLiteral("正在识别第 %1 页…").arg(page_num + 1),
        [job, render, request, run_local, preserve, local_engine](const CancelToken& cancel) {
          // Captured values are const inside the lambda, so a copy is made to take the cancel
          // token.
          PageRenderRequest r = request;
          r.cancel = cancel;
          PageRenderResult out = render_page_for_ocr(render, r);
          if (out.ok()) job->image = std::move(out.image);
          else job->error = ocr_render_failure_text(out);
          // Rendering and local OCR share one job, so the user sees one wait. After a failed
          // render the engine is skipped and the error text is reported below.
          if (run_local && !job->image.isNull())
            job->local = local_engine ? local_engine(job->image, preserve) : run_windows_ocr(job->image, preserve);
        });
    if (waited != ModalWaitOutcome::Done) return QString();
    // From here on only values taken before the wait are used: the document and its tab may
    // have closed meanwhile.
    if (job->image.isNull()) throw std::runtime_error(job->error.isEmpty() ? "页面渲染失败" : job->error.toStdString());
    const QImage& image = job->image;
    // Worked out from the size the picture really has, so that box coordinates match it even if
    // the render differs from the requested scale.
    const std::optional<double> effective = _effective_ocr_dpi_for_page_size(size, image.size(), rotation);
    const double coord_dpi = (effective && *effective > 0) ? *effective : static_cast<double>(dpi);

    // Without a path there is nothing to key the cache or the highlight boxes on, so the text is
    // returned directly and neither is touched.
    if (path.isEmpty()) {
      if (!cloud) return job->local.text;
      return extract_text_with_paddleocr(image, QStringLiteral("CHN_ENG"));
    }

    // Only a local session gets here with an entry: a cached page in a cloud session has already
    // returned above. The cached text stands, and the new run contributes just its boxes if there
    // were none before.
    if (entry) {
      const QString text = cached_text(coord_dpi);
      if (!cloud && !has_boxes && !job->local.rects.isEmpty()) {
        const std::vector<OcrPixelRect> px(job->local.rects.begin(), job->local.rects.end());
        std::vector<OcrPdfRect> rects = word_rects_pixels_to_pdf_rects(px, image.height(), coord_dpi);
        if (!rects.empty()) {
          _ocr_cache.set_word_rects(rect_key, std::move(rects), false);
        }
      }
      return text;
    }

    QString text;
    std::vector<OcrPixelRect> boxes;
    if (!cloud) {
      text = job->local.text;
      boxes.assign(job->local.rects.begin(), job->local.rects.end());
    } else {
      text = extract_text_with_paddleocr(image, QStringLiteral("CHN_ENG")).trimmed();
      // Read only after the recognition has ended, since these boxes belong to the client's latest
      // call. They are measured in pixels of the uploaded picture.
      boxes = _client_ocr_service ? _client_ocr_service->last_ocr_line_rects : std::vector<OcrPixelRect>();
      // A picture over the edge limit was uploaded smaller, so its boxes are scaled back to the
      // render. If 4000 pixels were sent as 2000, the factor is 2 and x = 100 becomes 200. The
      // lower bound of 1 keeps the division from hitting zero.
      if (!boxes.empty() && (image.width() > CLOUD_OCR_UPLOAD_MAX_EDGE_PX || image.height() > CLOUD_OCR_UPLOAD_MAX_EDGE_PX)) {
        const QSize upload = _cloud_ocr_upload_size(image.size());
        boxes = _scale_ocr_rects_pixels(boxes, static_cast<double>(image.width()) / std::max(1, upload.width()),
                                        static_cast<double>(image.height()) / std::max(1, upload.height()));
      }
    }
    // Also catches a cloud call that failed or was cancelled, as that returns an empty string.
    // Nothing is stored, so the next request tries again.
    if (text.trimmed().isEmpty()) return QString();
    // Done before formatting and storing, so that the cached text is the aligned one.
    if (cloud && !boxes.empty() && tracking)
      text = ocr_playback_text_align_with_rects(text, boxes, preserve, source, _ocr_cache.text_formatter());
    // Boxes already known for the page are kept; fresh ones only fill a gap.
    if (!_ocr_cache.has_word_rects(rect_key) && !boxes.empty()) {
      OcrPageResult fresh;
      fresh.word_rects_pixels = boxes;
      fresh.img_h = image.height();
      fresh.coord_dpi = coord_dpi;
      fresh.ocr_dpi = dpi;
      fresh.ocr_source = source;
      _apply_ocr_result_highlight_rects(path, page_num, &fresh);
    }
    // Asked again because the step above may have filled the gap. The line is only a notice, and
    // the text is stored either way.
    if (!_ocr_cache.has_word_rects(rect_key))
      console_print(!cloud ? (WINDOWS_OCR_AVAILABLE ? QStringLiteral(" 第%1页：本地OCR未返回词框").arg(page_num + 1)
                                                    : QStringLiteral(" 第%1页：本地OCR不可用，无高亮框").arg(page_num + 1))
                           : QStringLiteral(" 第%1页：云端未返回段落框").arg(page_num + 1));
    // The same string is cached and returned, so the caller gets exactly what was stored.
    const QString stored = preserve ? text : format_recognised_text(text);
    const OrderedJson md = build_ocr_cache_metadata(page_num, source, dpi, _ocr_config.column_detection, preserve,
                                                    format_ocr_cache_time(std::chrono::system_clock::now()), stored);
    // Only cloud records carry boxes, image height and resolution. A local record holds text and
    // metadata, which is why a later request for highlights can need another local run.
    _ocr_cache.store_record(path, key,
                            cloud ? build_ocr_cache_record(stored, md, boxes, image.height(), coord_dpi)
                                  : build_ocr_cache_record(stored, md));
    save_cache_file(path);
    return stored;
  } catch (const std::exception& e) {
    // Every exception from the steps above ends here as a console line and an empty result, so
    // callers need no handler for these failures.
    console_print(QStringLiteral(" 第%1页：OCR识别失败: %2").arg(page_num + 1).arg(QString::fromUtf8(e.what())));
    return QString();
  }
}
