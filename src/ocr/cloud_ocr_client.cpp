// The cloud OCR client: credentials, upload images and one PaddleOCR asynchronous job.
#include "ocr/cloud_ocr_client.h"

#include <QBuffer>
#include <QImageWriter>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "core/console.h"
#include "core/http_client.h"
#include "core/image_ops.h"
#include "ocr/ocr_job_context.h"
#include "ocr/paddleocr_result_parser.h"

// Prepares page images as JPEG and takes each through one asynchronous PaddleOCR job: submit, poll
// until it is done, download the result, parse it. recognize_by_model drives this and needs a
// token from set_user_token first. The network part runs under a permit from a shared semaphore
// and notes quota errors, deferrals and quick successes in a shared object. Each stage reports
// failure as a CloudOcrResult with a code, and exceptions are turned into such results. Parsing
// also leaves the page's line rectangles in the service object for later use.
const char* const PADDLEOCR_VL_MODEL = "PaddleOCR-VL-1.6";
const char* const PADDLEOCR_STRUCTURE_MODEL = "PP-StructureV3";
// A marker for "leave this setting alone", needed because a null or empty argument already means
// "clear it".
const QVariant _ARG_SKIP = QVariant::fromValue(CloudOcrArgSkip{});

// Built on the first call and shared from then on; initialisation of the local static is
// thread-safe. It is sent as JSON in the optionalPayload form field.
const OrderedJson& PADDLEOCR_VL_OPTIONAL_PAYLOAD() {
  static const OrderedJson payload = []() {
    OrderedJson p = OrderedJson::object();
    p["markdownIgnoreLabels"] = OrderedJson::array(
        {"header", "header_image", "footer", "footer_image", "number", "footnote", "aside_text"});
    p["useDocOrientationClassify"] = false;
    p["useDocUnwarping"] = false;
    p["useLayoutDetection"] = true;
    p["useChartRecognition"] = false;
    p["useSealRecognition"] = true;
    p["useOcrForImageBlock"] = false;
    p["mergeTables"] = true;
    p["relevelTitles"] = true;
    p["layoutShapeMode"] = "auto";
    p["promptLabel"] = "ocr";
    p["repetitionPenalty"] = 1;
    p["temperature"] = 0;
    p["topP"] = 1;
    p["minPixels"] = 147384;
    p["maxPixels"] = 2822400;
    p["layoutNms"] = true;
    p["restructurePages"] = true;
    return p;
  }();
  return payload;
}

// The counterpart for the structure model, with fewer switches; recognize_by_model picks between
// the two by model name.
const OrderedJson& PADDLEOCR_STRUCTURE_OPTIONAL_PAYLOAD() {
  static const OrderedJson payload = []() {
    OrderedJson p = OrderedJson::object();
    p["useDocOrientationClassify"] = false;
    p["useDocUnwarping"] = false;
    p["useChartRecognition"] = false;
    return p;
  }();
  return payload;
}

namespace {

// Searched as substrings of the lower-cased reply, so a short entry also matches inside longer
// words. The status check in paddleocr_quota_exhausted limits what a chance match can do.
const char* const QUOTA_KEYWORDS[] = {
    "额度", "配额", "quota", "限流", "rate limit", "too many requests", "耗尽", "用完", "超出",
    "已达上限", "次数已达", "日调用", "日额度", "qps", "throttl", "resource_exhausted",
    "daily limit", "请求过于频繁", "resource exhausted", "insufficient quota"};

// Compares the type, not the value, so the marker cannot be confused with any null or empty
// argument.
bool _is_skip(const QVariant& v) { return v.userType() == qMetaTypeId<CloudOcrArgSkip>(); }

bool _is_list(const QVariant& v) {
  return v.userType() == QMetaType::QStringList || v.userType() == QMetaType::QVariantList;
}

// Text made of blanks does not count as empty here; set_user_token trims it afterwards and arrives
// at the same empty setting.
bool _is_empty_value(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return true;
  if (_is_list(v)) return v.toList().isEmpty();
  if (v.userType() == QMetaType::QString) return v.toString().isEmpty();
  if (v.userType() == QMetaType::QByteArray) return v.toByteArray().isEmpty();
  return false;
}

// Null, false, zero, an empty string and an empty container count as false, as does a missing
// value. The string "0" is true.
bool _truthy(const OrderedJson* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return !v->empty();
}

// Passes a null pointer through, so lookups can be chained without a check at each step. The
// result points into the parsed document and is valid only as long as that document lives.
const OrderedJson* _get(const OrderedJson* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// `a` when truthy, else `b`.
const OrderedJson* _either(const OrderedJson* obj, const char* a, const char* b) {
  const OrderedJson* v = _get(obj, a);
  return _truthy(v) ? v : _get(obj, b);
}

// Strings come back without quotes and other values as JSON text, so a job id sent as the number
// 42 becomes "42".
QString _json_text(const OrderedJson* v) {
  if (!v || v->is_null()) return QString();
  if (v->is_string()) return QString::fromStdString(v->get<std::string>());
  return QString::fromStdString(json_dump(*v, -1));
}

std::optional<OrderedJson> _parse_body(const QByteArray& body) {
  if (body.isEmpty()) return std::nullopt;
  return json_parse(body.toStdString());
}

// Writes `error` only on failure; `optimized` asks the JPEG writer for its optimised mode, which
// the second attempt of _encode_upload_jpeg does without.
std::optional<QByteArray> _encode_jpeg(const QImage& image, bool optimized, QString* error) {
  if (image.isNull()) {
    if (error) *error = QStringLiteral("图像为空");
    return std::nullopt;
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(CLOUD_OCR_UPLOAD_JPEG_QUALITY);
  writer.setOptimizedWrite(optimized);
  if (!writer.write(image)) {
    if (error) *error = writer.errorString();
    return std::nullopt;
  }
  return bytes;
}

// Given to each HTTP request, so that a cancelled job can break off a transfer instead of waiting
// for its timeout.
bool _http_cancel_check() { return _ocr_job_cancel_requested(); }

CloudOcrResult _exception(const QString& text) {
  return CloudOcrResult::failure(CloudOcrErrorCode::Exception, QStringLiteral("PaddleOCR 异常: ") + text);
}

}  // namespace

ClientOCRService::ClientOCRService()
    : paddleocr_jobs_url(cloud_ocr_environment().paddleocr_jobs_url),
      proxy_ocr_server_url(cloud_ocr_environment().proxy_ocr_server_url),
      result_hosts(cloud_ocr_result_hosts()),
      clock(cloud_ocr_real_clock()) {}

// Decides whether a result address given by the service may be fetched: its own origin always,
// other hosts only through the list. Host names are compared in lower case.
bool cloud_ocr_result_url_allowed(const QUrl& result_url, const QUrl& jobs_url, const QStringList& hosts) {
  if (!http_url_allowed(result_url)) return false;
  if (http_same_origin(result_url, jobs_url)) return true;
  const QString host = result_url.host().toLower();
  for (const QString& allowed : hosts) {
    const QString h = allowed.trimmed().toLower();
    if (h.startsWith(QLatin1String("*."))) {
      // Dropping the star keeps the dot, so "*.x.y" matches hosts ending in ".x.y": "a.x.y"
      // passes, "x.y" and "bx.y" do not. The length test asks for at least one character before
      // the dot.
      if (host.endsWith(h.mid(1)) && host.size() > h.size() - 1) return true;
    } else if (!h.isEmpty() && host == h) {
      return true;
    }
  }
  return false;
}

// Stores the user's settings. A skipped argument keeps the old value and an empty one clears it.
// When `api_urls` is given, `api_url` is ignored, even if the list is empty. Afterwards
// paddleocr_api_url is the first entry of paddleocr_api_urls, or empty. Jobs are not submitted to
// these addresses but to paddleocr_jobs_url.
void ClientOCRService::set_user_token(const QString& user_token_in, const QVariant& paddle_token,
                                      const QVariant& api_url, const QVariant& api_urls) {
  user_token = user_token_in;
  if (!_is_skip(paddle_token)) {
    paddleocr_token = _is_empty_value(paddle_token) ? QString() : paddle_token.toString().trimmed();
  }
  if (!_is_skip(api_urls)) {
    // Cleared before the type is checked, so a value that is not a list leaves both settings
    // empty.
    paddleocr_api_urls.clear();
    paddleocr_api_url.clear();
    if (!_is_empty_value(api_urls) && _is_list(api_urls)) {
      for (const QVariant& entry : api_urls.toList()) {
        const QString url = entry.toString().trimmed();
        if (!url.isEmpty()) paddleocr_api_urls.append(url);
      }
      // Gives an empty string when no entry survived the trimming.
      paddleocr_api_url = paddleocr_api_urls.value(0);
    }
  } else if (!_is_skip(api_url)) {
    const QString url = _is_empty_value(api_url) ? QString() : api_url.toString().trimmed();
    paddleocr_api_urls.clear();
    paddleocr_api_url = url;
    if (!url.isEmpty()) paddleocr_api_urls.append(url);
  }
}

// Flattens to RGB, shrinks and raises the contrast, in that order. A null image comes back null;
// if shrinking or contrast yields no image, the result of the step before is kept.
QImage ClientOCRService::preprocess_image_for_cloud_upload(const QImage& image) {
  QImage img = flatten_to_rgb(image);
  if (img.isNull()) return img;
  const int longer = std::max(img.width(), img.height());
  // Only ever shrinks; an image within the limit keeps its size.
  if (longer > CLOUD_OCR_UPLOAD_MAX_EDGE_PX) {
    const double scale = static_cast<double>(CLOUD_OCR_UPLOAD_MAX_EDGE_PX) / longer;
    // The lower bound protects thin strips. With a limit of 2000, an image of 10000x3 has a scale
    // of 0.2, and its height of 0.6 would be cut to 0 without it.
    const int w = std::max(1, static_cast<int>(img.width() * scale));
    const int h = std::max(1, static_cast<int>(img.height() * scale));
    const QImage resized = lanczos_resize(img, w, h);
    if (!resized.isNull()) img = resized;
  }
  try {
    // Contrast is an extra: if enhancing fails or throws, the image is uploaded without it.
    const QImage enhanced = enhance_contrast(img, CLOUD_OCR_UPLOAD_CONTRAST);
    if (!enhanced.isNull()) img = enhanced;
  } catch (...) {
  }
  return img;
}

// Tries twice, first with optimised writing, then plainly. `first_failure` is set whenever the
// first attempt fails, even if the second succeeds; `error` is set only when both fail.
// `prepared_size` describes the image of the last attempt made.
std::optional<QByteArray> ClientOCRService::_encode_upload_jpeg(const QImage& image, QSize* prepared_size,
                                                                QString* first_failure, QString* error) {
  QString failure;
  try {
    const QImage prepared = preprocess_image_for_cloud_upload(image);
    if (prepared_size) *prepared_size = prepared.size();
    if (auto bytes = _encode_jpeg(prepared, true, &failure)) return bytes;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("未知错误");
  }
  // Never left empty after a failure, because paddle_image_to_jpeg_bytes recognises a failed first
  // attempt by this text being non-empty.
  if (first_failure) *first_failure = failure.isEmpty() ? QStringLiteral("未知错误") : failure;
  // Starts as the untouched input, so if preparation fails again the original image is still
  // encoded.
  QImage again = image;
  try {
    const QImage prepared = preprocess_image_for_cloud_upload(image);
    if (!prepared.isNull()) again = prepared;
  } catch (...) {
  }
  if (prepared_size) *prepared_size = again.size();
  QString second_error;
  auto bytes = _encode_jpeg(again, false, &second_error);
  if (!bytes && error) *error = second_error;
  return bytes;
}

// Wraps _encode_upload_jpeg with console messages; `verbose` changes only the printing, not the
// bytes. The fallback is reported even when it then succeeds.
std::optional<QByteArray> paddle_image_to_jpeg_bytes(const QImage& image, bool verbose, QString* error) {
  QSize prepared;
  QString first_failure;
  auto bytes = ClientOCRService::_encode_upload_jpeg(image, &prepared, &first_failure, error);
  if (verbose && !first_failure.isEmpty()) {
    console_print(QStringLiteral("⚠️ 云OCR图像编码失败，改用普通编码: ") + first_failure);
  }
  if (verbose && bytes) {
    console_print(QStringLiteral("📐 云OCR上传图像 %1x%2 → %3x%4，JPEG %5 字节")
                      .arg(image.width()).arg(image.height())
                      .arg(prepared.width()).arg(prepared.height())
                      .arg(bytes->size()));
  }
  return bytes;
}

// Tells a used-up quota or rate limit from other HTTP failures. 429 is enough on its own; any
// other status needs a keyword in the reply as well. A 403 that mentions "quota" counts, a 500
// with the same text does not.
bool paddleocr_quota_exhausted(int status_code, const QString& body_text, const OrderedJson* data) {
  if (status_code == 429) return true;
  // Gateway errors are left out before the text is read, so wording on an error page cannot turn
  // an outage into a quota failure.
  if (status_code == 502 || status_code == 503 || status_code == 504) return false;
  QString probe = body_text;
  // The parsed reply is searched along with the raw body; `data` may be null when the body was not
  // JSON.
  if (data && data->is_object()) probe += QString::fromStdString(json_dump(*data, -1));
  probe = probe.toLower();
  bool keyword = false;
  for (const char* kw : QUOTA_KEYWORDS) {
    if (probe.contains(QString::fromUtf8(kw).toLower())) {
      keyword = true;
      break;
    }
  }
  static const int QUOTA_STATUSES[] = {200, 400, 403, 413, 422, 429};
  return keyword && std::find(std::begin(QUOTA_STATUSES), std::end(QUOTA_STATUSES), status_code) !=
                        std::end(QUOTA_STATUSES);
}

// Returns the text, or an error when the document is empty. As a side effect it replaces
// last_ocr_line_rects with this page's rectangles.
std::pair<QString, std::optional<QString>> ClientOCRService::_parse_paddleocr_async_jsonl(const QString& jsonl_text) {
  PaddleJsonlParse parsed = paddleocr::parse_async_jsonl(jsonl_text);
  // Returns before the rectangles are stored, so last_ocr_line_rects still holds those of an
  // earlier page; read it only after a success.
  if (parsed.empty_document) return {QString(), parsed.error};
  last_ocr_line_rects = std::move(parsed.rects);
  return {parsed.text, std::nullopt};
}

// The second string is always empty here. Like the four methods below, this only forwards to the
// parser.
std::pair<QString, QString> ClientOCRService::_parse_paddleocr_result_dict(const OrderedJson& result) {
  return {paddleocr::result_markdown(result), QString()};
}

std::vector<OcrPixelRect> ClientOCRService::_extract_paragraph_rects_from_layout_result(const OrderedJson& result) {
  return paddleocr::extract_paragraph_rects_from_layout_result(result);
}

QString ClientOCRService::_layout_plain_text_from_result(const OrderedJson& result) {
  return paddleocr::layout_plain_text_from_result(result);
}

QString ClientOCRService::_layout_block_content(const OrderedJson& item) {
  return paddleocr::layout_block_content(item);
}

std::optional<std::vector<double>> ClientOCRService::_layout_block_bbox(const OrderedJson& item) {
  return paddleocr::layout_block_bbox(item);
}

// Recognises one page with the named model. Callers that already hold the JPEG pass it in
// `jpeg_bytes`, and `image` is then not used. Success carries the parsed text, not the raw reply.
CloudOcrResult ClientOCRService::recognize_by_model(const QImage& image, const QString& model,
                                                    const std::optional<QByteArray>& jpeg_bytes) {
  // Checked first, so a missing token costs neither encoding time nor a permit.
  if (paddleocr_token.isEmpty()) {
    return CloudOcrResult::failure(CloudOcrErrorCode::NoPaddleToken, QStringLiteral("未配置 PaddleOCR 令牌"));
  }
  try {
    const OrderedJson* payload = nullptr;
    // The name must match exactly; an unknown model is refused before anything is encoded or sent.
    if (model == QLatin1String(PADDLEOCR_VL_MODEL)) payload = &PADDLEOCR_VL_OPTIONAL_PAYLOAD();
    else if (model == QLatin1String(PADDLEOCR_STRUCTURE_MODEL)) payload = &PADDLEOCR_STRUCTURE_OPTIONAL_PAYLOAD();
    else return _exception(QStringLiteral("未知模型"));

    QByteArray jpeg;
    if (jpeg_bytes) {
      jpeg = *jpeg_bytes;
    } else {
      QString error;
      auto encoded = paddle_image_to_jpeg_bytes(image, true, &error);
      if (!encoded) {
        return CloudOcrResult::failure(CloudOcrErrorCode::Exception, QStringLiteral("PaddleOCR 图像编码失败: ") + error);
      }
      jpeg = *encoded;
    }
    // Encoding comes before this call and parsing after it, so a permit is held only while the
    // service is involved.
    CloudOcrResult job = _paddleocr_run_async_job(jpeg, paddleocr_jobs_url, model, *payload);
    if (!job.ok()) return job;
    const auto [text, error] = _parse_paddleocr_async_jsonl(job.text);
    if (error) return CloudOcrResult::failure(CloudOcrErrorCode::PaddleOcr, *error);
    return CloudOcrResult::success(text);
  } catch (const std::exception& e) {
    return _exception(QString::fromUtf8(e.what()));
  } catch (...) {
    return _exception(QStringLiteral("未知错误"));
  }
}

// Holds one permit from submission to the end of the download; the guard gives it back on every
// way out, exceptions included.
CloudOcrResult ClientOCRService::_paddleocr_run_async_job(const QByteArray& jpeg_bytes, const QString& job_url,
                                                          const QString& model,
                                                          const OrderedJson& optional_payload) {
  // The wait for a permit ends with the job's cancel: ten stuck jobs must not hold every
  // other recognition for good.
  CloudJobSemaphoreGuard permit(_PADDLEOCR_CLOUD_JOB_SEM, [] { return _ocr_job_cancel_requested(); });
  if (!permit.held()) return CloudOcrResult::failure(CloudOcrErrorCode::Canceled, QStringLiteral("已取消"));
  try {
    return _paddleocr_run_async_job_locked(jpeg_bytes, job_url, model, optional_payload);
  } catch (const std::exception& e) {
    return _exception(QString::fromUtf8(e.what()));
  } catch (...) {
    return _exception(QStringLiteral("未知错误"));
  }
}

// Runs the job in three phases, submission, polling and download, and returns the downloaded text
// unparsed. The caller must hold the permit.
CloudOcrResult ClientOCRService::_paddleocr_run_async_job_locked(const QByteArray& jpeg_bytes,
                                                                 const QString& job_url, const QString& model,
                                                                 const OrderedJson& optional_payload) {
  auto fail = [](CloudOcrErrorCode code, const QString& message) { return CloudOcrResult::failure(code, message); };
  // The cancel may have come just as the permit was granted; this stops the job before the page is
  // uploaded.
  if (_ocr_job_cancel_requested()) return fail(CloudOcrErrorCode::Canceled, QStringLiteral("已取消"));
  std::shared_ptr<CloudOcrClock> clk = clock ? clock : cloud_ocr_real_clock();
  const QByteArray token = paddleocr_token.toUtf8();

  // Submission.
  const std::vector<HttpFormPart> parts = {
      {"model", model.toUtf8(), {}, {}},
      {"optionalPayload", QByteArray::fromStdString(json_dump(optional_payload, -1)), {}, {}},
      {"file", jpeg_bytes, "paddle_page.jpg", "image/jpeg"},
  };
  HttpRequest submit = make_multipart_post(QUrl(job_url.trimmed()), parts, timings.submit_timeout_ms);
  submit.bearer_token = token;
  submit.auth_scheme = "bearer";
  submit.max_body_bytes = timings.max_reply_bytes;
  submit.cancel_check = _http_cancel_check;
  const HttpResponse submitted = http_request(submit);
  // The specific kinds are sorted out first, because callers get a separate code for cancel,
  // timeout and lost connection. What is left falls to the general failure below, and the HTTP
  // status is read only after that.
  if (submitted.error == HttpErrorKind::Canceled) return fail(CloudOcrErrorCode::Canceled, QStringLiteral("已取消"));
  if (submitted.error == HttpErrorKind::Timeout) return fail(CloudOcrErrorCode::Timeout, QStringLiteral("PaddleOCR 异步提交超时"));
  if (submitted.error == HttpErrorKind::Connection) {
    return fail(CloudOcrErrorCode::ConnectionError, QStringLiteral("无法连接 PaddleOCR 异步服务"));
  }
  if (!submitted.ok()) return _exception(submitted.error_text);
  if (submitted.status != 200) {
    const auto data = _parse_body(submitted.body);
    // A body that is not JSON leaves `data` empty; the keywords are then searched in the raw text
    // alone.
    if (paddleocr_quota_exhausted(submitted.status, http_body_text(submitted), data ? &*data : nullptr)) {
      _EXPORT_CLOUD_OCR_ELASTIC.record_quota_error();
      return fail(CloudOcrErrorCode::PaddleQuota, QStringLiteral("异步提交额度或限流 HTTP %1").arg(submitted.status));
    }
    return fail(CloudOcrErrorCode::PaddleHttp, QStringLiteral("PaddleOCR 异步提交 HTTP %1").arg(submitted.status));
  }
  const auto answer = _parse_body(submitted.body);
  if (!answer) return fail(CloudOcrErrorCode::PaddleOcr, QStringLiteral("异步提交响应非 JSON"));
  if (!answer->is_object()) return _exception(QStringLiteral("提交响应不是 JSON 对象"));
  // Status 200 does not yet mean the job was accepted: a non-empty "error" or "message" in the
  // answer ends it, even if a job id is present.
  if (const OrderedJson* e = _get(&*answer, "error"); _truthy(e)) return fail(CloudOcrErrorCode::PaddleOcr, _json_text(e));
  if (const OrderedJson* m = _get(&*answer, "message"); _truthy(m)) return fail(CloudOcrErrorCode::PaddleOcr, _json_text(m));
  // Both spellings of the key are accepted. If "data" is missing or not an object the lookup
  // yields null, which the next line reports as a missing id.
  const OrderedJson* job_id_value = _either(_get(&*answer, "data"), "jobId", "job_id");
  if (!_truthy(job_id_value)) return fail(CloudOcrErrorCode::PaddleOcr, QStringLiteral("异步响应缺少 jobId"));
  const QString job_id = _json_text(job_id_value);

  // The id comes from the service: it names one path segment and nothing more.
  QString base = job_url.trimmed();
  while (base.endsWith('/')) base.chop(1);
  // Trailing slashes are gone from the base, so exactly one separates it from the id. An id "a/b"
  // becomes "a%2Fb" and stays a single segment.
  const QUrl status_url(base + '/' + QString::fromLatin1(QUrl::toPercentEncoding(job_id)));
  console_print(QStringLiteral("☁️ 云OCR任务已提交（%1）").arg(model));

  // Polling.
  const double started = clk->now_sec();
  const double deadline = started + timings.max_wait_sec;
  double last_report = started;
  // Read once, so the rule stays the same for the whole job. Without a value the job is never
  // deferred and its duration is not recorded.
  const std::optional<double> defer_sec = _ocr_job_pending_defer_sec();
  // The deadline is tested only between rounds; a request or pause already begun may run past it.
  while (clk->now_sec() < deadline) {
    if (_ocr_job_cancel_requested()) return fail(CloudOcrErrorCode::Canceled, QStringLiteral("已取消"));
    HttpRequest poll = make_http_get(status_url, timings.poll_timeout_ms);
    poll.bearer_token = token;
    poll.auth_scheme = "bearer";
    poll.max_body_bytes = timings.max_reply_bytes;
    poll.cancel_check = _http_cancel_check;
    const HttpResponse polled = http_request(poll);
    if (polled.error == HttpErrorKind::Canceled) return fail(CloudOcrErrorCode::Canceled, QStringLiteral("已取消"));
    if (polled.error == HttpErrorKind::Timeout) return fail(CloudOcrErrorCode::Timeout, QStringLiteral("PaddleOCR 异步状态查询超时"));
    if (polled.error == HttpErrorKind::Connection) {
      return fail(CloudOcrErrorCode::ConnectionError, QStringLiteral("查询异步状态时连接失败"));
    }
    if (!polled.ok()) return _exception(polled.error_text);
    if (polled.status != 200) {
      const auto data = _parse_body(polled.body);
      if (paddleocr_quota_exhausted(polled.status, http_body_text(polled), data ? &*data : nullptr)) {
        _EXPORT_CLOUD_OCR_ELASTIC.record_quota_error();
        return fail(CloudOcrErrorCode::PaddleQuota, QStringLiteral("异步状态限流 HTTP %1").arg(polled.status));
      }
      return fail(CloudOcrErrorCode::PaddleHttp, QStringLiteral("异步状态 HTTP %1").arg(polled.status));
    }
    const auto status_body = _parse_body(polled.body);
    // An unreadable body with status 200 is taken as passing: the loop pauses and asks again until
    // the deadline. Valid JSON that is not an object fails at once.
    if (!status_body) {
      clk->sleep_sec(timings.poll_interval_sec);
      continue;
    }
    if (!status_body->is_object()) return _exception(QStringLiteral("状态响应不是 JSON 对象"));
    const OrderedJson* data = _get(&*status_body, "data");
    const OrderedJson* state_value = _get(data, "state");
    // A missing state, or one that is not a string, becomes empty and counts as still waiting.
    // Lower case makes "Done" and "done" equal.
    const QString state = state_value && state_value->is_string() ? _json_text(state_value).toLower() : QString();

    // Only "failed" and "done" end the job by state; any other value keeps the loop going.
    if (state == QLatin1String("failed")) {
      const OrderedJson* msg = _either(data, "errorMsg", "error_msg");
      return fail(CloudOcrErrorCode::PaddleOcr, _truthy(msg) ? _json_text(msg) : QStringLiteral("任务失败"));
    }
    if (state == QLatin1String("done")) {
      const OrderedJson* result_url = _either(data, "resultUrl", "result_url");
      // The address sits one level down, in an object. If the outer value is a plain string the
      // lookup gives null, and the job ends as one without a result address.
      const OrderedJson* json_url = _either(result_url, "jsonUrl", "json_url");
      if (!_truthy(json_url) || !json_url->is_string()) {
        return fail(CloudOcrErrorCode::PaddleOcr, QStringLiteral("异步完成但缺少结果 jsonUrl"));
      }
      // An address from the reply: fetched only over http(s), never with the token, and only
      // from the service's own origin or a host its answers are documented to use.
      const QUrl result_address(_json_text(json_url).trimmed());
      if (http_url_allowed(result_address) &&
          !cloud_ocr_result_url_allowed(result_address, QUrl(job_url.trimmed()), result_hosts)) {
        return _exception(QStringLiteral("异步结果地址不受信任: ") + result_address.host());
      }
      HttpRequest download = make_http_get(result_address, timings.download_timeout_ms);
      // The result has a size limit of its own, apart from the one for the short status replies.
      download.max_body_bytes = timings.max_result_bytes;
      download.cancel_check = _http_cancel_check;
      // The host check covered this address alone, so a redirect must not lead to another origin.
      download.redirects = HttpRedirects::SameOrigin;
      const HttpResponse got = http_request(download);
      if (got.error == HttpErrorKind::Canceled) return fail(CloudOcrErrorCode::Canceled, QStringLiteral("已取消"));
      if (got.error == HttpErrorKind::Timeout) return fail(CloudOcrErrorCode::Timeout, QStringLiteral("下载异步结果超时"));
      if (got.error == HttpErrorKind::Connection) return fail(CloudOcrErrorCode::ConnectionError, QStringLiteral("下载异步结果连接失败"));
      if (!got.ok()) return _exception(got.error_text);
      if (got.status != 200) return fail(CloudOcrErrorCode::PaddleHttp, QStringLiteral("下载结果 HTTP %1").arg(got.status));
      // Includes the waiting between polls and the download itself.
      const double elapsed = clk->now_sec() - started;
      // Only jobs that run under the deferral rule are recorded, matching the deferrals counted
      // below.
      if (defer_sec) _EXPORT_CLOUD_OCR_ELASTIC.record_success_fast(elapsed);
      console_print(QStringLiteral("✅ 云OCR任务完成（%1，%2 秒）").arg(model).arg(elapsed, 0, 'f', 1));
      return CloudOcrResult::success(http_body_text(got));
    }

    const double elapsed = clk->now_sec() - started;
    // Gives up only on a job still queued; one that has started is waited for. With a limit of 60
    // seconds a job pending at 59 goes on, and one pending at 61 is deferred. An empty state does
    // not count as pending here, though the progress message shows it that way.
    if (defer_sec && state == QLatin1String("pending") && elapsed >= *defer_sec) {
      _EXPORT_CLOUD_OCR_ELASTIC.record_pending_defer();
      // A code of its own lets the caller tell this from a real failure. The service is not told
      // to drop the job.
      return fail(CloudOcrErrorCode::PendingDefer, QStringLiteral("云端排队过久，列入末尾重试"));
    }
    // Since last_report begins at the start of the wait, the first message comes after one full
    // interval, and short jobs print none.
    if (clk->now_sec() - last_report >= timings.wait_report_sec) {
      const QString shown = state.isEmpty() ? QStringLiteral("pending") : state;
      _ocr_job_report_wait(model, shown, elapsed);
      console_print(QStringLiteral("⏳ 云OCR任务等待中（%1，%2，%3 秒）").arg(model, shown).arg(elapsed, 0, 'f', 0));
      // Counts from now rather than from the planned time, so a slow round is not followed by a
      // burst of late messages.
      last_report = clk->now_sec();
    }
    clk->sleep_sec(timings.poll_interval_sec);
  }
  // Reached when the waiting time runs out, whatever the last state was, including states this
  // loop does not know.
  return fail(CloudOcrErrorCode::Timeout, QStringLiteral("PaddleOCR 异步任务等待超时"));
}
