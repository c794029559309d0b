// Letting page-OCR workers of read-aloud go.
#include "readaloud/playback_ocr.h"

#include "ocr/ocr_controller.h"
#include "ocr/ocr_page_job.h"

namespace {

// Presents an OCR controller's page thread as the worker read-aloud sees. make_page_ocr_worker
// translates the job with spec_of and wraps the new thread in a PageOcrWorker, which re-emits the
// thread's signals and converts its answers with result_of. Letting go has two stages:
// _retire_play_ocr_thread cuts the result signals and schedules deletion of the wrapper, and the
// wrapper's destructor then hands the thread back to OcrController.
OcrPageJobSpec spec_of(const PlaybackOcrJob& job) {
  OcrPageJobSpec spec;
  spec.job = job.job;
  spec.pdfium_path = job.pdfium_path;
  spec.cache_filepath = job.cache_filepath;
  spec.page_count = job.page_count;
  spec.page_num = job.page_num;
  spec.scan_start = job.scan_start;
  spec.scan_max = job.scan_max;
  spec.rotation = job.rotation;
  spec.ocr_dpi = job.ocr_dpi;
  spec.column_detection = job.column_detection;
  spec.preserve_format = job.preserve_format;
  spec.auth_token = job.auth_token;
  spec.is_logged_in = job.is_logged_in;
  spec.paddle_token = job.paddle_token;
  spec.paddle_api_url = job.paddle_api_url;
  spec.paddle_api_urls = job.paddle_api_urls;
  spec.memory_cache = job.memory_cache;
  // Both options count as on when the job leaves them unset.
  spec.require_highlight_rects = job.require_highlight_rects.value_or(true);
  spec.toolbar_progress = job.toolbar_progress.value_or(true);
  spec.pending_seq = job.pending_seq;
  return spec;
}

PlaybackOcrResult result_of(const OcrJobResult& r) {
  PlaybackOcrResult out;
  out.job = r.job;
  out.found_page = r.found_page;
  out.pages = r.pages;
  out.results = r.results;
  // A result without the request's number matches no request.
  out.pending_seq = r.pending_seq ? int(*r.pending_seq) : -1;
  return out;
}

class PageOcrWorker : public PlaybackOcrWorker {
 public:
  explicit PageOcrWorker(OcrPlaybackExtractThread* th) : th_(th) {
    // With `this` as context, these connections end with the wrapper, so a thread that outlives it
    // cannot call into a deleted object.
    connect(th, &OcrPlaybackExtractThread::extract_done, this,
            [this](const OcrJobResult& r) { emit extract_done(result_of(r)); });
    connect(th, &OcrPlaybackExtractThread::failed, this, [this](const QString& m) { emit failed(m); });
    connect(th, &OcrPlaybackExtractThread::toolbar_progress, this,
            [this](int v, int max, const QString& m) { emit toolbar_progress(v, max, m); });
    connect(th, &OcrPlaybackExtractThread::finished, this, [this] { emit thread_ended(); });
  }
  ~PageOcrWorker() override {
    // The thread may already have been deleted elsewhere; the QPointer is then null and there is
    // nothing to retire.
    if (!th_) return;
    OcrController::disconnect_page_worker_signals(th_);
    OcrController::retire_page_worker(th_);
  }
  void start() override {
    if (th_) th_->start();
  }
  bool is_running() const override { return th_ && th_->isRunning(); }

 private:
  QPointer<OcrPlaybackExtractThread> th_;
};

}  // namespace

std::unique_ptr<PlaybackOcrWorker> make_page_ocr_worker(OcrController& ocr, const PlaybackOcrJob& job) {
  return std::make_unique<PageOcrWorker>(ocr.new_page_worker(spec_of(job)));
}

void _disconnect_ocr_playback_thread_signals(PlaybackOcrWorker* worker) {
  if (!worker) return;
  // thread_ended is left connected on purpose, because _retire_play_ocr_thread relies on it to
  // delete a running worker.
  QObject::disconnect(worker, &PlaybackOcrWorker::extract_done, nullptr, nullptr);
  QObject::disconnect(worker, &PlaybackOcrWorker::failed, nullptr, nullptr);
  QObject::disconnect(worker, &PlaybackOcrWorker::toolbar_progress, nullptr, nullptr);
}

void _retire_play_ocr_thread(PlaybackOcrWorker* worker) {
  if (!worker) return;
  _disconnect_ocr_playback_thread_signals(worker);
  if (worker->is_running()) {
    // Deletion waits for thread_ended while work still runs. The unique connection keeps a second
    // retire of the same worker from adding another one.
    QObject::connect(worker, &PlaybackOcrWorker::thread_ended, worker, &QObject::deleteLater, Qt::UniqueConnection);
  } else {
    worker->deleteLater();
  }
}
