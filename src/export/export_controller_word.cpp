// The export controller's Word flow: page scope, target, the Word worker and its end messages.
#include <QFileDialog>
#include <QProgressBar>

#include "core/console.h"
#include "core/pdf_document.h"
#include "export/export_controller.h"
#include "export/save_as_progress_dialog.h"
#include "export/save_as_word_worker.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_controller.h"
#include "view/pdf_page_widget.h"
#include "view/viewer_context.h"

void ExportController::save_as_word() {
  const QString failure_text = QStringLiteral("保存 Word 文件失败");
  if (_warn_if_save_as_busy()) return;
  const std::optional<SaveAsPageScope> scope = _prompt_save_as_page_scope(QStringLiteral("另存为 Word"));
  if (!scope) return;
  PDFPageWidget* w = _context.get_current_pdf_widget();
  if (!w || !w->pdf_doc) return;
  const std::shared_ptr<PDFDocument> doc = w->pdf_doc;
  try {
    const QString title = QStringLiteral("另存为 Word 文件");
    const QString filter = QStringLiteral("Word 文档 (*.docx);;所有文件 (*)");
    const QString default_target = save_as_default_target(doc->filepath, scope->page_indices, QStringLiteral("docx"));
    const QString path = save_file_dialog
                             ? save_file_dialog(title, default_target, filter)
                             : QFileDialog::getSaveFileName(_context.dialog_parent(), title, default_target, filter);
    if (path.isEmpty()) return;
    // Two units a page: the Markdown stage, then the conversion.
    const int maximum = save_as_progress_page_count(scope->page_indices, doc->get_page_count()) * 2;

    OcrController& ocr = _context.ocr_controller();
    SaveAsExportRequest req;
    req.pdf_path = doc->loaded_path.isEmpty() ? doc->filepath : doc->loaded_path;
    req.file_path = path;
    req.page_indices = scope->page_indices;
    req.ocr_enabled = ocr.ocr_enabled();
    req.ocr_config = ocr.ocr_config();
    const CloudOcrCredentials creds = _context.cloud_credentials();
    req.auth_token = creds.auth_token;
    req.paddleocr_token = creds.paddleocr_token;
    req.paddleocr_api_url = creds.paddleocr_jobs_url;
    req.paddleocr_api_urls = creds.paddleocr_api_urls;
    if (ClientOCRService* client = ocr.client_ocr_service()) {
      req.ocr_client_template = *client;
      req.ocr_client_template.last_ocr_line_rects.clear();
    }
    const QString identity = _normalize_ocr_cache_filepath(doc->filepath);
    req.ocr_cache_filepath = identity;
    req.ocr_cache_fingerprint = ocr_cache_source_fingerprint(doc->filepath, doc->get_page_count());
    req.ocr_cache_seed = ocr._get_ocr_cache_seed_for_export(identity);
    if (request_preparer) request_preparer(req);

    std::shared_ptr<SaveAsWordWorker> worker =
        make_save_as_worker<SaveAsWordWorker>(std::move(req), word_pandoc_options);
    auto* dialog = new SaveAsProgressDialog(_context.dialog_parent(), QStringLiteral("保存为 Word 文件"),
                                            QStringLiteral("正在提取文本…"), maximum, worker);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->set_save_as_line_dock(_line_dock);
    SaveAsWorker* raw = worker.get();
    auto current = [this, raw] { return _save_as_worker.get() == raw; };

    connect(raw, &SaveAsWorker::progress, this, [this, current](int value, const QString& label) {
      if (!current() || !_save_as_progress_dialog) return;
      _save_as_progress_dialog->setValue(value);
      if (!label.isEmpty()) _save_as_progress_dialog->setLabelText(label);
      _trace(QStringLiteral("进度 %1/%2 %3").arg(value).arg(_save_as_progress_dialog->bar()->maximum()).arg(label));
    });
    connect(raw, &SaveAsWorker::export_done, this, [this, current](const QString& saved, bool partial) {
      if (!current()) return;
      _close_sequence();
      _trace(QStringLiteral("完成 %1 %2").arg(partial ? QStringLiteral("部分") : QStringLiteral("全部"), saved));
      if (partial) {
        _context.show_message(MessageKind::Information, QStringLiteral("已保存（部分）"),
                              QStringLiteral("您已取消导出；已完成页已保存到：\n") + saved);
      } else {
        _context.show_message(MessageKind::Information, QStringLiteral("成功"),
                              QStringLiteral("Word 已保存到:\n") + saved);
      }
      console_print(QStringLiteral("Word 文件已保存: ") + saved + (partial ? QStringLiteral("（部分）") : QString()));
    });
    connect(raw, &SaveAsWorker::canceled, this, [this, current] {
      if (!current()) return;
      _close_sequence();
      _trace(QStringLiteral("已取消"));
      _context.show_message(MessageKind::Information, QStringLiteral("已取消"),
                            QStringLiteral("尚未完成任何页的提取，未生成文件。"));
    });
    connect(raw, &SaveAsWorker::error, this, [this, current](const QString& message) {
      if (!current()) return;
      _close_sequence();
      _trace(QStringLiteral("错误 ") + message);
      _context.show_message(MessageKind::Critical, QStringLiteral("错误"), message);
    });
    connect(raw, &SaveAsWorker::flush_ocr_page_caches, this, &ExportController::_on_save_as_flush_ocr_page_caches);
    connect(dialog, &SaveAsProgressDialog::canceled, raw, [raw] { raw->cancel(); });

    _save_as_worker = worker;
    _save_as_progress_dialog = dialog;
    dialog->show();
    _trace(QStringLiteral("开始 %1 共 %2").arg(path).arg(maximum));
    worker->start();
  } catch (const std::exception& e) {
    const QString error = QString::fromUtf8(e.what());
    console_print(failure_text + QStringLiteral(": ") + error);
    _context.show_message(MessageKind::Critical, QStringLiteral("错误"), failure_text + QStringLiteral("：\n") + error);
  }
}
