#include "support/fsync_threads.h"

#include <QElapsedTimer>
#include <QThread>

#include <dlfcn.h>

#include <mutex>

namespace {

// Never destroyed: an fsync of a write's detached thread may come while the program ends.
std::mutex& g_mutex = *new std::mutex;
std::vector<std::thread::id>& g_threads = *new std::vector<std::thread::id>;

}  // namespace

// The program's fsync: notes the calling thread, then syncs.
extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_threads.push_back(std::this_thread::get_id());
  }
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
