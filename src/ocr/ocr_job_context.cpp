// Per-thread cloud OCR job options, the cloud job semaphore and the export elastic pool.
#include "ocr/ocr_job_context.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/console.h"

// Holds the options a thread installs for its cloud recognitions and two counters that throttle
// them. The options live in a thread-local context: install, the readers and clear must run on the
// same thread, or the readers see defaults. The semaphore has a fixed number of permits, while the
// elastic pool's limit moves between its minimum and maximum as jobs report fast successes, long
// pending waits or quota errors. In both, each successful acquire needs exactly one release, and a
// cancelled acquire needs none.
CloudJobSemaphore _PADDLEOCR_CLOUD_JOB_SEM(PADDLEOCR_CLOUD_MAX_CONCURRENT);
ExportCloudOcrElasticPool _EXPORT_CLOUD_OCR_ELASTIC;

OcrJobContext& _ocr_job_tls() {
  thread_local OcrJobContext context;
  return context;
}

void install_ocr_job_tls(OcrCancelCheck cancel_check, OcrWaitReport wait_report,
                         bool fast_skip_blank, bool skip_structure_fallback,
                         const QVariant& pending_defer_sec, const QVariant& vl_max_attempts) {
  // All fields are overwritten, so nothing from an earlier install on this thread survives.
  OcrJobContext& ctx = _ocr_job_tls();
  ctx.cancel_check = std::move(cancel_check);
  ctx.wait_report = std::move(wait_report);
  ctx.fast_skip_blank = fast_skip_blank;
  ctx.skip_structure_fallback = skip_structure_fallback;
  ctx.pending_defer_sec = pending_defer_sec;
  ctx.vl_max_attempts = vl_max_attempts;
}

void clear_ocr_job_tls() { _ocr_job_tls() = OcrJobContext(); }

bool _ocr_job_cancel_requested() {
  const OcrJobContext& ctx = _ocr_job_tls();
  if (!ctx.cancel_check) return false;
  try {
    // A cancel test that throws counts as "not cancelled", so the job goes on.
    return ctx.cancel_check();
  } catch (...) {
    return false;
  }
}

void _ocr_job_report_wait(const QString& model, const QString& state, double elapsed_sec) {
  const OcrJobContext& ctx = _ocr_job_tls();
  if (!ctx.wait_report) return;
  try {
    ctx.wait_report(model, state, elapsed_sec);
  } catch (...) {
  }
}

bool _ocr_job_fast_skip_blank_enabled() { return _ocr_job_tls().fast_skip_blank; }

bool _ocr_job_skip_structure_fallback() { return _ocr_job_tls().skip_structure_fallback; }

std::optional<double> _ocr_job_pending_defer_sec() {
  const QVariant& v = _ocr_job_tls().pending_defer_sec;
  // An invalid or null value means no setting. A zero or negative number is returned as it is;
  // only non-numeric, infinite or NaN values are dropped.
  if (!v.isValid() || v.isNull()) return std::nullopt;
  bool ok = false;
  const double seconds = v.toDouble(&ok);
  if (!ok || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

std::optional<int> _ocr_job_vl_max_attempts() {
  const QVariant& v = _ocr_job_tls().vl_max_attempts;
  if (!v.isValid() || v.isNull()) return std::nullopt;
  long long n = 0;
  if (v.type() == QVariant::Double || static_cast<QMetaType::Type>(v.type()) == QMetaType::Float) {
    const double d = v.toDouble();
    // The bound is tested before the cast because converting an out-of-range double to an integer
    // is undefined. So 2e9 as a double gives nothing, while the integer 2000000000 is clamped
    // below to 1000000.
    if (!std::isfinite(d) || std::fabs(d) > 1e9) return std::nullopt;
    // Fractions are cut, not rounded: 2.9 gives 2, and 0.5 gives 0, which the clamp raises to 1.
    n = static_cast<long long>(std::trunc(d));
  } else {
    bool ok = false;
    n = v.toLongLong(&ok);
    if (!ok) return std::nullopt;
  }
  return static_cast<int>(std::clamp<long long>(n, 1, 1000000));
}

CloudJobSemaphore::CloudJobSemaphore(int permits) : _available(permits) {}

void CloudJobSemaphore::acquire() {
  std::unique_lock<std::mutex> guard(_lock);
  _cond.wait(guard, [this]() { return _available > 0; });
  --_available;
}

bool CloudJobSemaphore::acquire(const OcrCancelCheck& cancel_check) {
  std::unique_lock<std::mutex> guard(_lock);
  for (;;) {
    // A free permit is taken before the cancel test is asked, so a waiter woken by release() uses
    // its permit even if it was cancelled meanwhile.
    if (_available > 0) {
      --_available;
      return true;
    }
    bool cancel = false;
    try {
      // Runs with _lock held: the test must be quick and must not call into this semaphore, whose
      // mutex is not recursive.
      cancel = cancel_check && cancel_check();
    } catch (...) {
      cancel = false;
    }
    if (cancel) return false;
    // Cancelling does not signal _cond, so the wait is timed to ask the test again.
    _cond.wait_for(guard, std::chrono::milliseconds(CLOUD_JOB_PERMIT_CANCEL_POLL_MS));
  }
}

void CloudJobSemaphore::release() {
  {
    std::lock_guard<std::mutex> guard(_lock);
    ++_available;
  }
  // One waiter is enough, since one permit came back and any waiter can use it.
  _cond.notify_one();
}

int CloudJobSemaphore::available() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _available;
}

ExportCloudOcrElasticPool::ExportCloudOcrElasticPool()
    : _limit(EXPORT_CLOUD_OCR_ELASTIC_START), _in_use(0) {}

void ExportCloudOcrElasticPool::reset_for_new_export() {
  {
    std::lock_guard<std::mutex> guard(_lock);
    // _in_use is left alone: slots still held from before are given back by their own release().
    _limit = EXPORT_CLOUD_OCR_ELASTIC_START;
  }
  _cond.notify_all();
}

int ExportCloudOcrElasticPool::current_limit() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _limit;
}

int ExportCloudOcrElasticPool::in_use() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _in_use;
}

bool ExportCloudOcrElasticPool::acquire(const OcrCancelCheck& cancel_check) {
  std::unique_lock<std::mutex> guard(_lock);
  for (;;) {
    if (cancel_check) {
      bool cancel = false;
      try {
        // Here the cancel test comes before the slot, so a cancelled caller gets none even when
        // one is free.
        cancel = cancel_check();
      } catch (...) {
        cancel = false;
      }
      if (cancel) return false;
    }
    if (_in_use < _limit) {
      ++_in_use;
      return true;
    }
    // The floor of one millisecond keeps a zero or negative wait_step_sec from turning this into a
    // busy loop.
    _cond.wait_for(guard, std::chrono::duration<double>(std::max(0.001, wait_step_sec)));
  }
}

void ExportCloudOcrElasticPool::release() {
  {
    std::lock_guard<std::mutex> guard(_lock);
    _in_use = std::max(0, _in_use - 1);
  }
  _cond.notify_all();
}

void ExportCloudOcrElasticPool::record_success_fast(std::optional<double> elapsed_sec) {
  // An unknown duration counts as 0 and so as fast; exactly 45 seconds still raises the limit.
  if (elapsed_sec.value_or(0.0) > EXPORT_CLOUD_OCR_FAST_JOB_SEC) return;
  int raised_to = 0;
  {
    std::lock_guard<std::mutex> guard(_lock);
    if (_limit < EXPORT_CLOUD_OCR_ELASTIC_MAX) {
      ++_limit;
      raised_to = _limit;
    }
  }
  _cond.notify_all();
  if (raised_to) console_print(QStringLiteral(" 云OCR弹性并发 ↑ %1").arg(raised_to));
}

void ExportCloudOcrElasticPool::record_pending_defer() {
  int lowered_to = 0;
  {
    std::lock_guard<std::mutex> guard(_lock);
    if (_limit > EXPORT_CLOUD_OCR_ELASTIC_MIN) {
      // Slots in use are not revoked, so _in_use may exceed _limit for a while. With 4 in use and
      // the limit lowered to 3, two releases are needed before acquire() succeeds again.
      --_limit;
      lowered_to = _limit;
    }
  }
  _cond.notify_all();
  // 0 means the limit was already at its minimum. Printing waits until the lock is released so
  // that console output holds up no other thread.
  if (lowered_to) {
    console_print(QStringLiteral(" 云OCR弹性并发 ↓ %1（pending 过久，末尾重试）").arg(lowered_to));
  }
}

void ExportCloudOcrElasticPool::record_quota_error() {
  {
    std::lock_guard<std::mutex> guard(_lock);
    // Drops straight to the minimum instead of by one step; later fast successes raise it again
    // one at a time.
    _limit = EXPORT_CLOUD_OCR_ELASTIC_MIN;
  }
  _cond.notify_all();
}
