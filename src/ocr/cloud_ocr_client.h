// The cloud OCR client: credentials, upload images, PaddleOCR jobs, page recognition and the region proxy.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

#include "core/json_file.h"
#include "ocr/cloud_ocr_types.h"

constexpr int CLOUD_OCR_UPLOAD_MAX_EDGE_PX = 1200;
constexpr int CLOUD_OCR_UPLOAD_JPEG_QUALITY = 70;
constexpr double CLOUD_OCR_UPLOAD_CONTRAST = 1.1;
constexpr double PADDLEOCR_ASYNC_POLL_INTERVAL_SEC = 3.0;
constexpr double PADDLEOCR_ASYNC_MAX_WAIT_SEC = 600.0;
constexpr double PADDLEOCR_ASYNC_WAIT_REPORT_SEC = 30.0;
constexpr int PADDLEOCR_VL_MAX_ATTEMPTS = 3;
constexpr int CLOUD_OCR_QUICK_SKIP_JPEG_BYTES = 12000;

extern const char* const PADDLEOCR_VL_MODEL;         // "PaddleOCR-VL-1.6"
extern const char* const PADDLEOCR_STRUCTURE_MODEL;  // "PP-StructureV3"
const OrderedJson& PADDLEOCR_VL_OPTIONAL_PAYLOAD();
const OrderedJson& PADDLEOCR_STRUCTURE_OPTIONAL_PAYLOAD();

// Marks an argument of set_user_token that leaves its item unchanged (unlike an empty value).
struct CloudOcrArgSkip {};
Q_DECLARE_METATYPE(CloudOcrArgSkip)
extern const QVariant _ARG_SKIP;

// Request time-outs, poll and wait times and size bounds; tests shorten them.
struct CloudOcrTimings {
  int submit_timeout_ms = 120000;
  int poll_timeout_ms = 60000;
  int download_timeout_ms = 120000;
  int proxy_timeout_ms = 30000;
  double poll_interval_sec = PADDLEOCR_ASYNC_POLL_INTERVAL_SEC;
  double max_wait_sec = PADDLEOCR_ASYNC_MAX_WAIT_SEC;
  double wait_report_sec = PADDLEOCR_ASYNC_WAIT_REPORT_SEC;
  qint64 max_reply_bytes = 4ll << 20;    // submission, status and proxy answers
  qint64 max_result_bytes = 64ll << 20;  // the downloaded JSON Lines
};

// One client per thread at a time.
class ClientOCRService {
 public:
  ClientOCRService();

  QString user_token;
  QString paddleocr_token;         // trimmed; empty means none
  QStringList paddleocr_api_urls;  // trimmed, no empty entries
  QString paddleocr_api_url;       // the first of them, empty when none
  std::vector<OcrPixelRect> last_ocr_line_rects;

  // The process-wide service addresses, copied at construction.
  QString paddleocr_jobs_url;
  QString proxy_ocr_server_url;
  QStringList result_hosts;  // cloud_ocr_result_hosts()

  CloudOcrTimings timings;
  std::shared_ptr<CloudOcrClock> clock;

  // Each of the last three is left as it is when given _ARG_SKIP.
  void set_user_token(const QString& user_token, const QVariant& paddleocr_token = _ARG_SKIP,
                      const QVariant& paddleocr_api_url = _ARG_SKIP,
                      const QVariant& paddleocr_api_urls = _ARG_SKIP);

  // RGB, longest side at most 1200 px (Lanczos), contrast 1.1.
  static QImage preprocess_image_for_cloud_upload(const QImage& image);

  // One PaddleOCR job with `model`; `jpeg_bytes` is the upload when already encoded.
  CloudOcrResult recognize_by_model(const QImage& image, const QString& model,
                                    const std::optional<QByteArray>& jpeg_bytes = std::nullopt);


  // The one road of a page through the cloud: VL attempts, blank skip, structure fallback.
  static CloudOcrResult recognize_layout_then_standard(ClientOCRService& client, const QImage& image,
                                                       const QStringList& urls = QStringList());

  // A region through the region-OCR proxy; never touches last_ocr_line_rects.
  CloudOcrResult recognize_text_via_proxy(const QImage& image,
                                          const QString& language_type = QStringLiteral("CHN_ENG"));
  // The upload JPEG in standard base64; nullopt (with *error) when it cannot be encoded.
  static std::optional<QString> image_to_base64(const QImage& image, QString* error = nullptr);

 private:
  friend std::optional<QByteArray> paddle_image_to_jpeg_bytes(const QImage& image, bool verbose, QString* error);

  // The encoding behind both: prepared, optimised; on failure prepared again and encoded plainly.
  // *prepared_size is the upload image's size, *first_failure the first try's failure text.
  static std::optional<QByteArray> _encode_upload_jpeg(const QImage& image, QSize* prepared_size,
                                                       QString* first_failure, QString* error);
  // Holds a permit of the process-wide job semaphore for the whole job.
  CloudOcrResult _paddleocr_run_async_job(const QByteArray& jpeg_bytes, const QString& job_url,
                                          const QString& model, const OrderedJson& optional_payload);
  CloudOcrResult _paddleocr_run_async_job_locked(const QByteArray& jpeg_bytes, const QString& job_url,
                                                 const QString& model, const OrderedJson& optional_payload);
  // Parses a downloaded result (layout mode) and keeps its boxes; the text, or the failure's
  // message when the result cannot give one.
  std::pair<QString, std::optional<QString>> _parse_paddleocr_async_jsonl(const QString& jsonl_text);
  // The parser's pieces, for callers that read layout results themselves.
  static std::pair<QString, QString> _parse_paddleocr_result_dict(const OrderedJson& result);
  static std::vector<OcrPixelRect> _extract_paragraph_rects_from_layout_result(const OrderedJson& result);
  static QString _layout_plain_text_from_result(const OrderedJson& result);
  static QString _layout_block_content(const OrderedJson& item);
  static std::optional<std::vector<double>> _layout_block_bbox(const OrderedJson& item);
};

// The prepared image as upload JPEG; nullopt (with *error) when even the plain encoding fails.
std::optional<QByteArray> paddle_image_to_jpeg_bytes(const QImage& image, bool verbose = true,
                                                     QString* error = nullptr);
// Whether an answer says the PaddleOCR quota is used up. `data` is the parsed body, or nullptr
// when the body was absent or not JSON.
bool paddleocr_quota_exhausted(int status_code, const QString& body_text, const OrderedJson* data);
// Whether a failed VL attempt is worth another try (time-outs, connection, quota, HTTP).
bool paddle_error_retryable(const std::optional<CloudOcrError>& err);
// The blank-page result for an upload JPEG too small to hold text; none when the page must go up.
std::optional<CloudOcrResult> quick_skip_blank_jpeg(const std::optional<QByteArray>& jpeg_bytes);

// Whether a finished job's result address may be fetched: http(s) at the jobs endpoint's own
// origin, or at one of `hosts` (exact, case-insensitive; "*.example.com" for its subdomains).
// Anything else would let the service's answer send the client to internal addresses.
bool cloud_ocr_result_url_allowed(const QUrl& result_url, const QUrl& jobs_url, const QStringList& hosts);

// True when the text is taken for model hallucination (repeats, run-together output).
bool is_abnormal_ocr_text(const QString& text);
