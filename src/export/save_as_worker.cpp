// The export worker interface: start on the job runner, pause at checkpoints, cancel.
#include "export/save_as_worker.h"

#include <chrono>
#include <stdexcept>

#include "core/pdf_document.h"
#include "core/pdfium.h"

std::optional<QString> save_as_cloud_page_failure(const CloudOcrResult& result) {
  if (result.ok() || result.code() == CloudOcrErrorCode::PendingDefer || result.code() == CloudOcrErrorCode::Canceled)
    return std::nullopt;
  // A failed result may carry no error object or a message of blanks only; both end as an empty
  // string here and get the generic text.
  const QString message = result.error ? result.error->message.trimmed() : QString();
  return message.isEmpty() ? QStringLiteral("云端识别失败") : message;
}

QString save_as_page_failure_text(int page, const QString& why) {
  // Pages are counted from 0 inside and from 1 for the reader, so page 0 reads "第 1 页". The reason
  // goes in last, so a "%1" within it is not taken for a placeholder.
  return QStringLiteral("第 %1 页提取失败：%2").arg(page + 1).arg(why);
}

SaveAsWorker::SaveAsWorker() {
  register_ocr_page_result_metatypes();
  _install_save_as_pause();
}

SaveAsWorker::~SaveAsWorker() = default;

void SaveAsWorker::_install_save_as_pause() {
  // A second call keeps the existing state, so a derived constructor may call this again.
  if (!_pause) _pause = std::make_unique<PauseState>();
}

bool SaveAsWorker::start() {
  // Test and mark are one atomic step, and the flag is not reset: a second call cannot submit the
  // run twice.
  if (_started.exchange(true)) return false;
  // Set before the job is submitted; set afterwards, it could overwrite the false that a quick run
  // has already stored.
  _running = true;
  std::shared_ptr<SaveAsWorker> self = shared_from_this();
  std::function<int(JobContext&)> work = [self](JobContext&) {
    try {
      self->run();
    } catch (const std::exception& e) {
      emit self->error(QString::fromUtf8(e.what()));
    } catch (...) {
      emit self->error(QStringLiteral("未知错误"));
    }
    self->_running = false;
    return 0;
  };
  JobHandlers<int> handlers;
  handlers.failed = [self](JobId, const JobFailure& f) {
    if (f.kind == JobFailureKind::CouldNotStart) {
      self->_running = false;
      emit self->error(f.message);
    }
  };
  // The handlers run only while the receiver lives; the worker itself receives them.
  _job_id = JobRunner::instance().start<int>(JobKind::Export, this, std::move(work), std::move(handlers), _cancelled);
  return _running.load() || JobRunner::instance().is_running(_job_id);
}

void SaveAsWorker::cancel() {
  _cancelled.cancel();
  _after_cancel();
}

void SaveAsWorker::set_paused(bool paused) {
  {
    // This lock is released before the hook runs. The Word worker asks for the pause state while
    // holding its own mutex, and its hook takes that mutex, so keeping both here could deadlock.
    std::lock_guard<std::mutex> lock(_pause->mutex);
    _pause->paused = paused;
    _pause->cond.notify_all();
  }
  _after_set_paused(paused);
}

bool SaveAsWorker::is_save_as_paused() const {
  if (!_pause) return false;
  std::lock_guard<std::mutex> lock(_pause->mutex);
  return _pause->paused;
}

void SaveAsWorker::_wait_if_paused() {
  if (!_pause) return;
  std::unique_lock<std::mutex> lock(_pause->mutex);
  // cancel() wakes nobody: a paused thread sees it at its next look.
  while (_pause->paused && !_cancelled.cancelled()) {
    _pause->cond.wait_for(lock, std::chrono::milliseconds(SAVE_AS_PAUSE_POLL_MS));
  }
}

bool SaveAsWorker::wait(int ms) {
  if (_job_id == 0) return true;
  return JobRunner::instance().wait(_job_id, ms);
}

std::shared_ptr<PdfiumDocument> SaveAsWorker::_open_export_document(const QString& pdf_path) {
  PdfiumOpenResult opened = open_pdfium_document_safe(pdf_path);
  if (!opened.doc) throw std::runtime_error(opened.error.toStdString());
  return opened.doc;
}

void SaveAsWorker::_run_page_turns(const std::vector<int>& pages, const std::function<QString(int, int)>& label,
                                   const std::function<void(int)>& turn) {
  for (int i = 0; i < int(pages.size()); ++i) {
    const int page = pages[i];
    _wait_if_paused();
    // Leaving early looks like a normal return, so a caller must ask is_cancelled() to tell it
    // from a full pass.
    if (is_cancelled()) break;
    emit progress(i, label(i, page));
    turn(page);
  }
}
