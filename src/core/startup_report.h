// Start-up milestones: the time since the process started, and one line per milestone for
// the start-up benchmark when OLVEN_STARTUP_REPORT is set.
#pragma once

#include <QtGlobal>

#include <functional>
#include <optional>

class QObject;

// Milliseconds since the process started, the loader's time before the program's own code
// included.
qint64 process_uptime_ms();

// How long ago the process started, in ns, from the kernel's record of its start (in clock
// ticks of `tick_ns`: `ticks_elapsed_ns` is now less that record, late by up to one tick) and
// the time it has spent on a CPU or waiting for one (`on_cpu_or_queued_ns`, exact but blind to
// sleeps): the latest start both allow. 0 when neither is known.
qint64 process_age_ns(std::optional<qint64> ticks_elapsed_ns, qint64 tick_ns, std::optional<qint64> on_cpu_or_queued_ns);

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
