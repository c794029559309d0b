// The debug log.
#include "core/debug_log.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "core/console.h"
#include "core/temp_dir.h"

// A set but empty variable counts as on; " Off " is trimmed and lowered to "off", which gives
// false.
bool debug_log_switch_from_value(const char* value) {
  if (!value) return true;
  const QString v = QString::fromUtf8(value).trimmed().toLower();
  return !(v == QLatin1String("0") || v == QLatin1String("false") || v == QLatin1String("off") ||
           v == QLatin1String("no"));
}

// Set during static initialisation; a debug_log call from an initialiser that runs earlier sees
// false and writes nothing.
const bool DEBUG_LOG_ENABLED = debug_log_switch_from_value(std::getenv("OLVEN_DEBUG"));

QString debug_log_file_path() { return olven_temp_path(QStringLiteral("OLVEN_debug.log")); }

QString format_debug_log_line(const QDateTime& now, const QString& thread_name,
                              const QString& message) {
  // One arg call fills all three places in a single pass, so a "%1" inside the message is kept as
  // text.
  return QStringLiteral("[%1] [%2] %3")
      .arg(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), thread_name, message);
}

QString current_thread_name() {
  QThread* t = QThread::currentThread();
  if (t) {
    const QString name = t->objectName();
    if (!name.isEmpty()) return name;
    // The application object may not exist yet, hence the null test; until then an unnamed main
    // thread gets the address form below.
    if (QCoreApplication::instance() && t == QCoreApplication::instance()->thread())
      return QStringLiteral("MainThread");
  }
  return QStringLiteral("Thread-%1").arg(reinterpret_cast<quintptr>(t), 0, 16);
}

namespace {
std::mutex& debug_log_lock() {
  static std::mutex m;  // plain lock: one append at a time
  return m;
}

void _append_debug_line(const QString& message, bool to_console, const QString& file) noexcept {
  try {
    const QString line = format_debug_log_line(QDateTime::currentDateTime(), current_thread_name(), message);
    if (to_console) console_print(line);
    const QByteArray bytes = line.toUtf8() + '\n';
    // Taken only after console_print has released its own lock, so the two are never held
    // together; lines from two threads may therefore stand in different order on console and in
    // file.
    std::lock_guard<std::mutex> guard(debug_log_lock());
    const int fd = open_private_append(file);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    (void)ignored;
    ::close(fd);
  } catch (...) {
  }
}
}  // namespace

void debug_log_to(const QString& message, bool enabled, const QString& file) noexcept {
  if (enabled) _append_debug_line(message, true, file);
}

void debug_log_file_only(const QString& message) noexcept {
  if (!DEBUG_LOG_ENABLED) return;
  // Building the path can throw before the append function's own try is entered, and an exception
  // leaving a noexcept function would end the program.
  try {
    _append_debug_line(message, false, debug_log_file_path());
  } catch (...) {
  }
}

void debug_log(const QString& message) noexcept {
  if (!DEBUG_LOG_ENABLED) return;
  try {
    debug_log_to(message, true, debug_log_file_path());
  } catch (...) {
  }
}
