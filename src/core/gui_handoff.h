// Calls handed to another thread's event loop (the GUI thread's, mostly). Qt's event queue and
// its locks are not instrumented, so ThreadSanitizer would not see that what a thread wrote
// before posting happens before the posted call runs; these hand-overs tell it.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

#if defined(OLVEN_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

// One hand-over seen by ThreadSanitizer: release at the post, acquire at the receive, both on
// the same address. No code in other builds.
inline void handoff_release([[maybe_unused]] const void* at) {
#if defined(OLVEN_SANITIZE_THREAD)
  __tsan_release(const_cast<void*>(at));
#endif
}

inline void handoff_acquire([[maybe_unused]] const void* at) {
#if defined(OLVEN_SANITIZE_THREAD)
  __tsan_acquire(const_cast<void*>(at));
#endif
}

// Runs the calls posted to it (post_handoff), on the thread it lives in.
class HandoffReceiver : public QObject {
 protected:
  bool event(QEvent* e) override;
};

// Any thread: queues fn to `receiver`'s thread. A call dropped undelivered (its receiver
// destroyed first) is destroyed without running.
void post_handoff(HandoffReceiver* receiver, std::function<void()> fn);

// Any thread: runs fn on the GUI thread, unless `context` is gone by then. Without an
// application object nothing runs.
void post_to_gui(QPointer<QObject> context, std::function<void()> fn);
