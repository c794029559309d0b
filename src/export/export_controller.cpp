// The export controller: the single-document text flows, their outcomes and the shutdown.
#include "export/export_controller.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <mutex>
#include <QProgressBar>
#include <QWidget>

#include "core/console.h"
#include "core/job_runner.h"
#include "core/temp_dir.h"
#include "core/pdf_document.h"
#include "export/export_scratch.h"
#include "export/save_as_mp3_worker.h"
#include "export/save_as_image_worker.h"
#include "export/save_as_line_dock.h"
#include "export/save_as_progress_dialog.h"
#include "export/save_as_txt_worker.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_controller.h"
#include "platform/process_alive.h"
#include "text/text_normalize.h"
#include "view/pdf_page_widget.h"
#include "export/export_context.h"

// The fields are filled by position, so a change of the order in SaveAsTextFlow has to be followed
// in all three flows. The static is built on the first call and the reference stays valid
// afterwards.
const SaveAsTextFlow& save_as_txt_flow() {
  static const SaveAsTextFlow f{QStringLiteral("另存为文本"),
                                QStringLiteral("另存为文本文件"),
                                QStringLiteral("txt"),
                                QStringLiteral("文本文件 (*.txt);;所有文件 (*)"),
                                QStringLiteral("保存为文本文件"),
                                QStringLiteral("正在提取文本..."),
                                1,
                                false,
                                false,
                                QStringLiteral("文本已保存到:\n"),
                                QStringLiteral("文本文件已保存: "),
                                QStringLiteral("保存TXT文件失败")};
  return f;
}

const SaveAsTextFlow& save_as_markdown_flow() {
  static const SaveAsTextFlow f{QStringLiteral("另存为 Markdown"),
                                QStringLiteral("另存为 Markdown 文件"),
                                QStringLiteral("md"),
                                QStringLiteral("Markdown (*.md);;所有文件 (*)"),
                                QStringLiteral("保存为 Markdown 文件"),
                                QStringLiteral("正在提取文本..."),
                                1,
                                true,
                                false,
                                QStringLiteral("Markdown 已保存到:\n"),
                                QStringLiteral("Markdown 文件已保存: "),
                                QStringLiteral("保存 Markdown 文件失败")};
  return f;
}

// HTML counts two progress units a page where the other two flows count one, so the bar has room
// for a second step on each page.
const SaveAsTextFlow& save_as_html_flow() {
  static const SaveAsTextFlow f{QStringLiteral("另存为 HTML"),
                                QStringLiteral("另存为 HTML 文件"),
                                QStringLiteral("html"),
                                QStringLiteral("HTML (*.html *.htm);;所有文件 (*)"),
                                QStringLiteral("保存为 HTML 文件"),
                                QStringLiteral("正在提取并排版…"),
                                2,
                                true,
                                true,
                                QStringLiteral("HTML 已保存到:\n"),
                                QStringLiteral("HTML 文件已保存: "),
                                QStringLiteral("保存 HTML 文件失败")};
  return f;
}

// What a worker cancelled by the window's close ended with; filled on the worker's thread.
struct ExportController::CloseOutcome {
  // Several workers may note their end at the same moment, each on its own thread, while the
  // closing code copies the lines.
  std::mutex mutex;
  QStringList kept;  // one line per worker that kept something
  int ended = 0;
};

// The exports a close cancelled, until the close has told what they kept.
struct ExportController::CloseCancel {
  std::vector<std::shared_ptr<SaveAsWorker>> workers;
  // Shared with the lambdas connected to the workers, so a worker that ends after CloseCancel is
  // gone still writes to live memory.
  std::shared_ptr<CloseOutcome> outcome;
  bool waited = false;  // their time was given already, without holding the GUI thread
};

ExportController::ExportController(ExportContext& context, OcrController& ocr, QObject* parent)
    : QObject(parent), _context(context), _ocr(ocr) {
  // Needed before page results can travel through queued signals from the worker threads to the
  // GUI thread.
  register_ocr_page_result_metatypes();
  _line_dock = new SaveAsLineDock([this] { return _context.export_line(); }, this);
  // What a killed export left in the private temporary folder goes, once the first page had
  // its time; off the GUI thread, as a folder may be large.
  QTimer::singleShot(EXPORT_SCRATCH_SWEEP_DELAY_MS, this, [this] {
    // The sweep captures nothing of the controller, because it runs on another thread and may
    // still be at work when the controller is gone.
    std::function<int(JobContext&)> sweep = [](JobContext&) {
      const int removed = remove_stale_export_scratch(olven_temp_dir(), &process_is_alive);
      if (removed > 0) console_print(QStringLiteral("已清理 %1 个残留的导出临时文件").arg(removed));
      return removed;
    };
    JobRunner::instance().start<int>(JobKind::Other, this, std::move(sweep), JobHandlers<int>{});
  });
}

// Switching the trace off also removes the dock observer. While it is on, docking is traced with
// the line's screen position and size if these are known, and otherwise with the bare word.
void ExportController::set_trace(bool on) {
  _trace_enabled = on;
  if (!on) {
    _line_dock->set_dock_observer(nullptr);
    return;
  }
  _line_dock->set_dock_observer([this](bool docked) {
    ExportLineSink* line = _line_dock->sink();
    const std::optional<QRect> at = line ? line->export_line_screen_rect() : std::nullopt;
    if (!docked || !at) {
      _trace(docked ? QStringLiteral("停靠") : QStringLiteral("恢复"));
      return;
    }
    _trace(QStringLiteral("停靠 %1,%2,%3,%4").arg(at->x()).arg(at->y()).arg(at->width()).arg(at->height()));
  });
}

// The dialog belongs to the prompts' parent window and can outlive the controller. Its signals are
// cut and the dock is taken from it before the dock, a child of this object, is destroyed.
ExportController::~ExportController() {
  if (_save_as_progress_dialog) {
    _save_as_progress_dialog->disconnect(this);
    _save_as_progress_dialog->set_save_as_line_dock(nullptr);
  }
}

SaveAsProgressDialog* ExportController::active_progress_dialog() const { return _save_as_progress_dialog.data(); }

void ExportController::_trace(const QString& line) const {
  if (_trace_enabled) console_print(QStringLiteral("🧪 另存为: ") + line);
}

// Busy means a single export, a batch still scanning, or a batch with active workers. Batch state
// alone does not count, so a batch without active workers does not block a new export.
bool ExportController::is_busy() const {
  if (_save_as_worker || _batch_scanning) return true;
  return _batch_save_as_state && !_batch_save_as_state->active_workers.empty();
}

bool ExportController::warn_if_busy() {
  if (!is_busy()) return false;
  _context.prompts().show_message(MessageKind::Information, SAVE_AS_BUSY_TITLE, SAVE_AS_BUSY_TEXT);
  return true;
}

QString save_as_document_closed_text(const QString& name) {
  return QStringLiteral("文档“%1”已关闭，另存为已取消，未生成文件。").arg(name);
}

// Pins the document the flow works on before the first dialog opens, so a later change of the
// current tab does not change what is exported. A widget whose document has lost its handle counts
// as no open file.
std::optional<ExportController::FlowDocument> ExportController::_flow_document() {
  PDFPageWidget* w = _context.get_current_pdf_widget();
  if (!w || !w->document() || !w->document()->handle()) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("警告"), QStringLiteral("没有打开的PDF文件"));
    return std::nullopt;
  }
  return FlowDocument{w, w->document()};
}

// Dialogs run an event loop in which the tab can be closed, so the flow asks this after each
// dialog that was accepted and before it touches the document again. On false the user has already
// been told and the caller just returns.
bool ExportController::_flow_document_still_open(const FlowDocument& flow) {
  // Closing the tab closes the document: its handle is gone, whatever tab is current now.
  if (flow.doc && flow.doc->handle()) return true;
  const QString name = flow.doc ? flow.doc->filename : QString();
  console_print(QStringLiteral("另存为已取消：文档已关闭: %1").arg(name));
  _trace(QStringLiteral("文档已关闭 ") + name);
  _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), save_as_document_closed_text(name));
  return false;
}

std::optional<SaveAsPageScope> ExportController::_prompt_save_as_page_scope(const FlowDocument& flow,
                                                                           const QString& title,
                                                                           bool include_image_format) {
  const int page_count = flow.doc->get_page_count();
  if (page_count <= 0) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("警告"), QStringLiteral("PDF文件没有页面"));
    return std::nullopt;
  }
  const int shown = flow.widget ? flow.widget->view().current_page : 0;
  // The range is valid because page_count was checked to be positive. With 10 pages, a shown page
  // of 12 becomes 9, the last zero-based index.
  const int current = std::clamp(shown, 0, page_count - 1);
  SaveAsPageScopeDialog dialog(_context.prompts().dialog_parent(), title, current, page_count, include_image_format);
  const int code = _context.prompts().run_modal(dialog);
  if (code != QDialog::Accepted) return std::nullopt;
  if (!_flow_document_still_open(flow)) return std::nullopt;
  return dialog.scope();
}

void ExportController::save_as_txt() { _run_text_flow(save_as_txt_flow(), &_make_text_worker); }
void ExportController::save_as_markdown() { _run_text_flow(save_as_markdown_flow(), &_make_text_worker); }
void ExportController::save_as_html() { _run_text_flow(save_as_html_flow(), &_make_text_worker); }

// One worker type serves text, Markdown and HTML; as_markdown and as_html, set in _run_text_flow,
// tell it which to write.
std::shared_ptr<SaveAsWorker> ExportController::_make_text_worker(SaveAsExportRequest req) {
  return make_save_as_worker<SaveAsTxtWorker>(std::move(req));
}

// Runs on the GUI thread up to the worker's start: busy check, document, page scope, target file,
// request, worker. Leaving at any step before _start_single_export changes no controller state, so
// is_busy() stays as it was.
void ExportController::_run_text_flow(const SaveAsTextFlow& flow, const TextFlowWorkerFactory& make_worker) {
  if (warn_if_busy()) return;
  const std::optional<FlowDocument> flow_doc = _flow_document();
  if (!flow_doc) return;
  const std::optional<SaveAsPageScope> scope = _prompt_save_as_page_scope(*flow_doc, flow.scope_title);
  if (!scope) return;
  const std::shared_ptr<PDFDocument> doc = flow_doc->doc;
  // Covers the setup on the GUI thread. Once the worker runs, its failures come through its error
  // signal and not through this catch.
  try {
    const QString default_target = save_as_default_target(doc->filepath, scope->page_indices, flow.extension);
    const QString chosen = _context.prompts().choose_save_file(flow.dialog_title, default_target, flow.filter);
    if (chosen.isEmpty()) return;
    if (!_flow_document_still_open(*flow_doc)) return;
    const QString path = flow.adds_extension ? save_as_target_with_extension(chosen, flow.extension) : chosen;
    // The bar's maximum is in units, not pages: 3 pages give 3 for text and 6 for HTML, and the
    // worker's progress values have to use the same scale.
    const int maximum = save_as_progress_page_count(scope->page_indices, doc->get_page_count()) * flow.units_per_page;

    SaveAsExportRequest req;
    _fill_document_export_request(req, *doc, path, *scope, ExportRequestOcr::WindowClient);
    req.as_markdown = flow.as_markdown;
    req.as_html = flow.as_html;
    // Runs after all fields are set, so the preparer can override any of them. The request is
    // moved into the worker next and must not be read afterwards.
    if (_request_preparer) _request_preparer(req);

    std::shared_ptr<SaveAsWorker> worker = make_worker(std::move(req));
    SaveAsWorker* raw = worker.get();
    // The lambdas keep a raw pointer, since a shared one stored in the worker's own connection
    // would keep the worker alive. `flow` is captured by copy, so its texts outlast this call.
    auto connect_outcome = [this, raw, flow] {
      connect(raw, &SaveAsWorker::export_done, this, [this, raw, flow](const QString& saved, bool partial) {
        // Ending comes before the message: the message box runs its own event loop, and by then
        // the progress dialog is closed and the controller no longer holds this worker. `raw` may
        // dangle from here on and is not used again.
        if (!_end_single_export(raw)) return;
        _trace(QStringLiteral("完成 %1 %2").arg(partial ? QStringLiteral("部分") : QStringLiteral("全部"), saved));
        if (partial) {
          _context.prompts().show_message(MessageKind::Information, QStringLiteral("已保存（部分）"),
                                QStringLiteral("您已取消导出；已完成页已保存到：\n") + saved);
        } else {
          _context.prompts().show_message(MessageKind::Information, QStringLiteral("成功"), flow.success_text + saved);
        }
        console_print(flow.console_text + saved + (partial ? QStringLiteral("（部分）") : QString()));
      });
      // Arrives when a cancel left nothing to save. A cancel that saved the finished pages comes
      // as export_done with partial set to true.
      connect(raw, &SaveAsWorker::canceled, this, [this, raw] {
        if (!_end_single_export(raw)) return;
        _trace(QStringLiteral("已取消"));
        _context.prompts().show_message(MessageKind::Information, QStringLiteral("已取消"),
                              QStringLiteral("尚未完成任何页的提取，未生成文件。"));
      });
    };
    _start_single_export(worker, flow.progress_title, flow.first_label, maximum, path, connect_outcome);
  } catch (const std::exception& e) {
    _report_export_setup_failure(flow.failure_text, e);
  }
}

void ExportController::_fill_document_export_request(SaveAsExportRequest& req, const PDFDocument& doc,
                                                     const QString& file_path, const SaveAsPageScope& scope,
                                                     ExportRequestOcr ocr_state) {
  // Pages are read from loaded_path when there is one, but the OCR cache below is keyed by
  // filepath; the two must not be swapped.
  req.pdf_path = doc.loaded_path.isEmpty() ? doc.filepath : doc.loaded_path;
  req.file_path = file_path;
  req.page_indices = scope.page_indices;
  // Without OCR just the paths and pages are set, and the OCR fields keep their defaults.
  if (ocr_state == ExportRequestOcr::None) return;
  OcrController& ocr = _ocr;
  // The switch of the flow's document, which need not be the current tab's.
  req.ocr_enabled = ocr.ocr_enabled_for(doc);
  req.ocr_config = ocr.ocr_config();
  req.export_settings = ocr.export_settings();
  const CloudOcrCredentials creds = _context.cloud_credentials();
  req.auth_token = creds.auth_token;
  req.paddleocr_token = creds.paddleocr_token;
  req.paddleocr_api_url = creds.paddleocr_jobs_url;
  req.paddleocr_api_urls = creds.paddleocr_api_urls;
  // The page threads' clients start from the window's (service addresses, timings).
  if (ocr_state == ExportRequestOcr::WindowClient) {
    if (ClientOCRService* client = ocr.client_ocr_service()) {
      // A copy by value, so the export's threads do not share the window's own client object.
      req.ocr_client_template = *client;
      req.ocr_client_template.last_ocr_line_rects.clear();
    }
  } else if (req.ocr_enabled && !req.paddleocr_token.trimmed().isEmpty()) {
    if (ClientOCRService* client = ocr.client_ocr_service()) req.ocr_client_template = *client;
  }
  // The same normalised path goes into the request and the seed lookup, so both name the same
  // document in the cache.
  const QString identity = _normalize_ocr_cache_filepath(doc.filepath);
  req.ocr_cache_filepath = identity;
  req.ocr_cache_fingerprint = ocr_cache_source_fingerprint(doc.filepath, doc.get_page_count());
  req.ocr_cache_seed = ocr.cache_seed_for_export(identity);
}

// Connects everything, then records the worker and dialog, then starts. A signal sent before its
// connection would be lost, and an end reported before _save_as_worker is set would be ignored by
// _end_single_export.
void ExportController::_start_single_export(const std::shared_ptr<SaveAsWorker>& worker,
                                            const QString& progress_title, const QString& first_label,
                                            int maximum, const QString& target,
                                            const std::function<void()>& connect_outcome) {
  auto* dialog = new SaveAsProgressDialog(_context.prompts().dialog_parent(), progress_title, first_label, maximum, worker);
  // Qt deletes the dialog when it closes, and the guarded pointer in _save_as_progress_dialog then
  // turns null by itself; hence the null checks wherever it is used.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->set_save_as_line_dock(_line_dock);
  SaveAsWorker* raw = worker.get();

  connect(raw, &SaveAsWorker::progress, this, [this, raw](int value, const QString& label) {
    // Progress can still be queued when its export has ended, so a signal from a worker that is no
    // longer the current one is dropped.
    if (_save_as_worker.get() != raw || !_save_as_progress_dialog) return;
    _save_as_progress_dialog->setValue(value);
    if (!label.isEmpty()) _save_as_progress_dialog->setLabelText(label);
    _trace(QStringLiteral("进度 %1/%2 %3").arg(value).arg(_save_as_progress_dialog->bar()->maximum()).arg(label));
  });
  connect_outcome();
  connect(raw, &SaveAsWorker::error, this, [this, raw](const QString& message) {
    if (!_end_single_export(raw)) return;
    _trace(QStringLiteral("错误 ") + message);
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"), message);
  });
  // The text and Word workers flush their OCR results at the end, the MP3 worker merges each.
  connect(raw, &SaveAsWorker::flush_ocr_page_caches, this, &ExportController::_on_save_as_flush_ocr_page_caches);
  connect(raw, &SaveAsWorker::merge_ocr_page_cache, this, &ExportController::_on_save_as_merge_ocr_page_cache);
  // Cancelling just asks the worker to stop. The dialog's bookkeeping ends later, when the worker
  // reports canceled, export_done or error.
  connect(dialog, &SaveAsProgressDialog::canceled, raw, [raw] { raw->cancel(); });

  _save_as_worker = worker;
  _save_as_progress_dialog = dialog;
  dialog->show();
  _trace(QStringLiteral("开始 %1 共 %2").arg(target).arg(maximum));
  worker->start();
}

void ExportController::_report_export_setup_failure(const QString& failure_text, const std::exception& e) {
  const QString error = QString::fromUtf8(e.what());
  console_print(failure_text + QStringLiteral(": ") + error);
  _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"), failure_text + QStringLiteral("：\n") + error);
}

// Lets one final signal through for each export. The first clears _save_as_worker, so a second
// one, or one from an earlier worker, no longer matches and its handler returns without a message.
bool ExportController::_end_single_export(const SaveAsWorker* raw) {
  if (_save_as_worker.get() != raw) return false;
  _close_sequence();
  return true;
}

// Both members are cleared before the dialog closes, so code that runs during the close already
// sees the export as ended. finish_without_cancel_signal comes before close(), so the closing is
// not taken for a user's cancel.
void ExportController::_close_sequence() {
  _save_as_worker.reset();
  QPointer<SaveAsProgressDialog> dialog = _save_as_progress_dialog;
  _save_as_progress_dialog = nullptr;
  if (dialog) {
    dialog->finish_without_cancel_signal();
    dialog->close();
  }
}

void ExportController::_on_save_as_flush_ocr_page_caches(const QString& filepath, const OcrPageResultItems& items) {
  if (filepath.trimmed().isEmpty() || items.empty()) return;
  _ocr.flush_export_page_results(filepath, items);
}

// True means the window may close now, false that it must stay open. After a yes with work still
// running, the first call returns false; the poll later calls close_again, and the call that
// follows from it gets true.
bool ExportController::confirm_close_during_export(std::function<void()> close_again) {
  // Already ending for a close: the close comes back when the exports have ended.
  if (_close_cancel) return !_close_waiting;
  if (!is_busy()) return true;
  _trace(QStringLiteral("关闭时询问"));
  _close_confirmed = _context.prompts().ask_yes_no(SAVE_AS_BUSY_TITLE, SAVE_AS_CLOSE_QUESTION, DefaultAnswer::No);
  // is_busy() is asked again because the export may have ended while the question was open.
  // Without close_again there is no polling, and shutdown_on_close does the waiting.
  if (!_close_confirmed || !close_again || !is_busy()) return _close_confirmed;
  // The workers stop between pages: the window waits for them without holding the GUI thread,
  // and closes once they have ended (or their time is up).
  _cancel_exports_for_close();
  _close_waiting = true;
  auto* poll = new QTimer(this);
  auto waited = std::make_shared<QElapsedTimer>();
  waited->start();
  connect(poll, &QTimer::timeout, this, [this, poll, waited, close_again] {
    bool running = false;
    for (const auto& w : _close_cancel->workers) running = running || w->is_running();
    // One clock covers all workers: polling goes on while at least one runs and the limit has not
    // been reached.
    if (running && waited->elapsed() < SAVE_AS_SHUTDOWN_WAIT_MS) return;
    poll->stop();
    poll->deleteLater();
    _close_waiting = false;
    // Set before close_again, because the close it starts leads to shutdown_on_close, which would
    // otherwise give the workers their full time a second time.
    _close_cancel->waited = true;
    close_again();
  });
  poll->start(SAVE_AS_CLOSE_POLL_MS);
  return false;
}

// Moves the running workers from normal reporting to silent notes, cancels them and closes the
// dialogs, without waiting. Either confirm_close_during_export or shutdown_on_close does the
// waiting.
void ExportController::_cancel_exports_for_close() {
  std::vector<std::shared_ptr<SaveAsWorker>> workers;
  if (_save_as_worker) workers.push_back(_save_as_worker);
  if (_batch_save_as_state) {
    for (const auto& [index, w] : _batch_save_as_state->active_workers) {
      // A worker listed twice would get its notes connected twice and report the same file twice.
      if (w && std::find(workers.begin(), workers.end(), w) == workers.end()) workers.push_back(w);
    }
  }
  auto outcome = std::make_shared<CloseOutcome>();
  // The files a batch finished before the close are kept as they are.
  if (_batch_save_as_state) outcome->kept = _batch_save_as_state->kept;
  for (const auto& w : workers) {
    // Caught for each worker, so an exception from one does not keep the others from being
    // cancelled.
    try {
      // Cuts the usual outcome handlers, which would otherwise open message boxes while the window
      // is closing.
      QObject::disconnect(w.get(), nullptr, nullptr, nullptr);
      // Only to tell what was kept: these run on the worker's thread as it ends.
      auto note = [outcome](const QString& line) {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        ++outcome->ended;
        if (!line.isEmpty()) outcome->kept << line;
      };
      // Direct connections run in the thread that emits. A queued one would need the GUI event
      // loop, which stands still while shutdown_on_close waits, and the note would come too late.
      QObject::connect(w.get(), &SaveAsWorker::export_done, w.get(), [note](const QString& path, bool partial) {
        note((partial ? QStringLiteral("已完成的页已保存（部分）：") : QStringLiteral("已保存：")) + path);
      }, Qt::DirectConnection);
      QObject::connect(w.get(), &SaveAsWorker::canceled, w.get(), [note] { note(QString()); }, Qt::DirectConnection);
      QObject::connect(w.get(), &SaveAsWorker::error, w.get(), [note](const QString&) { note(QString()); }, Qt::DirectConnection);
      // MP3 and image workers report through a result signal of their own, which the base
      // connection above does not receive. A result with no successes gives an empty line, so it
      // counts as ended but adds nothing to the kept list.
      if (auto* mp3 = qobject_cast<SaveAsMp3Worker*>(w.get())) {
        QObject::connect(mp3, &SaveAsMp3Worker::export_done, mp3, [note](const SaveAsAudioResult& r) {
          note(r.success_count > 0 ? QStringLiteral("已生成 %1 个MP3文件，保存目录：%2").arg(r.success_count).arg(r.save_dir)
                                   : QString());
        }, Qt::DirectConnection);
      } else if (auto* image = qobject_cast<SaveAsImageWorker*>(w.get())) {
        QObject::connect(image, &SaveAsImageWorker::export_done, image, [note](const SaveAsImageResult& r) {
          note(r.success_count > 0 ? QStringLiteral("已保存 %1 张图片，保存目录：%2").arg(r.success_count).arg(r.save_dir)
                                   : QString());
        }, Qt::DirectConnection);
      }
      // Comes after the notes are connected, so a worker that stops at once is still recorded.
      w->cancel();
    } catch (...) {
    }
  }
  _close_batch_save_as_dialog_on_shutdown();
  if (_save_as_progress_dialog) {
    try {
      QObject::disconnect(_save_as_progress_dialog.data(), nullptr, nullptr, nullptr);
      _save_as_progress_dialog->finish_without_cancel_signal();
      _save_as_progress_dialog->close();
    } catch (...) {
    }
  }
  // Holds the workers until shutdown_on_close takes them over; a non-null _close_cancel also marks
  // that the cancelling is done.
  _close_cancel = std::make_unique<CloseCancel>(CloseCancel{std::move(workers), outcome, false});
}

// Handles both ways in: after a polled close the workers are already cancelled, and on a direct
// close they are cancelled here and waited for on the GUI thread.
void ExportController::shutdown_on_close() {
  if (!_close_cancel) _cancel_exports_for_close();
  const std::vector<std::shared_ptr<SaveAsWorker>> workers = std::move(_close_cancel->workers);
  const std::shared_ptr<CloseOutcome> outcome = _close_cancel->outcome;
  // After polling the wait is 0, so a worker that is still running is reported at once instead of
  // holding up the close again.
  const int wait_ms = _close_cancel->waited ? 0 : SAVE_AS_SHUTDOWN_WAIT_MS;
  _close_cancel.reset();
  bool all_ended = true;
  for (const auto& w : workers) {
    if (w->is_running() && !w->wait(wait_ms)) {
      all_ended = false;
      console_print(QStringLiteral("另存为任务未在 %1 毫秒内结束，随进程退出").arg(SAVE_AS_SHUTDOWN_WAIT_MS));
    }
  }
  if (!workers.empty() || !outcome->kept.isEmpty()) {
    QStringList kept;
    {
      std::lock_guard<std::mutex> lock(outcome->mutex);
      // Copied under the lock and shown without it, so a worker that ends late can still add its
      // note while the message box is open.
      kept = outcome->kept;
    }
    const QString text = save_as_close_kept_text(kept, all_ended);
    console_print(QStringLiteral("关闭窗口：") + text);
    _trace(QStringLiteral("关闭 ") + text);
    // Told only to a user who chose to end the export with the window; a close by the system
    // (SIGTERM, logout) never waits for a click.
    if (_close_confirmed) _context.prompts().show_message(MessageKind::Information, SAVE_AS_CLOSE_KEPT_TITLE, text);
  }
  _close_confirmed = false;
  _save_as_worker.reset();
  _save_as_progress_dialog = nullptr;
  _batch_save_as_state.reset();
}

// Two kept lines give the heading and then those lines, three in all; an empty list gives the
// single sentence that nothing was made. If a worker has not ended, one more line says its result
// is not saved.
QString save_as_close_kept_text(const QStringList& kept, bool all_ended) {
  QString text = kept.isEmpty() ? QStringLiteral("另存为已取消，尚未完成任何页，未生成文件。")
                                : QStringLiteral("另存为已取消。") + QLatin1Char('\n') + kept.join(QLatin1Char('\n'));
  if (!all_ended) text += QStringLiteral("\n仍在运行的任务随程序退出，未保存其结果。");
  return text;
}
