/*
 * Defines fsync, rename and renameat2 in the test program itself, so its calls land here before
 * they reach the C library. Each wrapper records the calling thread under one mutex, sleeps for
 * the configured delay, then forwards to the real function. Tests clear a list, run a save and
 * read back a copy; fsync has its own list, while both rename calls share one.
 */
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
// One entry per call, in order of arrival, so a thread that syncs twice appears twice.
std::vector<std::thread::id>& g_threads = *new std::vector<std::thread::id>;
std::vector<std::thread::id>& g_rename_threads = *new std::vector<std::thread::id>;
std::atomic<int> g_slow_ms{0};
std::atomic<int> g_renameat2_calls{0};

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
  // The lock is already released here, so a slow call holds up neither other threads' records nor
  // a test reading the list.
  _slow_disk();
  using Sync = int (*)(int);
  // RTLD_NEXT skips this definition; a plain lookup could find it again and recurse without end.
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
  // Empty after a timeout. The thread is recorded before the sync runs, so a non-empty result
  // doesn't mean the sync has finished.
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

// The same for renameat2 (a move that must not replace what is there).
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_rename_threads.push_back(std::this_thread::get_id());
  }
  // Counted before the real call, so failed moves count too.
  g_renameat2_calls.fetch_add(1);
  _slow_disk();
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const Renameat2 real = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
  return real ? real(from_dir, from, to_dir, to, flags) : -1;
}

int renameat2_calls() { return g_renameat2_calls.load(); }

std::vector<std::thread::id> rename_threads() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_rename_threads;
}

void clear_rename_threads() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_rename_threads.clear();
}

void set_slow_disk_ms(int ms) { g_slow_ms.store(ms); }
