// The AI panel's browser process: owns the web view in a window of its own, which the reader
// embeds, and speaks to the reader over the local socket the reader made for it. The engine's
// start (seconds on a loaded machine) thus never holds the reader's window.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLocalSocket>
#include <QMenu>
#include <QInputMethodEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "aipanel/web/ai_web_module.h"
#include "aipanel/web_helper_protocol.h"

namespace {

// Pointer positions go to the reader at most this often (its menus close on crossing the panel).
constexpr int POINTER_FORWARD_MS = 30;

// The page's view: Tab past its last field (Shift+Tab past its first) leaves the page for
// the reader's next control, as in one window, instead of going round inside the page.
class HelperWebView : public AIWebView {
 public:
  std::function<void(bool next)> on_leave;

 protected:
  bool focusNextPrevChild(bool next) override {
    if (!on_leave) return AIWebView::focusNextPrevChild(next);
    on_leave(next);
    return true;
  }
};

Qt::FocusReason focus_reason_of(const QString& name) {
  if (name == QLatin1String("tab")) return Qt::TabFocusReason;
  if (name == QLatin1String("backtab")) return Qt::BacktabFocusReason;
  if (name == QLatin1String("mouse")) return Qt::MouseFocusReason;
  return Qt::OtherFocusReason;
}

class WebHelper : public QObject {
 public:
  WebHelper(const QString& socket_path, const QByteArray& token) {
    auto* view = new HelperWebView();
    view->on_leave = [this](bool next) { send(web_msg::LEAVE, {{QStringLiteral("next"), next}}); };
    _view = view;
    _view->setAttribute(Qt::WA_NativeWindow);
    // The X keyboard focus stays with the reader's window, so the reader stays the active
    // window and its hotkeys work. X gives the keys typed over the page to this window; the
    // reader decides whose they are (focus), and this side hands on those that are not the page's.
    _view->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    // Never seen (the window is embedded), but window searches by the reader's name must not find it.
    _view->setWindowTitle(QStringLiteral("AI 网页"));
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
    // What the reader handed over is the page's: it passes untouched.
    if (_injecting) return false;
    if (type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride) {
      auto* key = static_cast<QKeyEvent*>(event);
      // The window's keys always, and every key while the reader's window has the keyboard
      // (the page box, say, with the pointer resting over the page).
      const bool window_key = is_forwarded(key->key(), key->modifiers());
      if (!window_key && _page_has_keys) return false;
      if (type == QEvent::ShortcutOverride) {
        event->accept();
        return true;
      }
      QJsonObject fields = encode_web_key(*key);
      fields.insert(QStringLiteral("window"), window_key);
      send(web_msg::KEY, fields);
      return true;
    }
    // An input method's text belongs where the keys do.
    if (type == QEvent::InputMethod && !_page_has_keys) return true;
    // Seen once per click, at its window (then again at each widget it travels through).
    if (type == QEvent::MouseButtonPress && watched->isWindowType()) {
      // A click in the page gives it the keys, at once; the reader follows.
      _page_has_keys = true;
      send(web_msg::PRESSED, {});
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

  // Where a key of the page goes: its open popup (a list of a select box), else the focus.
  QWidget* key_target() const {
    if (QWidget* popup = QApplication::activePopupWidget()) return popup->focusWidget() ? popup->focusWidget() : popup;
    if (QWidget* focus = QApplication::focusWidget()) return focus;
    if (!_view) return nullptr;
    return _view->focusProxy() ? _view->focusProxy() : _view.data();
  }

  // A key the reader's window got while the page has the keyboard, typed into the page as if
  // it had come from the keyboard here (its shortcut check first, as Qt does).
  void deliver_key(QKeyEvent key) {
    QWidget* target = key_target();
    if (!target) return;
    _injecting = true;
    if (key.type() == QEvent::KeyPress) {
      QKeyEvent shortcut(QEvent::ShortcutOverride, key.key(), key.modifiers(), key.nativeScanCode(),
                         key.nativeVirtualKey(), key.nativeModifiers(), key.text(), key.isAutoRepeat(), key.count());
      QCoreApplication::sendEvent(target, &shortcut);
    }
    QCoreApplication::sendEvent(target, &key);
    _injecting = false;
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
      // The reader's window holds the X keyboard; this window counts as active here, so the
      // page can have the keys when the reader gives them to it.
      QApplication::setActiveWindow(_view);
      if (_page_has_keys) _view->setFocus();
    } else if (kind == QLatin1String(web_msg::FOCUS)) {
      _page_has_keys = m.value(QStringLiteral("on")).toBool();
      if (_page_has_keys) {
        QApplication::setActiveWindow(_view);
        // Tab into the page goes to its first field, Shift+Tab to its last.
        _view->setFocus(focus_reason_of(m.value(QStringLiteral("reason")).toString()));
      } else if (QWidget* focus = QApplication::focusWidget()) {
        // The page's field loses its caret, as a control does when another is clicked.
        focus->clearFocus();
      }
    } else if (kind == QLatin1String(web_msg::KEY)) {
      deliver_key(decode_web_key(m));
    } else if (kind == QLatin1String(web_msg::TEXT)) {
      QInputMethodEvent commit;
      commit.setCommitString(m.value(QStringLiteral("text")).toString());
      if (QObject* target = key_target()) {
        _injecting = true;
        QCoreApplication::sendEvent(target, &commit);
        _injecting = false;
      }
    } else if (kind == QLatin1String(web_msg::KEYS)) {
      _keys.clear();
      for (const QJsonValue& v : m.value(QStringLiteral("keys")).toArray()) {
        const QJsonArray pair = v.toArray();
        if (pair.size() == 2) _keys.push_back({pair.at(0).toInt(), pair.at(1).toInt()});
      }
      _fullscreen = m.value(QStringLiteral("fullscreen")).toBool();
    } else if (kind == QLatin1String(web_msg::CLOSE_MENU)) {
      _view->close_context_menu();
    } else if (kind == QLatin1String(web_msg::QUIT)) {
      QCoreApplication::quit();
    }
  }

  QPointer<AIWebView> _view;
  QLocalSocket _socket;
  WebMessageReader _reader;
  std::vector<WebForwardedKey> _keys;
  bool _fullscreen = false;
  // The reader gave the page the keyboard (a click in it, Tab into it); until then, and after a
  // click elsewhere in the reader's window, keys typed over the page are the reader's.
  bool _page_has_keys = false;
  bool _injecting = false;
  QElapsedTimer _pointer_clock;
};

// SIGTERM (the reader ended, or the system asks) ends the process in order, as a quit does.
int g_quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  const char byte = 1;
  const ssize_t n = ::write(g_quit_pipe[1], &byte, 1);
  (void)n;
}

// Waits (bounded) until no other browser process has the profile open: one that is still
// ending is writing its cookies, and a profile opened before that reads them without the last
// login. The descriptor stays open, and the lock held, until this process has ended.
void wait_for_profile_of_previous_browser() {
  const QString folder = ai_web_profile_storage_path();
  if (folder.isEmpty() || !QDir().mkpath(folder)) return;
  const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(WEB_HELPER_PROFILE_LOCK_FILE));
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  QElapsedTimer waited;
  waited.start();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    // A previous browser that does not end in its bound does not keep the panel away.
    if (waited.elapsed() > WEB_HELPER_END_BOUND_MS + 1000) {
      std::fprintf(stderr, "olven-web: the previous browser process still holds the profile\n");
      return;
    }
    QThread::msleep(20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (::pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction quit_action {};
  quit_action.sa_handler = on_quit_signal;
  sigemptyset(&quit_action.sa_mask);
  quit_action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &quit_action, nullptr);
  // Ends with the reader, whatever way the reader ends, in order: a kill would lose the
  // cookies the engine has not written yet (a login). A reader that was already gone before
  // this line ran is noticed by the parent having changed.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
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
  QSocketNotifier quit_signal(g_quit_pipe[0], QSocketNotifier::Read);
  QObject::connect(&quit_signal, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
  wait_for_profile_of_previous_browser();
  int code = 0;
  {
    WebHelper helper(socket_path, token);
    code = app.exec();
    // The end is bounded: an engine that does not finish writing is ended by the alarm.
    ::alarm(static_cast<unsigned>((WEB_HELPER_END_BOUND_MS + 999) / 1000));
  }
  return code;
}
