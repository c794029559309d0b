// Export files through a temporary name beside the target and a rename.
#include "export/export_file_write.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString _errno_text(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

ExportWriteError _error_of(int e) { return ExportWriteError{export_write_failure_of_errno(e), _errno_text(e)}; }

// The mode a new file gets from the process's umask (read once: asking for it changes it).
mode_t _new_file_mode() {
  static const mode_t mode = [] {
    QFile status(QStringLiteral("/proc/self/status"));
    mode_t mask = 022;
    if (status.open(QIODevice::ReadOnly)) {
      for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Umask:")) {
          bool ok = false;
          const uint v = line.mid(6).trimmed().toUInt(&ok, 8);
          if (ok) mask = mode_t(v);
        }
      }
    }
    return mode_t(0666 & ~mask);
  }();
  return mode;
}

bool _write_all(int fd, const char* data, qint64 size, int* error_number) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size_t(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error_number = errno;
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

// Opens a fresh temporary file beside `path`; -1 with *error when it cannot.
int _open_temporary(const QString& path, QString* temporary, ExportWriteError* error) {
  const QFileInfo info(path);
  const QString dir = info.absolutePath();
  if (!QFileInfo(dir).isDir()) {
    if (error) *error = ExportWriteError{ExportWriteFailure::NoFolder, _errno_text(ENOENT)};
    return -1;
  }
  // Hidden, and named after the target so that a leftover says whose it was.
  // Within the file system's 255-byte name limit.
  QByteArray name = QFile::encodeName(QStringLiteral(".") + info.fileName()).left(240);
  QByteArray templ = QFile::encodeName(dir) + '/' + name + ".XXXXXX.part";
  const int fd = ::mkostemps(templ.data(), 5, O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = _error_of(errno);
    return -1;
  }
  *temporary = QFile::decodeName(templ);
  return fd;
}

// The old file's permissions stay; a new file gets the usual ones.
void _set_mode(int fd, const QString& path) {
  struct stat st {};
  const QByteArray target = QFile::encodeName(path);
  const mode_t mode = (::lstat(target.constData(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 07777)
                                                                                       : _new_file_mode();
  (void)::fchmod(fd, mode);
}

// Flushes and closes `fd`, then renames; removes the temporary file on any failure.
bool _finish(int fd, const QString& temporary, const QString& path, ExportWriteError* error) {
  const QByteArray tmp = QFile::encodeName(temporary);
  int e = 0;
  // A full disk may show only here (delayed allocation): a file counts once it is on disk.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) e = errno;
  if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
  if (e == 0 && ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.constData());
    if (error) *error = _error_of(e);
    return false;
  }
  return true;
}

}  // namespace

ExportWriteFailure export_write_failure_of_errno(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return ExportWriteFailure::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return ExportWriteFailure::NoPermission;
    case ENOENT:
    case ENOTDIR:
      return ExportWriteFailure::NoFolder;
    default:
      return ExportWriteFailure::Other;
  }
}

QString export_write_failure_text(ExportWriteFailure kind) {
  switch (kind) {
    case ExportWriteFailure::DiskFull:
      return QStringLiteral("磁盘空间不足");
    case ExportWriteFailure::NoPermission:
      return QStringLiteral("没有写入权限");
    case ExportWriteFailure::NoFolder:
      return QStringLiteral("文件夹不存在");
    case ExportWriteFailure::None:
    case ExportWriteFailure::Other:
      break;
  }
  return QStringLiteral("写入失败");
}

QString export_write_error_message(const ExportWriteError& error) {
  const QString cause = export_write_failure_text(error.kind);
  return error.detail.isEmpty() ? cause : cause + QStringLiteral("（") + error.detail + QStringLiteral("）");
}

bool ExportFileSink::write(const QByteArray& bytes) {
  if (_error.kind != ExportWriteFailure::None) return false;
  int e = 0;
  if (_write_all(_fd, bytes.constData(), bytes.size(), &e)) return true;
  _error = _error_of(e);
  return false;
}

void ExportFileSink::fail(ExportWriteFailure kind, const QString& detail) {
  if (_error.kind == ExportWriteFailure::None) _error = ExportWriteError{kind, detail};
}

bool export_write_with(const QString& path, const std::function<bool(ExportFileSink&)>& writer,
                       ExportWriteError* error) {
  QString temporary;
  const int fd = _open_temporary(path, &temporary, error);
  if (fd < 0) return false;
  _set_mode(fd, path);
  ExportFileSink sink(fd);
  bool ok = false;
  try {
    ok = writer(sink);
  } catch (...) {
    ::close(fd);
    ::unlink(QFile::encodeName(temporary).constData());
    throw;
  }
  if (!ok || sink.error().kind != ExportWriteFailure::None) {
    ::close(fd);
    ::unlink(QFile::encodeName(temporary).constData());
    if (error) {
      *error = sink.error();
      if (error->kind == ExportWriteFailure::None) *error = ExportWriteError{ExportWriteFailure::Other, QString()};
    }
    return false;
  }
  return _finish(fd, temporary, path, error);
}

bool export_write_file(const QString& path, const QByteArray& data, ExportWriteError* error) {
  return export_write_with(path, [&](ExportFileSink& sink) { return sink.write(data); }, error);
}

QString export_temporary_path_beside(const QString& path, ExportWriteError* error) {
  QString temporary;
  const int fd = _open_temporary(path, &temporary, error);
  if (fd < 0) return QString();
  ::close(fd);
  return temporary;
}

bool export_commit_file(const QString& temporary, const QString& path, ExportWriteError* error) {
  const QByteArray tmp = QFile::encodeName(temporary);
  const int fd = ::open(tmp.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int e = errno;
    ::unlink(tmp.constData());
    if (error) *error = _error_of(e);
    return false;
  }
  _set_mode(fd, path);
  return _finish(fd, temporary, path, error);
}
