// The shared state behind a CapabilityFlag, for the flag itself and for the probes that settle it.
#pragma once

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/capabilities.h"

using CapabilityWaiters = std::vector<std::pair<QPointer<QObject>, std::function<void(bool)>>>;

struct CapabilityFlag::State {
  mutable std::mutex mutex;
  std::condition_variable known_cv;
  bool value = false;
  bool pending = false;
  // Bumped by every probe start and assignment, so a late answer of an old probe is dropped.
  quint64 generation = 0;
  CapabilityWaiters waiters;

  // Under `mutex`: ends the pending state and takes the callbacks to run.
  CapabilityWaiters settle_locked(bool v) {
    value = v;
    pending = false;
    return std::move(waiters);
  }
};

// Runs each waiter on the GUI thread, where its context lives, and only while the context does.
void post_capability_known(CapabilityWaiters waiters, bool value);
