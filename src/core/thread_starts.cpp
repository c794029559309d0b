/*
 * Counts the thread starts under way in one atomic that each scope raises and lowers, so
 * overlapping starts add up.
 */
#include "core/thread_starts.h"

#include <atomic>

namespace {
std::atomic<int> g_starting{0};
}  // namespace

ThreadStartScope::ThreadStartScope() { g_starting.fetch_add(1, std::memory_order_acq_rel); }
ThreadStartScope::~ThreadStartScope() { g_starting.fetch_sub(1, std::memory_order_acq_rel); }

bool threads_starting() { return g_starting.load(std::memory_order_acquire) > 0; }
