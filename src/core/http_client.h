// Blocking HTTP for worker threads: one network manager per thread, a local event loop per call.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

enum class HttpErrorKind {
  None,        // a response arrived (any status)
  Timeout,     // no progress within timeout_ms
  Connection,  // no response: refused, unreachable, reset before the status line, TLS failure
  Broken,      // the transfer broke off after the response had begun
  TooLarge,    // the body exceeded max_body_bytes
  Canceled,    // cancel_check answered true, or the body sink refused data
  Refused,     // the request was not sent: bad scheme or address, bad header, redirect refused
  RedirectLoop,  // the redirects came back to an address of the chain, or went on past max_redirects
};

enum class HttpRedirects {
  Any,         // followed to any http(s) address (the token stays on its origin)
  SameOrigin,  // followed only within the origin of the request's url; another is Refused
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  HttpHeaderList headers;
  QByteArray body;
  // Sent as "Authorization: <auth_scheme> <bearer_token>" only while the request stays on the
  // origin (scheme, host, port) of `url`; a redirect elsewhere drops it for the rest of the chain.
  QByteArray bearer_token;
  QByteArray auth_scheme = "Bearer";
  int timeout_ms = 30000;                // inactivity time-out; 0 waits for ever
  // Longest time of the whole request, redirects included, however steadily bytes come:
  // -1 the same as timeout_ms, 0 no bound.
  int deadline_ms = -1;
  HttpRedirects redirects = HttpRedirects::Any;
  qint64 max_body_bytes = 16ll << 20;    // longest body accepted; < 0 means no bound
  int max_redirects = 10;                // 0 returns the 3xx answer itself
  std::function<bool()> cancel_check;    // polled every cancel_poll_ms while the request runs
  int cancel_poll_ms = 100;
  // When set, the body of a 2xx answer is handed over in pieces instead of being kept;
  // returning false stops the transfer (Canceled).
  std::function<bool(const QByteArray&)> body_sink;
  std::function<void(qint64 received, qint64 total)> progress;
};

struct HttpResponse {
  HttpErrorKind error = HttpErrorKind::None;
  QString error_text;  // never holds a header value or a body
  int status = 0;
  QByteArray body;
  HttpHeaderList headers;
  QUrl url;  // the address that answered, after redirects

  bool ok() const { return error == HttpErrorKind::None; }
  // First header of that name (case-insensitive), empty when absent.
  QByteArray header(const QByteArray& name) const;
};

struct HttpFormPart {
  QByteArray name;
  QByteArray data;
  QByteArray filename;      // a file part when not empty
  QByteArray content_type;  // sent only when not empty
};

// Runs one request to its end on the calling thread. Never throws.
HttpResponse http_request(const HttpRequest& request);

HttpRequest make_http_get(const QUrl& url, int timeout_ms);
HttpRequest make_json_post(const QUrl& url, const QByteArray& json_body, int timeout_ms);
// A multipart/form-data POST with a fresh random boundary.
HttpRequest make_multipart_post(const QUrl& url, const std::vector<HttpFormPart>& parts,
                                int timeout_ms);
QByteArray build_multipart_body(const std::vector<HttpFormPart>& parts, const QByteArray& boundary);

// http or https with a host: the only addresses this client fetches.
bool http_url_allowed(const QUrl& url);
// Same scheme, host (case-insensitive) and effective port.
bool http_same_origin(const QUrl& a, const QUrl& b);
// The body as text, in the character set the Content-Type names (UTF-8 otherwise).
QString http_body_text(const HttpResponse& response);

// Switches Qt's own network logging off once for the process, so that no header or body
// reaches the console through it. http_request calls it; other code may call it early.
void http_silence_qt_network_logging();
