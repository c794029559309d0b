// Per-thread cloud OCR job options, the process-wide job semaphore and the export elastic pool.
#pragma once

#include <QString>
#include <QVariant>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

constexpr int PADDLEOCR_CLOUD_MAX_CONCURRENT = 10;
constexpr int CLOUD_JOB_PERMIT_CANCEL_POLL_MS = 100;
constexpr int EXPORT_CLOUD_OCR_ELASTIC_MIN = 1;
constexpr int EXPORT_CLOUD_OCR_ELASTIC_MAX = 4;
constexpr int EXPORT_CLOUD_OCR_ELASTIC_START = 2;
constexpr double EXPORT_CLOUD_OCR_FAST_JOB_SEC = 45.0;
constexpr double EXPORT_CLOUD_OCR_WAIT_STEP_SEC = 0.25;
constexpr double EXPORT_CLOUD_OCR_PENDING_DEFER_SEC = 60.0;

using OcrCancelCheck = std::function<bool()>;
using OcrWaitReport = std::function<void(const QString& model, const QString& state, double elapsed_sec)>;

// What a caller installs on its own thread around a cloud recognition.
struct OcrJobContext {
  OcrCancelCheck cancel_check;
  OcrWaitReport wait_report;
  bool fast_skip_blank = false;
  bool skip_structure_fallback = false;
  QVariant pending_defer_sec;  // seconds, or invalid for none
  QVariant vl_max_attempts;    // whole number, or invalid for none
};

// The calling thread's context.
OcrJobContext& _ocr_job_tls();

void install_ocr_job_tls(OcrCancelCheck cancel_check, OcrWaitReport wait_report,
                         bool fast_skip_blank = false, bool skip_structure_fallback = false,
                         const QVariant& pending_defer_sec = QVariant(),
                         const QVariant& vl_max_attempts = QVariant());
void clear_ocr_job_tls();

// Readers used by the cloud client; none of them throws.
bool _ocr_job_cancel_requested();
void _ocr_job_report_wait(const QString& model, const QString& state, double elapsed_sec);
bool _ocr_job_fast_skip_blank_enabled();
bool _ocr_job_skip_structure_fallback();
std::optional<double> _ocr_job_pending_defer_sec();
std::optional<int> _ocr_job_vl_max_attempts();

// A counting semaphore: at most `permits` holders at once.
class CloudJobSemaphore {
 public:
  explicit CloudJobSemaphore(int permits);
  void acquire();
  // Waits for a permit; false (and no permit) once `cancel_check` answers true, which is
  // asked at least every CLOUD_JOB_PERMIT_CANCEL_POLL_MS.
  bool acquire(const OcrCancelCheck& cancel_check);
  void release();
  int available() const;

 private:
  mutable std::mutex _lock;
  std::condition_variable _cond;
  int _available;
};

// Holds one permit for its lifetime; with a cancel test, a wait that was cancelled holds none.
class CloudJobSemaphoreGuard {
 public:
  explicit CloudJobSemaphoreGuard(CloudJobSemaphore& sem) : _sem(sem), _held(true) { _sem.acquire(); }
  CloudJobSemaphoreGuard(CloudJobSemaphore& sem, const OcrCancelCheck& cancel_check)
      : _sem(sem), _held(sem.acquire(cancel_check)) {}
  ~CloudJobSemaphoreGuard() {
    if (_held) _sem.release();
  }
  bool held() const { return _held; }
  CloudJobSemaphoreGuard(const CloudJobSemaphoreGuard&) = delete;
  CloudJobSemaphoreGuard& operator=(const CloudJobSemaphoreGuard&) = delete;

 private:
  CloudJobSemaphore& _sem;
  bool _held;
};

// Every cloud OCR job of the process holds one of these permits from submission to download.
extern CloudJobSemaphore _PADDLEOCR_CLOUD_JOB_SEM;

// The limit on export pages in cloud recognition at once; any thread may call it.
class ExportCloudOcrElasticPool {
 public:
  ExportCloudOcrElasticPool();

  void reset_for_new_export();
  int current_limit() const;
  int in_use() const;
  // Waits for a slot; false when the cancel test (run under the pool's lock) answers true.
  bool acquire(const OcrCancelCheck& cancel_check = OcrCancelCheck());
  void release();
  // elapsed_sec: nothing counts as 0.
  void record_success_fast(std::optional<double> elapsed_sec);
  void record_pending_defer();
  void record_quota_error();

  // Longest wait between two looks at the cancel test.
  double wait_step_sec = EXPORT_CLOUD_OCR_WAIT_STEP_SEC;

 private:
  mutable std::mutex _lock;
  std::condition_variable _cond;
  int _limit;
  int _in_use;
};

extern ExportCloudOcrElasticPool _EXPORT_CLOUD_OCR_ELASTIC;
