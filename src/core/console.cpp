// Console output shared by every thread.
#include "core/console.h"

#include <cstdio>
#include <mutex>

namespace {
// Built on first call, so printing also works from another file's static initialiser.
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_line(FILE* stream, const QString& line) noexcept {
  try {
    const QByteArray bytes = line.toUtf8();
    // One lock serves both streams, so output and error lines do not mix on a shared terminal; the
    // text is encoded beforehand to keep the hold short.
    std::lock_guard<std::mutex> guard(console_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
  } catch (...) {
  }
}
}  // namespace

void console_print(const QString& line) noexcept { write_line(stdout, line); }

void console_error(const QString& line) noexcept { write_line(stderr, line); }

void console_flush() noexcept {
  std::lock_guard<std::mutex> guard(console_mutex());
  std::fflush(stdout);
  std::fflush(stderr);
}
