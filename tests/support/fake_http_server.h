// A scripted HTTP/1.1 server on 127.0.0.1 (port chosen by the OS), run in its own thread, for tests.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

using FakeHeaderList = QList<QPair<QByteArray, QByteArray>>;

struct FakeHttpRequest {
  QByteArray method;
  QByteArray path;  // with the query
  FakeHeaderList headers;
  QByteArray body;
  QByteArray header(const QByteArray& name) const;
  bool has_header(const QByteArray& name) const;
};

struct FakeHttpResponse {
  // Drip: the head at once, then the body one byte every drip_interval_ms.
  enum class Action { Respond, Stall, Reset, Truncate, Drip };
  int status = 200;
  QByteArray body;
  FakeHeaderList headers;
  Action action = Action::Respond;
  int delay_ms = 0;
  int drip_interval_ms = 0;

  static FakeHttpResponse text(int status, const QByteArray& body,
                               const QByteArray& type = "application/json; charset=utf-8");
  static FakeHttpResponse redirect(int status, const QByteArray& location);
  static FakeHttpResponse stall();
  static FakeHttpResponse reset();
  static FakeHttpResponse drip(const QByteArray& body, int interval_ms);
};

using FakeHttpHandler = std::function<FakeHttpResponse(const FakeHttpRequest&)>;

class FakeHttpServerThread;

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHttpHandler handler = FakeHttpHandler());
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void set_handler(FakeHttpHandler handler);
  quint16 port() const { return _port; }
  // "http://127.0.0.1:<port>" followed by `path`.
  QString url(const QString& path = QString()) const;
  std::vector<FakeHttpRequest> requests() const;
  int request_count() const;

 private:
  friend class FakeHttpServerThread;
  FakeHttpResponse _handle(const FakeHttpRequest& request);

  mutable std::mutex _lock;
  FakeHttpHandler _handler;
  std::vector<FakeHttpRequest> _requests;
  quint16 _port = 0;
  std::unique_ptr<FakeHttpServerThread> _thread;
};

// A port on 127.0.0.1 that nothing listens on (bound briefly, then closed).
quint16 fake_closed_port();
