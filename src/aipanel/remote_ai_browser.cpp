// The AI panel's browser in its own process (see remote_ai_browser.h).
#include "aipanel/remote_ai_browser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QRandomGenerator>
#include <QTimer>
#include <QVBoxLayout>
#include <QElapsedTimer>
#include <QWindow>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <unistd.h>

extern char** environ;

#include "core/console.h"
#include "core/job_runner.h"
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


// Removes a socket folder of ours and what is in it (the socket file).
void remove_socket_folder(const QString& folder) {
  const QByteArray f = QFile::encodeName(folder);
  ::unlink((f + "/s").constData());
  ::rmdir(f.constData());
}

}  // namespace

// The helper's socket and its process, made on a job: a 0700 folder with a listening socket in
// it, and the helper started with its name. Whoever drops it unused (a panel closed before it
// came) ends the helper and removes the folder, off the GUI thread.
struct HelperSocket {
  QString program;
  QString folder;
  int fd = -1;
  QString error;
  pid_t pid = -1;  // the helper, until the panel takes it
  int pidfd = -1;
  QByteArray token;  // the hello it must start with
  QString spawn_error;
  HelperSocket() = default;
  HelperSocket(const HelperSocket&) = delete;
  HelperSocket& operator=(const HelperSocket&) = delete;
  ~HelperSocket();
};

namespace {

void make_helper_socket(HelperSocket* s) {
  s->program = web_helper_program();
  if (s->program.isEmpty()) {
    s->error = QStringLiteral("找不到 %1").arg(QString::fromLatin1(WEB_HELPER_PROGRAM));
    return;
  }
  s->folder = make_socket_folder();
  if (s->folder.isEmpty()) {
    s->error = QStringLiteral("无法创建私有套接字目录");
    return;
  }
  const QByteArray path = QFile::encodeName(s->folder + QStringLiteral("/s"));
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path) {
    s->error = QStringLiteral("无法监听本地套接字: 路径过长");
    return;
  }
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  s->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The folder is ours alone (0700): only our user can reach the socket in it.
  if (s->fd < 0 || ::bind(s->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->fd, 1) != 0) {
    s->error = QStringLiteral("无法监听本地套接字: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
  }
}

void remove_socket_folder_off_the_gui_thread(const QString& folder) {
  JobRunner& runner = JobRunner::instance();
  if (runner.is_shut_down()) {
    remove_socket_folder(folder);  // the program's end: the window is already gone
    return;
  }
  runner.start<int>(JobKind::Other, nullptr, [folder](JobContext&) {
    remove_socket_folder(folder);
    return 0;
  }, JobHandlers<int>{});
}

// Starts `program` with posix_spawn: the reader's address space is not copied for it (a fork
// of a big, many-threaded process waits on its page tables, seconds under load). The caller
// waits until the child has exec'd (vfork), which a loaded machine makes half a second and
// more: this runs on a job. `envp` is the child's whole environment.
bool spawn_child(const QString& program, std::vector<QByteArray> envp_entries, pid_t* pid_out, int* pidfd_out,
                 QString* error) {
  const QByteArray path = QFile::encodeName(program);
  std::vector<char*> envp;
  for (QByteArray& entry : envp_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  QByteArray arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Signals as a fresh program has them, whatever the reader's threads block or catch.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.constData(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = QString::fromLocal8Bit(std::strerror(rc));
    return false;
  }
  *pid_out = pid;
  *pidfd_out = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return true;
}

// This process's environment without the entries named in `names`.
std::vector<QByteArray> environment_without(const std::vector<QByteArray>& names) {
  std::vector<QByteArray> entries;
  for (char** e = environ; e && *e; ++e) {
    const QByteArray entry(*e);
    const QByteArray name = entry.left(entry.indexOf('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) entries.push_back(entry);
  }
  return entries;
}

}  // namespace

HelperSocket::~HelperSocket() {
  if (fd >= 0) ::close(fd);
  if (pid > 0) {
    // Started for a panel that is gone: it has nobody to talk to.
    ::kill(pid, SIGKILL);
    reap_child_off_gui_thread(pid, pidfd, 0);
  } else if (pidfd >= 0) {
    ::close(pidfd);
  }
  if (!folder.isEmpty()) remove_socket_folder_off_the_gui_thread(folder);
}

// A child of ours whose end is seen through a pidfd on the event loop.
class SpawnedChild : public QObject {
 public:
  explicit SpawnedChild(QObject* parent) : QObject(parent) {}
  ~SpawnedChild() override {
    on_end = nullptr;
    if (running()) {
      ::kill(_pid, SIGKILL);
      wait_for_end(1000);
    }
    if (_pidfd >= 0) ::close(_pidfd);
  }

  // Takes a started child (and its pidfd, -1 when the kernel gives none).
  void adopt(pid_t pid, int pidfd) {
    _pid = pid;
    _pidfd = pidfd;
    if (_pidfd >= 0) {
      auto* notifier = new QSocketNotifier(_pidfd, QSocketNotifier::Read, this);
      _watch = notifier;
      connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
        notifier->setEnabled(false);
        reap();
      });
    } else {
      // A kernel without pidfds: looked at twice a second.
      auto* poll_timer = new QTimer(this);
      _watch = poll_timer;
      connect(poll_timer, &QTimer::timeout, this, [this] { reap(); });
      poll_timer->start(500);
    }
  }
  // Hands the running child over to reap_child_off_gui_thread: this object no longer watches,
  // kills or reaps it.
  void hand_over(int grace_ms) {
    if (!running()) return;
    if (auto* notifier = qobject_cast<QSocketNotifier*>(_watch)) notifier->setEnabled(false);
    if (auto* timer = qobject_cast<QTimer*>(_watch)) timer->stop();
    delete _watch;
    _watch = nullptr;
    on_end = nullptr;
    reap_child_off_gui_thread(_pid, _pidfd, grace_ms);
    _pid = -1;
    _pidfd = -1;
  }
  qint64 pid() const { return _pid; }
  bool running() const { return _pid > 0 && !_ended; }
  void kill() {
    if (running()) ::kill(_pid, SIGKILL);
  }
  // At most `ms`; true once the child has ended and been reaped.
  bool wait_for_end(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (running()) {
      if (reap()) break;
      const int left = ms - static_cast<int>(timer.elapsed());
      if (left <= 0) break;
      if (_pidfd >= 0) {
        pollfd p{_pidfd, POLLIN, 0};
        ::poll(&p, 1, left);
      } else {
        ::usleep(10000);
      }
    }
    return !running();
  }
  // Runs on the GUI thread with the wait status when the child ends by itself.
  std::function<void(int status)> on_end;

 private:
  bool reap() {
    if (!running()) return true;
    int status = 0;
    const pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == 0) return false;
    _ended = true;
    if (auto handler = on_end) handler(status);
    return true;
  }
  pid_t _pid = -1;
  int _pidfd = -1;
  bool _ended = false;
  QObject* _watch = nullptr;
};

void reap_child_off_gui_thread(qint64 pid, int pidfd, int grace_ms) {
  if (pid <= 0) return;
  const auto child = static_cast<pid_t>(pid);
  auto reaped = [child] {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    return r == child || (r < 0 && errno == ECHILD);
  };
  // Until the child has ended, `ms` has passed or `stop` says so.
  auto wait_for = [reaped, pidfd](int ms, const std::function<bool()>& stop) {
    QElapsedTimer timer;
    timer.start();
    while (!reaped()) {
      const int left = ms - static_cast<int>(timer.elapsed());
      if (left <= 0 || stop()) return false;
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, std::min(left, 100));
      } else {
        ::usleep(10000);
      }
    }
    return true;
  };
  JobRunner& runner = JobRunner::instance();
  if (runner.is_shut_down()) {
    // The reader is ending: the child was told to quit and ends in order by itself, within its
    // own bound (it is asked again at the reader's end). A kill would lose what its engine has
    // not written yet, the site's login among it.
    ::kill(child, SIGTERM);
    if (pidfd >= 0) ::close(pidfd);
    return;
  }
  runner.start<int>(JobKind::Other, QCoreApplication::instance(), [child, pidfd, grace_ms, wait_for](JobContext& ctx) {
    const CancelToken token = ctx.token();
    // Bounded: a process that does not end in time is killed; its profile keeps what it wrote.
    // When the reader ends meanwhile, the child is left to end by itself, as above.
    if (!wait_for(std::max(grace_ms, 0), [&token] { return token.cancelled(); }) && !token.cancelled()) {
      ::kill(child, SIGKILL);
      wait_for(2000, [] { return false; });
    }
    if (pidfd >= 0) ::close(pidfd);
    return 0;
  }, JobHandlers<int>{});
}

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
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  _start_helper();
}

RemoteAIBrowser::~RemoteAIBrowser() {
  if (QWidget* w = window(); w && w != this) w->removeEventFilter(this);
  if (_watching_clicks) qApp->removeEventFilter(this);
  _stop_helper(WEB_HELPER_QUIT_WAIT_MS);
}

qint64 RemoteAIBrowser::helper_pid() const { return _process ? _process->pid() : 0; }

void RemoteAIBrowser::_start_helper() {
  if (_process || _prepare_job != 0) return;
  // Read here: the GUI thread's setenv would free what a job reads.
  std::vector<QByteArray> env = environment_without(
      {WEB_HELPER_SOCKET_ENV, WEB_HELPER_TOKEN_ENV, WEB_HELPER_PARENT_ENV});
  env.push_back(QByteArray(WEB_HELPER_PARENT_ENV) + '=' + QByteArray::number(QCoreApplication::applicationPid()));
  // The folder, the listening socket and the process are made off the GUI thread: mkdir, bind
  // and the folder's removal wait on the disk's journal, a second and more when the disk is
  // busy, and posix_spawn returns only once the child has exec'd.
  _prepare_job = JobRunner::instance().start<std::shared_ptr<HelperSocket>>(
      JobKind::Other, this,
      [env = std::move(env)](JobContext& ctx) mutable {
        auto s = std::make_shared<HelperSocket>();
        make_helper_socket(s.get());
        // A panel gone meanwhile gets no process.
        if (!s->error.isEmpty() || ctx.token().cancelled()) return s;
        s->token = random_hex(32);
        env.push_back(QByteArray(WEB_HELPER_SOCKET_ENV) + '=' + QFile::encodeName(s->folder + QStringLiteral("/s")));
        env.push_back(QByteArray(WEB_HELPER_TOKEN_ENV) + '=' + s->token);
        debug_log(QStringLiteral("网页组件进程启动"));
        // Its messages go where ours go (the descriptors are inherited).
        if (!spawn_child(s->program, std::move(env), &s->pid, &s->pidfd, &s->spawn_error) && s->spawn_error.isEmpty())
          s->spawn_error = QStringLiteral("未知错误");
        return s;
      },
      JobHandlers<std::shared_ptr<HelperSocket>>{
          [this](JobId id, std::shared_ptr<HelperSocket> prepared) {
            if (id != _prepare_job) return;  // stopped meanwhile: it cleans up after itself
            _prepare_job = 0;
            _on_socket_prepared(std::move(prepared));
          },
          [this](JobId id, const JobFailure& failure) {
            if (id != _prepare_job) return;
            _prepare_job = 0;
            _helper_gone(QStringLiteral("无法创建私有套接字目录: %1").arg(failure.message));
          },
          {}});
}

void RemoteAIBrowser::_on_socket_prepared(std::shared_ptr<HelperSocket> prepared) {
  if (!prepared->error.isEmpty()) {
    _helper_gone(prepared->error);
    return;
  }
  _listen_fd = prepared->fd;
  prepared->fd = -1;
  _socket_folder = prepared->folder;
  prepared->folder.clear();
  _listen_notifier = new QSocketNotifier(_listen_fd, QSocketNotifier::Read, this);
  connect(_listen_notifier, &QSocketNotifier::activated, this, [this] { _on_new_connection(); });
  _token = prepared->token;
  _greeted = false;
  _reader = WebMessageReader();
  if (prepared->pid <= 0) {
    _helper_gone(QStringLiteral("进程无法启动: %1").arg(prepared->spawn_error));
    return;
  }
  auto* child = new SpawnedChild(this);
  child->adopt(prepared->pid, prepared->pidfd);
  prepared->pid = -1;
  prepared->pidfd = -1;
  child->on_end = [this](int status) {
    _helper_gone(WIFSIGNALED(status) ? QStringLiteral("进程意外终止（信号 %1）").arg(WTERMSIG(status))
                                     : QStringLiteral("进程已退出（代码 %1）").arg(WEXITSTATUS(status)));
  };
  _process = child;
}

void RemoteAIBrowser::_close_listener() {
  delete _listen_notifier;
  _listen_notifier = nullptr;
  if (_listen_fd >= 0) ::close(_listen_fd);
  _listen_fd = -1;
  if (!_socket_folder.isEmpty()) remove_socket_folder_off_the_gui_thread(_socket_folder);
  _socket_folder.clear();
}

void RemoteAIBrowser::_stop_helper(int wait_ms) {
  SpawnedChild* process = _process;
  _process = nullptr;
  if (_container && process && process->running()) {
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
    process->on_end = nullptr;
    // Its end is waited for off the GUI thread: a window that closes does not freeze on it.
    process->hand_over(wait_ms);
    // Possibly inside its own end notice.
    process->deleteLater();
  }
  // A socket and process still being made are dropped with their job's result, which ends
  // the process and removes the socket.
  if (_prepare_job != 0) JobRunner::instance().cancel(_prepare_job);
  _prepare_job = 0;
  _close_listener();
  if (_socket) _socket->deleteLater();
  _socket = nullptr;
  _greeted = false;
}

void RemoteAIBrowser::_helper_gone(const QString& why) {
  const bool was_running = _process || _listen_fd >= 0 || _socket;
  _stop_helper(0);
  if (was_running) console_print(QStringLiteral("网页组件进程不可用: %1").arg(why));
  _title.clear();
  _menu_open = false;
  if (_notice) {
    _notice->setText(QStringLiteral("网页组件不可用: %1\n再次打开 AI 面板时将重新启动。").arg(why));
    _notice->show();
  }
}

void RemoteAIBrowser::_on_new_connection() {
  while (_listen_fd >= 0) {
    const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more waiting (EAGAIN) or a peer that went before it was taken
    }
    // One peer: the process we started, as our user. Anything else is dropped unheard.
    if (_socket || !_process || !local_peer_is(fd, _process->pid())) {
      debug_log(QStringLiteral("网页组件套接字: 拒绝了一个连接"));
      ::close(fd);
      continue;
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
      ::close(fd);
      delete socket;
      _helper_gone(QStringLiteral("无法使用本地套接字"));
      return;
    }
    _socket = socket;
    connect(socket, &QLocalSocket::readyRead, this, &RemoteAIBrowser::_on_ready_read);
    connect(socket, &QLocalSocket::disconnected, this, [this] {
      if (_process) _helper_gone(QStringLiteral("连接已断开"));
    });
    // No second peer can come now.
    _close_listener();
    if (socket->bytesAvailable() > 0) _on_ready_read();
    return;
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
    if (hasFocus()) _send_focus(true, Qt::OtherFocusReason);
    _embed(id);
    if (!_pending_url.isEmpty()) _send(web_msg::LOAD, {{QStringLiteral("url"), _pending_url.toString()}});
  } else if (kind == QLatin1String(web_msg::TITLE)) {
    _title = m.value(QStringLiteral("title")).toString();
  } else if (kind == QLatin1String(web_msg::KEY)) {
    _deliver_key_from_page(m);
  } else if (kind == QLatin1String(web_msg::PRESSED)) {
    // A click in the page: the page has the keys until a click elsewhere in the window.
    if (QWidget* w = window(); w && !w->isActiveWindow()) w->activateWindow();
    if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  } else if (kind == QLatin1String(web_msg::LEAVE)) {
    // Tab went past the page's last field: on to the window's next control.
    if (hasFocus()) focusNextPrevChild(m.value(QStringLiteral("next")).toBool(true));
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

bool RemoteAIBrowser::close_context_menu() {
  if (!_menu_open) return false;
  _send(web_msg::CLOSE_MENU);
  _menu_open = false;
  return true;
}

void RemoteAIBrowser::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A process that ended is started again when the panel is opened again, with its page.
  if (!_process && !_pending_url.isEmpty()) {
    _notice->setText(WEB_HELPER_STARTING_TEXT);
    _start_helper();
  }
  _send_show();
}

void RemoteAIBrowser::_deliver_key_from_page(const QJsonObject& m) {
  QWidget* w = window();
  if (!w) return;
  QKeyEvent key = decode_web_key(m);
  // A window key typed in the page (its hotkeys) or, while the window has the keyboard, any
  // key typed with the pointer over the page: it goes through the window's own key handling,
  // to the control that has the focus (the page box, say), as a key typed there would.
  QWidget* target = QApplication::focusWidget();
  if (!target || target->window() != w) target = w;
  if (target == this && !m.value(QStringLiteral("window")).toBool()) {
    // The page had not heard yet that it has the keys: they are its own.
    _send(web_msg::KEY, encode_web_key(key));
    return;
  }
  _delivering = true;
  if (key.type() == QEvent::KeyPress) {
    QKeyEvent shortcut(QEvent::ShortcutOverride, key.key(), key.modifiers(), key.nativeScanCode(), key.nativeVirtualKey(),
                       key.nativeModifiers(), key.text(), key.isAutoRepeat(), key.count());
    QCoreApplication::sendEvent(target, &shortcut);
  }
  QCoreApplication::sendEvent(target, &key);
  _delivering = false;
}

void RemoteAIBrowser::_send_focus(bool on, Qt::FocusReason reason) {
  QString why = QStringLiteral("other");
  if (reason == Qt::TabFocusReason) why = QStringLiteral("tab");
  if (reason == Qt::BacktabFocusReason) why = QStringLiteral("backtab");
  if (reason == Qt::MouseFocusReason) why = QStringLiteral("mouse");
  _send(web_msg::FOCUS, {{QStringLiteral("on"), on}, {QStringLiteral("reason"), why}});
}

bool RemoteAIBrowser::event(QEvent* event) {
  // Tab and Shift+Tab move between the page's fields while the page has the keys; leaving
  // its last field comes back from the page.
  if (event->type() == QEvent::KeyPress && hasFocus() && !_delivering) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
        !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
      keyPressEvent(key);
      return true;
    }
  }
  return QWidget::event(event);
}

void RemoteAIBrowser::keyPressEvent(QKeyEvent* event) {
  if (_delivering) {
    // A window key from the page that no hotkey took goes nowhere else, except Esc, which the
    // window's key table turns into leaving fullscreen.
    if (event->key() == Qt::Key_Escape) {
      event->ignore();
      return;
    }
    event->accept();
    return;
  }
  // Typed in the window while the page has the keys (the pointer anywhere): the page's.
  _send(web_msg::KEY, encode_web_key(*event));
  event->accept();
}

void RemoteAIBrowser::keyReleaseEvent(QKeyEvent* event) {
  if (!_delivering) _send(web_msg::KEY, encode_web_key(*event));
  event->accept();
}

void RemoteAIBrowser::inputMethodEvent(QInputMethodEvent* event) {
  if (!event->commitString().isEmpty()) _send(web_msg::TEXT, {{QStringLiteral("text"), event->commitString()}});
  event->accept();
}

QVariant RemoteAIBrowser::inputMethodQuery(Qt::InputMethodQuery query) const {
  if (query == Qt::ImEnabled) return true;
  if (query == Qt::ImCursorRectangle) return QRect(width() / 2, height() / 2, 1, 1);
  return QWidget::inputMethodQuery(query);
}

void RemoteAIBrowser::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  _send_focus(true, event->reason());
  // A click elsewhere in the window takes the keys back: the clicks are watched meanwhile.
  if (!_watching_clicks) {
    qApp->installEventFilter(this);
    _watching_clicks = true;
  }
}

void RemoteAIBrowser::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  _send_focus(false, event->reason());
  if (_watching_clicks) {
    qApp->removeEventFilter(this);
    _watching_clicks = false;
  }
}

void RemoteAIBrowser::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

bool RemoteAIBrowser::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && hasFocus()) {
    // A click elsewhere in this window (the page's own clicks never come here): the window
    // takes the keys back; a control that takes focus on a click then takes it as usual.
    auto* target = qobject_cast<QWidget*>(watched);
    if (target && target->window() == window() && target != this && !isAncestorOf(target))
      window()->setFocus(Qt::MouseFocusReason);
    return false;
  }
  if (watched == window() && event->type() == QEvent::WindowStateChange) {
    const bool fullscreen = window()->isFullScreen();
    if (fullscreen != _fullscreen_sent) _send_keys();
  }
  return QWidget::eventFilter(watched, event);
}
