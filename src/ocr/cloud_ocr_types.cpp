// Cloud OCR configuration from the environment and the real clock.
#include "ocr/cloud_ocr_types.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Supplies cloud OCR with its settings, error names and clock. Environment values come through
// _env, where an unset variable and an empty one both end as an empty string, and
// cloud_ocr_credentials_from then trims them and splits the address list. Settings, result hosts
// and the clock are function-local statics: each is built once on first use, even with several
// threads, and then shared, so a variable changed after that first use has no effect.
QString _env(const char* name) {
  const char* value = std::getenv(name);
  return value ? QString::fromLocal8Bit(value) : QString();
}

class RealCloudOcrClock : public CloudOcrClock {
 public:
  double now_sec() override {
    using namespace std::chrono;
    // steady_clock does not jump when the system time is set, so differences between two readings
    // hold for deadlines. A single reading has no calendar meaning.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep_sec(double seconds) override {
    // A zero or negative pause returns at once, so a caller may pass the time left until a
    // deadline that has already gone by.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

QString cloud_ocr_error_code_text(CloudOcrErrorCode code) {
  // With no default label, compilers can warn about a code that lacks a name; the return after the
  // switch covers values outside the enum.
  switch (code) {
    case CloudOcrErrorCode::NoToken: return QStringLiteral("NO_TOKEN");
    case CloudOcrErrorCode::OcrFailed: return QStringLiteral("OCR_FAILED");
    case CloudOcrErrorCode::PermissionDenied: return QStringLiteral("PERMISSION_DENIED");
    case CloudOcrErrorCode::ServerError: return QStringLiteral("SERVER_ERROR");
    case CloudOcrErrorCode::Timeout: return QStringLiteral("TIMEOUT");
    case CloudOcrErrorCode::ConnectionError: return QStringLiteral("CONNECTION_ERROR");
    case CloudOcrErrorCode::Exception: return QStringLiteral("EXCEPTION");
    case CloudOcrErrorCode::NoPaddleToken: return QStringLiteral("NO_PADDLE_TOKEN");
    case CloudOcrErrorCode::Canceled: return QStringLiteral("CANCELED");
    case CloudOcrErrorCode::PaddleQuota: return QStringLiteral("PADDLE_QUOTA");
    case CloudOcrErrorCode::PaddleHttp: return QStringLiteral("PADDLE_HTTP");
    case CloudOcrErrorCode::PaddleOcr: return QStringLiteral("PADDLE_OCR");
    case CloudOcrErrorCode::PendingDefer: return QStringLiteral("PENDING_DEFER");
  }
  return QStringLiteral("EXCEPTION");
}

CloudOcrCredentials cloud_ocr_credentials_from(const QString& auth_token,
                                               const QString& paddleocr_token,
                                               const QString& jobs_urls,
                                               const QString& proxy_url) {
  CloudOcrCredentials c;
  c.auth_token = auth_token.trimmed();
  c.paddleocr_token = paddleocr_token.trimmed();
  // Blank parts are dropped, so " a, ,b," gives the list a, b.
  for (const QString& part : jobs_urls.split(',')) {
    const QString url = part.trimmed();
    if (!url.isEmpty()) c.paddleocr_api_urls.append(url);
  }
  // value(0) gives an empty string for an empty list, where first() requires at least one element.
  c.paddleocr_jobs_url = c.paddleocr_api_urls.value(0);
  c.proxy_ocr_server_url = proxy_url.trimmed();
  return c;
}

const CloudOcrCredentials& cloud_ocr_environment() {
  static const CloudOcrCredentials credentials = cloud_ocr_credentials_from(
      _env("OLVEN_AUTH_TOKEN"), _env("OLVEN_PADDLEOCR_TOKEN"), _env("PADDLEOCR_ASYNC_JOBS_URL"),
      _env("PROXY_OCR_SERVER_URL"));
  return credentials;
}

const QStringList& cloud_ocr_result_hosts() {
  static const QStringList hosts = [] {
    QStringList out;
    for (const QString& h : _env("OLVEN_PADDLEOCR_RESULT_HOSTS").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      // SkipEmptyParts drops only parts of zero length, so parts made of blanks are tested here.
      // Lower case is stored because host names do not depend on case.
      if (!h.trimmed().isEmpty()) out << h.trimmed().toLower();
    }
    return out;
  }();
  return hosts;
}

std::shared_ptr<CloudOcrClock> cloud_ocr_real_clock() {
  static const std::shared_ptr<CloudOcrClock> clock = std::make_shared<RealCloudOcrClock>();
  return clock;
}
