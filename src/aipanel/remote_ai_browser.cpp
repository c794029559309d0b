// The AI panel's browser in its own process (see remote_ai_browser.h).
#include "aipanel/remote_ai_browser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QProcess>
#include <QRandomGenerator>
#include <QVBoxLayout>
#include <QWindow>

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/console.h"
#include "core/debug_log.h"
#include "core/temp_dir.h"

namespace {

std::vector<WebForwardedKey>& window_keys() {
  static std::vector<WebForwardedKey> keys;
  return keys;
}

// Room for the socket's name in sockaddr_un.
constexpr int MAX_SOCKET_PATH = 100;

QByteArray random_hex(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  for (int i = 0; i < bytes; ++i) raw[i] = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return raw.toHex();
}

// A fresh 0700 folder of ours for the socket: inside the private temporary folder, or when
// that path is too long for a socket, a new one under /tmp.
QString make_socket_folder() {
  const QString name = QStringLiteral("web-%1-%2").arg(QCoreApplication::applicationPid()).arg(QString::fromLatin1(random_hex(6)));
  const QString inside = olven_temp_path(name);
  if (inside.size() + 16 < MAX_SOCKET_PATH && ::mkdir(QFile::encodeName(inside).constData(), 0700) == 0) return inside;
  QByteArray pattern = "/tmp/olven-web-XXXXXX";
  if (::mkdtemp(pattern.data())) return QFile::decodeName(pattern);
  return QString();
}

}  // namespace

void set_ai_browser_window_keys(const std::vector<WebForwardedKey>& keys) { window_keys() = keys; }

QString web_helper_program() {
  const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(WEB_HELPER_PROGRAM));
  return QFileInfo(path).isExecutable() ? path : QString();
}

bool use_remote_ai_browser() {
  return QGuiApplication::platformName() == QLatin1String("xcb") && !web_helper_program().isEmpty();
}

bool local_peer_is(int socket_fd, qint64 pid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (socket_fd < 0 || ::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return pid > 0 && cred.pid == static_cast<pid_t>(pid) && cred.uid == ::geteuid();
}

RemoteAIBrowser::RemoteAIBrowser(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _notice = new QLabel(WEB_HELPER_STARTING_TEXT, this);
  _notice->setAlignment(Qt::AlignCenter);
  _notice->setWordWrap(true);
  _notice->setStyleSheet(QStringLiteral("color: #666; font-size: 13px;"));
  layout->addWidget(_notice);
  setMouseTracking(true);
  _start_helper();
}

RemoteAIBrowser::~RemoteAIBrowser() {
  if (QWidget* w = window(); w && w != this) w->removeEventFilter(this);
  _stop_helper(WEB_HELPER_QUIT_WAIT_MS);
}

qint64 RemoteAIBrowser::helper_pid() const { return _process ? _process->processId() : 0; }

void RemoteAIBrowser::_start_helper() {
  if (_process) return;
  const QString program = web_helper_program();
  const QString folder = program.isEmpty() ? QString() : make_socket_folder();
  if (folder.isEmpty()) {
    _helper_gone(program.isEmpty() ? QStringLiteral("找不到 %1").arg(QString::fromLatin1(WEB_HELPER_PROGRAM))
                                   : QStringLiteral("无法创建私有套接字目录"));
    return;
  }
  _server = new QLocalServer(this);
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  _server->setMaxPendingConnections(1);
  const QString socket_path = folder + QStringLiteral("/s");
  QLocalServer::removeServer(socket_path);
  if (!_server->listen(socket_path)) {
    const QString why = _server->errorString();
    delete _server;
    _server = nullptr;
    QDir(folder).removeRecursively();
    _helper_gone(QStringLiteral("无法监听本地套接字: %1").arg(why));
    return;
  }
  _server->setProperty("folder", folder);
  connect(_server, &QLocalServer::newConnection, this, &RemoteAIBrowser::_on_new_connection);
  _token = random_hex(32);
  _greeted = false;
  _reader = WebMessageReader();

  _process = new QProcess(this);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(WEB_HELPER_SOCKET_ENV), socket_path);
  env.insert(QString::fromLatin1(WEB_HELPER_TOKEN_ENV), QString::fromLatin1(_token));
  env.insert(QString::fromLatin1(WEB_HELPER_PARENT_ENV), QString::number(QCoreApplication::applicationPid()));
  _process->setProcessEnvironment(env);
  // Its messages go where ours go; a pipe nobody read would stall it.
  _process->setProcessChannelMode(QProcess::ForwardedChannels);
  connect(_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) _helper_gone(QStringLiteral("进程无法启动: %1").arg(_process->errorString()));
  });
  connect(_process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
          [this](int code, QProcess::ExitStatus status) {
            _helper_gone(status == QProcess::CrashExit ? QStringLiteral("进程意外终止")
                                                       : QStringLiteral("进程已退出（代码 %1）").arg(code));
          });
  debug_log(QStringLiteral("网页组件进程启动"));
  _process->start(program, QStringList());
}

void RemoteAIBrowser::_stop_helper(int wait_ms) {
  QProcess* process = _process;
  _process = nullptr;
  if (_container && process && process->state() == QProcess::Running) {
    // The window goes back to the screen's root, unmapped, while its process still has it:
    // neither is our window's end its end, nor does it show on its own.
    _container->hide();
    if (_foreign) _foreign->setParent(nullptr);
  }
  delete _container;
  _container = nullptr;
  _foreign = nullptr;
  if (_socket) {
    _send(web_msg::QUIT);
    _socket->flush();
    _socket->disconnect(this);
    _socket->disconnectFromServer();
  }
  if (process) {
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
      // Bounded: a process that does not end in time is killed; its profile keeps what it wrote.
      if (!process->waitForFinished(wait_ms)) {
        process->kill();
        process->waitForFinished(wait_ms);
      }
    }
    // Possibly inside one of its own signals.
    process->deleteLater();
  }
  if (_server) {
    const QString folder = _server->property("folder").toString();
    _server->close();
    delete _server;
    _server = nullptr;
    if (!folder.isEmpty()) QDir(folder).removeRecursively();
  }
  if (_socket) _socket->deleteLater();
  _socket = nullptr;
  _greeted = false;
}

void RemoteAIBrowser::_helper_gone(const QString& why) {
  const bool was_running = _process || _server || _socket;
  _stop_helper(0);
  if (was_running) console_print(QStringLiteral("网页组件进程不可用: %1").arg(why));
  _title.clear();
  _menu_open = false;
  if (_notice) {
    _notice->setText(QStringLiteral("网页组件不可用: %1\n重新打开网页时将再次启动。").arg(why));
    _notice->show();
  }
}

void RemoteAIBrowser::_on_new_connection() {
  while (QLocalSocket* socket = _server ? _server->nextPendingConnection() : nullptr) {
    // One peer: the process we started, as our user. Anything else is dropped unheard.
    if (_socket || !_process || !local_peer_is(static_cast<int>(socket->socketDescriptor()), _process->processId())) {
      debug_log(QStringLiteral("网页组件套接字: 拒绝了一个连接"));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    socket->setParent(this);
    _socket = socket;
    connect(socket, &QLocalSocket::readyRead, this, &RemoteAIBrowser::_on_ready_read);
    connect(socket, &QLocalSocket::disconnected, this, [this] {
      if (_process) _helper_gone(QStringLiteral("连接已断开"));
    });
    // No second peer can come now.
    _server->close();
  }
}

void RemoteAIBrowser::_on_ready_read() {
  if (!_socket) return;
  for (const QJsonObject& m : _reader.feed(_socket->readAll())) {
    if (!_greeted) {
      // The first word must be the hello with our token, or nothing from this peer counts.
      if (web_message_kind(m) != QLatin1String(web_msg::HELLO) ||
          m.value(QStringLiteral("token")).toString().toLatin1() != _token) {
        _helper_gone(QStringLiteral("握手失败"));
        return;
      }
      _greeted = true;
    }
    _handle(m);
    if (!_socket) return;
  }
  if (_reader.broken()) _helper_gone(QStringLiteral("收到无法解析的消息"));
}

void RemoteAIBrowser::_handle(const QJsonObject& m) {
  const QString kind = web_message_kind(m);
  if (kind == QLatin1String(web_msg::HELLO)) {
    bool ok = false;
    const quintptr id = static_cast<quintptr>(m.value(QStringLiteral("win")).toString().toULongLong(&ok));
    if (!ok || id == 0) {
      _helper_gone(QStringLiteral("没有窗口"));
      return;
    }
    _send_keys();
    _embed(id);
    if (!_pending_url.isEmpty()) _send(web_msg::LOAD, {{QStringLiteral("url"), _pending_url.toString()}});
  } else if (kind == QLatin1String(web_msg::TITLE)) {
    _title = m.value(QStringLiteral("title")).toString();
  } else if (kind == QLatin1String(web_msg::KEY)) {
    // A window key typed in the page: it goes through the window's own key handling, as a key
    // typed into a child of the window would.
    const int key = m.value(QStringLiteral("key")).toInt();
    const auto mods = Qt::KeyboardModifiers(m.value(QStringLiteral("mods")).toInt());
    QKeyEvent press(QEvent::KeyPress, key, mods, QString(), m.value(QStringLiteral("auto")).toBool());
    QCoreApplication::sendEvent(this, &press);
  } else if (kind == QLatin1String(web_msg::POINTER)) {
    // The pointer over the page, for the menus that close when it crosses the panel's border.
    const QPoint global(m.value(QStringLiteral("x")).toInt(), m.value(QStringLiteral("y")).toInt());
    QMouseEvent move(QEvent::MouseMove, mapFromGlobal(global), global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(this, &move);
  } else if (kind == QLatin1String(web_msg::MENU)) {
    _menu_open = m.value(QStringLiteral("open")).toBool();
  }
}

void RemoteAIBrowser::_embed(quintptr window_id) {
  if (_container) return;
  _foreign = QWindow::fromWinId(window_id);
  if (!_foreign) {
    _helper_gone(QStringLiteral("窗口无法嵌入"));
    return;
  }
  _container = QWidget::createWindowContainer(_foreign, this);
  _container->setFocusPolicy(Qt::NoFocus);
  layout()->addWidget(_container);
  _notice->hide();
  if (isVisible()) _send_show();
  if (QWidget* w = window(); w && w != this) w->installEventFilter(this);
  debug_log(QStringLiteral("网页组件窗口已嵌入: 0x%1").arg(window_id, 0, 16));
}

void RemoteAIBrowser::_send_show() {
  if (!_container || !_greeted) return;
  // The window is shown by its process only once it is our child.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (_container && _container->isVisible())
          _send(web_msg::SHOW, {{QStringLiteral("w"), _container->width()}, {QStringLiteral("h"), _container->height()}});
      },
      Qt::QueuedConnection);
}

void RemoteAIBrowser::_send(const char* kind, const QJsonObject& fields) {
  if (_socket && _greeted && _socket->state() == QLocalSocket::ConnectedState)
    _socket->write(encode_web_message(QString::fromLatin1(kind), fields));
}

void RemoteAIBrowser::_send_keys() {
  QJsonArray keys;
  for (const WebForwardedKey& k : window_keys()) keys.append(QJsonArray{k.key, k.modifiers});
  const QWidget* w = window();
  _fullscreen_sent = w && w->isFullScreen();
  _send(web_msg::KEYS, {{QStringLiteral("keys"), keys}, {QStringLiteral("fullscreen"), _fullscreen_sent}});
}

void RemoteAIBrowser::load(const QUrl& url) {
  _pending_url = url;
  if (!_process) _start_helper();
  if (_greeted) _send(web_msg::LOAD, {{QStringLiteral("url"), url.toString()}});
}

bool RemoteAIBrowser::_close_context_menu() {
  if (!_menu_open) return false;
  _send(web_msg::CLOSE_MENU);
  _menu_open = false;
  return true;
}

void RemoteAIBrowser::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _send_show();
}

void RemoteAIBrowser::keyPressEvent(QKeyEvent* event) {
  // Keys from the page that no hotkey took go nowhere else, except Esc, which the window's
  // key table turns into leaving fullscreen.
  if (event->key() == Qt::Key_Escape) {
    event->ignore();
    return;
  }
  event->accept();
}

void RemoteAIBrowser::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

bool RemoteAIBrowser::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window() && event->type() == QEvent::WindowStateChange) {
    const bool fullscreen = window()->isFullScreen();
    if (fullscreen != _fullscreen_sent) _send_keys();
  }
  return QWidget::eventFilter(watched, event);
}
