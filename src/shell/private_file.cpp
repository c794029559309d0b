// Private small-file I/O with POSIX calls (O_NOFOLLOW, mkstemp, rename).
#include "shell/private_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/temp_dir.h"

namespace {
// Reads and writes small files of the current user. A write is handed to write_private_temp_file;
// a read opens the file, checks the open descriptor and then collects the bytes up to a limit,
// reporting the result as a status.
QString _errno_text() { return QString::fromLocal8Bit(std::strerror(errno)); }
}  // namespace

bool write_private_file(const QString& path, const QByteArray& data, QString* error) {
  return write_private_temp_file(path, data, error);
}

PrivateReadStatus read_private_file(const QString& path, qint64 max_bytes, QByteArray* out, QString* error) {
  const QByteArray p = QFile::encodeName(path);
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer; a symlink as last component
  // fails with ELOOP.
  const int fd = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return PrivateReadStatus::Missing;
    if (error) *error = _errno_text();
    return errno == ELOOP ? PrivateReadStatus::NotOurs : PrivateReadStatus::Failed;
  }
  struct stat st {};
  // Checks the descriptor, not the path, so the file examined is the one read.
  if (::fstat(fd, &st) != 0) {
    if (error) *error = _errno_text();
    ::close(fd);
    return PrivateReadStatus::Failed;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    if (error) *error = QStringLiteral("not a regular file of the current user");
    return PrivateReadStatus::NotOurs;
  }
  if (st.st_size > max_bytes) {
    ::close(fd);
    if (error) *error = QStringLiteral("file too large");
    return PrivateReadStatus::TooLarge;
  }
  QByteArray bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = _errno_text();
      ::close(fd);
      return PrivateReadStatus::Failed;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<int>(n));
    // The file may grow after fstat. With a limit of 100, 100 bytes pass and 101 do not.
    if (bytes.size() > max_bytes) {
      ::close(fd);
      if (error) *error = QStringLiteral("file too large");
      return PrivateReadStatus::TooLarge;
    }
  }
  ::close(fd);
  if (out) *out = bytes;
  return PrivateReadStatus::Ok;
}
