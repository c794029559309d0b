// The AI panel's browser process: owns the web view in a window of its own, which the reader
// embeds, and speaks to the reader over the local socket the reader made for it. The engine's
// start (seconds on a loaded machine) thus never holds the reader's window.
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include "aipanel/web/ai_web_module.h"
#include "aipanel/web_helper_protocol.h"

namespace {

// Pointer positions go to the reader at most this often (its menus close on crossing the panel).
constexpr int POINTER_FORWARD_MS = 30;

class WebHelper : public QObject {
 public:
  WebHelper(const QString& socket_path, const QByteArray& token) {
    _view = new AIWebView();
    _view->setAttribute(Qt::WA_NativeWindow);
    // The keyboard stays with the reader's window (X gives the page the keys typed over it),
    // so the window keys handed back still find the reader active.
    _view->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    // Never seen (the window is embedded), but window searches by the reader's name must not find it.
    _view->setWindowTitle(QStringLiteral("AI 网页"));
    _view->setFocus();
    connect(_view, &QWebEngineView::titleChanged, this,
            [this](const QString& title) { send(web_msg::TITLE, {{QStringLiteral("title"), title}}); });
    qApp->installEventFilter(this);
    connect(&_socket, &QLocalSocket::readyRead, this, &WebHelper::on_ready_read);
    // The reader closed its end or is gone: end in order, so the profile is written out.
    connect(&_socket, &QLocalSocket::disconnected, qApp, &QCoreApplication::quit);
    _socket.connectToServer(socket_path);
    if (!_socket.waitForConnected(10000)) {
      std::fprintf(stderr, "olven-web: cannot reach the reader: %s\n", qPrintable(_socket.errorString()));
      QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(1); });
      return;
    }
    send(web_msg::HELLO, {{QStringLiteral("token"), QString::fromLatin1(token)},
                          {QStringLiteral("win"), QString::number(static_cast<qulonglong>(_view->winId()))}});
  }
  ~WebHelper() override {
    qApp->removeEventFilter(this);
    delete _view.data();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type == QEvent::KeyPress || type == QEvent::ShortcutOverride) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (!is_forwarded(key->key(), key->modifiers())) return false;
      if (type == QEvent::ShortcutOverride) {
        event->accept();
        return true;
      }
      send(web_msg::KEY, {{QStringLiteral("key"), key->key()},
                          {QStringLiteral("mods"), static_cast<int>(key->modifiers() & ~Qt::KeypadModifier)},
                          {QStringLiteral("auto"), key->isAutoRepeat()}});
      return true;
    }
    if (type == QEvent::MouseMove && qobject_cast<QWidget*>(watched)) {
      if (!_pointer_clock.isValid() || _pointer_clock.elapsed() >= POINTER_FORWARD_MS) {
        _pointer_clock.start();
        const QPoint p = static_cast<QMouseEvent*>(event)->globalPos();
        send(web_msg::POINTER, {{QStringLiteral("x"), p.x()}, {QStringLiteral("y"), p.y()}});
      }
    }
    if ((type == QEvent::Show || type == QEvent::Hide) && qobject_cast<QMenu*>(watched)) {
      send(web_msg::MENU, {{QStringLiteral("open"), type == QEvent::Show}});
    }
    return false;
  }

 private:
  bool is_forwarded(int key, Qt::KeyboardModifiers modifiers) const {
    const int mods = static_cast<int>(modifiers & ~Qt::KeypadModifier);
    if (key == Qt::Key_Escape && mods == 0) return _fullscreen;
    for (const WebForwardedKey& k : _keys)
      if (k.key == key && k.modifiers == mods) return true;
    return false;
  }

  void send(const char* kind, const QJsonObject& fields) {
    if (_socket.state() == QLocalSocket::ConnectedState)
      _socket.write(encode_web_message(QString::fromLatin1(kind), fields));
  }

  void on_ready_read() {
    for (const QJsonObject& m : _reader.feed(_socket.readAll())) handle(m);
    if (_reader.broken()) QCoreApplication::exit(1);
  }

  void handle(const QJsonObject& m) {
    const QString kind = web_message_kind(m);
    if (kind == QLatin1String(web_msg::LOAD)) {
      const QUrl url(m.value(QStringLiteral("url")).toString());
      if (url.isValid()) _view->load(url);
    } else if (kind == QLatin1String(web_msg::SHOW)) {
      // Only once the reader has made the window its child, or it would show on its own.
      if (const std::optional<QSize> size = web_view_size(m)) _view->resize(*size);
      _view->show();
      // The reader's window holds the keyboard; typing reaches the page under the pointer.
      QApplication::setActiveWindow(_view);
      _view->setFocus();
    } else if (kind == QLatin1String(web_msg::KEYS)) {
      _keys.clear();
      for (const QJsonValue& v : m.value(QStringLiteral("keys")).toArray()) {
        const QJsonArray pair = v.toArray();
        if (pair.size() == 2) _keys.push_back({pair.at(0).toInt(), pair.at(1).toInt()});
      }
      _fullscreen = m.value(QStringLiteral("fullscreen")).toBool();
    } else if (kind == QLatin1String(web_msg::CLOSE_MENU)) {
      _view->_close_context_menu();
    } else if (kind == QLatin1String(web_msg::QUIT)) {
      QCoreApplication::quit();
    }
  }

  QPointer<AIWebView> _view;
  QLocalSocket _socket;
  WebMessageReader _reader;
  std::vector<WebForwardedKey> _keys;
  bool _fullscreen = false;
  QElapsedTimer _pointer_clock;
};

}  // namespace

int main(int argc, char** argv) {
  // Ends with the reader, whatever way the reader ends; a reader that was already gone
  // before this line ran is noticed by the parent having changed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const QByteArray parent = qgetenv(WEB_HELPER_PARENT_ENV);
  if (parent.isEmpty() || parent.toLongLong() != static_cast<long long>(::getppid())) {
    std::fprintf(stderr, "olven-web: only the reader starts this program\n");
    return 2;
  }
  const QString socket_path = QString::fromLocal8Bit(qgetenv(WEB_HELPER_SOCKET_ENV));
  const QByteArray token = qgetenv(WEB_HELPER_TOKEN_ENV);
  // Not passed on to the engine's own processes.
  ::unsetenv(WEB_HELPER_TOKEN_ENV);
  if (socket_path.isEmpty() || token.isEmpty()) return 2;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  int code = 0;
  {
    WebHelper helper(socket_path, token);
    code = app.exec();
  }
  return code;
}
