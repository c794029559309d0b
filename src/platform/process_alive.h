// Whether a process id names a live process, and whether that process is this same program.
#pragma once

#include <QString>

// True when a process with this id exists (also one of another user).
bool process_is_alive(long long pid);

// The program a process runs (/proc/<pid>/exe, without a " (deleted)" mark); empty when
// it cannot be read.
QString process_executable(long long pid);

// True when the process is alive and runs the same executable as the calling process, so a
// reused id of an unrelated process does not count as a running instance.
bool process_is_same_program(long long pid);
