// espeak-ng writes its own warnings ("espeak: No envelope", hundreds a page) to stderr. The
// process's stderr stream is replaced once by a filter that keeps those lines out of the
// console and passes every other line on to file descriptor 2; writes to the descriptor
// itself (crash reports) never go through it.
#pragma once

#include <QString>

#include <cstdint>

// Installs the filter unless it is installed; safe from any thread.
void install_engine_stderr_filter();
// Whether a line of stderr is the speech engine's own warning.
bool is_speech_engine_stderr_line(const QString& line);
// How many engine lines were kept out so far.
uint64_t engine_stderr_lines_dropped();
