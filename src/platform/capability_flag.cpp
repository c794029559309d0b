// Capability flags: "not known yet" until a probe answers. Apart from the probes, so that a
// program that only reads a flag (the conversion helper) links none of the engines they load.
#include "platform/capability_flag_state.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>

#include "core/gui_handoff.h"

namespace {

// Without an application object no thread counts as the GUI thread, so a read made then waits like
// one on a job.
bool on_gui_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace

// Takes the list by value, so the caller's lock is already released and each callback can be moved
// into its posted call.
void post_capability_known(CapabilityWaiters waiters, bool value) {
  for (auto& w : waiters) {
    if (!w.second) continue;
    post_to_gui(w.first, [fn = std::move(w.second), value] { fn(value); });
  }
}

CapabilityFlag::CapabilityFlag() : state_(std::make_shared<State>()) {}
// Leaves pending false, so the flag is settled from the start and its reads never wait.
CapabilityFlag::CapabilityFlag(bool value) : CapabilityFlag() { state_->value = value; }

bool CapabilityFlag::value() const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Tested before the thread, so the GUI thread also gets the real answer once there is one; only
  // a pending flag reads as true there.
  if (!state_->pending) return state_->value;
  if (on_gui_thread()) return true;
  if (state_->known_cv.wait_for(lock, std::chrono::milliseconds(CAPABILITY_FIRST_USE_WAIT_MS),
                                [this] { return !state_->pending; }))
    return state_->value;
  return true;
}

CapabilityFlag& CapabilityFlag::operator=(bool value) {
  CapabilityWaiters waiters;
  {
    // Settling and raising the generation share one lock, so a probe still running finds its
    // generation outdated whenever it answers. The waiters are taken out here and posted after the
    // unlock.
    std::lock_guard<std::mutex> lock(state_->mutex);
    waiters = state_->settle_locked(value);
    ++state_->generation;
  }
  state_->known_cv.notify_all();
  post_capability_known(std::move(waiters), value);
  return *this;
}

CapabilityState CapabilityFlag::state() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->pending) return CapabilityState::NotKnownYet;
  return state_->value ? CapabilityState::Present : CapabilityState::Missing;
}

bool CapabilityFlag::wait_known(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // A negative timeout becomes 0, which only looks at the present state.
  return state_->known_cv.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)),
                                   [this] { return !state_->pending; });
}

void CapabilityFlag::when_known(QObject* context, std::function<void(bool present)> fn) const {
  bool value = false;
  {
    // The pending test and the queueing share one lock: an answer coming between them would take
    // the waiters without this one, and the callback would never run.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->pending) {
      state_->waiters.emplace_back(QPointer<QObject>(context), std::move(fn));
      return;
    }
    value = state_->value;
  }
  CapabilityWaiters one;
  one.emplace_back(QPointer<QObject>(context), std::move(fn));
  post_capability_known(std::move(one), value);
}

CapabilityFlag MULTIMEDIA_AVAILABLE;
CapabilityFlag WEBVIEW2_AVAILABLE;
CapabilityFlag EPUB_SUPPORT;
CapabilityFlag TTS_AVAILABLE;
CapabilityFlag OCR_AVAILABLE;
CapabilityFlag WINDOWS_OCR_AVAILABLE;
CapabilityFlag SCREENSHOT_AVAILABLE;

