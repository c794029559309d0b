// The ALSA error handler, set through the library loaded at run time (nothing links it).
#include "platform/alsa_error_log.h"

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>

#include "core/debug_log.h"

namespace {

using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...);
using SetAlsaErrorHandler = int (*)(AlsaErrorHandler);

void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[1024] = {0};
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
  va_end(args);
  debug_log_file_only(alsa_error_line(file, line, function, err, QString::fromLocal8Bit(text)));
}

}  // namespace

QString alsa_error_line(const char* file, int line, const char* function, int err, const QString& message) {
  QString out = QStringLiteral("ALSA lib %1:%2:(%3) %4")
                    .arg(QString::fromLocal8Bit(file ? file : "?"))
                    .arg(line)
                    .arg(QString::fromLocal8Bit(function ? function : "?"), message);
  if (err != 0) out += QStringLiteral(" (错误 %1)").arg(err);
  return out;
}

bool route_alsa_errors_to_debug_log() {
  static const bool installed = [] {
    // The same library SDL and GStreamer load later by this name; it stays loaded, since the
    // handler is kept in it.
    void* lib = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    auto set = reinterpret_cast<SetAlsaErrorHandler>(::dlsym(lib, "snd_lib_error_set_handler"));
    return set && set(alsa_error_handler) == 0;
  }();
  return installed;
}
