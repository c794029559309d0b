// The export controller's MP3 and image flows, their end messages, and the page menu's audio.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProgressDialog>

#include "core/console.h"
#include "core/pdf_document.h"
#include "export/export_controller.h"
#include "export/export_page_audio_worker.h"
#include "export/save_as_image_worker.h"
#include "export/save_as_mp3_worker.h"
#include "ocr/ocr_controller.h"
#include "platform/capabilities.h"
#include "text/text_normalize.h"
#include "view/pdf_page_widget.h"
#include "export/export_context.h"

namespace {

inline const QString MISSING_IMAGE_LIBRARY_TEXT = QStringLiteral(
    "保存图片需要图像处理库（PNG/JPEG 编码），当前不可用。\n"
    "请安装 Qt 的图像组件后重试，例如：sudo apt install libqt5gui5 qt5-image-formats-plugins");

}  // namespace

// The emptiness test trims the path, so a path of spaces only is dropped too, while a real path is
// passed on exactly as received. Nothing is merged without a path, since the merge is told by it
// which file the page belongs to.
void ExportController::_on_save_as_merge_ocr_page_cache(const QString& filepath, int page, const OcrPageResult& result) {
  if (filepath.trimmed().isEmpty()) return;
  _ocr.merge_export_page_result(filepath, page, result);
}

// Runs in a fixed order: availability, busy check, document, page scope, target, then a fresh
// check of the document before the request is built. Each early return leaves before a worker
// exists, so nothing has to be undone. The result comes back later through export_done and is
// worded by mp3_export_end_message.
void ExportController::save_as_mp3() {
  if (!TTS_AVAILABLE) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("警告"), QStringLiteral("TTS功能不可用，无法生成MP3文件"));
    return;
  }
  if (warn_if_busy()) return;
  const std::optional<FlowDocument> flow = _flow_document();
  if (!flow) return;
  const std::optional<SaveAsPageScope> scope = _prompt_save_as_page_scope(*flow, QStringLiteral("另存为音频"));
  if (!scope) return;
  // Sharing ownership keeps the document object alive while the dialogs are up. It does not keep
  // the document open in its tab, which is why _flow_document_still_open is asked again below.
  const std::shared_ptr<PDFDocument> doc = flow->doc;
  const QString failure = QStringLiteral("保存MP3文件失败");
  try {
    // Only an explicit list of one page counts: {4} gives true, {4, 5} gives false. An unset list
    // also gives false, even for a document of a single page, so that case asks for a folder.
    const bool one_page = scope->page_indices && scope->page_indices->size() == 1;
    const QString doc_dir = QFileInfo(doc->filepath).absolutePath();
    QString file_path;
    QString save_dir;
    if (one_page) {
      file_path = _context.prompts().choose_save_file(QStringLiteral("另存为音频"),
                                    save_as_default_target(doc->filepath, scope->page_indices, QStringLiteral("mp3")),
                                    QStringLiteral("MP3音频 (*.mp3);;所有文件 (*)"));
      if (file_path.isEmpty()) return;
      // The suffix is added, never swapped, and case is ignored: "talk" becomes "talk.mp3",
      // "talk.MP3" stays, and "talk.wav" becomes "talk.wav.mp3".
      if (!file_path.endsWith(QLatin1String(".mp3"), Qt::CaseInsensitive)) file_path += QStringLiteral(".mp3");
      // The folder is set in both branches, as the request and the end trace use it either way.
      // file_path stays empty in the folder branch.
      save_dir = QFileInfo(file_path).absolutePath();
    } else {
      save_dir = _context.prompts().choose_folder(QStringLiteral("选择保存目录"), doc_dir);
      if (save_dir.isEmpty()) return;
    }
    // The tab may have closed while the dialogs above were open, so this must come before the page
    // count is read and the request is filled.
    if (!_flow_document_still_open(*flow)) return;
    const int maximum = save_as_progress_page_count(scope->page_indices, doc->get_page_count());

    SaveAsMp3Request req;
    _fill_document_export_request(req, *doc, file_path, *scope, ExportRequestOcr::CloudClientOnly);
    req.save_dir = save_dir;
    // Only the last suffix is cut: "report.v2.pdf" gives "report.v2".
    req.base_name = QFileInfo(doc->filepath).completeBaseName();
    const SpeechVoiceChoice voice = speech_voice();
    req.voice = voice.voice;
    req.rate = voice.rate;
    req.volume = voice.volume;
    req.speech_client = _speech_client;
    // Runs after every field is set and before the request is moved into the worker, so the hook
    // sees the full request and its changes still count.
    if (_request_preparer) _request_preparer(req);

    std::shared_ptr<SaveAsMp3Worker> worker = make_save_as_worker<SaveAsMp3Worker>(std::move(req));
    // The slots capture this plain pointer. A shared pointer held by the worker's own connection
    // would form a cycle and keep the worker alive for good. The pointer also tells
    // _end_single_export which run has ended.
    SaveAsMp3Worker* raw = worker.get();
    // The connection is wrapped in a callback and handed over, which leaves it to
    // _start_single_export to make it at the right point of the start.
    auto connect_outcome = [this, raw] {
      connect(raw, &SaveAsMp3Worker::export_done, this, [this, raw](const SaveAsAudioResult& result) {
        // When the run is not accepted as the ending one, its result is dropped whole: no trace
        // and no end box.
        if (!_end_single_export(raw)) return;
        const int skipped = int(result.empty_pages.size() + result.short_text_pages.size());
        // The folder is filled in last on purpose. Each arg call scans the text built so far, so a
        // folder name containing "%1" would be altered by a later call.
        _trace(QStringLiteral("完成 MP3 %1 个 失败 %2 跳过 %3 %4")
                   .arg(result.success_count)
                   .arg(result.failed_pages.empty() ? QStringLiteral("无") : save_as_failed_pages_text(result.failed_pages))
                   .arg(skipped)
                   .arg(result.save_dir));
        _show_end_message(mp3_export_end_message(result));
      });
    };
    _start_single_export(worker, QStringLiteral("保存为MP3音频"), QStringLiteral("正在生成MP3音频..."), maximum,
                         one_page ? file_path : save_dir, connect_outcome);
  } catch (const std::exception& e) {
    _report_export_setup_failure(failure, e);
  }
}

namespace {

// The end box of a per-page export: the files made (and the failed pages), else a cancel or
// nothing made.
ExportEndMessage page_files_end_message(int success_count, const std::vector<int>& failed_pages, bool canceled,
                                        const QString& made_text, const QString& canceled_text,
                                        const QString& none_text, const QString& failure) {
  // The reason is given only when pages failed and a reason is known. It carries its own blank
  // line, so callers can append it in every case and an empty string leaves no gap.
  const QString cause =
      !failed_pages.empty() && !failure.isEmpty() ? QStringLiteral("\n\n失败原因：") + failure : QString();
  // One finished file is enough for the completion box. With 3 made, page 7 failed and the rest
  // canceled, the text is the made text, the failed page with its cause, then the note on the
  // canceled remainder.
  if (success_count > 0) {
    QString text = made_text;
    if (!failed_pages.empty()) text += QStringLiteral("\n\n失败页面: ") + save_as_failed_pages_text(failed_pages) + cause;
    if (canceled) text += QStringLiteral("\n\n已取消剩余任务");
    return {MessageKind::Information, QStringLiteral("完成"), text};
  }
  // Reached only with nothing made. Cancel is tested before the warning, so a canceled run with
  // failed pages shows the cancel text alone.
  if (canceled) return {MessageKind::Information, QStringLiteral("已取消"), canceled_text};
  return {MessageKind::Warning, QStringLiteral("警告"), none_text + cause};
}

}  // namespace

// A set file_path names that one file, otherwise the count and folder are given. The made text is
// built up front but appears only if success_count is above zero.
ExportEndMessage mp3_export_end_message(const SaveAsAudioResult& result) {
  const QString made = result.file_path ? QStringLiteral("MP3 已保存到:\n") + *result.file_path
                                        : QStringLiteral("成功生成 %1 个MP3文件\n保存目录: %2")
                                              .arg(result.success_count)
                                              .arg(result.save_dir);
  ExportEndMessage message =
      page_files_end_message(result.success_count, result.failed_pages, result.canceled, made,
                             QStringLiteral("保存MP3已取消"), QStringLiteral("未能生成任何MP3文件"), result.failure);
  // Skipped pages are added after the box is chosen, so they are listed under a cancel or a
  // warning as well as under a completion.
  const QString skipped = save_as_skipped_pages_text(result);
  if (!skipped.isEmpty()) message.text += QStringLiteral("\n\n") + skipped;
  return message;
}

// In "single" mode the canceled flag alone picks between two fixed texts naming the one file.
// Other modes share the per-page wording with the MP3 export.
ExportEndMessage image_export_end_message(const SaveAsImageResult& result) {
  if (result.mode == QLatin1String("single")) {
    if (result.canceled) return {MessageKind::Information, QStringLiteral("已取消"), QStringLiteral("保存图片已取消")};
    return {MessageKind::Information, QStringLiteral("成功"), QStringLiteral("图片已保存到:\n") + result.file_path};
  }
  return page_files_end_message(
      result.success_count, result.failed_pages, result.canceled,
      QStringLiteral("成功保存 %1 张图片\n保存目录: %2").arg(result.success_count).arg(result.save_dir),
      QStringLiteral("保存图片已取消"), QStringLiteral("未能保存任何图片"), result.failure);
}

// Asked anew for each request, so a changed voice applies from the next export. Without a source
// the default-constructed choice is used.
ExportController::SpeechVoiceChoice ExportController::speech_voice() const {
  return _speech_voice_source ? _speech_voice_source() : SpeechVoiceChoice();
}

void ExportController::_show_end_message(const ExportEndMessage& message) {
  _trace(QStringLiteral("结束框 ") + message.title + QLatin1Char(' ') + message.text);
  _context.prompts().show_message(message.kind, message.title, message.text);
}

// Follows the same steps as save_as_mp3, but the page prompt also yields the image format, and the
// view's rotation goes into the request.
void ExportController::save_as_image() {
  const std::optional<FlowDocument> flow = _flow_document();
  if (!flow) return;
  if (warn_if_busy()) return;
  if (!OCR_AVAILABLE) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("缺少依赖"), MISSING_IMAGE_LIBRARY_TEXT);
    return;
  }
  const std::optional<SaveAsPageScope> scope = _prompt_save_as_page_scope(*flow, QStringLiteral("另存为图片"), true);
  if (!scope) return;
  const std::shared_ptr<PDFDocument> doc = flow->doc;
  const QString failure = QStringLiteral("保存图片失败");
  try {
    // A scope without a format falls back to "png". The value then drives the suggested name, the
    // dialog filter, the path suffix and the request, so they agree.
    const QString format = scope->save_format.value_or(QStringLiteral("png"));
    const bool one_page = scope->page_indices && scope->page_indices->size() == 1;
    QString file_path;
    QString save_dir;
    if (one_page) {
      file_path = _context.prompts().choose_save_file(QStringLiteral("另存为图片"),
                                    save_as_default_target(doc->filepath, scope->page_indices, format),
                                    QStringLiteral("%1图片 (*.%2);;所有文件 (*)").arg(format.toUpper(), format));
      if (file_path.isEmpty()) return;
      file_path = save_as_image_path_with_extension(file_path, format);
    } else {
      save_dir = _context.prompts().choose_folder(QStringLiteral("选择保存目录"), QFileInfo(doc->filepath).absolutePath());
      if (save_dir.isEmpty()) return;
    }
    if (!_flow_document_still_open(*flow)) return;
    const int maximum = save_as_progress_page_count(scope->page_indices, doc->get_page_count());
    SaveAsImageRequest req;
    _fill_document_export_request(req, *doc, file_path, *scope, ExportRequestOcr::None);
    // The rotation is copied now, so turning the view during the export does not change this
    // request. Without a widget it is 0.
    req.rotation = flow->widget ? flow->widget->view().rotation : 0;
    req.base_name = QFileInfo(doc->filepath).completeBaseName();
    req.save_format = format;
    req.save_dir = save_dir;
    if (_request_preparer) _request_preparer(req);

    std::shared_ptr<SaveAsImageWorker> worker = make_save_as_worker<SaveAsImageWorker>(std::move(req));
    SaveAsImageWorker* raw = worker.get();
    auto connect_outcome = [this, raw] {
      connect(raw, &SaveAsImageWorker::export_done, this, [this, raw](const SaveAsImageResult& result) {
        if (!_end_single_export(raw)) return;
        // Refers to a string inside result, which is enough because it is used only within this
        // slot.
        const QString& target = result.mode == QLatin1String("single") ? result.file_path : result.save_dir;
        _trace(QStringLiteral("完成 图片 %1 %2").arg(result.mode, target));
        _show_end_message(image_export_end_message(result));
        if (result.mode == QLatin1String("single") && !result.canceled)
          console_print(QStringLiteral("图片已保存: ") + result.file_path);
      });
    };
    _start_single_export(worker, QStringLiteral("保存为图片"), QStringLiteral("正在生成图片..."), maximum,
                         one_page ? file_path : save_dir, connect_outcome);
  } catch (const std::exception& e) {
    _report_export_setup_failure(failure, e);
  }
}

// Works in two stages: the page's text is requested here, and go_on passes it to
// _generate_page_audio_from. The source may answer after this method has returned, so go_on
// captures copies and checks the state again.
void ExportController::generate_page_audio(PDFPageWidget* widget, std::optional<int> page_num) {
  if (!widget || !widget->document() || !widget->document()->handle()) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("提示"), QStringLiteral("没有打开的PDF文件"));
    return;
  }
  if (!TTS_AVAILABLE) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("提示"), QStringLiteral("TTS功能不可用，请安装相关依赖"));
    return;
  }
  const std::shared_ptr<PDFDocument> doc = widget->document();
  const QPointer<PDFPageWidget> guarded(widget);
  // Page numbers come in counted from zero and are shown from one: page_num 0 gives 1, and no
  // page_num with current_page 4 gives 5.
  const int n = (page_num ? *page_num : widget->view().current_page) + 1;
  // Numbers each request. If a second one raises the counter from 1 to 2, the first one's late
  // answer still carries 1 and is ignored.
  const quint64 request = ++_page_audio_text_request;
  auto go_on = [this, guarded, doc, n, request](const SpeechText& text) {
    // A newer export asked meanwhile, or the tab went before anything was asked: dropped.
    if (request != _page_audio_text_request || !guarded || !doc->handle()) return;
    _generate_page_audio_from(guarded, doc, n, text);
  };
  try {
    // The source receives page_num as given, possibly unset. With no source, an empty text goes
    // down the same path and ends in the "no text" message.
    if (_page_speech_text_source)
      _page_speech_text_source(widget, page_num, go_on);
    else
      go_on(SpeechText());
  } catch (const std::exception& e) {
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                          QStringLiteral("生成音频时发生错误:\n") + QString::fromUtf8(e.what()));
  }
}

void ExportController::_generate_page_audio_from(PDFPageWidget* widget, const std::shared_ptr<PDFDocument>& doc,
                                                 int n, const SpeechText& text) {
  // The file dialog runs a nested loop in which the tab may close.
  const QPointer<PDFPageWidget> guarded(widget);
  try {
    if (text.is_empty()) {
      _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                            QStringLiteral("第%1页没有可用的文本内容").arg(n));
      return;
    }
    const QString path = _context.prompts().choose_save_file(QStringLiteral("保存音频文件"), QStringLiteral("page_%1_audio.mp3").arg(n),
                                           QStringLiteral("音频文件 (*.mp3);;所有文件 (*)"));
    if (path.isEmpty()) return;
    if (!_flow_document_still_open(FlowDocument{guarded, doc})) return;

    // A range of 0 to 0 makes the bar a busy indicator, as there is no page count to measure
    // against.
    auto* progress = new QProgressDialog(QStringLiteral("正在生成第%1页音频文件...").arg(n), QStringLiteral("取消"), 0, 0,
                                         _context.prompts().dialog_parent());
    progress->setWindowTitle(QStringLiteral("生成音频"));
    progress->setWindowModality(Qt::NonModal);
    progress->setMinimumDuration(0);
    // With automatic closing and resetting off, the window stays until the answer handler closes
    // it or the user does.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setWindowFlags((progress->windowFlags() | Qt::WindowMinimizeButtonHint) & ~Qt::WindowContextHelpButtonHint);
    // Closing the window also deletes it, so later code reaches it through a QPointer.
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->show();
    console_print(QStringLiteral("开始生成第%1页音频，输出路径: %2").arg(n).arg(path));
    QApplication::processEvents();
    if (_page_audio_progress_observer) _page_audio_progress_observer(*progress);

    ExportPageAudioRequest req;
    req.text = text;
    const SpeechVoiceChoice voice = speech_voice();
    req.voice = voice.voice;
    req.rate = voice.rate;
    req.volume = voice.volume;
    req.output_path = path;
    req.log_prefix = QStringLiteral("导出MP3-第%1页").arg(n);
    req.speech_client = _speech_client;
    std::shared_ptr<ExportPageAudioWorker> worker = make_export_page_audio_worker(std::move(req));
    ExportPageAudioWorker* raw = worker.get();
    // The set holds ownership past the end of this method, since the handlers keep only the plain
    // pointer. The finished handler removes the entry.
    _page_audio_export_workers.insert(worker);

    QPointer<QProgressDialog> window = progress;
    auto close_window = [window] {
      if (!window) return;
      // Closing a QProgressDialog emits canceled. Disconnecting first keeps this close from being
      // taken for a user's cancel and passed to the worker.
      window->disconnect();
      window->close();
    };
    // The window's cancel button hides it (QProgressDialog does so itself); closing it cancels too.
    connect(progress, &QProgressDialog::canceled, raw, [raw] { raw->cancel(); });
    connect(raw, &ExportPageAudioWorker::answered, this, [this, close_window, n](const SpeechAnswer& answer) {
      close_window();
      if (answer.is_audio()) {
        const QString& saved = answer.path;
        // An audio answer alone is not taken as success: the file must also exist on disk, or the
        // error box is shown.
        if (QFileInfo::exists(saved)) {
          console_print(QStringLiteral("第%1页音频生成完成: %2").arg(n).arg(saved));
          _context.prompts().show_message(MessageKind::Information, QStringLiteral("成功"), QStringLiteral("音频文件已保存到:\n") + saved);
        } else {
          _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"), QStringLiteral("音频文件生成失败"));
        }
      } else if (answer.is_empty_text()) {
        _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"),
                              QStringLiteral("第%1页没有可用的文本内容").arg(n));
      } else if (answer.is_cancelled()) {
        console_print(QStringLiteral("第%1页音频生成已取消").arg(n));
        _context.prompts().show_message(MessageKind::Information, QStringLiteral("已取消"), QStringLiteral("生成音频已取消"));
      } else {
        console_print(QStringLiteral("第%1页音频生成失败: %2").arg(n).arg(answer.message));
        _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"), answer.message);
      }
    });
    // The run is over: the worker is let go (deleted later on this thread).
    connect(raw, &ExportPageAudioWorker::finished, this, [this, raw] {
      // The set holds shared pointers, so the entry is found by comparing addresses. The loop must
      // stop after erase, which invalidates the iterator. The queued delivery keeps the worker
      // from being destroyed inside its own signal.
      for (auto it = _page_audio_export_workers.begin(); it != _page_audio_export_workers.end(); ++it) {
        if (it->get() == raw) {
          _page_audio_export_workers.erase(it);
          break;
        }
      }
    }, Qt::QueuedConnection);
    // Started only after all connections are made, so no answer can arrive before its handler.
    worker->start();
  } catch (const std::exception& e) {
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                          QStringLiteral("生成音频时发生错误:\n") + QString::fromUtf8(e.what()));
  }
}
