// Local time stamps of the program's state files.
#pragma once

#include <QString>

#include <chrono>

// Local time as ISO 8601 with microseconds and no zone ("2025-03-01T21:04:05.123456"); the
// fraction is left out when it is zero.
QString format_local_iso_time(std::chrono::system_clock::time_point when);
