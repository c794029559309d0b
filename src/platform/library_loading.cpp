/*
 * Counts the library loads in progress in one atomic number, raised and lowered by scopes that may
 * overlap on several threads, and lets a caller run an event loop until the count and the thread
 * starts are both clear.
 */
#include "platform/library_loading.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>

#include "core/thread_starts.h"

namespace {
std::atomic<int> g_loading{0};
constexpr int POLL_MS = 10;
}  // namespace

LibraryLoadScope::LibraryLoadScope() { g_loading.fetch_add(1, std::memory_order_acq_rel); }
LibraryLoadScope::~LibraryLoadScope() { g_loading.fetch_sub(1, std::memory_order_acq_rel); }

bool libraries_loading() { return g_loading.load(std::memory_order_acquire) > 0 || threads_starting(); }

void wait_out_library_loads(int bound_ms) {
  if (!libraries_loading()) return;
  QElapsedTimer waited;
  waited.start();
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    // Checked only at each tick, so a bound of 25 ms ends at about 30 ms.
    if (!libraries_loading() || waited.elapsed() >= bound_ms) loop.quit();
  });
  poll.start(POLL_MS);
  loop.exec();
}
