#include "support/fsync_threads.h"

#include <QElapsedTimer>
#include <QThread>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

// Never destroyed: an fsync of a write's detached thread may come while the program ends.
std::mutex& g_mutex = *new std::mutex;
std::vector<std::thread::id>& g_threads = *new std::vector<std::thread::id>;
std::vector<std::thread::id>& g_rename_threads = *new std::vector<std::thread::id>;
std::atomic<int> g_slow_ms{0};

void _slow_disk() {
  if (const int ms = g_slow_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// The program's fsync: notes the calling thread, then syncs.
extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_threads.push_back(std::this_thread::get_id());
  }
  _slow_disk();
  using Sync = int (*)(int);
  static const Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
  return real ? real(fd) : 0;
}

std::vector<std::thread::id> fsync_threads() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_threads;
}

void clear_fsync_threads() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_threads.clear();
}

std::vector<std::thread::id> wait_for_fsync_threads(int timeout_ms) {
  QElapsedTimer waited;
  waited.start();
  while (fsync_threads().empty() && waited.elapsed() < timeout_ms) QThread::msleep(5);
  return fsync_threads();
}

// The program's rename: notes the calling thread, then renames.
extern "C" int rename(const char* from, const char* to) noexcept {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_rename_threads.push_back(std::this_thread::get_id());
  }
  _slow_disk();
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return real ? real(from, to) : -1;
}

std::vector<std::thread::id> rename_threads() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_rename_threads;
}

void clear_rename_threads() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_rename_threads.clear();
}

void set_slow_disk_ms(int ms) { g_slow_ms.store(ms); }
