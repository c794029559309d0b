// The debug log: time-stamped lines to the console and OLVEN_debug.log, from any thread.
#pragma once

#include <QDateTime>
#include <QString>

// The switch, read once from OLVEN_DEBUG: off for "0", "false", "off", "no" (trimmed,
// any case); on otherwise and when unset.
extern const bool DEBUG_LOG_ENABLED;

// The rule behind DEBUG_LOG_ENABLED; nullptr means the variable is unset.
bool debug_log_switch_from_value(const char* value);

// OLVEN_debug.log in the private temporary folder.
QString debug_log_file_path();

// "[2025-03-01 21:04:05.123] [thread] message" (milliseconds cut, not rounded).
QString format_debug_log_line(const QDateTime& now, const QString& thread_name,
                              const QString& message);

// The calling thread's name: its QThread object name, "MainThread" for the GUI thread.
QString current_thread_name();

// Writes one line while the switch is on; never throws, blocks at most one append.
void debug_log(const QString& message) noexcept;

// As debug_log, but to the file alone: for a library's own chatter that has no place on the
// console yet must stay readable.
void debug_log_file_only(const QString& message) noexcept;

// As debug_log, with an explicit switch and file (for tests).
void debug_log_to(const QString& message, bool enabled, const QString& file) noexcept;
