// The update check job and its pure helpers.
#include "shell/update_check.h"

#include <QStringList>

#include <cstdlib>

#include "core/http_client.h"
#include "core/json_file.h"

namespace {
// Asks a version service over HTTP whether a newer release exists and turns the reply into an
// outcome or a coded failure. start() hands a copy of the worker to the job runner; run() then
// makes the request, sorts transport errors, status and body into JobError codes, and compares the
// parsed version with the current one. run() does not check the address it was given:
// version_check_url() is what yields a checked one, or an empty URL.
std::optional<QList<long long>> _numeric_components(const QString& v) {
  QList<long long> out;
  for (const QString& part : v.split(QLatin1Char('.'))) {
    const QString t = part.trimmed();
    // The digit test is needed besides toLongLong, which would accept a sign: "+2" makes the
    // version non-numeric here. An empty component, as in "1..2", does so too.
    bool ok = !t.isEmpty();
    for (const QChar c : t)
      if (!c.isDigit()) ok = false;
    // toLongLong clears ok on overflow, so a component too large for 64 bits also gives nullopt.
    const long long n = ok ? t.toLongLong(&ok) : 0;
    if (!ok) return std::nullopt;
    out << n;
  }
  return out;
}
}  // namespace

bool is_newer_version(const QString& latest, const QString& current) {
  const auto a = _numeric_components(latest);
  const auto b = _numeric_components(current);
  // One non-numeric side is enough to compare both as text: "1.0.28-rc" is newer than "1.0.27"
  // because '8' sorts after '7'.
  if (!a || !b) return current < latest;
  const int n = std::max(a->size(), b->size());
  // The first differing component decides: "1.10" beats "1.9" since 10 > 9, while "1.2" and
  // "1.2.0" come out equal because the missing part counts as 0.
  for (int i = 0; i < n; ++i) {
    const long long x = i < a->size() ? a->at(i) : 0;
    const long long y = i < b->size() ? b->at(i) : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<VersionCheckResult> parse_version_check_body(const QByteArray& body, QString* error) {
  QString parse_error;
  const auto doc = json_parse(body.toStdString(), &parse_error);
  if (!doc) {
    if (error) *error = parse_error;
    return std::nullopt;
  }
  // Valid JSON of another shape, such as an array, would have no keys to read, so it is refused
  // with its own message.
  if (!doc->is_object()) {
    if (error) *error = QStringLiteral("版本信息不是 JSON 对象");
    return std::nullopt;
  }
  VersionCheckResult r;
  r.version = json_string(*doc, "version");
  r.download_url = json_string(*doc, "download_url");
  r.release_notes = json_string(*doc, "release_notes");
  r.force_update = json_bool(*doc, "force_update", false);
  return r;
}

QString version_service_base_url() {
  // Set on the first call, which C++ makes thread-safe for a local static; a later change of the
  // environment variable is not seen.
  static const QString base = [] {
    const char* v = std::getenv("OLVEN_VERSION_SERVICE_URL");
    return v ? QString::fromUtf8(v).trimmed() : QString();
  }();
  return base;
}

QUrl version_check_url(const QString& base, QString* error) {
  // Trailing slashes are dropped because VERSION_CHECK_PATH starts with one. A blank base leaves
  // the bare path, which has no host and fails the test below.
  QString b = base.trimmed();
  while (b.endsWith(QLatin1Char('/'))) b.chop(1);
  const QUrl url(b + QString::fromLatin1(VERSION_CHECK_PATH), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    if (error) *error = QStringLiteral("版本服务地址无效（仅支持 http/https）");
    return QUrl();
  }
  return url;
}

bool is_web_download_url(const QString& url) {
  const QUrl u(url.trimmed(), QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  // Validity alone is too weak, since QUrl also accepts file addresses and relative ones.
  return u.isValid() && !u.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

UpdateCheckWorker::UpdateCheckWorker(const QString& current_version, const QUrl& check_url)
    : current_version_(current_version), check_url_(check_url) {}

JobId UpdateCheckWorker::start(QObject* receiver, JobHandlers<UpdateCheckOutcome> handlers, JobRunner& runner) const {
  // The job captures this copy, so the worker may be destroyed, or its timeout_ms changed, before
  // run() begins.
  const UpdateCheckWorker worker = *this;
  return runner.start<UpdateCheckOutcome>(
      JobKind::UpdateCheck, receiver, [worker](JobContext& ctx) { return worker.run(ctx); }, std::move(handlers));
}

namespace {
// Being noreturn lets the cases in run() end without a break; the kind travels as the integer code
// of the JobError.
[[noreturn]] void _fail(UpdateCheckFailure kind, const QString& message) {
  throw JobError(message, static_cast<int>(kind));
}
}  // namespace

UpdateCheckOutcome UpdateCheckWorker::run(JobContext& ctx) const {
  HttpRequest request = make_http_get(check_url_, timeout_ms);
  // The whole check, not only a silent stretch, ends within the time-out.
  request.deadline_ms = timeout_ms;
  request.max_body_bytes = UPDATE_CHECK_MAX_BODY_BYTES;
  // Only the service's own origin may answer: a redirect elsewhere could name any host.
  request.redirects = HttpRedirects::SameOrigin;
  // Capturing ctx by reference holds because the request is a local of run() and ctx outlives it.
  request.cancel_check = [&ctx] { return ctx.cancelled(); };
  request.cancel_poll_ms = UPDATE_CHECK_CANCEL_POLL_MS;
  const HttpResponse reply = http_request(request);
  // Every error leaves by an exception, so only None reaches the status check.
  switch (reply.error) {
    case HttpErrorKind::None:
      break;
    case HttpErrorKind::Canceled:
      // A cancelled check has its own exception type, apart from the coded failures.
      throw JobCancelled();
    case HttpErrorKind::Timeout:
      _fail(UpdateCheckFailure::Timeout, QStringLiteral("检查更新超时"));
    case HttpErrorKind::Connection:
      _fail(UpdateCheckFailure::NoConnection, QStringLiteral("无法连接到服务器检查更新"));
    case HttpErrorKind::TooLarge:
      _fail(UpdateCheckFailure::TooLarge, QStringLiteral("检查更新失败: 响应过大"));
    case HttpErrorKind::RedirectLoop:
      _fail(UpdateCheckFailure::RedirectLoop, QStringLiteral("检查更新失败: %1").arg(reply.error_text));
    case HttpErrorKind::Refused:
      _fail(UpdateCheckFailure::RedirectRefused, QStringLiteral("检查更新失败: %1").arg(reply.error_text));
    case HttpErrorKind::Broken:
      _fail(UpdateCheckFailure::Other, QStringLiteral("检查更新失败: %1").arg(reply.error_text));
  }
  // Other success codes, such as 204, fail here too.
  if (reply.status != 200) _fail(UpdateCheckFailure::HttpStatus, QStringLiteral("检查更新失败: HTTP %1").arg(reply.status));
  QString parse_error;
  const auto result = parse_version_check_body(reply.body, &parse_error);
  if (!result) _fail(UpdateCheckFailure::BadAnswer, QStringLiteral("检查更新失败: %1").arg(parse_error));
  UpdateCheckOutcome out;
  out.latest = *result;
  out.update_available = is_newer_version(result->version, current_version_);
  return out;
}
