// The AI panel's browser in a process of its own (olven-web), its window embedded here. The
// reader only starts the process and steers it; the web engine's start runs there.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <vector>

#include "aipanel/ai_browser.h"
#include "aipanel/web_helper_protocol.h"
#include "core/job_runner.h"

class QLabel;
class QSocketNotifier;
struct HelperSocket;
class QLocalSocket;
class QWindow;
class SpawnedChild;

// How long a reader gives a browser process it let go to write its profile out and end
// (off the GUI thread); past it the process is killed.
constexpr int WEB_HELPER_QUIT_WAIT_MS = WEB_HELPER_END_BOUND_MS + 1000;
inline const QString WEB_HELPER_STARTING_TEXT = QStringLiteral("正在启动网页组件…");

// The browser process's program beside the reader; empty when it is not there.
QString web_helper_program();
// Whether the browser runs in its own process here: the program is there and the display is
// X11, where a window of another process can be embedded.
bool use_remote_ai_browser();

// Waits up to grace_ms for a child that was asked to end, then kills it, and reaps it: all on
// a job, so the caller never waits. When the program ends meanwhile (or has ended), the child
// is only asked to end (SIGTERM) and left to do so by itself. Takes `pidfd` (may be -1) and
// closes it.
void reap_child_off_gui_thread(qint64 pid, int pidfd, int grace_ms);

// Whether the peer of a connected local socket is the process we started, as our own user.
bool local_peer_is(int socket_fd, qint64 pid);

class RemoteAIBrowser : public QWidget, public AIBrowser {
  Q_OBJECT
 public:
  explicit RemoteAIBrowser(QWidget* parent);
  ~RemoteAIBrowser() override;

  QWidget* widget() override { return this; }
  void load(const QUrl& url) override;
  QString page_title() const override { return _title; }
  // The browser's menu lives in the other process.
  QMenu* open_context_menu() const override { return nullptr; }
  void track_context_menu(QMenu*) override {}
  bool close_context_menu() override;
  void shut_down() override { _stop_helper(WEB_HELPER_QUIT_WAIT_MS); }

  // Whether the browser's window is embedded (the process is up and has said hello).
  bool embedded() const { return _container != nullptr; }
  qint64 helper_pid() const;

 protected:
  // This widget stands for the page in the window's focus: a click in the page (told by its
  // process) or Tab gives it the focus, and the keys it then gets go on to the page.
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _start_helper();
  void _stop_helper(int wait_ms);
  void _on_new_connection();
  void _on_ready_read();
  void _handle(const QJsonObject& message);
  void _embed(quintptr window_id);
  void _send(const char* kind, const QJsonObject& fields = {});
  void _send_keys();
  void _send_show();
  void _helper_gone(const QString& why);
  void _on_socket_prepared(std::shared_ptr<HelperSocket> prepared);
  void _close_listener();
  // A key the page's process handed back: into the window's own focus widget, as if typed there.
  void _deliver_key_from_page(const QJsonObject& message);
  void _send_focus(bool on, Qt::FocusReason reason);

  SpawnedChild* _process = nullptr;
  JobId _prepare_job = 0;
  int _listen_fd = -1;
  QSocketNotifier* _listen_notifier = nullptr;
  QString _socket_folder;
  QPointer<QLocalSocket> _socket;
  QByteArray _token;
  bool _greeted = false;
  WebMessageReader _reader;
  QWindow* _foreign = nullptr;
  QWidget* _container = nullptr;
  QLabel* _notice = nullptr;
  QUrl _pending_url;
  QString _title;
  bool _menu_open = false;
  bool _fullscreen_sent = false;
  // A key from the page's process is being delivered: it goes no further back.
  bool _delivering = false;
  bool _watching_clicks = false;
};

// The window keys the browser process hands back instead of giving them to the page (the
// main window's hotkeys); set once by the window at start.
void set_ai_browser_window_keys(const std::vector<WebForwardedKey>& keys);
