// Which threads waited for the disk: a test program that uses this records every fsync call's
// thread (the real fsync still runs), so a test can tell that a save left the wait to another
// thread.
#pragma once

#include <thread>
#include <vector>

std::vector<std::thread::id> fsync_threads();
void clear_fsync_threads();

// Waits up to `timeout_ms` for a first fsync after clear_fsync_threads(); the threads seen.
std::vector<std::thread::id> wait_for_fsync_threads(int timeout_ms = 10000);
