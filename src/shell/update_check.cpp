// The update check job and its pure helpers.
#include "shell/update_check.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>

#include <cstdlib>

#include "core/json_file.h"

namespace {
std::optional<QList<long long>> _numeric_components(const QString& v) {
  QList<long long> out;
  for (const QString& part : v.split(QLatin1Char('.'))) {
    const QString t = part.trimmed();
    bool ok = !t.isEmpty();
    for (const QChar c : t)
      if (!c.isDigit()) ok = false;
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
  if (!a || !b) return current < latest;
  const int n = std::max(a->size(), b->size());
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
  static const QString base = [] {
    const char* v = std::getenv("OLVEN_VERSION_SERVICE_URL");
    return v ? QString::fromUtf8(v).trimmed() : QString();
  }();
  return base;
}

QUrl version_check_url(const QString& base, QString* error) {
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
  return u.isValid() && !u.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

UpdateCheckWorker::UpdateCheckWorker(const QString& current_version, const QUrl& check_url)
    : current_version_(current_version), check_url_(check_url) {}

JobId UpdateCheckWorker::start(QObject* receiver, JobHandlers<UpdateCheckOutcome> handlers, JobRunner& runner) const {
  const UpdateCheckWorker worker = *this;
  return runner.start<UpdateCheckOutcome>(
      JobKind::UpdateCheck, receiver, [worker](JobContext& ctx) { return worker.run(ctx); }, std::move(handlers));
}

namespace {
[[noreturn]] void _fail(UpdateCheckFailure kind, const QString& message) {
  throw JobError(message, static_cast<int>(kind));
}
}  // namespace

UpdateCheckOutcome UpdateCheckWorker::run(JobContext& ctx) const {
  enum class Outcome { Done, Timeout, TooLarge, Cancelled, RedirectRefused };
  QByteArray body;
  Outcome outcome = Outcome::Done;
  QVariant status_attr;
  QNetworkReply::NetworkError net_error = QNetworkReply::NoError;
  try {
    QNetworkAccessManager nam;
    QNetworkRequest request(check_url_);
    // Follow a redirect only within the same scheme (and never to something else than http/https).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply* reply = nam.get(request);
    const QString original_scheme = check_url_.scheme().toLower();

    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::redirected, &loop, [&](const QUrl& to) {
      if (to.scheme().toLower() == original_scheme) {
        emit reply->redirectAllowed();
      } else {
        outcome = Outcome::RedirectRefused;
        loop.quit();
      }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
      outcome = Outcome::Timeout;
      loop.quit();
    });
    QTimer cancel_poll;
    QObject::connect(&cancel_poll, &QTimer::timeout, &loop, [&] {
      if (ctx.cancelled()) {
        outcome = Outcome::Cancelled;
        loop.quit();
      }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
      body += reply->readAll();
      if (body.size() > UPDATE_CHECK_MAX_BODY_BYTES) {
        outcome = Outcome::TooLarge;
        loop.quit();
      }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(timeout_ms);
    cancel_poll.start(UPDATE_CHECK_CANCEL_POLL_MS);
    if (!reply->isFinished()) loop.exec();
    if (outcome == Outcome::Done) body += reply->readAll();
    if (!reply->isFinished()) {
      QObject::disconnect(reply, nullptr, &loop, nullptr);
      reply->abort();
    }
    status_attr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    net_error = reply->error();
    delete reply;
  } catch (const std::exception& e) {
    _fail(UpdateCheckFailure::Other, QStringLiteral("检查更新失败: %1").arg(QString::fromUtf8(e.what())));
  }

  switch (outcome) {
    case Outcome::Cancelled:
      throw JobCancelled();
    case Outcome::Timeout:
      _fail(UpdateCheckFailure::Timeout, QStringLiteral("检查更新超时"));
    case Outcome::TooLarge:
      _fail(UpdateCheckFailure::TooLarge, QStringLiteral("检查更新失败: 响应过大"));
    case Outcome::RedirectRefused:
      _fail(UpdateCheckFailure::RedirectRefused, QStringLiteral("检查更新失败: 拒绝重定向到其他协议"));
    case Outcome::Done:
      break;
  }
  if (!status_attr.isValid()) {
    if (net_error == QNetworkReply::TimeoutError) _fail(UpdateCheckFailure::Timeout, QStringLiteral("检查更新超时"));
    _fail(UpdateCheckFailure::NoConnection, QStringLiteral("无法连接到服务器检查更新"));
  }
  const int status = status_attr.toInt();
  if (status != 200) _fail(UpdateCheckFailure::HttpStatus, QStringLiteral("检查更新失败: HTTP %1").arg(status));
  QString parse_error;
  const auto result = parse_version_check_body(body, &parse_error);
  if (!result) _fail(UpdateCheckFailure::BadAnswer, QStringLiteral("检查更新失败: %1").arg(parse_error));
  UpdateCheckOutcome out;
  out.latest = *result;
  out.update_available = is_newer_version(result->version, current_version_);
  return out;
}
