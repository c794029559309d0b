// The paged view's time bounds.
#include "core/render_bounds.h"

#include <atomic>

#include "core/build_slowdown.h"

namespace {

// Keeps two process-wide limits in atomics, so one thread can read them while another sets them.
// Relaxed order is enough because each value stands alone and guards no other data.
constexpr int DEFAULT_SAME_TURN_MS = 20;
constexpr int DEFAULT_TIME_LIMIT_MS = 20000 * BUILD_SLOWDOWN;
std::atomic<int> g_same_turn_ms{DEFAULT_SAME_TURN_MS};
std::atomic<int> g_time_limit_ms{DEFAULT_TIME_LIMIT_MS};

}  // namespace

int paged_render_same_turn_ms() { return g_same_turn_ms.load(std::memory_order_relaxed); }

int paged_render_time_limit_ms() { return g_time_limit_ms.load(std::memory_order_relaxed); }

void set_paged_render_same_turn_ms(int ms) {
  // Zero is kept as a real bound; only a negative value brings back the default.
  g_same_turn_ms.store(ms < 0 ? DEFAULT_SAME_TURN_MS : ms, std::memory_order_relaxed);
}

void set_paged_render_time_limit_ms(int ms) {
  g_time_limit_ms.store(ms < 0 ? DEFAULT_TIME_LIMIT_MS : ms, std::memory_order_relaxed);
}
