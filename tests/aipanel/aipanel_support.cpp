// Shared pieces of the AI panel tests.
#include "aipanel_support.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <unistd.h>

#include "aipanel/ai_float_container.h"
#include "core/pdf_document.h"
#include "platform/capabilities.h"
#include "support/test_support.h"
#include "view/pdf_page_widget.h"

namespace {

// Set before the application object exists. The offscreen platform has no GL, so the web
// engine draws through Qt Quick's software backend; as root the engine's sandbox cannot run,
// and only the test's environment, never the program, switches it off.
struct WebEngineTestEnvironment {
  // This constructor runs through the global object below, during static initialization, so
  // everything in it has happened by the time main builds the application.
  WebEngineTestEnvironment() {
    // The last argument 0 keeps a value already present in the environment, here and for the
    // backend below, so whoever runs the tests can override both.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
} web_engine_test_environment;

}  // namespace

// The probe answers with text, and an empty answer is taken as usable.
bool web_engine_installed() { return probe_webengine().isEmpty(); }

// Only the window is owned here. The other widgets get a Qt parent beneath it and die with it, so
// the raw pointers must not be used after the window is gone.
FakeAIHost::FakeAIHost() : window(std::make_unique<QWidget>()) {
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  toolbar = new QWidget(window.get());
  // The height is fixed because show_window adds it to the requested content height.
  toolbar->setFixedHeight(40);
  auto* row = new QHBoxLayout(toolbar);
  ai_btn = new QPushButton(QStringLiteral("AI"), toolbar);
  ai_btn->setCheckable(true);
  books_btn = new QPushButton(QStringLiteral("书站"), toolbar);
  row->addWidget(books_btn);
  row->addWidget(ai_btn);
  row->addStretch();
  layout->addWidget(toolbar);
  // The container starts without a controller because the controller is itself built from this
  // host; tests attach it later with set_controller.
  content = new ContentWithFloatingAIContainer(static_cast<AIPanelController*>(nullptr), window.get());
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setContentsMargins(0, 0, 0, 0);
  content_layout->setSpacing(0);
  main = new QWidget(content);
  auto* main_layout = new QVBoxLayout(main);
  main_layout->setContentsMargins(0, 0, 0, 0);
  content_layout->addWidget(main);
  // Stretch 1 gives the content area all the height the toolbar leaves.
  layout->addWidget(content, 1);
  file_menu = new QMenu(window.get());
  file_menu->addAction(QStringLiteral("打开"));
}

FakeAIHost::~FakeAIHost() = default;

QAbstractButton* FakeAIHost::ai_toolbar_button() { return ai_btn; }
QAbstractButton* FakeAIHost::search_books_toolbar_button() { return books_btn; }

// A second call stacks another page under the first, and page and doc then refer to the newest
// one.
void FakeAIHost::open_document() {
  static int n = 0;
  TestPdfPage p;
  p.width = 300;
  p.height = 400;
  // The counter gives each call its own folder (aipanel_doc1, aipanel_doc2), so a later document
  // does not overwrite an earlier one.
  const QString path = write_test_pdf(make_test_dir(QStringLiteral("aipanel_doc%1").arg(++n)) + "/doc.pdf", {p});
  doc = std::make_shared<PDFDocument>(path);
  doc->load_pdf();
  page = new PDFPageWidget(doc, nullptr, main);
  main->layout()->addWidget(page);
}

void FakeAIHost::show_window(int content_width, int content_height) {
  // With the defaults the window becomes 1000 by 640, which leaves 600 for the content under the
  // 40 pixel toolbar.
  window->setGeometry(100, 100, content_width, content_height + toolbar->height());
  window->show();
  if (!QTest::qWaitForWindowExposed(window.get())) qWarning("test window was not exposed");
  QCoreApplication::processEvents();
}

LocalPageServer::LocalPageServer() : _server(new QTcpServer(this)) {
  // Port 0 lets the system choose a free port, which url() reads back.
  _server->listen(QHostAddress::LocalHost, 0);
  connect(_server, &QTcpServer::newConnection, this, [this] {
    // One signal can stand for several waiting connections, so the queue is drained until it
    // returns null.
    while (QTcpSocket* s = _server->nextPendingConnection()) {
      connect(s, &QTcpSocket::readyRead, this, [this, s] { _serve(s); });
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
}

LocalPageServer::~LocalPageServer() = default;

QString LocalPageServer::url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(_server->serverPort()).arg(path);
}

void LocalPageServer::_serve(QTcpSocket* socket) {
  // A request head may arrive in pieces, so the bytes so far are kept on the socket as a property
  // and joined with the new ones until the blank line appears.
  const QByteArray buffer = socket->property("head").toByteArray() + socket->readAll();
  if (!buffer.contains("\r\n\r\n")) {
    socket->setProperty("head", buffer);
    return;
  }
  const QList<QByteArray> lines = buffer.left(buffer.indexOf("\r\n\r\n")).split('\n');
  socket->setProperty("head", QByteArray());
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  Request r;
  // For "GET /menu?x=1 HTTP/1.1" this is "/menu?x=1"; a malformed first line gives an empty path
  // instead of failing.
  r.path = first.value(1);
  for (const QByteArray& line : lines) {
    // The header name matches in any letter case and its 7 characters are cut off; trimming also
    // drops the trailing carriage return.
    if (line.toLower().startsWith("cookie:")) r.cookie = line.mid(7).trimmed();
  }
  // Recorded before the lookup, so requests answered with 404 are listed too.
  requests.push_back(r);
  // The table is searched without the query, so "/menu?x=1" finds "/menu" while the recorded path
  // keeps the query.
  const QByteArray key = r.path.left(r.path.indexOf('?') < 0 ? r.path.size() : r.path.indexOf('?'));
  QByteArray out;
  if (pages.contains(key)) {
    const Page& p = pages[key];
    out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n";
    for (const QByteArray& h : p.headers) out += h + "\r\n";
    out += "Content-Length: " + QByteArray::number(p.body.size()) + "\r\n\r\n" + p.body;
  } else {
    out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  socket->write(out);
  // Qt sends the pending bytes before closing, and the disconnected signal then deletes the
  // socket.
  socket->disconnectFromHost();
}
