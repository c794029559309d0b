// Console output shared by every thread: whole lines, UTF-8, never interleaved.
#pragma once

#include <QString>

// Prints one line to standard output (the program's status console). Never throws.
void console_print(const QString& line) noexcept;
// Prints one line to standard error.
void console_error(const QString& line) noexcept;
// Flushes both streams (called at shutdown).
void console_flush() noexcept;
