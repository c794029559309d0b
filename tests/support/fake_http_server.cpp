// A scripted HTTP/1.1 server for tests: one thread, one QTcpServer on 127.0.0.1.
#include "support/fake_http_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>

#include <future>

// Serves scripted HTTP answers to tests from a background thread. Constructing FakeHttpServer
// starts the thread and blocks until it reports its port. From then on each connection collects
// bytes until _parse_request finds a whole request, _handle logs it and asks the test's handler
// for an answer, and _send or _drip writes that answer and closes the connection. The handler and
// the request log are shared with the test's thread, so _lock guards both.
QByteArray FakeHttpRequest::header(const QByteArray& name) const {
  for (const auto& h : headers) {
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
  }
  return {};
}

bool FakeHttpRequest::has_header(const QByteArray& name) const {
  for (const auto& h : headers) {
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

FakeHttpResponse FakeHttpResponse::text(int status, const QByteArray& body, const QByteArray& type) {
  FakeHttpResponse r;
  r.status = status;
  r.body = body;
  if (!type.isEmpty()) r.headers.append(qMakePair(QByteArray("Content-Type"), type));
  return r;
}

FakeHttpResponse FakeHttpResponse::redirect(int status, const QByteArray& location) {
  FakeHttpResponse r;
  r.status = status;
  r.headers.append(qMakePair(QByteArray("Location"), location));
  return r;
}

FakeHttpResponse FakeHttpResponse::stall() {
  FakeHttpResponse r;
  r.action = Action::Stall;
  return r;
}

FakeHttpResponse FakeHttpResponse::drip(const QByteArray& body, int interval_ms) {
  FakeHttpResponse r = text(200, body);
  r.action = Action::Drip;
  r.drip_interval_ms = interval_ms;
  return r;
}

FakeHttpResponse FakeHttpResponse::reset() {
  FakeHttpResponse r;
  r.action = Action::Reset;
  return r;
}

namespace {

QByteArray _reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A complete request in `buffer`, or false while more bytes are needed.
bool _parse_request(QByteArray* buffer, FakeHttpRequest* out) {
  const int end = buffer->indexOf("\r\n\r\n");
  if (end < 0) return false;
  // Splitting on the line feed leaves a carriage return at the end of each line, which the
  // trimmed() calls remove.
  const QList<QByteArray> lines = buffer->left(end).split('\n');
  if (lines.isEmpty()) return false;
  const QList<QByteArray> first = lines[0].trimmed().split(' ');
  FakeHttpRequest r;
  // value() gives an empty array for a missing part, so a malformed first line does not index out
  // of range.
  r.method = first.value(0);
  r.path = first.value(1);
  qint64 length = 0;
  for (int i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const int colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    r.headers.append(qMakePair(name, value));
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
  }
  // Nothing is taken from the buffer until head and body are both there, so the caller can add
  // bytes and parse again from the start. With the blank line at 80 and a length of 10, it needs
  // 80 + 4 + 10 = 94 bytes.
  if (buffer->size() < end + 4 + length) return false;
  r.body = buffer->mid(end + 4, static_cast<int>(length));
  buffer->remove(0, end + 4 + static_cast<int>(length));
  *out = r;
  return true;
}

void _drip(QTcpSocket* socket, const FakeHttpResponse& response) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + _reason(response.status) + "\r\n";
  for (const auto& h : response.headers) head += h.first + ": " + h.second + "\r\n";
  head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  socket->write(head);
  socket->flush();
  // The socket owns the timer, so a client that hangs up early ends the drip along with the
  // socket.
  auto* timer = new QTimer(socket);
  // The count is shared because this function returns before the first tick.
  auto sent = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body = response.body]() {
    // Closing takes a tick of its own: a 3-byte body is sent in three ticks and the fourth
    // disconnects.
    if (*sent >= body.size()) {
      timer->stop();
      socket->disconnectFromHost();
      return;
    }
    socket->write(body.mid((*sent)++, 1));
    socket->flush();
  });
  timer->start(std::max(1, response.drip_interval_ms));
}

void _send(QTcpSocket* socket, const FakeHttpResponse& response) {
  if (response.action == FakeHttpResponse::Action::Drip) {
    _drip(socket, response);
    return;
  }
  QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + _reason(response.status) + "\r\n";
  for (const auto& h : response.headers) head += h.first + ": " + h.second + "\r\n";
  // Truncate promises 1000 bytes more than it sends: a 200-byte body is announced as 1200, so the
  // client sees the connection close too early.
  const qint64 announced = response.body.size() + (response.action == FakeHttpResponse::Action::Truncate ? 1000 : 0);
  head += "Content-Length: " + QByteArray::number(announced) + "\r\nConnection: close\r\n\r\n";
  socket->write(head + response.body);
  socket->flush();
  // Closes only after the pending bytes are written, unlike the abort() used for Reset.
  socket->disconnectFromHost();
}

}  // namespace

// Creates the listening socket inside run(), so its connections and their callbacks belong to this
// thread and its event loop. The handler runs here too, so a slow one holds up every connection.
class FakeHttpServerThread : public QThread {
 public:
  explicit FakeHttpServerThread(FakeHttpServer* owner) : _owner(owner) {}
  std::promise<quint16> ready;

 protected:
  void run() override {
    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
      // Port 0 reports the failure; without it the constructor would wait on the promise.
      ready.set_value(0);
      return;
    }
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server]() {
      // One signal may stand for several waiting connections, so the queue is emptied.
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
          buffer->append(socket->readAll());
          FakeHttpRequest request;
          if (!_parse_request(buffer.get(), &request)) return;
          const FakeHttpResponse response = _owner->_handle(request);
          switch (response.action) {
            case FakeHttpResponse::Action::Stall:
              // The socket stays open and silent, so the client has to give up by itself.
              return;
            case FakeHttpResponse::Action::Reset:
              socket->abort();
              return;
            default:
              break;
          }
          if (response.delay_ms > 0) {
            // With the socket as context, the delayed send is dropped if the socket is deleted
            // first.
            QTimer::singleShot(response.delay_ms, socket, [socket, response]() { _send(socket, response); });
          } else {
            _send(socket, response);
          }
        });
      }
    });
    // Reported only after the connection callback is in place.
    ready.set_value(server.serverPort());
    exec();
  }

 private:
  FakeHttpServer* _owner;
};

FakeHttpServer::FakeHttpServer(FakeHttpHandler handler) : _handler(std::move(handler)) {
  _thread = std::make_unique<FakeHttpServerThread>(this);
  std::future<quint16> port = _thread->ready.get_future();
  _thread->start();
  _port = port.get();
}

FakeHttpServer::~FakeHttpServer() {
  // Ends the event loop, then waits, so the thread no longer uses this object when its members are
  // destroyed.
  _thread->quit();
  _thread->wait();
  // The server thread's last writes are seen through the lock: ThreadSanitizer does not see
  // QThread::wait's.
  std::lock_guard<std::mutex> guard(_lock);
}

void FakeHttpServer::set_handler(FakeHttpHandler handler) {
  // Takes effect from the next request; one already being answered keeps the handler it copied.
  std::lock_guard<std::mutex> guard(_lock);
  _handler = std::move(handler);
}

QString FakeHttpServer::url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1").arg(_port) + path;
}

std::vector<FakeHttpRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _requests;
}

int FakeHttpServer::request_count() const {
  std::lock_guard<std::mutex> guard(_lock);
  return static_cast<int>(_requests.size());
}

// Logs the request before calling the handler, so a handler that asks for request_count() on the
// first request gets 1. The handler is copied under the lock but called outside it, because it may
// call back into this server and the mutex cannot be locked twice by one thread.
FakeHttpResponse FakeHttpServer::_handle(const FakeHttpRequest& request) {
  FakeHttpHandler handler;
  {
    std::lock_guard<std::mutex> guard(_lock);
    _requests.push_back(request);
    handler = _handler;
  }
  if (!handler) return FakeHttpResponse::text(404, "not scripted", "text/plain");
  return handler(request);
}

quint16 fake_closed_port() {
  QTcpServer probe;
  probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
  // Must be read before close(), after which serverPort() gives 0.
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}
