// Export files through the atomic writer.
#include "export/export_file_write.h"

#include <QFile>
#include <QIODevice>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool ExportFileSink::write(const QByteArray& bytes) {
  if (!_failure.isEmpty()) return false;
  if (_device.write(bytes) == bytes.size()) return true;
  _failure = _device.errorString().isEmpty() ? write_failure_text(WriteFailure::Other) : _device.errorString();
  return false;
}

bool export_write_with(const QString& path, const std::function<bool(ExportFileSink&)>& writer, WriteError* error) {
  return atomic_write(
      path,
      [&](QIODevice& device) {
        ExportFileSink sink(device);
        return writer(sink) && sink.failure().isEmpty();
      },
      error);
}

bool export_write_scratch_file(const QString& path, const QByteArray& data, WriteError* error) {
  const QByteArray name = QFile::encodeName(path);
  auto fail = [&](int code) {
    if (error) *error = WriteError{write_failure_of_errno(code), QString::fromLocal8Bit(std::strerror(code))};
    return false;
  };
  // Whatever is at the name goes first (a link is removed, not followed); O_EXCL then refuses
  // one planted in between.
  if (::unlink(name.constData()) != 0 && errno != ENOENT) return fail(errno);
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  const char* at = data.constData();
  qint64 left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(name.constData());
      return fail(code);
    }
    at += n;
    left -= n;
  }
  // A full disk may show only at the close (delayed allocation on some file systems).
  if (::close(fd) != 0 && errno != EINTR) {
    const int code = errno;
    ::unlink(name.constData());
    return fail(code);
  }
  return true;
}
