// Region OCR through the region-OCR proxy: one JSON POST with the image as base64 JPEG.
#include <QUrl>

#include "core/console.h"
#include "core/http_client.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_job_context.h"

namespace {

// Sends one region image to the proxy and turns each way the exchange can end into a
// CloudOcrResult. recognize_text_via_proxy checks the token, has image_to_base64 encode the
// picture, posts the JSON and sorts the outcome in a fixed order: transport errors, then status
// 200, then 403, then other statuses. The helpers read the reply leniently, so an absent key, a
// null value and a parent that is not an object all look the same to the caller. Failures go
// through _fail, which prints the message and builds the result in one step.
const OrderedJson* _get(const OrderedJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Null, false, 0, "" and empty containers count as false. A string is judged by its length alone,
// so "false" and "0" are true.
bool _truthy(const OrderedJson* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return !v->empty();
}

// A string comes back without quotes; any other value comes back as its JSON text, so a message of
// 42 reads "42".
QString _text(const OrderedJson* v) {
  if (!v) return QString();
  if (v->is_string()) return QString::fromStdString(v->get<std::string>());
  return QString::fromStdString(json_dump(*v, -1));
}

// An invalid QVariant means the key was absent or null, which keeps "not told" apart from a real
// 0.
QVariant _counter(const OrderedJson& obj, const char* key) {
  const OrderedJson* v = _get(obj, key);
  if (!v) return QVariant();
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and a
  // count beyond the signed 64-bit range would change when read as qlonglong.
  if (v->is_number_unsigned()) return QVariant::fromValue(v->get<qulonglong>());
  if (v->is_number_integer()) return QVariant::fromValue(v->get<qlonglong>());
  if (v->is_number_float()) return QVariant(v->get<double>());
  if (v->is_boolean()) return QVariant(v->get<bool>());
  return QVariant(_text(v));
}

CloudOcrResult _fail(CloudOcrErrorCode code, const QString& message) {
  console_print(QStringLiteral("❌ 区域OCR失败: ") + message);
  return CloudOcrResult::failure(code, message);
}

}  // namespace

std::optional<QString> ClientOCRService::image_to_base64(const QImage& image, QString* error) {
  QSize prepared;
  QString first_failure;
  const auto bytes = _encode_upload_jpeg(image, &prepared, &first_failure, error);
  // A first failure is only printed and does not decide the outcome; missing bytes alone make the
  // method return nullopt.
  if (!first_failure.isEmpty()) console_print(QStringLiteral("⚠️ 区域图像编码失败，改用普通编码: ") + first_failure);
  if (!bytes) return std::nullopt;
  // Base64 is plain ASCII, so Latin-1 loses nothing. The text is a third longer than the data:
  // 300000 bytes become 400000 characters.
  const QString b64 = QString::fromLatin1(bytes->toBase64());
  console_print(QStringLiteral("📐 区域图像 %1x%2 → %3x%4，base64 %5 字符")
                    .arg(image.width()).arg(image.height())
                    .arg(prepared.width()).arg(prepared.height())
                    .arg(b64.size()));
  return b64;
}

CloudOcrResult ClientOCRService::recognize_text_via_proxy(const QImage& image, const QString& language_type) {
  // Tested before encoding, so a missing token costs neither the JPEG work nor a request.
  if (user_token.isEmpty()) return _fail(CloudOcrErrorCode::NoToken, QStringLiteral("用户令牌未设置"));
  try {
    QString encode_error;
    const auto b64 = image_to_base64(image, &encode_error);
    if (!b64) return _fail(CloudOcrErrorCode::Exception, QStringLiteral("OCR识别异常: ") + encode_error);

    OrderedJson body = OrderedJson::object();
    body["user_token"] = user_token.toStdString();
    body["image"] = b64->toStdString();
    body["language_type"] = language_type.toStdString();
    body["detect_direction"] = true;
    body["paragraph"] = true;
    body["probability"] = true;

    // Trailing slashes are cut so that the join with the path below, which brings its own slash,
    // has exactly one even for a base ending in "//".
    QString base = proxy_ocr_server_url.trimmed();
    while (base.endsWith('/')) base.chop(1);
    HttpRequest request = make_json_post(QUrl(base + QStringLiteral("/api/ocr/recognize")),
                                         QByteArray::fromStdString(json_dump(body, -1)),
                                         timings.proxy_timeout_ms);
    request.max_body_bytes = timings.max_reply_bytes;
    // Lets a stop of the OCR job reach the running request; the check for Canceled below turns
    // that into its own error code.
    request.cancel_check = [] { return _ocr_job_cancel_requested(); };
    const HttpResponse reply = http_request(request);
    // Cancel, timeout and connection errors are picked out before the general test, which gives
    // one Exception code to whatever is left. Callers decide by the code, so the order matters.
    if (reply.error == HttpErrorKind::Canceled) return _fail(CloudOcrErrorCode::Canceled, QStringLiteral("已取消"));
    if (reply.error == HttpErrorKind::Timeout) return _fail(CloudOcrErrorCode::Timeout, QStringLiteral("请求超时，请检查网络连接"));
    if (reply.error == HttpErrorKind::Connection) {
      return _fail(CloudOcrErrorCode::ConnectionError, QStringLiteral("连接失败，请检查服务器地址"));
    }
    if (!reply.ok()) return _fail(CloudOcrErrorCode::Exception, QStringLiteral("OCR识别异常: ") + reply.error_text);

    if (reply.status == 200) {
      const auto data = json_parse(reply.body.toStdString());
      if (!data || !data->is_object()) return _fail(CloudOcrErrorCode::Exception, QStringLiteral("OCR识别异常: 响应不是 JSON 对象"));
      // Status 200 alone is not success: the flag in the body decides, and without it the reply
      // ends as OcrFailed.
      if (_truthy(_get(*data, "success"))) {
        QString text;
        // A missing or null result, or a missing or null text, still succeeds with empty text. A
        // result of another type is an error, and so is a text that is an object or array, while a
        // number is taken in its JSON form.
        if (const OrderedJson* result = _get(*data, "result")) {
          if (!result->is_object()) return _fail(CloudOcrErrorCode::Exception, QStringLiteral("OCR识别异常: result 不是对象"));
          const OrderedJson* t = _get(*result, "text");
          if (t && (t->is_object() || t->is_array())) {
            return _fail(CloudOcrErrorCode::Exception, QStringLiteral("OCR识别异常: text 不是文本"));
          }
          text = _text(t);
        }
        console_print(QStringLiteral("✅ 区域OCR完成，%1 字").arg(text.size()));
        return CloudOcrResult::success(text);
      }
      const OrderedJson* message = _get(*data, "message");
      return _fail(CloudOcrErrorCode::OcrFailed, _truthy(message) ? _text(message) : QStringLiteral("OCR识别失败"));
    }
    if (reply.status == 403) {
      // The refusal stands even when its body is not a JSON object: the empty object then yields
      // the default message and invalid counters.
      auto parsed = json_parse(reply.body.toStdString());
      const OrderedJson data = parsed && parsed->is_object() ? *parsed : OrderedJson::object();
      const OrderedJson* message = _get(data, "message");
      CloudOcrResult denied =
          _fail(CloudOcrErrorCode::PermissionDenied, _truthy(message) ? _text(message) : QStringLiteral("权限不足"));
      // The error is always set here, because _fail builds its result with
      // CloudOcrResult::failure.
      denied.error->today_used = _counter(data, "today_used");
      denied.error->daily_limit = _counter(data, "daily_limit");
      denied.error->remaining = _counter(data, "remaining");
      return denied;
    }
    return _fail(CloudOcrErrorCode::ServerError, QStringLiteral("服务器错误: HTTP %1").arg(reply.status));
  } catch (const std::exception& e) {
    return _fail(CloudOcrErrorCode::Exception, QStringLiteral("OCR识别异常: ") + QString::fromUtf8(e.what()));
  } catch (...) {
    return _fail(CloudOcrErrorCode::Exception, QStringLiteral("OCR识别异常: 未知错误"));
  }
}
