// A first file dialog made while another thread maps a library waited on glibc's loader lock
// for the whole load (its file model starts a thread): the GUI thread now lets the load end
// with its event loop running, within a bound.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/thread_starts.h"
#include "platform/library_loading.h"

TEST(LibraryLoading, TheGuiThreadWaitsOutALoadWithItsEventLoopRunningAndWithinItsBound) {
  struct Case {
    const char* name;
    int load_ms;   // how long the other thread holds its load
    int bound_ms;  // the wait's bound
    int min_ms, max_ms;
    bool thread_start = false;  // a job thread being started instead of a library load
  };
  const Case cases[] = {
      {"the load ends first", 300, 5000, 250, 4000},
      {"the bound ends first", 1500, 300, 250, 1400},
      {"nothing loading", 0, 5000, 0, 200},
      // A job thread's start takes the loader's lock too.
      {"a job thread starting", 300, 5000, 250, 4000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> started{false};
    std::thread loader;
    if (c.load_ms > 0) {
      loader = std::thread([&] {
        std::optional<LibraryLoadScope> loading;
        std::optional<ThreadStartScope> starting;
        c.thread_start ? (void)starting.emplace() : (void)loading.emplace();
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.load_ms));
      });
      while (!started) std::this_thread::yield();
    }
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    QElapsedTimer waited;
    waited.start();
    wait_out_library_loads(c.bound_ms);
    const qint64 ms = waited.elapsed();
    tick.stop();
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LT(ms, c.max_ms);
    if (c.load_ms > 0) EXPECT_GT(ticks, 0) << "the window's timers ran during the wait";
    if (loader.joinable()) loader.join();
    EXPECT_FALSE(libraries_loading());
  }
}
