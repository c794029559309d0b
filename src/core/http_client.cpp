// Blocking HTTP over Qt Network, with manual redirects that keep credentials on their origin.
#include "core/http_client.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSet>
#include <QTextCodec>
#include <QThreadStorage>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

namespace {

// Performs HTTP exchanges that block the caller while a local Qt event loop drives the transfer,
// and reports failures inside the returned response. http_request checks the address, the headers
// and cancellation, then walks the hops of a redirect chain, each run by _single_hop on the
// calling thread's own network manager. One clock and one set of visited hops span the chain, and
// left_origin decides whether the next hop still carries the bearer token. The logging filter is
// process-wide and is installed once, before a request is sent. The builders prepare requests for
// http_request, and http_body_text decodes what came back.
QThreadStorage<QNetworkAccessManager*> g_thread_managers;

// One manager per thread, deleted by Qt when the thread ends.
QNetworkAccessManager* _thread_manager() {
  // A network manager may only be used on the thread that created it, so it is made on first use
  // by that thread and then kept, which lets later requests reuse its connections.
  if (!g_thread_managers.hasLocalData()) {
    auto* manager = new QNetworkAccessManager();
    // Redirects must come back as plain 3xx answers, or http_request could not judge the target
    // before it is fetched.
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    g_thread_managers.setLocalData(manager);
  }
  return g_thread_managers.localData();
}

QLoggingCategory::CategoryFilter g_previous_filter = nullptr;

// Runs the earlier filter first, so that other categories keep its settings, then overrides the
// result for Qt's network ones. Only the first ten characters are compared, so "qt.network.ssl" is
// switched off as well.
void _network_logging_filter(QLoggingCategory* category) {
  if (g_previous_filter) g_previous_filter(category);
  if (qstrncmp(category->categoryName(), "qt.network", 10) == 0) {
    category->setEnabled(QtDebugMsg, false);
    category->setEnabled(QtInfoMsg, false);
    category->setEnabled(QtWarningMsg, false);
    category->setEnabled(QtCriticalMsg, false);
  }
}

// CR and LF end a header line, so a value holding one would be read as further headers; NUL is
// refused too. An empty value passes.
bool _header_value_safe(const QByteArray& value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// One request of a redirect chain: the same method at the same address again is a loop.
QString _hop_key(const QByteArray& method, const QUrl& url) {
  return QString::fromLatin1(method) + QLatin1Char(' ') +
         url.adjusted(QUrl::NormalizePathSegments | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

bool _is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Network-layer failures, as opposed to replies whose HTTP status Qt maps onto an error code
// (400 becomes ProtocolInvalidOperationError, 404 ContentNotFoundError and so on).
bool _is_transport_error(QNetworkReply::NetworkError error, int status) {
  // Sorts by Qt's numeric ranges: codes below 200 are network and proxy errors. A 404 arrives as
  // 203 and counts as an answer, while a connection closed midway through a 200 arrives as 2 and
  // counts as a failure. Without a status, any error is a transport error.
  const int code = static_cast<int>(error);
  if (code == 0) return false;
  if (status <= 0) return true;
  const bool network_layer = code < 200 || code == QNetworkReply::ProtocolFailure;
  return network_layer;
}

// One exchange without following redirects.
HttpResponse _single_hop(const HttpRequest& request, const QByteArray& method, const QUrl& url,
                         const QByteArray& body, bool send_token, qint64 remaining_ms) {
  HttpResponse out;
  out.url = url;
  QNetworkRequest net_request(url);
  net_request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                           QNetworkRequest::ManualRedirectPolicy);
  for (const auto& h : request.headers) {
    // A redirect may have turned a POST into a bodiless GET, and the type of the dropped body must
    // not go along.
    if (body.isEmpty() && h.first.compare("Content-Type", Qt::CaseInsensitive) == 0) continue;
    net_request.setRawHeader(h.first, h.second);
  }
  if (send_token && !request.bearer_token.isEmpty()) {
    net_request.setRawHeader("Authorization", request.auth_scheme + ' ' + request.bearer_token);
  }

  QNetworkAccessManager* manager = _thread_manager();
  QNetworkReply* reply = nullptr;
  if (method == "GET") {
    reply = manager->get(net_request);
  } else if (method == "POST") {
    reply = manager->post(net_request, body);
  } else if (method == "HEAD") {
    reply = manager->head(net_request);
  } else {
    reply = manager->sendCustomRequest(net_request, method, body);
  }
  // Declared before the loop, the timers and the state captured by the handlers, so the reply is
  // destroyed after them; see the disconnect below.
  std::unique_ptr<QNetworkReply> reply_owner(reply);

  QEventLoop loop;
  QTimer idle_timer;
  idle_timer.setSingleShot(true);
  QTimer cancel_timer;
  QTimer deadline_timer;
  deadline_timer.setSingleShot(true);
  HttpErrorKind own_error = HttpErrorKind::None;
  QString own_error_text;
  qint64 received = 0;

  // The first reason wins. It is recorded before abort(), because aborting emits the reply's
  // signals at once and the handlers, entered again, must already see that the transfer was
  // stopped.
  auto stop = [&](HttpErrorKind kind, const QString& text) {
    if (own_error != HttpErrorKind::None) return;
    own_error = kind;
    own_error_text = text;
    reply->abort();
  };
  auto status_now = [&]() {
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return v.isValid() ? v.toInt() : 0;
  };
  // Restarts the inactivity timer on every sign of progress; with timeout_ms at 0 it is never
  // started. A slow but steady transfer is therefore ended only by deadline_timer.
  auto touch = [&]() {
    if (request.timeout_ms > 0) idle_timer.start(request.timeout_ms);
  };
  auto take_data = [&]() {
    if (own_error != HttpErrorKind::None) return;
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty()) return;
    // Counts pieces given to the sink as well, so max_body_bytes bounds both ways of receiving.
    // The piece that crosses the bound is neither kept nor passed on.
    received += chunk.size();
    if (request.max_body_bytes >= 0 && received > request.max_body_bytes) {
      stop(HttpErrorKind::TooLarge, QStringLiteral("响应过大"));
      return;
    }
    const int status = status_now();
    // Only a 2xx body reaches the sink; the text of an error or redirect answer stays in out.body,
    // so it cannot end up in the caller's output.
    if (request.body_sink && status >= 200 && status < 300) {
      bool accepted = false;
      try {
        accepted = request.body_sink(chunk);
      } catch (...) {
        // Exceptions must not travel through Qt's event loop. A throwing sink counts as refusing
        // the data, whereas a throwing cancel_check counts as not cancelled.
        accepted = false;
      }
      if (!accepted) stop(HttpErrorKind::Canceled, QStringLiteral("写入中止"));
    } else {
      out.body.append(chunk);
    }
  };

  QObject::connect(&idle_timer, &QTimer::timeout, &loop,
                   [&]() { stop(HttpErrorKind::Timeout, QStringLiteral("请求超时")); });
  QObject::connect(&deadline_timer, &QTimer::timeout, &loop,
                   [&]() { stop(HttpErrorKind::Timeout, QStringLiteral("请求超过总时限")); });
  QObject::connect(&cancel_timer, &QTimer::timeout, &loop, [&]() {
    bool cancel = false;
    try {
      cancel = request.cancel_check && request.cancel_check();
    } catch (...) {
      cancel = false;
    }
    if (cancel) stop(HttpErrorKind::Canceled, QStringLiteral("已取消"));
  });
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&]() {
    touch();
    take_data();
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, touch);
  QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, [&](qint64, qint64) { touch(); });
  QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 got, qint64 total) {
    touch();
    if (request.progress) {
      try {
        request.progress(got, total);
      } catch (...) {
      }
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

  // A reply that has already finished may have no further signal to end the loop, so the loop is
  // entered only while one is outstanding.
  if (!reply->isFinished()) {
    touch();
    // At least 1 ms, since a zero interval would fire on every pass of the loop.
    if (request.cancel_check) cancel_timer.start(std::max(1, request.cancel_poll_ms));
    if (remaining_ms >= 0) deadline_timer.start(static_cast<int>(std::min<qint64>(remaining_ms, INT_MAX)));
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  idle_timer.stop();
  cancel_timer.stop();
  deadline_timer.stop();
  // Collects bytes still buffered when the reply finished. It can itself set own_error, for
  // instance when the last piece exceeds the limit, so it has to run before own_error is examined.
  take_data();
  // The handlers hold references to locals that die before the reply does, so nothing the reply
  // emits during its destruction may reach them.
  QObject::disconnect(reply, nullptr, &loop, nullptr);

  out.status = status_now();
  out.headers = reply->rawHeaderPairs();
  // Our own reason takes precedence, because abort() leaves an error on the reply that would
  // otherwise be reported as a connection failure. Status and headers received so far are kept.
  if (own_error != HttpErrorKind::None) {
    out.error = own_error;
    out.error_text = own_error_text;
    return out;
  }
  const QNetworkReply::NetworkError net_error = reply->error();
  if (_is_transport_error(net_error, out.status)) {
    out.error = out.status > 0 ? HttpErrorKind::Broken : HttpErrorKind::Connection;
    // These two codes get here only without a status, as when Qt has no handler for the protocol.
    // With a status they are ordinary answers, such as a 400.
    if (net_error == QNetworkReply::ProtocolUnknownError ||
        net_error == QNetworkReply::ProtocolInvalidOperationError) {
      out.error = HttpErrorKind::Refused;
    }
    out.error_text = out.error == HttpErrorKind::Broken ? QStringLiteral("传输中断")
                                                        : QStringLiteral("连接失败");
    out.error_text += QStringLiteral(" (") + QString::number(static_cast<int>(net_error)) + ')';
  }
  return out;
}

}  // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
  for (const auto& h : headers) {
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
  }
  return {};
}

void http_silence_qt_network_logging() {
  // Installing twice would return this same filter as the previous one, and it would then call
  // itself without end.
  static std::once_flag once;
  std::call_once(once, []() { g_previous_filter = QLoggingCategory::installFilter(_network_logging_filter); });
}

bool http_url_allowed(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool http_same_origin(const QUrl& a, const QUrl& b) {
  const QString sa = a.scheme().toLower();
  const QString sb = b.scheme().toLower();
  auto port_of = [](const QUrl& u, const QString& scheme) {
    return u.port(scheme == QLatin1String("https") ? 443 : 80);
  };
  return sa == sb && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         port_of(a, sa) == port_of(b, sb);
}

HttpResponse http_request(const HttpRequest& request) {
  http_silence_qt_network_logging();
  try {
    HttpResponse refused;
    refused.error = HttpErrorKind::Refused;
    refused.url = request.url;
    if (!http_url_allowed(request.url)) {
      refused.error_text = QStringLiteral("不支持的地址");
      return refused;
    }
    if (!_header_value_safe(request.bearer_token) || !_header_value_safe(request.auth_scheme)) {
      refused.error_text = QStringLiteral("令牌含非法字符");
      return refused;
    }
    for (const auto& h : request.headers) {
      if (!_header_value_safe(h.first) || !_header_value_safe(h.second)) {
        refused.error_text = QStringLiteral("请求头含非法字符");
        return refused;
      }
    }
    {
      bool cancel = false;
      try {
        cancel = request.cancel_check && request.cancel_check();
      } catch (...) {
      }
      if (cancel) {
        HttpResponse canceled;
        canceled.error = HttpErrorKind::Canceled;
        canceled.error_text = QStringLiteral("已取消");
        canceled.url = request.url;
        return canceled;
      }
    }

    QByteArray method = request.method.toUpper();
    QUrl url = request.url;
    QByteArray body = request.body;
    bool left_origin = false;
    // With deadline_ms at -1 and timeout_ms at 0 this becomes 0, and no total bound applies.
    const int deadline_ms = request.deadline_ms < 0 ? request.timeout_ms : request.deadline_ms;
    QElapsedTimer clock;
    clock.start();
    QSet<QString> visited;
    for (int hop = 0;; ++hop) {
      qint64 remaining = -1;
      if (deadline_ms > 0) {
        // Each hop gets only what earlier ones left over: of 30000 ms, a first hop taking 12000
        // leaves 18000.
        remaining = deadline_ms - clock.elapsed();
        if (remaining <= 0) {
          HttpResponse late;
          late.error = HttpErrorKind::Timeout;
          late.error_text = QStringLiteral("请求超过总时限");
          late.url = url;
          return late;
        }
      }
      visited.insert(_hop_key(method, url));
      HttpResponse response = _single_hop(request, method, url, body, !left_origin, remaining);
      if (!response.ok() || !_is_redirect(response.status) || request.max_redirects <= 0) return response;
      const QByteArray location = response.header("Location");
      if (location.isEmpty()) return response;
      const QUrl next = url.resolved(QUrl::fromEncoded(location));
      HttpResponse bad = response;
      bad.error = HttpErrorKind::Refused;
      bad.body.clear();
      if (!http_url_allowed(next)) {
        bad.error_text = QStringLiteral("重定向到不支持的地址");
        return bad;
      }
      // Compared with the original address rather than the previous hop, since that is the origin
      // the token belongs to.
      const bool crosses = !http_same_origin(request.url, next);
      if (crosses && request.redirects == HttpRedirects::SameOrigin) {
        bad.error_text = QStringLiteral("拒绝重定向到其他地址");
        return bad;
      }
      // The method change comes before the loop check on purpose: a POST to /a answered by 303 to
      // /a continues as GET /a, which is a different hop key. 307 and 308 keep method and body,
      // and HEAD stays HEAD.
      if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.clear();
      } else if (crosses && !body.isEmpty()) {
        // A body may carry credentials of its own: never replay it to another host.
        bad.error_text = QStringLiteral("拒绝把请求正文转发到其他主机");
        return bad;
      }
      if (visited.contains(_hop_key(method, next))) {
        bad.error = HttpErrorKind::RedirectLoop;
        bad.error_text = QStringLiteral("重定向循环");
        return bad;
      }
      // With max_redirects at 10, hops 0 to 9 may be followed, so at most eleven requests are
      // sent.
      if (hop + 1 > request.max_redirects) {
        bad.error = HttpErrorKind::RedirectLoop;
        bad.error_text = QStringLiteral("重定向次数过多");
        return bad;
      }
      // Once set it stays set: in a chain from A to B and back to A, the last request goes without
      // the token too.
      left_origin = left_origin || crosses;
      url = next;
    }
  } catch (const std::exception& e) {
    HttpResponse failed;
    failed.error = HttpErrorKind::Broken;
    failed.error_text = QString::fromUtf8(e.what());
    failed.url = request.url;
    return failed;
  } catch (...) {
    HttpResponse failed;
    failed.error = HttpErrorKind::Broken;
    failed.error_text = QStringLiteral("未知错误");
    failed.url = request.url;
    return failed;
  }
}

HttpRequest make_http_get(const QUrl& url, int timeout_ms) {
  HttpRequest r;
  r.method = "GET";
  r.url = url;
  r.timeout_ms = timeout_ms;
  return r;
}

HttpRequest make_json_post(const QUrl& url, const QByteArray& json_body, int timeout_ms) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = json_body;
  r.timeout_ms = timeout_ms;
  r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  return r;
}

namespace {
// Keeps a value inside its quoted string and on its line: a"b becomes a%22b, and each CR or LF
// becomes a space.
QByteArray _form_quote(const QByteArray& value) {
  QByteArray out;
  for (char c : value) {
    if (c == '"') out += "%22";
    else if (c == '\r' || c == '\n') out += ' ';
    else out += c;
  }
  return out;
}
}  // namespace

// Part data is copied byte for byte and not searched for the boundary, so the caller must choose
// one that does not occur in it. An empty list yields just the closing line.
QByteArray build_multipart_body(const std::vector<HttpFormPart>& parts, const QByteArray& boundary) {
  QByteArray out;
  for (const HttpFormPart& part : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + _form_quote(part.name) + '"';
    if (!part.filename.isEmpty()) out += "; filename=\"" + _form_quote(part.filename) + '"';
    out += "\r\n";
    if (!part.content_type.isEmpty()) out += "Content-Type: " + _form_quote(part.content_type) + "\r\n";
    out += "\r\n";
    out += part.data;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

HttpRequest make_multipart_post(const QUrl& url, const std::vector<HttpFormPart>& parts,
                                int timeout_ms) {
  // Sixteen random bytes give 32 hex digits, so a clash with the data is practically ruled out and
  // the boundary stays within the 70 characters MIME allows.
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray boundary =
      QByteArray("olven-") + QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex();
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.timeout_ms = timeout_ms;
  r.body = build_multipart_body(parts, boundary);
  r.headers.append(qMakePair(QByteArray("Content-Type"), "multipart/form-data; boundary=" + boundary));
  return r;
}

QString http_body_text(const HttpResponse& response) {
  const QByteArray type = response.header("Content-Type");
  // The search uses a lower-cased copy, but the name is cut from the original at the same offset,
  // 8 being the length of "charset=". For text/html; Charset="gbk"; x=1 the steps below leave gbk.
  // A name Qt does not know falls through to UTF-8.
  const int at = type.toLower().indexOf("charset=");
  if (at >= 0) {
    QByteArray name = type.mid(at + 8);
    const int end = name.indexOf(';');
    if (end >= 0) name = name.left(end);
    name = name.trimmed();
    if (name.startsWith('"') && name.endsWith('"') && name.size() >= 2) name = name.mid(1, name.size() - 2);
    if (QTextCodec* codec = QTextCodec::codecForName(name)) return codec->toUnicode(response.body);
  }
  return QString::fromUtf8(response.body);
}
