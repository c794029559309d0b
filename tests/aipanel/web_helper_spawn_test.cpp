// The browser process is started off the GUI thread: posix_spawn returns only once the child
// has exec'd, half a second and more on a loaded machine. This program's posix_spawn stands in
// for the C library's and makes that wait long for the browser's program.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include "aipanel/remote_ai_browser.h"
#include "aipanel/web_helper_protocol.h"
#include "core/temp_dir.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

constexpr int SLOW_SPAWN_MS = 800;

// While `on`, a start of the browser's program waits SLOW_SPAWN_MS and starts a sleeper in
// its place (no display here for the real one), noting the thread that waited and the pid.
struct SlowSpawn {
  std::atomic<bool> on{false};
  std::atomic<bool> entered{false};
  std::mutex mutex;
  bool on_gui_thread = false;
  pid_t pid = -1;
  pthread_t gui{};
};
SlowSpawn& slow_spawn() {
  static SlowSpawn s;
  return s;
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Folders of this process's web sockets in the private temporary folder.
QStringList socket_folders() {
  return QDir(olven_temp_dir())
      .entryList({QStringLiteral("web-%1-*").arg(QCoreApplication::applicationPid())}, QDir::Dirs);
}

}  // namespace

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Real = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                       char* const[], char* const[]);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "posix_spawn"));
  SlowSpawn& s = slow_spawn();
  if (!s.on || !std::strstr(path, WEB_HELPER_PROGRAM)) return real(pid, path, actions, attr, argv, envp);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.on_gui_thread = pthread_equal(pthread_self(), s.gui);
  }
  s.entered = true;
  ::usleep(SLOW_SPAWN_MS * 1000);
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "60";
  char* sleeper[] = {sleep_path, seconds, nullptr};
  const int rc = real(pid, sleep_path, actions, attr, sleeper, envp);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.pid = rc == 0 ? *pid : -1;
  return rc;
}

// A panel's browser process started while the machine is slow to start processes: the GUI
// thread goes on drawing meanwhile and then takes the process; a panel closed while its
// process is being started leaves no process and no socket behind. Before, posix_spawn ran on
// the GUI thread and froze the window for as long as it took.
TEST(WebHelperSpawn, TheBrowserProcessIsStartedOffTheGuiThreadAndEndedWithAPanelGone) {
  if (web_helper_program().isEmpty()) SKIP_FOR_MISSING() << WEB_HELPER_PROGRAM << " is not beside the tests";
  SlowSpawn& s = slow_spawn();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.gui = pthread_self();
  }
  struct Off {
    ~Off() { slow_spawn().on = false; }
  } off_again;
  const QStringList folders_before = socket_folders();
  for (const bool panel_stays : {true, false}) {
    SCOPED_TRACE(panel_stays ? "panel stays" : "panel closed during the start");
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.pid = -1;
      s.on_gui_thread = false;
    }
    s.entered = false;
    s.on = true;
    // The longest the event loop went without turning while the process was started.
    qint64 longest_gap = 0;
    QElapsedTimer since_tick;
    since_tick.start();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      longest_gap = std::max(longest_gap, since_tick.restart());
    });
    ticker.start(5);
    auto* browser = new RemoteAIBrowser(nullptr);
    ASSERT_TRUE(pump_until([&] { return s.entered.load(); }, 30000));
    if (!panel_stays) {
      delete browser;
      browser = nullptr;
    }
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard<std::mutex> lock(s.mutex);
      return s.pid > 0;
    }, 30000));
    pid_t pid = -1;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      pid = s.pid;
      EXPECT_FALSE(s.on_gui_thread);
    }
    if (panel_stays) {
      EXPECT_TRUE(pump_until([&] { return browser->helper_pid() == pid; }, 30000));
      ticker.stop();
      EXPECT_LT(longest_gap, SLOW_SPAWN_MS);
      delete browser;
      ::kill(pid, SIGKILL);  // no quit reaches a sleeper
    }
    // Ended and reaped, not left running nor a zombie; its socket's folder removed.
    EXPECT_TRUE(pump_until([&] { return process_is_gone(pid); }, 30000));
    EXPECT_TRUE(pump_until([&] { return socket_folders() == folders_before; }, 30000)) << socket_folders().join(' ').toStdString();
    s.on = false;
  }
}
