// The start's job that loads Qt's image plugins, made slow: this program's dlopen stands in for
// the C library's and takes long for each image plugin, as on a machine whose disk other work
// saturates.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLibraryInfo>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include "core/job_runner.h"
#include "core/program_icon.h"
#include "shell/app_entry.h"
#include "shell/pdf_viewer.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

constexpr int SLOW_PLUGIN_LOAD_MS = 500;

struct SlowPluginLoads {
  std::atomic<bool> on{false};
  std::atomic<int> begun{0};
  std::atomic<int> mapped{0};  // loads ended
  std::atomic<bool> on_gui_thread{false};
  pthread_t gui{};
  std::mutex mutex;
  std::set<std::string> loaded;  // the plugins being mapped in or mapped
};
SlowPluginLoads& slow_loads() {
  static SlowPluginLoads s;
  return s;
}

}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
  using Real = void* (*)(const char*, int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "dlopen"));
  SlowPluginLoads& s = slow_loads();
  if (!s.on || !file || !std::strstr(file, "/imageformats/")) return real(file, mode);
  void* handle = real(file, mode);
  if (!handle) return handle;  // a name Qt tries first (the .avx2 build) that is not there
  {
    // Opened again once mapped, it maps nothing.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.loaded.insert(file).second) return handle;
  }
  if (pthread_equal(pthread_self(), s.gui)) s.on_gui_thread = true;
  s.begun++;
  ::usleep(SLOW_PLUGIN_LOAD_MS * 1000);
  s.mapped++;
  return handle;
}

// The window is built while the start's job is still loading the image plugins, and gets the
// program's icon once the job is done. Before, the window read its icon itself and Qt's image
// reader waited on the plugin loader's lock the job held until every plugin was loaded.
TEST(StartImagePlugins, TheWindowIsBuiltWhileTheirJobLoadsThemAndGetsItsIconAfter) {
  if (program_icon_path(QCoreApplication::applicationDirPath()).isEmpty())
    SKIP_FOR_MISSING() << "no program icon beside the tests";
  const int plugins = QDir(QLibraryInfo::location(QLibraryInfo::PluginsPath) + QStringLiteral("/imageformats"))
                          .entryList({QStringLiteral("*.so")}, QDir::Files)
                          .size();
  if (plugins < 2) SKIP_FOR_MISSING() << "fewer than two of Qt's image plugins are installed";
  ASSERT_TRUE(QGuiApplication::windowIcon().isNull());
  SlowPluginLoads& s = slow_loads();
  s.gui = pthread_self();
  s.on = true;
  struct Off {
    ~Off() { slow_loads().on = false; }
  } off_again;
  const JobId job = load_image_plugins_off_the_gui_thread();
  ASSERT_TRUE(pump_until([&] { return s.begun.load() > 0; }, 30000)) << "the job loaded no image plugin";
  QElapsedTimer built;
  built.start();
  {
    PDFViewer window;
    const int loaded_when_built = s.mapped.load();
    const qint64 build_ms = built.elapsed();
    EXPECT_LT(loaded_when_built, plugins) << "the window took " << build_ms << " ms, the job's loads "
                                          << plugins * SLOW_PLUGIN_LOAD_MS << " ms";
    EXPECT_FALSE(s.on_gui_thread.load());
    std::printf("window built in %lld ms; %d of %d plugin loads of %d ms each were done by then\n",
                static_cast<long long>(build_ms), loaded_when_built, plugins, SLOW_PLUGIN_LOAD_MS);
    ASSERT_TRUE(pump_until([&] { return !JobRunner::instance().is_running(job); }, 60000));
    EXPECT_EQ(s.mapped.load(), plugins);
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
    EXPECT_FALSE(window.windowIcon().isNull());
  }
}

// The icon read on the job has what Qt's own reading of the file gives.
TEST(StartImagePlugins, TheIconReadOnAJobHasTheFilesSizes) {
  const QString path = program_icon_path(QCoreApplication::applicationDirPath());
  if (path.isEmpty()) SKIP_FOR_MISSING() << "no program icon beside the tests";
  const QIcon read = program_icon_from_images(read_program_icon_images(path));
  ASSERT_FALSE(read.isNull());
  EXPECT_EQ(read.availableSizes(), QIcon(path).availableSizes());
  EXPECT_TRUE(read_program_icon_images(path + QStringLiteral(".missing")).isEmpty());
}
