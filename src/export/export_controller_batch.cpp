// The batch export of the export controller: the entry, building the batch, the pump that keeps
// two or four files running, each file's end, and the summary. GUI thread only.
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QListWidget>
#include <QTimer>

#include <numeric>

#include "core/console.h"
#include "core/pdf_document.h"
#include "export/batch_save_as_progress_dialog.h"
#include "export/batch_save_as_setup_dialog.h"
#include "export/export_controller.h"
#include "export/save_as_line_dock.h"
#include "export/save_as_txt_worker.h"
#include "ocr/cloud_ocr_client.h"
#include "core/temp_dir.h"
#include "ocr/ocr_cache_file.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_controller.h"
#include "view/pdf_page_widget.h"
#include "export/export_context.h"

namespace {

QString _file_name(const QString& path) { return QFileInfo(path).fileName(); }

// "x,y" of a widget's centre on the screen.
QString _screen_centre(const QWidget* w) {
  // The rectangle is in the widget's own coordinates, so its centre is mapped to the screen, where
  // a test clicks.
  const QPoint c = w->mapToGlobal(w->rect().center());
  return QStringLiteral("%1,%2").arg(c.x()).arg(c.y());
}

}  // namespace

BatchSaveAsProgressDialog* ExportController::active_batch_progress_dialog() const {
  return _batch_save_as_progress_dialog.data();
}

// The busy test comes before the dialog, so nobody fills in a set-up that cannot start. A
// dismissed dialog, or an accepted one without a result, ends here with nothing changed.
void ExportController::batch_save_as() {
  if (warn_if_busy()) return;
  QString default_dir;
  if (PDFPageWidget* w = _context.get_current_pdf_widget(); w && w->document()) {
    const QFileInfo info(w->document()->filepath);
    // The folder is offered only while the current document is a file on disk. An unsaved
    // document, or one whose file has gone, leaves default_dir empty.
    if (!w->document()->filepath.isEmpty() && info.isFile()) default_dir = info.absolutePath();
  }
  BatchSaveAsSetupDialog dialog(_context.prompts().dialog_parent(), default_dir);
  if (_trace_enabled) _trace_batch_setup(dialog);
  const int code = _context.prompts().run_modal(dialog);
  if (code != QDialog::Accepted) return;
  const std::optional<BatchSaveAsRequest> request = dialog.get_result();
  if (!request) return;
  start_batch_save_as(request->options, request->pdf_paths, request->save_dir);
}

void ExportController::_trace_batch_setup(BatchSaveAsSetupDialog& dialog) {
  // Whole-program tests click the controls where the trace says they are, once shown.
  QPointer<BatchSaveAsSetupDialog> d = &dialog;
  // The dialog is the timer's context object, so closing it within the 500 ms drops the call. It
  // lives on the caller's stack, hence a pointer that clears itself and not a plain reference.
  QTimer::singleShot(500, &dialog, [this, d] {
    if (!d) return;
    _trace(QStringLiteral("批量设置 子文件夹 %1 文本 %2 OCR %3 开始 %4")
               .arg(_screen_centre(d->subfolder_cb), _screen_centre(d->format_buttons.at(1)),
                    _screen_centre(d->ocr_cb), _screen_centre(d->start_button)));
  });
}

int ExportController::_batch_save_as_file_concurrency(const BatchSaveAsState& state) const {
  return batch_save_as_file_concurrency(state.ocr_enabled, state.batch_cloud_ocr);
}

// Progress is the full units of the ended files plus the last value of each running one. With 30
// units ended and two files at 4 and 7, the bar stands at 41. _advance_batch_save_as takes a
// file's live value out when it adds its full units, so nothing counts twice.
int ExportController::_batch_save_as_overall_progress(const BatchSaveAsState& state) const {
  int live = 0;
  for (const auto& [index, value] : state.task_live_progress) live += value;
  return state.completed_pages + live;
}

namespace {

// A file mostly recognised: its time tells how long a recognised page takes.
bool _mostly_recognised(const BatchSaveAsTask& task, const QString& format) {
  // Half or more counts: 5 recognised pages of 10 pass, 4 of 9 do not. The page_count test keeps
  // out a file of no pages, for which 0 >= 0 would hold and which would add time without pages.
  return task.page_count > 0 && 2 * batch_save_as_recognised_pages(task, format) >= task.page_count;
}

}  // namespace

// Splits the work into text units and recognised pages, because the two run at very different
// speeds. The text side is returned as done and total; the recognised side as seconds, from the
// pages left, the measured or assumed time per page, and how many files can share the work.
BatchSaveAsProgressDialog::KindEstimate ExportController::_batch_save_as_kind_estimate(
    const BatchSaveAsState& state) const {
  BatchSaveAsProgressDialog::KindEstimate e;
  const double now = state.clock.isValid() ? state.clock.elapsed() / 1000.0 : 0.0;
  double seconds = state.recognised_seconds;
  double timed_pages = state.recognised_pages_timed;
  double pages_left = 0;
  int files_left_with_scans = 0;
  for (int i = 0; i < int(state.tasks.size()); ++i) {
    const BatchSaveAsTask& task = state.tasks[size_t(i)];
    const int units = _batch_save_as_task_progress_max(task, state.format);
    const int text_units = batch_save_as_text_units(task, state.format);
    const int recognised = batch_save_as_recognised_pages(task, state.format);
    e.text_total += text_units;
    // A file has ended when it was handed out and has no entry in active_workers any more,
    // whatever its outcome. A file that could not be built keeps a null entry until its failure is
    // recorded, so it still counts as running here.
    const bool ended = i < state.next_task_idx && !state.active_workers.count(i);
    if (ended) {
      e.text_done += text_units;
      continue;
    }
    // A running file's pages are taken as alike: its live progress splits as the file does.
    const auto live = state.task_live_progress.find(i);
    const double done_share = live != state.task_live_progress.end() && units > 0 ? double(live->second) / units : 0.0;
    // With 5 of 20 units reported the share is 0.25: 8 text units give 2 done, and 12 recognised
    // pages leave 9. The text part is cut to a whole number. A file not yet started has share 0,
    // so all its pages are left.
    e.text_done += int(text_units * done_share);
    pages_left += recognised * (1.0 - done_share);
    if (recognised > 0) ++files_left_with_scans;
    // A running file is timed only once it has reported progress; before that its seconds would
    // have no pages to set against them. All its pages are counted, not just the recognised ones,
    // because its elapsed time covers both kinds.
    if (const auto started = state.task_started_at.find(i);
        started != state.task_started_at.end() && done_share > 0 && _mostly_recognised(task, state.format)) {
      seconds += now - started->second;
      timed_pages += task.page_count * done_share;
    }
  }
  const double prior = state.batch_cloud_ocr ? BATCH_SAVE_AS_CLOUD_RECOGNITION_PAGE_SECONDS
                                             : BATCH_SAVE_AS_RECOGNITION_PAGE_SECONDS;
  // Measured time replaces the assumed figure as soon as any page is timed: 40 seconds over 20
  // pages give 2 seconds a page. Without timed pages the division would be by zero.
  const double per_page = timed_pages > 0 ? seconds / timed_pages : prior;
  // Only files that still hold recognised pages can share that work. With room for four files but
  // one such file left, 30 pages at 2 seconds take 60 seconds, not 15. The lower bound of 1 keeps
  // the division below valid when none is left.
  const int at_once = std::max(1, std::min(_batch_save_as_file_concurrency(state), files_left_with_scans));
  e.recognition_seconds = pages_left * per_page / at_once;
  return e;
}

// Must be called after the state has changed, since both figures are worked out afresh from it.
// Does nothing once the window is gone.
void ExportController::_show_batch_save_as_progress(BatchSaveAsState& state) {
  if (state.progress_dialog)
    state.progress_dialog->set_overall_value(_batch_save_as_overall_progress(state), _batch_save_as_kind_estimate(state));
}

// Returns at once; the batch itself begins in the done handler. This method makes no busy test of
// its own: batch_save_as makes it before opening its dialog.
void ExportController::start_batch_save_as(const BatchSaveAsOptions& options, const QStringList& pdf_paths,
                                              const QString& save_dir) {
  const QString format = options.format;
  const QString image_format = options.image_format.value_or(QStringLiteral("png"));
  _trace(QStringLiteral("批量请求 %1: %2").arg(pdf_paths.size()).arg([&] {
    QStringList names;
    for (const QString& p : pdf_paths) names << _file_name(p);
    return names.join(QLatin1Char('|'));
  }()));
  // Opening every input takes the PDFium lock and reads the outputs: off the GUI thread.
  _batch_scanning = true;
  JobHandlers<BatchSaveAsScan> handlers;
  // The arguments are captured by value because the caller's references may be gone when the scan
  // ends.
  handlers.done = [this, options, pdf_paths, save_dir](JobId, BatchSaveAsScan scan) {
    // Cleared before anything else, so that the early returns of the next step do not leave a
    // batch counted as running.
    _batch_scanning = false;
    _start_scanned_batch_save_as(options, pdf_paths, save_dir, std::move(scan));
  };
  handlers.failed = [this](JobId, const JobFailure& failure) {
    // A failed scan must clear the flag too, or the batch would count as being scanned from then
    // on.
    _batch_scanning = false;
    _context.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                          QStringLiteral("批量另存为失败：") + failure.message);
  };
  // Reading an input's OCR cache file (megabytes of JSON for a recognised book) belongs here
  // too: the batch's start froze the window for seconds doing it on the GUI thread.
  const bool read_ocr_caches = options.ocr_enabled && format != QLatin1String("image");
  // The settings the job needs are read here, on the GUI thread, and copied into it. The job does
  // not capture this object, so it touches neither the controller nor the OCR state.
  const QString cache_dir = _ocr.ocr_config().cache_dir;
  const bool ocr = options.ocr_enabled;
  const bool cloud_ocr = ocr && !_context.cloud_credentials().paddleocr_token.trimmed().isEmpty();
  JobRunner::instance().start<BatchSaveAsScan>(
      JobKind::Export, this,
      [pdf_paths, format, save_dir, image_format, read_ocr_caches, cache_dir, ocr, cloud_ocr](JobContext&) {
        BatchSaveAsScan scan = scan_batch_save_as_inputs(pdf_paths, format, save_dir, image_format, ocr, cloud_ocr);
        // Cache files are read only when the check of their folder gives false. Otherwise the scan
        // carries none, and a document without a cache in memory starts with an empty one.
        if (read_ocr_caches && !folder_open_to_other_users(ocr_cache_folder(cache_dir))) {
          for (const BatchSaveAsTask& t : scan.pending) {
            // The normalised path is the key under which _start_scanned_batch_save_as looks the
            // entries up again, so both places must build it the same way.
            const QString identity = _normalize_ocr_cache_filepath(t.pdf_path);
            OcrCacheFileRead read = read_ocr_cache_file(ocr_cache_file_path(identity, cache_dir));
            // Any other status leaves no entry. That is no error for the batch: the document
            // begins with an empty cache map.
            if (read.status == OcrCacheFileStatus::Loaded) scan.ocr_cache_files[identity] = std::move(read.entries);
          }
        }
        return scan;
      },
      std::move(handlers));
}

// Runs on the GUI thread with the scan's result. It leaves early, after a message, when there is
// no input at all or when every output already exists; only past these points are the caches
// loaded and the batch state made. The notice about skipped or finished files comes before the
// first worker starts.
void ExportController::_start_scanned_batch_save_as(const BatchSaveAsOptions& options, const QStringList& pdf_paths,
                                                    const QString& save_dir, BatchSaveAsScan scan) {
  const QString format = options.format;
  const QString image_format = options.image_format.value_or(QStringLiteral("png"));
  const bool ocr_enabled = options.ocr_enabled;
  BatchSaveAsResults results;
  results.skipped = scan.skipped;
  results.already_done = scan.already_done;
  if (scan.tasks.empty()) {
    _context.prompts().show_message(MessageKind::Warning, QStringLiteral("警告"), QStringLiteral("没有可处理的PDF文件"));
    return;
  }
  for (const BatchSaveAsTask& t : scan.tasks) {
    if (t.output_base != t.base_name) {
      console_print(QStringLiteral("批量另存为：%1 与先前的文件同名，输出名为 %2").arg(t.pdf_path, t.output_base));
    }
  }
  // These are references into scan, which this function owns until it returns. Below, only its
  // ocr_cache_files are moved from, so tasks and pending stay valid.
  const std::vector<BatchSaveAsTask>& tasks = scan.tasks;
  const std::vector<BatchSaveAsTask>& pending = scan.pending;
  const int units = scan.units;
  if (pending.empty()) {
    const QString text = batch_save_as_all_done_notice(int(tasks.size()), save_dir);
    _trace(QStringLiteral("批量提示 ") + text);
    _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), text);
    return;
  }
  const QString notice = batch_save_as_start_notice(results.skipped, int(results.already_done.size()),
                                                    int(pending.size()));
  if (!notice.isEmpty()) {
    _trace(QStringLiteral("批量提示 ") + notice);
    _context.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), notice);
  }

  OcrController& ocr = _ocr;
  // Every pending file's OCR cache is in memory before the first worker starts: the file as
  // the scan read it, unless the document's cache is in memory already (an open document).
  for (const BatchSaveAsTask& t : pending) {
    const QString identity = _normalize_ocr_cache_filepath(t.pdf_path);
    // Remembered before the test below, so a document whose cache is already in memory gets its
    // fingerprint as well.
    ocr.ocr_cache().remember_fingerprint(identity, ocr_cache_source_fingerprint(t.pdf_path, t.page_count));
    if (ocr.ocr_cache().find_document_map(identity)) continue;
    auto read = scan.ocr_cache_files.find(identity);
    // Creates the map even when the scan read no file for this document.
    // _build_batch_save_as_worker then finds a map for each pending file and does not need its
    // fallback, cache_seed_for_export.
    OcrCacheMap& map = ocr.ocr_cache().ensure_document_map(identity);
    if (read != scan.ocr_cache_files.end()) {
      map = std::move(read->second);
      console_print(QStringLiteral(" 已加载OCR缓存: %1（文件 %2 条）").arg(identity).arg(map.size()));
    }
  }

  auto state = std::make_shared<BatchSaveAsState>();
  state->tasks = pending;
  state->format = format;
  state->image_format = image_format;
  state->ocr_enabled = ocr_enabled;
  // Decided once for the batch. A token of blanks counts as none. Later files keep this choice
  // even if the credentials change meanwhile, although the credentials themselves are read again
  // for each file.
  state->batch_cloud_ocr = ocr_enabled && !_context.cloud_credentials().paddleocr_token.trimmed().isEmpty();
  state->save_dir = save_dir;
  // At least 1, so the window does not get a range of zero when the scan counted no units.
  state->total_pages = std::max(1, units);
  // Started before any worker, because the files' start times are stored as seconds on this clock.
  state->clock.start();
  state->results = results;
  console_print(QStringLiteral("批量另存为：选择 %1 个，已完成 %2 个，待处理 %3 个，格式 %4，OCR %5，云端 OCR %6，同时 %7 个，输出 %8")
                    .arg(pdf_paths.size())
                    .arg(results.already_done.size())
                    .arg(pending.size())
                    .arg(format, ocr_enabled ? QStringLiteral("开") : QStringLiteral("关"),
                         state->batch_cloud_ocr ? QStringLiteral("开") : QStringLiteral("关"))
                    .arg(_batch_save_as_file_concurrency(*state))
                    .arg(save_dir));
  // Must be set before the pump runs: the pump reads the member, and the connections made for each
  // file take their weak pointer from it.
  _batch_save_as_state = state;
  _pump_batch_save_as_workers();
}

// Fills one request and then picks who builds the worker: the test factory if set, the text worker
// for txt, md and html, else the builder for the other formats. An image request carries no OCR
// settings, credentials or cache. The caller catches what this throws and records the file as
// failed.
BatchSaveAsBuiltWorker ExportController::_build_batch_save_as_worker(const BatchSaveAsTask& task,
                                                                     const QString& format, const QString& save_dir,
                                                                     const QString& image_format, bool ocr_enabled,
                                                                     bool cloud_ocr) {
  BatchSaveAsWorkerSpec spec;
  spec.format = format;
  spec.task = task;
  spec.save_dir = save_dir;
  spec.image_format = image_format;
  SaveAsExportRequest& req = spec.request;
  req.pdf_path = task.pdf_path;
  req.file_path = task.file_path;
  req.page_indices = std::nullopt;
  if (format != QLatin1String("image")) {
    OcrController& ocr = _ocr;
    req.ocr_enabled = ocr_enabled;
    req.ocr_config = ocr.ocr_config();
    req.export_settings = ocr.export_settings();
    const CloudOcrCredentials creds = _context.cloud_credentials();
    req.auth_token = creds.auth_token;
    // Without the cloud the worker uses local OCR.
    if (cloud_ocr) {
      req.paddleocr_token = creds.paddleocr_token;
      req.paddleocr_api_url = creds.paddleocr_jobs_url;
      req.paddleocr_api_urls = creds.paddleocr_api_urls;
    }
    if (ClientOCRService* client = ocr.client_ocr_service()) {
      req.ocr_client_template = *client;
      // The template is a copy, so clearing the line rectangles leaves those of the window's own
      // client alone.
      req.ocr_client_template.last_ocr_line_rects.clear();
    }
    const QString identity = _normalize_ocr_cache_filepath(task.pdf_path);
    req.ocr_cache_filepath = identity;
    req.ocr_cache_fingerprint = ocr_cache_source_fingerprint(task.pdf_path, task.page_count);
    // In memory since the batch started (no file read here on the GUI thread).
    req.ocr_cache_seed = ocr.ocr_cache().find_document_map(identity) ? ocr.ocr_cache().ocr_cache_copy(identity)
                                                                     : ocr.cache_seed_for_export(identity);
    // Plain text leaves both flags false, which is how one worker class serves three formats.
    req.as_markdown = format == QLatin1String("md");
    req.as_html = format == QLatin1String("html");
  }
  // Called once the request is complete, so the preparer has the last word. The request is a
  // reference into spec, so its changes reach both the factory and the real builders.
  if (_request_preparer) _request_preparer(req);

  if (_batch_worker_factory) return _batch_worker_factory(spec);
  if (format == QLatin1String("txt") || format == QLatin1String("md") || format == QLatin1String("html")) {
    // The text worker leaves connect_page_files_done empty. _start_batch_save_as_task takes that
    // as the sign to listen to export_done and canceled instead.
    BatchSaveAsBuiltWorker built;
    built.worker = make_save_as_worker<SaveAsTxtWorker>(std::move(spec.request));
    return built;
  }
  return build_batch_save_as_format_worker(this, spec);
}

// Keeps the allowed number of files running and ends the batch when none is left. With five files
// and two at once it starts files 0 and 1; each end calls it again and starts one more, until all
// five are handed out and none runs. After a cancel it starts nothing and finishes only when the
// last worker has been retired.
void ExportController::_pump_batch_save_as_workers() {
  std::shared_ptr<BatchSaveAsState> state = _batch_save_as_state;
  if (!state) return;
  if (state->canceled) {
    if (state->active_workers.empty()) _finish_batch_save_as();
    return;
  }
  // The batch is compared and its cancel flag read on each round, so one that ends or is cancelled
  // while a file is being started hands out no further files.
  while (_batch_save_as_state == state && !state->canceled &&
         int(state->active_workers.size()) < _batch_save_as_file_concurrency(*state) &&
         state->next_task_idx < int(state->tasks.size())) {
    const int idx = state->next_task_idx;
    // Moved on before the start, so a call that comes back here during it cannot hand out the same
    // file twice.
    state->next_task_idx += 1;
    _start_batch_save_as_task(*state, idx);
  }
  if (_batch_save_as_state == state && state->active_workers.empty() &&
      state->next_task_idx >= int(state->tasks.size())) {
    _finish_batch_save_as();
  }
}

// Builds the file's worker, opens the window with the first file, enters the file in the state,
// wires its signals and starts it, in that order. The state passed in must be the running batch,
// since the signal handlers look it up through the member.
void ExportController::_start_batch_save_as_task(BatchSaveAsState& state, int task_idx) {
  const BatchSaveAsTask& task = state.tasks.at(task_idx);
  const QString fname = _file_name(task.pdf_path);
  BatchSaveAsBuiltWorker built;
  // A failure to build only leaves the worker null. It is dealt with after the window exists, so
  // that the file's row can show it.
  try {
    built = _build_batch_save_as_worker(task, state.format, state.save_dir, state.image_format, state.ocr_enabled,
                                        state.batch_cloud_ocr);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("批量另存为：%1 无法开始: %2").arg(fname, QString::fromUtf8(e.what())));
  }
  std::shared_ptr<SaveAsWorker> worker = built.worker;
  console_print(QStringLiteral("批量另存为：开始 (%1/%2) %3").arg(task_idx + 1).arg(state.tasks.size()).arg(fname));

  const QString title = _batch_save_as_progress_title(state.format, state.ocr_enabled, state.batch_cloud_ocr);
  if (!state.progress_dialog) {
    auto* dialog = new BatchSaveAsProgressDialog(_context.prompts().dialog_parent(), title, state.tasks,
                                                 state.total_pages, worker);
    // Closing the window deletes it, which is why the state and the controller hold it by QPointer
    // and test it before each use.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->set_save_as_line_dock(_line_dock);
    state.progress_dialog = dialog;
    _batch_save_as_progress_dialog = dialog;
    connect(dialog, &BatchSaveAsProgressDialog::canceled, this, &ExportController::_cancel_batch_save_as);
    if (!dialog->isVisible()) dialog->show();
    if (_trace_enabled) {
      for (int i = 0; i < dialog->list()->count(); ++i) _trace(QStringLiteral("批量行 ") + dialog->list()->item(i)->text());
      QPointer<BatchSaveAsProgressDialog> d = dialog;
      QTimer::singleShot(300, dialog, [this, d] {
        if (d) _trace(QStringLiteral("批量进度 取消 %1").arg(_screen_centre(d->cancel_button())));
      });
    }
  } else {
    state.progress_dialog->setWindowTitle(title);
  }

  if (!worker) {
    // Nothing could be built: the file fails, the batch goes on at the next turn of the loop.
    state.active_workers[task_idx] = nullptr;
    // The null entry takes up a running slot, so the pump cannot finish the batch before this
    // failure is recorded. Recording it at once would call the pump again from inside its own
    // loop.
    QTimer::singleShot(0, this, [this, task_idx] {
      _advance_batch_save_as(task_idx, BatchSaveAsOutcomeKind::Failed, QStringLiteral("无法创建导出任务"));
    });
    return;
  }

  // Entered before the connections and the start, because a signal counts only while this map
  // holds its worker.
  state.active_workers[task_idx] = worker;
  state.task_live_progress[task_idx] = 0;
  state.task_started_at[task_idx] = state.clock.elapsed() / 1000.0;
  _sync_batch_save_as_progress_workers(state);
  if (state.progress_dialog) {
    _show_batch_save_as_progress(state);
    state.progress_dialog->update_file_status(task_idx, QStringLiteral("准备中…"), BatchSaveAsProgressDialog::KIND_RUNNING);
  }

  // Every connection but the OCR flush goes through this receiver, so one delete drops them.
  auto* receiver = new QObject(this);
  // A child of the controller, so it is freed with it if the file is never retired.
  state.task_receivers[task_idx] = receiver;
  SaveAsWorker* raw = worker.get();
  // Weak, because these handlers are held by the worker's connections and the state holds the
  // worker: a shared pointer would keep both alive in a ring.
  std::weak_ptr<BatchSaveAsState> weak = _batch_save_as_state;
  // A late signal of a file already recorded is dropped.
  auto current = [this, weak, task_idx, raw] {
    std::shared_ptr<BatchSaveAsState> s = weak.lock();
    // A batch being finished may still be alive in a local pointer, so it must also be the current
    // one.
    if (!s || s != _batch_save_as_state) return false;
    const auto it = s->active_workers.find(task_idx);
    return it != s->active_workers.end() && it->second.get() == raw;
  };

  // The receiver lives on the GUI thread, so what a worker's thread emits is queued to it. That is
  // why a signal can still arrive after its file was recorded.
  connect(raw, &SaveAsWorker::progress, receiver, [this, current, task_idx](int value, const QString& label) {
    if (!current()) return;
    BatchSaveAsState& s = *_batch_save_as_state;
    // The value is the file's count so far, not a step, so it replaces the last one. It is stored
    // even without a window.
    s.task_live_progress[task_idx] = value;
    if (!s.progress_dialog) return;
    _show_batch_save_as_progress(s);
    s.progress_dialog->update_file_status(task_idx, label.isEmpty() ? QStringLiteral("处理中…") : label,
                                          BatchSaveAsProgressDialog::KIND_RUNNING);
  });
  connect(raw, &SaveAsWorker::error, receiver, [this, current, task_idx](const QString& message) {
    if (current()) _advance_batch_save_as(task_idx, BatchSaveAsOutcomeKind::Failed, message);
  });
  // Workers that write a file per page report their end through this hook, with one result for
  // every ending. The others signal done or cancelled separately and send their OCR results in one
  // flush.
  if (built.connect_page_files_done) {
    built.connect_page_files_done(receiver, [this, current, task_idx](const BatchSaveAsPageFilesResult& r) {
      if (!current()) return;
      const BatchSaveAsOutcome o = batch_save_as_page_files_outcome(r);
      _advance_batch_save_as(task_idx, o.kind, o.detail);
    });
    // Each page's result is merged as it comes, without the test for the current file; it stops
    // when the file's receiver is disconnected.
    connect(raw, &SaveAsWorker::merge_ocr_page_cache, receiver,
            [this](const QString& path, int page, const OcrPageResult& one) {
              _ocr.merge_export_page_result(path, page, one);
            });
  } else {
    connect(raw, &SaveAsWorker::export_done, receiver, [this, current, task_idx](const QString&, bool partial) {
      if (current()) {
        _advance_batch_save_as(task_idx, partial ? BatchSaveAsOutcomeKind::Partial : BatchSaveAsOutcomeKind::Success);
      }
    });
    connect(raw, &SaveAsWorker::canceled, receiver, [this, current, task_idx] {
      if (current()) _advance_batch_save_as(task_idx, BatchSaveAsOutcomeKind::Canceled);
    });
    // The flush comes after the file's last signal; it stays connected until the thread ended.
    state.flush_connections[task_idx] =
        connect(raw, &SaveAsWorker::flush_ocr_page_caches, this, &ExportController::_on_save_as_flush_ocr_page_caches);
  }

  // With several files running this names the one started last. The entries in active_workers are
  // what keep the running workers alive.
  _save_as_worker = worker;
  // Last, so that no signal is sent before its connection exists.
  worker->start();
}

void ExportController::_sync_batch_save_as_progress_workers(BatchSaveAsState& state) {
  if (!state.progress_dialog) return;
  std::vector<std::shared_ptr<SaveAsWorker>> workers;
  for (const auto& [index, w] : state.active_workers) {
    if (w) workers.push_back(w);
  }
  state.progress_dialog->set_workers(workers);
}

// Each file ends here once, whatever its outcome. It records the result, retires the worker,
// passes a cancel on to the other files, refreshes the window and then lets the pump go on. The
// local pointer keeps the state alive even when the pump finishes the batch.
void ExportController::_advance_batch_save_as(int task_idx, BatchSaveAsOutcomeKind outcome, const QString& detail) {
  std::shared_ptr<BatchSaveAsState> state = _batch_save_as_state;
  if (!state || task_idx < 0 || task_idx >= int(state->tasks.size())) return;
  const BatchSaveAsTask task = state->tasks[task_idx];
  const QString fname = _file_name(task.pdf_path);

  QString row_text;
  QString row_kind;
  switch (outcome) {
    case BatchSaveAsOutcomeKind::Success:
      state->results.success << (detail.isEmpty() ? fname : fname + QStringLiteral(" (%1)").arg(detail));
      row_text = QStringLiteral("完成");
      row_kind = BatchSaveAsProgressDialog::KIND_SUCCESS;
      break;
    case BatchSaveAsOutcomeKind::Partial:
      state->results.partial << fname;
      // A partly written file stops the batch as a cancel does: the other workers are cancelled
      // below and no new file starts.
      state->canceled = true;
      row_text = QStringLiteral("部分完成");
      row_kind = BatchSaveAsProgressDialog::KIND_PARTIAL;
      break;
    // A failure leaves the cancel flag alone, so the remaining files still run.
    case BatchSaveAsOutcomeKind::Failed:
      state->results.failed << (detail.isEmpty() ? fname : fname + QStringLiteral("：") + detail);
      row_text = detail.isEmpty() ? QStringLiteral("失败") : detail;
      row_kind = BatchSaveAsProgressDialog::KIND_FAILED;
      break;
    case BatchSaveAsOutcomeKind::Canceled:
      state->canceled = true;
      row_text = QStringLiteral("已取消");
      row_kind = BatchSaveAsProgressDialog::KIND_CANCELED;
      break;
  }
  if (outcome == BatchSaveAsOutcomeKind::Success || outcome == BatchSaveAsOutcomeKind::Partial) {
    // A later batch into this folder credits these outputs to this input only.
    queue_batch_save_as_output_record(state->save_dir, state->format, task, [](bool ok, const QString& error) {
      if (!ok) console_print(QStringLiteral("批量另存为：无法记录输出来源: %1").arg(error));
    });
    state->kept << batch_save_as_kept_line(state->format, task, state->save_dir, detail,
                                           outcome == BatchSaveAsOutcomeKind::Partial);
  }
  if (state->progress_dialog) state->progress_dialog->mark_file_done(task_idx, row_text, row_kind);
  _trace(QStringLiteral("批量结束行 %1 %2").arg(task_idx + 1).arg(row_text));
  console_print(QStringLiteral("批量另存为：%1 → %2").arg(fname, batch_save_as_outcome_name(outcome)) +
                (detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(detail)));

  // The live value goes and the full units come in, for failed and cancelled files too, so the bar
  // can reach its end. A file of 12 units that failed at 5 moves it on by 7.
  state->task_live_progress.erase(task_idx);
  state->completed_pages += _batch_save_as_task_progress_max(task, state->format);
  if (const auto started = state->task_started_at.find(task_idx); started != state->task_started_at.end()) {
    // Only a full success is timed. A file that stopped early spent its time on fewer pages than
    // page_count says, which would make a page look too quick.
    if (outcome == BatchSaveAsOutcomeKind::Success && _mostly_recognised(task, state->format)) {
      state->recognised_seconds += state->clock.elapsed() / 1000.0 - started->second;
      state->recognised_pages_timed += task.page_count;
    }
    state->task_started_at.erase(started);
  }
  // Done before the cancel loop and the pump: this file's worker is then not cancelled again, its
  // slot is free, and the estimate counts it as ended.
  _retire_batch_save_as_worker(*state, task_idx);

  if (state->canceled) {
    // This only asks. Each of these workers reports its own end later and comes through this
    // method in turn.
    for (const auto& [index, w] : state->active_workers) {
      if (w) w->cancel();
    }
  }
  _sync_batch_save_as_progress_workers(*state);
  _show_batch_save_as_progress(*state);
  if (state->progress_dialog) {
    state->progress_dialog->refresh_eta_line();
    _trace(QStringLiteral("批量预计 %1 %2").arg(task_idx + 1).arg(state->progress_dialog->eta_text()));
  }
  // With three files running at a cancel, the first two ends stop here, and the third goes on to
  // the pump, which finishes the batch.
  if (state->canceled && !state->active_workers.empty()) return;
  _pump_batch_save_as_workers();
}

// The order matters: the entry leaves the map first, so late signals no longer match, then the
// receiver's connections go, then the thread is awaited, and the cache is saved in a queued call.
// The wait holds the GUI thread for at most BATCH_SAVE_AS_RETIRE_WAIT_MS.
void ExportController::_retire_batch_save_as_worker(BatchSaveAsState& state, int task_idx) {
  std::shared_ptr<SaveAsWorker> worker;
  if (auto it = state.active_workers.find(task_idx); it != state.active_workers.end()) {
    worker = it->second;
    state.active_workers.erase(it);
  }
  _save_as_worker.reset();
  if (auto it = state.task_receivers.find(task_idx); it != state.task_receivers.end()) {
    if (QObject* receiver = it->second.data()) {
      // The disconnect acts at once, while the receiver itself goes at a later turn of the event
      // loop: this method can be running inside a handler that has it as context.
      if (worker) QObject::disconnect(worker.get(), nullptr, receiver, nullptr);
      receiver->deleteLater();
    }
    state.task_receivers.erase(it);
  }
  QMetaObject::Connection flush;
  if (auto it = state.flush_connections.find(task_idx); it != state.flush_connections.end()) {
    flush = it->second;
    state.flush_connections.erase(it);
  }
  if (worker && worker->is_running()) worker->wait(BATCH_SAVE_AS_RETIRE_WAIT_MS);

  // A flush sent before the thread ended is already queued; this runs after it, so the cache
  // file gets the batch's OCR results. A worker still running keeps its flush connected.
  const QString identity = _normalize_ocr_cache_filepath(state.tasks.at(task_idx).pdf_path);
  QMetaObject::invokeMethod(
      this,
      [this, worker, flush, identity] {
        // For a worker that writes page files the handle is empty, and disconnecting it does
        // nothing. The save still runs, for the page results merged on the way. The captured
        // pointer keeps the worker alive until here.
        if (!worker || !worker->is_running()) QObject::disconnect(flush);
        // An exception must not escape into Qt's event loop, so a failed save is dropped and the
        // batch goes on.
        try {
          _ocr.save_cache_file(identity);
        } catch (...) {
        }
      },
      Qt::QueuedConnection);
}

// Sets the flag and asks the workers to stop, without waiting. The summary follows when the last
// of them has reported its end through _advance_batch_save_as.
void ExportController::_cancel_batch_save_as() {
  if (!_batch_save_as_state) return;
  _batch_save_as_state->canceled = true;
  for (const auto& [index, w] : _batch_save_as_state->active_workers) {
    if (w) w->cancel();
  }
}

void ExportController::_finish_batch_save_as() {
  // Taken out of the member first, so that a late signal or a second call finds no batch while the
  // rest of this runs.
  std::shared_ptr<BatchSaveAsState> state = std::move(_batch_save_as_state);
  _batch_save_as_state.reset();
  if (!state) return;
  // The indexes are copied because retiring a file erases its entry from the map being walked.
  std::vector<int> still_active;
  for (const auto& [index, w] : state->active_workers) still_active.push_back(index);
  for (int index : still_active) _retire_batch_save_as_worker(*state, index);

  if (QPointer<BatchSaveAsProgressDialog> dialog = state->progress_dialog) {
    if (state->canceled) dialog->mark_remaining_skipped(0);
    // The window's cancel signal is cut off before the close, so closing it at the end of a batch
    // cannot come back as a cancel.
    dialog->disconnect(this);
    dialog->finish_without_cancel_signal();
    dialog->close();
  }
  _save_as_worker.reset();
  _batch_save_as_progress_dialog = nullptr;

  const QString title = batch_save_as_summary_title(state->canceled);
  const QString summary =
      batch_save_as_summary_text(state->results, int(state->tasks.size()), state->canceled, state->save_dir);
  console_print(QStringLiteral("批量另存为结束：%1\n%2").arg(title, summary));
  // Shown last, when the window is closed and the batch state is cleared, so nothing of the batch
  // depends on how long the box stays open.
  _context.prompts().show_message(MessageKind::Information, title, summary);
}

// Closes the window without a summary. Unlike the normal finish it cuts the window's signals to
// every receiver, and it lets no exception out, so the shutdown can go on.
void ExportController::_close_batch_save_as_dialog_on_shutdown() {
  QPointer<BatchSaveAsProgressDialog> dialog = _batch_save_as_progress_dialog;
  _batch_save_as_progress_dialog = nullptr;
  if (!dialog) return;
  try {
    QObject::disconnect(dialog.data(), nullptr, nullptr, nullptr);
    dialog->finish_without_cancel_signal();
    dialog->close();
  } catch (...) {
  }
}
