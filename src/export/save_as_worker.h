// What every export worker shares: the request a flow hands it, its pause and cancel, and the
// run on the job runner with its queued signals to the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/feature_settings.h"
#include "core/job_runner.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_cache_types.h"
#include "ocr/ocr_config.h"

// A paused worker looks again for a resume or a cancel at least this often.
constexpr int SAVE_AS_PAUSE_POLL_MS = 250;
// The window's close waits at most this long for each export worker.
constexpr int SAVE_AS_SHUTDOWN_WAIT_MS = 5000;

class PdfiumDocument;

// Cloud recognition of one page image; the client's own road unless a test gives another.
using SaveAsCloudRecognizer =
    std::function<CloudOcrResult(ClientOCRService& client, const QImage& image, const QStringList& urls)>;
// Local recognition of one page image; run_windows_ocr unless a test gives another.
using SaveAsLocalRecognizer = std::function<QString(const QImage& image)>;
// The speech form (audio export) or the written form (text exports) of a text-layer text.
using SaveAsTextCleaner = std::function<QString(const QString&)>;

// What a flow hands a text or Word worker; fixed for the run.
struct SaveAsExportRequest {
  QString pdf_path;   // loaded_path, else filepath; empty fails the run
  QString file_path;  // the target
  QString figures_folder;  // the folder whose "imgs" gets the figure crops; empty: file_path's folder
  std::optional<std::vector<int>> page_indices;  // none: every page
  bool ocr_enabled = false;
  OcrConfig ocr_config;
  ExportSettings export_settings;
  // CloudOcrCredentials as the window holds them (empty when not configured).
  QString auth_token;
  QString paddleocr_token;
  QString paddleocr_api_url;
  QStringList paddleocr_api_urls;
  // Each page thread's cloud client starts as a copy of this one (service addresses, timings).
  ClientOCRService ocr_client_template;
  std::optional<QString> ocr_cache_filepath;  // identity; blank counts as none
  OcrCacheMap ocr_cache_seed = OcrCacheMap::object();
  std::optional<OcrSourceFingerprint> ocr_cache_fingerprint;
  bool as_markdown = false;
  bool as_html = false;  // implies as_markdown for everything but the writing
  bool for_word_export = false;

  SaveAsCloudRecognizer cloud_recognizer;  // empty: ClientOCRService::recognize_layout_then_standard
  SaveAsLocalRecognizer local_recognizer;  // empty: run_windows_ocr when the local engine is there
  SaveAsTextCleaner text_layer_form;       // text exports; empty: save_as_text_layer_text
};

// Why a cloud recognition failed an export page, in the service's words ("云端识别失败" when it
// gave none); nothing for a success, a cancel or a deferral (the page is tried again at the end).
std::optional<QString> save_as_cloud_page_failure(const CloudOcrResult& result);
// What an export says of a page that could not be read: "第 {page + 1} 页提取失败：{why}".
QString save_as_page_failure_text(int page, const QString& why);

// The arguments of `progress`: units done (a page is one; HTML and Word count two a page) and
// a status text (empty leaves the shown one).
struct SaveAsProgress {
  int value = 0;
  QString label;
};

// An export worker: built on the GUI thread, started once on the job runner, never restarted.
// Always held by shared_ptr (make_save_as_worker): the running job keeps its own reference,
// so a worker is never destroyed while its run goes on, and the last reference hands it to
// the GUI thread for deletion. Every run of a text or Word worker ends with exactly one of
// export_done, canceled and error; all signals come from worker threads, queued.
class SaveAsWorker : public QObject, public std::enable_shared_from_this<SaveAsWorker> {
  Q_OBJECT
 public:
  ~SaveAsWorker() override;

  // Starts run() on the job runner (JobKind::Export). False when it was started before or no
  // thread could start (error is then sent).
  bool start();
  // Any thread; never blocks; cancelling also ends a pause.
  void cancel();
  bool is_cancelled() const { return _cancelled.cancelled(); }
  void set_paused(bool paused);
  bool is_save_as_paused() const;
  // GUI thread: waits at most ms for the run's thread to end; true when it has ended.
  bool wait(int ms);
  // Between start() and the end of the run's thread body.
  bool is_running() const { return _running.load(); }
  JobId job_id() const { return _job_id; }

 signals:
  void progress(int value, const QString& label);
  void export_done(const QString& path, bool partial);
  void canceled();
  void error(const QString& message);
  void flush_ocr_page_caches(const QString& cache_path, const OcrPageResultItems& items);
  void merge_ocr_page_cache(const QString& cache_path, int page, const OcrPageResult& result);

 protected:
  SaveAsWorker();
  // The run's body, on the job's thread.
  virtual void run() = 0;
  void _install_save_as_pause();
  // After cancel() or set_paused() changed this worker: a worker that runs a nested one
  // passes the change on. Any thread.
  virtual void _after_cancel() {}
  virtual void _after_set_paused(bool /*paused*/) {}
  // Holds the calling thread while paused and not cancelled, looking again every 0.25 s.
  void _wait_if_paused();
  // The run's cancel flag, shared with the jobs the run starts itself.
  const CancelToken& cancel_token() const { return _cancelled; }
  // A private handle on the document at `pdf_path`; throws with the opener's text.
  static std::shared_ptr<PdfiumDocument> _open_export_document(const QString& pdf_path);
  // The turns of a per-page export: for each page in order, after any pause and unless
  // cancelled, progress(index, label(index, page)) and then turn(page).
  void _run_page_turns(const std::vector<int>& pages, const std::function<QString(int index, int page)>& label,
                       const std::function<void(int page)>& turn);

 private:
  CancelToken _cancelled;
  std::atomic<bool> _started{false};
  std::atomic<bool> _running{false};
  JobId _job_id = 0;
  struct PauseState {
    std::mutex mutex;
    std::condition_variable cond;
    bool paused = false;
  };
  std::unique_ptr<PauseState> _pause;
};

// Builds a worker owned by shared_ptr whose last release deletes it on its own (GUI) thread.
template <class W, class... Args>
std::shared_ptr<W> make_save_as_worker(Args&&... args) {
  return std::shared_ptr<W>(new W(std::forward<Args>(args)...), [](W* w) { w->deleteLater(); });
}
