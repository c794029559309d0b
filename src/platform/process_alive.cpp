// Process queries through kill(pid, 0) and /proc.
#include "platform/process_alive.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <climits>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

bool process_is_alive(long long pid) {
  // kill() treats zero and negative ids as process groups, and a value above INT_MAX could turn
  // into another id in the cast.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // Signal 0 delivers nothing and only checks. EPERM means the process exists but may not be
  // signalled.
  return errno == EPERM;
}

namespace {
QString _read_exe_link(const QByteArray& link) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.constData(), buf, PATH_MAX);
  if (n <= 0) return QString();
  // readlink() adds no terminating zero, so the length comes from n.
  QString path = QFile::decodeName(QByteArray(buf, static_cast<int>(n)));
  // A rebuilt program leaves running copies pointing at the replaced file.
  const QString deleted = QStringLiteral(" (deleted)");
  if (path.endsWith(deleted)) path.chop(deleted.size());
  return path;
}
}  // namespace

QString process_executable(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return QString();
  return _read_exe_link(QByteArray("/proc/") + QByteArray::number(pid) + "/exe");
}

bool process_is_same_program(long long pid) {
  if (!process_is_alive(pid)) return false;
  const QString theirs = process_executable(pid);
  // Without this, two unreadable links would compare as equal.
  if (theirs.isEmpty()) return false;
  return theirs == _read_exe_link(QByteArrayLiteral("/proc/self/exe"));
}
