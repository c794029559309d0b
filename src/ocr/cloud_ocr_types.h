// Values that cloud OCR hands around: results, errors, credentials, boxes and its clock.
#pragma once

#include "ocr/ocr_pixel_rect.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

// An OCR box in image pixels from the top left. In a cloud result an entry with empty text
// is a further box of the paragraph before it.

// Why a cloud recognition failed. The callers and the retry, quota and deferral rules decide
// by this; the names of cloud_ocr_error_code_text are for console lines only.
enum class CloudOcrErrorCode {
  NoToken,           // NO_TOKEN: no access token for the region proxy
  OcrFailed,         // OCR_FAILED: the proxy answered that recognition failed
  PermissionDenied,  // PERMISSION_DENIED: the proxy refused (403), with the day's usage
  ServerError,       // SERVER_ERROR: any other HTTP status of the proxy
  Timeout,           // TIMEOUT: a request timed out, or a job was not done in time
  ConnectionError,   // CONNECTION_ERROR: a request could not connect
  Exception,         // EXCEPTION: encoding failed, or anything else unexpected
  NoPaddleToken,     // NO_PADDLE_TOKEN: no PaddleOCR token
  Canceled,          // CANCELED: the job context asked to stop
  PaddleQuota,       // PADDLE_QUOTA: a quota or rate-limit answer
  PaddleHttp,        // PADDLE_HTTP: any other HTTP status of the jobs service
  PaddleOcr,         // PADDLE_OCR: the service failed, a field was missing, or no usable text
  PendingDefer,      // PENDING_DEFER: an export's job queued longer than allowed
};

// "NO_TOKEN", "OCR_FAILED", ... as the service protocol names them.
QString cloud_ocr_error_code_text(CloudOcrErrorCode code);

struct CloudOcrError {
  CloudOcrErrorCode code = CloudOcrErrorCode::Exception;
  QString message;  // for the user
  // The proxy's usage of the day on a refusal; invalid when the answer had none.
  QVariant today_used;
  QVariant daily_limit;
  QVariant remaining;
};

// Text and no error (the text may be empty: nothing to read), or no text and an error.
struct CloudOcrResult {
  QString text;
  std::optional<CloudOcrError> error;

  bool ok() const { return !error.has_value(); }
  // The failure's code; nothing on success.
  std::optional<CloudOcrErrorCode> code() const {
    return error ? std::optional<CloudOcrErrorCode>(error->code) : std::nullopt;
  }
  static CloudOcrResult success(const QString& text) { return CloudOcrResult{text, std::nullopt}; }
  static CloudOcrResult failure(CloudOcrErrorCode code, const QString& message) {
    CloudOcrResult r;
    r.error = CloudOcrError{code, message, {}, {}, {}};
    return r;
  }
};

// Configuration of the cloud client. Never printed or logged.
struct CloudOcrCredentials {
  QString auth_token;             // access token of the cloud session; set means logged in
  QString paddleocr_token;        // bearer token of the jobs service
  QStringList paddleocr_api_urls; // endpoint list travelling with the credentials
  QString paddleocr_jobs_url;     // PADDLEOCR_ASYNC_JOBS_URL: the first of the list
  QString proxy_ocr_server_url;   // PROXY_OCR_SERVER_URL: base address of the region-OCR proxy
};

// The values above from the environment (OLVEN_AUTH_TOKEN, OLVEN_PADDLEOCR_TOKEN,
// PADDLEOCR_ASYNC_JOBS_URL as a comma-separated list, PROXY_OCR_SERVER_URL), read once.
const CloudOcrCredentials& cloud_ocr_environment();
// The rule behind cloud_ocr_environment, for given variable values.
CloudOcrCredentials cloud_ocr_credentials_from(const QString& auth_token,
                                               const QString& paddleocr_token,
                                               const QString& jobs_urls,
                                               const QString& proxy_url);

// Hosts besides the jobs service's own from which a finished job's result may be fetched
// (OLVEN_PADDLEOCR_RESULT_HOSTS, comma-separated; "*.example.com" covers its subdomains),
// read once.
const QStringList& cloud_ocr_result_hosts();

// The clock behind every poll, deadline and pause of cloud OCR (tests give a virtual one).
class CloudOcrClock {
 public:
  virtual ~CloudOcrClock() = default;
  virtual double now_sec() = 0;  // monotonic seconds
  virtual void sleep_sec(double seconds) = 0;
};

// The process's real monotonic clock.
std::shared_ptr<CloudOcrClock> cloud_ocr_real_clock();
