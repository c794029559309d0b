// Start-up milestones: the time since the process started, and one line per milestone for
// the start-up benchmark when OLVEN_STARTUP_REPORT is set.
#pragma once

#include <QtGlobal>

#include <functional>

class QObject;

// Milliseconds since the process started (measured from static initialisation).
qint64 process_uptime_ms();

// CPU time the process has used so far, all its threads, in milliseconds (-1 when unknown).
qint64 process_cpu_ms();

// Marks a milestone ("window_shown", "first_page") as reached, runs what waits for it and,
// when OLVEN_STARTUP_REPORT is set, prints "OLVEN_STARTUP <milestone> <ms> cpu_ms=<cpu>" once.
// GUI thread.
void startup_report(const char* milestone);
bool startup_milestone_reached(const char* milestone);
// Runs `fn` on the GUI thread after `milestone`, on a later turn of the event loop than the
// one that reached it (so after the paint that reached it); at once queued when it has been
// reached already. Dropped when `context` goes first.
void after_startup_milestone(const char* milestone, QObject* context, std::function<void()> fn);
