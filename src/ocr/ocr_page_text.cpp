// "提取文字" and "复制文字": a page's text from its text layer or through OCR, into a file of
// the temporary folder or onto the clipboard with a short check mark. GUI thread.
#include <QLabel>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>
#include <stdexcept>

#include "core/console.h"
#include "core/job_runner.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/temp_dir.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_text_result_dialog.h"
#include "ocr/region_ocr_rules.h"
#include "text/text_normalize.h"

namespace {

// The exceptions shown here carry UTF-8 text, so the bytes are decoded as UTF-8 and Chinese
// messages stay readable.
QString what_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Gives the short reason that goes in the brackets of the failure text. The switch has no default,
// and the return after it serves a value outside the listed codes, with the same words as
// Exception. OcrFailed and PaddleOcr share one wording as well, so the text can't be mapped back
// to a code.
QString cloud_failure_kind_text(CloudOcrErrorCode code) {
  switch (code) {
    case CloudOcrErrorCode::NoToken: return QStringLiteral("未设置访问令牌");
    case CloudOcrErrorCode::OcrFailed: return QStringLiteral("服务识别失败");
    case CloudOcrErrorCode::PermissionDenied: return QStringLiteral("没有使用权限或额度已用完");
    case CloudOcrErrorCode::ServerError: return QStringLiteral("服务器错误");
    case CloudOcrErrorCode::Timeout: return QStringLiteral("超时");
    case CloudOcrErrorCode::ConnectionError: return QStringLiteral("无法连接服务");
    case CloudOcrErrorCode::Exception: return QStringLiteral("内部错误");
    case CloudOcrErrorCode::NoPaddleToken: return QStringLiteral("未设置 PaddleOCR 令牌");
    case CloudOcrErrorCode::Canceled: return QStringLiteral("已取消");
    case CloudOcrErrorCode::PaddleQuota: return QStringLiteral("额度或频率受限");
    case CloudOcrErrorCode::PaddleHttp: return QStringLiteral("服务返回错误");
    case CloudOcrErrorCode::PaddleOcr: return QStringLiteral("服务识别失败");
    case CloudOcrErrorCode::PendingDefer: return QStringLiteral("排队时间过长");
  }
  return QStringLiteral("内部错误");
}

}  // namespace

// Page numbers are zero-based in the code and one-based for people: page_num 4 reads as 第5页. The
// service's message goes on a second line when something is left after trimming; a message of
// blanks leaves just the first line. It is appended after the arg calls, so a percent sign in it
// is not taken for a placeholder.
QString _page_cloud_ocr_failure_text(int page_num, const CloudOcrError& error) {
  QString text = QStringLiteral("第%1页云端识别失败（%2）").arg(page_num + 1).arg(cloud_failure_kind_text(error.code));
  if (!error.message.trimmed().isEmpty()) text += QStringLiteral("：\n") + error.message.trimmed();
  return text;
}

// Reads the page's own text without recognition. A failure of any kind comes back as an empty
// string, so callers handle an unreadable layer and a page without text in the same way and need
// no handler of their own.
QString OcrController::_page_text_layer(const PDFDocument& doc, int page_num) {
  try {
    return page_text(doc, page_num).text().trimmed();
  } catch (...) {
    return QString();
  }
}

// Writes the text to the temporary folder and then shows it through _open_text_result. Empty text
// or an empty document path returns false before the disk is touched. A failed write throws
// instead, so callers must be ready to catch; both callers here turn it into an error box.
bool OcrController::_write_extracted_page_text_file(const QString& pdf_filepath, int page_num, const QString& text) {
  if (text.isEmpty() || pdf_filepath.isEmpty()) return false;
  const QString path = olven_temp_path(_extracted_page_text_file_name(pdf_filepath, page_num));
  QString error;
  if (!write_private_temp_file(path, text.toUtf8(), &error)) throw std::runtime_error(error.toStdString());
  console_print(QStringLiteral("第%1页文字已保存到: %2").arg(page_num + 1).arg(path));
  _open_text_result(QStringLiteral("第%1页文字").arg(page_num + 1), path, text);
  return true;
}

// Tries the desktop's default program first and falls back to a window of our own. The fallback
// serves three cases alike: no opener is set, the opener returns false, or it throws. The text is
// passed along with the path so that the window can show it without reading the file back.
void OcrController::_open_text_result(const QString& title, const QString& path, const QString& text) {
  bool opened = false;
  try {
    opened = _desktop.open_file && _desktop.open_file(path);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("打开文字文件失败: %1").arg(what_text(e)));
  }
  if (opened) return;
  console_print(QStringLiteral("无法用默认程序打开文件，改在窗口中显示: %1").arg(path));
  // One result window at a time: the earlier one is closed before its pointer is overwritten, as
  // nothing here could reach it afterwards.
  if (_text_result_dialog) _text_result_dialog->close();
  const auto copy = _desktop.set_clipboard_text;
  _text_result_dialog = new OcrTextResultDialog(title, text, path, copy, _context.prompts().dialog_parent());
  _text_result_dialog->show();
  _text_result_dialog->raise();
  _text_result_dialog->activateWindow();
}

// Settles which document and page an action is about. A null *doc is replaced by the current
// document and written back for the caller. On true, *doc is open and *page lies in 0 to page
// count - 1; on false the user has already been told, so callers just return. *page may hold the
// invalid index in that case.
bool OcrController::_asked_page_of_current_document(std::optional<int> page_num, PDFDocument** doc, int* page) {
  if (!*doc) *doc = _context.current_document();
  if (!*doc || !(*doc)->handle()) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("警告"), QStringLiteral("没有打开的PDF文件"));
    return false;
  }
  *page = page_num.value_or(_context.view_of(**doc).current_page);
  // With 10 pages, 0 to 9 pass; index 10 is refused and named as 11 in the message.
  if (*page < 0 || *page >= (*doc)->get_page_count()) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("警告"), QStringLiteral("页面索引无效: %1").arg(*page + 1));
    return false;
  }
  return true;
}

// With recognition on, the work goes to a background job and this returns at once; the file is
// written later, in _on_page_text_finished. With it off, the text layer is read and written here.
// The catch covers the direct path and the start of a job, not the job's later result.
void OcrController::extract_text_to_file(std::optional<int> page_num, PDFDocument* of_doc, QWidget* anchor) {
  PDFDocument* doc = of_doc;
  int page = 0;
  if (!_asked_page_of_current_document(page_num, &doc, &page)) return;
  try {
    // The switch alone decides: with recognition on, a page's text layer is not consulted, even
    // when it has one.
    if (ocr_enabled_for(*doc)) {
      _extract_text_to_file_ocr_async(doc, anchor ? anchor : _context.get_current_pdf_widget(), page);
      return;
    }
    const QString text = _page_text_layer(*doc, page);
    if (!text.isEmpty()) {
      _write_extracted_page_text_file(doc->filepath, page, text);
    } else {
      _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                            QStringLiteral("第%1页未检测到文字内容。\n请开启OCR功能进行文字识别。").arg(page + 1));
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("文字提取失败: %1").arg(what_text(e)));
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"), QStringLiteral("文字提取失败：\n%1").arg(what_text(e)));
  }
}

// Takes one of three routes. Recognition on with a cloud session runs as a background job;
// recognition on without one waits here in a modal loop; recognition off reads the text layer
// directly. The last two share the code from the text check downwards.
void OcrController::copy_page_text(std::optional<int> page_num, PDFDocument* of_doc, QWidget* anchor) {
  PDFDocument* doc = of_doc;
  int page = 0;
  if (!_asked_page_of_current_document(page_num, &doc, &page)) return;
  try {
    const bool ocr_on = ocr_enabled_for(*doc);
    if (ocr_on && _cloud_session_active()) {
      _copy_page_text_in_background(doc, anchor ? anchor : _context.get_current_pdf_widget(), page);
      return;
    }
    // Recognition waits in a nested event loop in which the tab may close: only a guarded
    // view and the document's path cross it.
    const QPointer<QWidget> widget = anchor ? anchor : _context.get_current_pdf_widget();
    // Copied before the wait, because doc may dangle once the nested loop has run.
    const QString filepath = doc->filepath;
    QString text;
    if (ocr_on) {
      // Reset first: if the call below returns without waiting, an old Busy or Cancelled would
      // otherwise be read as its outcome.
      _last_modal_wait = ModalWaitOutcome::Done;
      // Copying needs the text only: a cached page is not recognised again for its boxes.
      text = extract_text_with_ocr(page, false, doc).trimmed();
      if (_last_modal_wait == ModalWaitOutcome::Busy) {
        _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), QString::fromUtf8(OCR_BUSY_TEXT));
        return;
      }
      if (_last_modal_wait == ModalWaitOutcome::Cancelled) return;
      // The document is looked up again by path. If its tab closed during the wait, doc becomes
      // null and the text layer step is skipped, but text already recognised is still copied.
      doc = _context.document_for_path(filepath);
    }
    // Also reached with recognition on: an empty result falls back to the page's text layer.
    if (text.isEmpty() && doc) text = _page_text_layer(*doc, page);
    if (text.isEmpty()) {
      // With the switch on, recognition ran and found nothing: nothing to turn on.
      _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                            ocr_on ? QStringLiteral("第%1页未识别到文字").arg(page + 1)
                                         : QStringLiteral("第%1页没有可复制的文本内容，请开启OCR").arg(page + 1));
      return;
    }
    // The guarded view is null if it was destroyed during the wait; the toast then looks for
    // another host.
    _put_text_on_clipboard(text, widget.data(), page);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("复制文本失败: %1").arg(what_text(e)));
    // The direct path's box has an ASCII colon.
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"), QStringLiteral("复制文本失败:\n%1").arg(what_text(e)));
  }
}

// Throws when no clipboard function is set, so it must be called inside a try, as both callers do.
// The check mark comes after the clipboard call, so a throw there shows no false success. The
// logged count is that of the text before control characters are removed.
void OcrController::_put_text_on_clipboard(const QString& text, QWidget* anchor, int page_num) {
  if (!_desktop.set_clipboard_text) throw std::runtime_error("剪贴板不可用");
  // Only tab and line breaks of the control characters: the rest is no text to paste.
  _desktop.set_clipboard_text(_remove_tts_control_characters(text));
  show_copy_text_toast(anchor);
  console_print(QStringLiteral("第%1页文字已复制到剪贴板（%2 字）").arg(page_num + 1).arg(text.size()));
}

// ---- background jobs ----

void OcrController::_drop_page_text_job(bool copying) {
  // The flag picks one of two parallel slots, each a worker with its request. Both are emptied
  // before the worker is touched, so a late signal from it fails the sender check in the handlers.
  // The raw pointer keeps the worker reachable for the disconnect, cancel and retire steps below.
  QPointer<OcrPlaybackExtractThread>& held = copying ? _copy_page_text_thread : _extract_text_thread;
  std::optional<OcrPageTextRequest>& pending = copying ? _copy_page_text_pending : _extract_text_pending;
  OcrPlaybackExtractThread* th = held.data();
  held.clear();
  pending.reset();
  // The request is cleared even when no worker is held, so the slot can't keep a stale page or
  // path.
  if (!th) return;
  disconnect_page_worker_signals(th);
  // Its result would reach no one: the recognition stops instead of running to its end.
  if (th->job_id() != 0) JobRunner::instance().cancel(th->job_id());
  retire_page_worker(th);
}

// Gives up the background jobs of a closed document, matched by path. Jobs of other documents go
// on, and their wait box and progress line stay up, because those are closed only if something was
// dropped here.
void OcrController::document_closed(const QString& filepath) {
  bool dropped = false;
  for (const bool copying : {true, false}) {
    const std::optional<OcrPageTextRequest>& pending = copying ? _copy_page_text_pending : _extract_text_pending;
    if (!pending || pending->filepath != filepath) continue;
    // Copied first: pending refers to the slot that the next call resets.
    const int page = pending->page_num;
    _drop_page_text_job(copying);
    console_print((copying ? QStringLiteral("第%1页的后台复制已随标签页关闭而放弃")
                           : QStringLiteral("第%1页的后台提取已随标签页关闭而放弃"))
                      .arg(page + 1));
    dropped = true;
  }
  if (!dropped) return;
  _close_page_text_wait();
  hide_progress_line();
}

// Prepares a non-modal box with a cancel button, hidden at first so that a quick job doesn't flash
// it. The range 0 to 0 makes the bar a busy indicator, as recognition gives no total here. The box
// deletes itself on close, and _page_text_wait must be cleared through _close_page_text_wait.
void OcrController::_show_page_text_wait(bool copying, int page_num) {
  _close_page_text_wait();
  auto* wait = new QProgressDialog(
      (copying ? QStringLiteral("正在识别第 %1 页（复制文字）…") : QStringLiteral("正在识别第 %1 页（提取文字）…"))
          .arg(page_num + 1),
      QStringLiteral("取消"), 0, 0, _context.prompts().dialog_parent());
  wait->setWindowTitle(QStringLiteral("OCR"));
  wait->setWindowModality(Qt::NonModal);
  wait->setAutoClose(false);
  wait->setAutoReset(false);
  wait->setAttribute(Qt::WA_DeleteOnClose);
  // QProgressDialog has a show timer of its own; the largest duration keeps it out of the way, so
  // that the single shot below decides when the box appears.
  wait->setMinimumDuration(std::numeric_limits<int>::max());
  wait->hide();
  connect(wait, &QProgressDialog::canceled, this, &OcrController::cancel_page_text_job);
  // The timer is bound to the box, so it does not fire into one that has been destroyed.
  QTimer::singleShot(OCR_MODAL_WAIT_SHOW_AFTER_MS, wait, [wait] { wait->show(); });
  _page_text_wait = wait;
}

// The order matters: closing a QProgressDialog emits canceled, which leads to
// cancel_page_text_job. Without the disconnect, clearing an old box while a new job starts would
// cancel that new job, whose worker is already in its slot.
void OcrController::_close_page_text_wait() {
  QDialog* wait = _page_text_wait.data();
  _page_text_wait.clear();
  if (!wait) return;
  QObject::disconnect(wait, nullptr, this, nullptr);
  wait->close();
}

void OcrController::cancel_page_text_job() {
  // Read before the drops empty both slots; it decides whether there was anything to report as
  // cancelled.
  const bool any = _copy_page_text_thread || _extract_text_thread;
  _close_page_text_wait();
  _drop_page_text_job(false);
  _drop_page_text_job(true);
  hide_progress_line();
  if (any) console_print(QStringLiteral("识别已取消"));
}

void OcrController::_extract_text_to_file_ocr_async(PDFDocument* doc, QWidget* current_widget, int page_num) {
  _start_page_text_job(false, doc, current_widget, page_num);
}

void OcrController::_copy_page_text_in_background(PDFDocument* doc, QWidget* current_widget, int page_num) {
  _start_page_text_job(true, doc, current_widget, page_num);
}

// Common start of both background actions: old jobs are dropped, the spec is built, the slot is
// filled, signals are connected, the progress display goes up, and the worker starts. Results come
// back through the finished and failed handlers.
void OcrController::_start_page_text_job(bool copying, PDFDocument* doc, QWidget* current_widget, int page_num) {
  // The two actions never run together: each drops the other silently, then its own.
  _drop_page_text_job(!copying);
  _drop_page_text_job(copying);
  OcrPageJobSpec spec;
  // Building the spec can throw. Nothing has been stored or created by then, so the message box is
  // enough and no worker needs retiring.
  try {
    spec = page_job_spec(doc, page_num, false);
  } catch (const std::exception& e) {
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                          (copying ? QStringLiteral("无法启动 OCR 复制：\n%1") : QStringLiteral("无法启动 OCR 提取：\n%1"))
                              .arg(what_text(e)));
    return;
  }
  spec.toolbar_progress = true;
  OcrPageTextRequest request;
  request.widget = current_widget;
  request.page_num = page_num;
  // The path is kept instead of the document pointer, since the tab may close before the result
  // arrives.
  request.filepath = doc ? doc->filepath : QString();
  OcrPlaybackExtractThread* th = new_page_worker(spec);
  if (copying) {
    _copy_page_text_pending = request;
    _copy_page_text_thread = th;
    // The lambda carries its own worker, which lets the handler tell the current job from one that
    // was replaced.
    connect(th, &OcrPlaybackExtractThread::extract_done, this,
            [this, th](const OcrJobResult& r) { _on_copy_page_text_ocr_finished(th, r); });
    connect(th, &OcrPlaybackExtractThread::failed, this,
            [this, th](const QString& m) { _on_copy_page_text_ocr_failed(th, m); });
  } else {
    _extract_text_pending = request;
    _extract_text_thread = th;
    connect(th, &OcrPlaybackExtractThread::extract_done, this,
            [this, th](const OcrJobResult& r) { _on_extract_text_to_file_ocr_finished(th, r); });
    connect(th, &OcrPlaybackExtractThread::failed, this,
            [this, th](const QString& m) { _on_extract_text_to_file_ocr_failed(th, m); });
  }
  connect_progress_line(th);
  console_print(copying ? QStringLiteral("后台OCR复制第%1页文字...").arg(page_num + 1)
                        : QStringLiteral("后台OCR提取第%1页文字...").arg(page_num + 1));
  // Recognition shows from its first moment, whatever the engine reports later.
  show_progress_line(0, 0, QStringLiteral("正在识别第 %1 页…").arg(page_num + 1));
  _show_page_text_wait(copying, page_num);
  // Started last, when the slot, the connections and the wait box are in place to receive even an
  // immediate result.
  th->start();
}

void OcrController::_on_extract_text_to_file_ocr_failed(OcrPlaybackExtractThread* sender, const QString& msg) {
  _on_page_text_failed(false, sender, msg);
}

void OcrController::_on_copy_page_text_ocr_failed(OcrPlaybackExtractThread* sender, const QString& msg) {
  _on_page_text_failed(true, sender, msg);
}

void OcrController::_on_extract_text_to_file_ocr_finished(OcrPlaybackExtractThread* sender, const OcrJobResult& result) {
  _on_page_text_finished(false, sender, result);
}

void OcrController::_on_copy_page_text_ocr_finished(OcrPlaybackExtractThread* sender, const OcrJobResult& result) {
  _on_page_text_finished(true, sender, result);
}

// Ends a failed job. A sender that is not the held worker belongs to a dropped or replaced job and
// is ignored. The slot is emptied before the message is shown, so a job started while the box is
// up is not taken for this one.
void OcrController::_on_page_text_failed(bool copying, OcrPlaybackExtractThread* sender, const QString& msg) {
  QPointer<OcrPlaybackExtractThread>& held = copying ? _copy_page_text_thread : _extract_text_thread;
  if (!sender || sender != held.data()) return;
  held.clear();
  (copying ? _copy_page_text_pending : _extract_text_pending).reset();
  _close_page_text_wait();
  hide_progress_line();
  // Errors from the box are swallowed so that the worker is still retired below.
  try {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("OCR 失败"), msg);
  } catch (...) {
  }
  retire_page_worker(sender);
}

// Turns a finished job into a file or clipboard text. After the same sender check as for failures,
// the slot is released and the wait display closed before anything is shown. The retire call sits
// after the try block, so it is reached from each branch and after a reported exception.
void OcrController::_on_page_text_finished(bool copying, OcrPlaybackExtractThread* sender, const OcrJobResult& result) {
  QPointer<OcrPlaybackExtractThread>& held = copying ? _copy_page_text_thread : _extract_text_thread;
  if (!sender || sender != held.data()) return;
  held.clear();
  std::optional<OcrPageTextRequest>& pending = copying ? _copy_page_text_pending : _extract_text_pending;
  // A copy, because the slot is reset on the next line while the page, path and view are still
  // needed.
  const OcrPageTextRequest request = pending.value_or(OcrPageTextRequest{});
  pending.reset();
  const int page_num = request.page_num;
  QString path = request.filepath;
  // A request without a path falls back to the document that is current now.
  if (path.isEmpty()) path = _current_document_path();
  _close_page_text_wait();
  hide_progress_line();
  try {
    // A result of another job kind is not read as a single page.
    if (result.job != QLatin1String(OCR_JOB_SINGLE)) {
      _context.prompts().show_message(MessageKind::Warning, QStringLiteral("提示"),
                            copying ? QStringLiteral("OCR 返回异常，无法复制文字。")
                                    : QStringLiteral("OCR 返回异常，无法生成文本文件。"));
    } else if (result.results.empty()) {
      _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                            QStringLiteral("第%1页未检测到文字内容。\n请检查OCR设置或尝试调整页面。").arg(page_num + 1));
    } else {
      const OcrPageResult& one = result.results.front();
      // Merged before the text is examined, so the page's result is handed on even if it turns out
      // to be empty or a cloud failure.
      if (!path.isEmpty()) merge_page_result(path, page_num, &one);
      // The trimmed copy decides whether there is text and is what gets copied; the file receives
      // one.text untrimmed. An error that comes with some text is not treated as a failure, and
      // the text is used.
      QString text = one.text.trimmed();
      // A failed service is a failure, not a page without text.
      const std::optional<QString> failure =
          one.cloud_error && text.isEmpty() ? std::optional<QString>(_page_cloud_ocr_failure_text(page_num, *one.cloud_error))
                                            : std::nullopt;
      if (!copying) {
        if (failure)
          _context.prompts().show_message(MessageKind::Warning, QStringLiteral("OCR 失败"), *failure);
        else if (text.isEmpty())
          _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                                QStringLiteral("第%1页未检测到文字内容。\n请检查OCR设置或尝试调整页面。").arg(page_num + 1));
        else
          _write_extracted_page_text_file(path, page_num, one.text);
      } else {
        if (text.isEmpty()) {
          // Nothing recognised (or the cloud failed): the text layer may still hold the page.
          if (PDFDocument* doc = _context.document_for_path(path)) text = _page_text_layer(*doc, page_num);
          // If the text layer stands in for a failed recognition, the copy succeeds and the
          // failure goes to the console, not into a box.
          if (failure && !text.isEmpty()) console_print(*failure + QStringLiteral("，已复制页面文字层"));
        }
        // Failure is tested first; otherwise a service error would be reported as a page without
        // text.
        if (text.isEmpty() && failure)
          _context.prompts().show_message(MessageKind::Warning, QStringLiteral("OCR 失败"), *failure);
        else if (text.isEmpty())
          _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                                QStringLiteral("第%1页没有可复制的文本内容").arg(page_num + 1));
        else
          _put_text_on_clipboard(text, request.widget, page_num);
      }
    }
  } catch (const std::exception& e) {
    console_print((copying ? QStringLiteral("复制文本失败: %1") : QStringLiteral("文字提取失败: %1")).arg(what_text(e)));
    // After background OCR both boxes have the full-width colon.
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                          (copying ? QStringLiteral("复制文本失败：\n%1") : QStringLiteral("文字提取失败：\n%1")).arg(what_text(e)));
  }
  retire_page_worker(sender);
}

// ---- the toast ----

void OcrController::show_copy_text_toast(QWidget* anchor_widget) {
  // Hosts are tried in order: the given view, the current page view, the dialog parent. With none
  // there is nowhere to draw, and the toast is skipped without an error, as the copy itself is
  // already done.
  try {
    _dismiss_copy_text_success_toast();
    QWidget* host = anchor_widget ? anchor_widget : _context.get_current_pdf_widget();
    if (!host) host = _context.prompts().dialog_parent();
    if (!host) return;
    auto* toast = new QWidget(host);
    // Clicks and wheel turns pass through to the page under the toast.
    toast->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A plain QWidget needs this to paint the background and border from its style sheet.
    toast->setAttribute(Qt::WA_StyledBackground);
    toast->setObjectName(QStringLiteral("copyTextSuccessToast"));
    toast->setStyleSheet(QStringLiteral("#copyTextSuccessToast { background: rgba(255, 255, 255, 235); "
                                        "border: 1px solid #a7f3d0; border-radius: 10px; }"));
    auto* layout = new QVBoxLayout(toast);
    layout->setContentsMargins(18, 14, 18, 14);
    auto* label = new QLabel(QStringLiteral("✓"), toast);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: #27ae60; font-size: 36px; font-weight: bold; border: none; "
                                        "background: transparent;"));
    layout->addWidget(label, 0, Qt::AlignCenter);
    // Sized before it is placed, as the centring uses its width and height.
    toast->adjustSize();
    const int hw = std::max(1, host->width()), hh = std::max(1, host->height());
    // Centred, but not left of or above the host's corner: an 800 wide host and a 60 wide toast
    // give x = 370, while a 40 wide host gives -10, raised to 0.
    toast->move(std::max(0, (hw - toast->width()) / 2), std::max(0, (hh - toast->height()) / 2));
    toast->show();
    toast->raise();
    _copy_text_success_toast = toast;
    // Whatever toast is shown when this fires goes: a second copy's toast ends with the first timer.
    QTimer::singleShot(COPY_TEXT_TOAST_MS, this, &OcrController::_dismiss_copy_text_success_toast);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("显示复制成功提示失败: %1").arg(what_text(e)));
  }
}

// Can be called with no toast showing, as both the timer and the next toast do. The pointer is
// cleared first, and deletion waits for the event loop.
void OcrController::_dismiss_copy_text_success_toast() {
  QWidget* toast = _copy_text_success_toast.data();
  _copy_text_success_toast.clear();
  if (!toast) return;
  toast->hide();
  toast->deleteLater();
}
