// Start-up milestones: the time since the process started, and one line per milestone for
// the start-up benchmark when OLVEN_STARTUP_REPORT is set.
#pragma once

#include <QtGlobal>

// Milliseconds since the process started (measured from static initialisation).
qint64 process_uptime_ms();

// Prints "OLVEN_STARTUP <milestone> <ms>" once per milestone when OLVEN_STARTUP_REPORT is set
// ("window_shown", "first_page"); otherwise does nothing. GUI thread.
void startup_report(const char* milestone);
