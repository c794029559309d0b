/*
 * Puts a stream of its own in place of stderr, drops the lines that start like the speech engine's
 * warnings and writes the others to descriptor 2. Bytes gather in one shared buffer until a
 * newline, because only a whole line can be judged. An unfinished line therefore stays unseen
 * until its newline comes or the stream is closed.
 */
#include "platform/engine_stderr_filter.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <unistd.h>

namespace {

std::atomic<uint64_t> g_dropped{0};
std::string g_line;  // guarded by the stream's own lock

void write_all(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, data, n);
    // Gives up on an error, since there is nowhere left to report it.
    if (w <= 0) return;
    data += w;
    n -= size_t(w);
  }
}

void flush_line() {
  if (is_speech_engine_stderr_line(QString::fromUtf8(g_line.data(), int(g_line.size())))) {
    g_dropped.fetch_add(1);
  } else {
    g_line.push_back('\n');
    write_all(g_line.data(), g_line.size());
  }
  g_line.clear();
}

ssize_t filter_write(void*, const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      flush_line();
    } else {
      g_line.push_back(data[i]);
    }
  }
  return ssize_t(n);
}

int filter_close(void*) {
  if (!g_line.empty()) write_all(g_line.data(), g_line.size());
  g_line.clear();
  return 0;
}

}  // namespace

bool is_speech_engine_stderr_line(const QString& line) {
  const QString t = line.trimmed();
  return t.startsWith(QLatin1String("espeak:")) || t.startsWith(QLatin1String("Bad envelope name"));
}

void install_engine_stderr_filter() {
  static std::once_flag once;
  std::call_once(once, [] {
    cookie_io_functions_t io{};
    io.write = filter_write;
    io.close = filter_close;
    FILE* f = fopencookie(nullptr, "w", io);
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    // Text still buffered in the old stream goes out before the swap, ahead of anything written
    // through the filter.
    std::fflush(stderr);
    stderr = f;
  });
}

uint64_t engine_stderr_lines_dropped() { return g_dropped.load(); }
