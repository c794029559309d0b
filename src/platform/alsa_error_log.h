// ALSA's library prints its own errors on stderr: without a sound card, a screenful for each
// device the audio stack opens. They go to the debug log file instead, where a real failure
// can still be read.
#pragma once

#include <QString>

// Installs our handler in the ALSA library the audio stack loads, when it is installed; true
// once it is in place. Safe from any thread; the first call does the work.
bool route_alsa_errors_to_debug_log();

// The debug log's line for one ALSA error report.
QString alsa_error_line(const char* file, int line, const char* function, int err, const QString& message);
