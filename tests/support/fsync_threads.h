// Which threads waited for the disk: a test program that uses this records every fsync and
// rename call's thread (the real call still runs), so a test can tell that a save left the
// wait to another thread; a delay makes the disk a slow one.
#pragma once

#include <thread>
#include <vector>

std::vector<std::thread::id> fsync_threads();
void clear_fsync_threads();

// Waits up to `timeout_ms` for a first fsync after clear_fsync_threads(); the threads seen.
std::vector<std::thread::id> wait_for_fsync_threads(int timeout_ms = 10000);

// The threads that renamed a file (rename or renameat2) since clear_rename_threads().
std::vector<std::thread::id> rename_threads();
// renameat2 calls begun since the program started.
int renameat2_calls();
void clear_rename_threads();

// Every fsync and rename first sleeps this long (0: none), as on a disk other work saturates.
void set_slow_disk_ms(int ms);
