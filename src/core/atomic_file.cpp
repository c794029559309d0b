// Atomic file writes: an unnamed file in the target's folder, given a name and renamed over the
// path itself, so a symbolic link at the path is replaced and never written through.
#include "core/atomic_file.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString _errno_text(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

QString _folder_of(const QString& path) {
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return QStringLiteral(".");
  return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString _name_of(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

QByteArray _scratch_name(const QString& path) {
  const quint32 r = QRandomGenerator::system()->generate();
  return QFile::encodeName(_folder_of(path) + QStringLiteral("/.") + _name_of(path) + QLatin1Char('.') +
                           QString::number(r, 36) + QStringLiteral(".tmp"));
}

// An open file beside `path` that no one else can see yet; *named holds its name once it has
// one (the fallback for file systems without O_TMPFILE names it at once).
int _open_scratch(const QString& path, QByteArray* named, int* code) {
  const QByteArray folder = QFile::encodeName(_folder_of(path));
  // The usual mode of a new file (0666 less the umask), as for any file the user makes.
  int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *code = errno;
    return -1;
  }
  for (int tries = 0; tries < 16; ++tries) {
    const QByteArray name = _scratch_name(path);
    fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      *named = name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  *code = errno;
  return -1;
}

// Gives an unnamed file a name beside `path`.
bool _name_scratch(int fd, const QString& path, QByteArray* named, int* code) {
  const QByteArray proc = "/proc/self/fd/" + QByteArray::number(fd);
  for (int tries = 0; tries < 16; ++tries) {
    const QByteArray name = _scratch_name(path);
    if (::linkat(AT_FDCWD, proc.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
      *named = name;
      return true;
    }
    if (errno != EEXIST) break;
  }
  *code = errno;
  return false;
}

// The scratch file as a device; it keeps the system's error code of a failed write, so that a
// full disk is told as such.
class FdWriter : public QIODevice {
 public:
  explicit FdWriter(int fd) : _fd(fd) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
  int failure() const { return _failure; }
  // Writes what is still held; false after a failure.
  bool drain() {
    if (_failure == 0 && !_held.isEmpty() && _put(_held.constData(), _held.size())) _held.clear();
    return _failure == 0;
  }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    if (_failure != 0) return -1;
    if (_held.size() + size < HOLD_BYTES) {
      _held.append(data, static_cast<int>(size));
      return size;
    }
    if (!drain() || !_put(data, size)) return -1;
    return size;
  }

 private:
  static constexpr qint64 HOLD_BYTES = 64 * 1024;
  bool _put(const char* data, qint64 size) {
    qint64 done = 0;
    while (done < size) {
      const ssize_t n = ::write(_fd, data + done, static_cast<size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        _failure = n < 0 ? errno : ENOSPC;
        setErrorString(atomic_write_error_text(_failure));
        return false;
      }
      done += n;
    }
    return true;
  }

  int _fd;
  int _failure = 0;
  QByteArray _held;
};

}  // namespace

QString atomic_write_error_text(int code) {
  const QString detail = _errno_text(code);
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      return QStringLiteral("磁盘空间不足（%1）").arg(detail);
    case EACCES:
    case EPERM:
    case EROFS:
      return QStringLiteral("没有写入权限（%1）").arg(detail);
    default:
      return detail;
  }
}

static bool _atomic_write(const QString& path, int mode, const std::function<bool(QIODevice&)>& writer, QString* error);

bool atomic_write_with(const QString& path, const std::function<bool(QIODevice&)>& writer, QString* error) {
  return _atomic_write(path, -1, writer, error);
}

bool atomic_write_with_mode(const QString& path, unsigned mode, const std::function<bool(QIODevice&)>& writer,
                            QString* error) {
  return _atomic_write(path, static_cast<int>(mode & 07777), writer, error);
}

static bool _atomic_write(const QString& path, int mode, const std::function<bool(QIODevice&)>& writer, QString* error) {
  QByteArray named;
  int code = 0;
  const int fd = _open_scratch(path, &named, &code);
  if (fd < 0) {
    if (error) *error = atomic_write_error_text(code);
    return false;
  }
  auto give_up = [&](const QString& text) {
    ::close(fd);
    if (!named.isEmpty()) ::unlink(named.constData());
    if (error && !text.isEmpty()) *error = text;
    return false;
  };
  try {
    // The mode of the file being replaced carries over, as an editor's save keeps it.
    struct stat old {};
    if (mode >= 0) {
      ::fchmod(fd, static_cast<mode_t>(mode));
    } else if (::lstat(QFile::encodeName(path).constData(), &old) == 0 && S_ISREG(old.st_mode) &&
               old.st_uid == ::geteuid()) {
      ::fchmod(fd, old.st_mode & 07777);
    }
    FdWriter device(fd);
    if (error) error->clear();
    const bool written = writer(device) && device.drain();
    if (device.failure() != 0) return give_up(atomic_write_error_text(device.failure()));
    if (!written) return give_up(error && !error->isEmpty() ? *error : QStringLiteral("写入被中止"));
    // On disk before the rename, so a power loss leaves the old file or the whole new one.
    if (::fsync(fd) != 0) return give_up(atomic_write_error_text(errno));
    if (named.isEmpty() && !_name_scratch(fd, path, &named, &code)) return give_up(atomic_write_error_text(code));
    if (::rename(named.constData(), QFile::encodeName(path).constData()) != 0)
      return give_up(atomic_write_error_text(errno));
    named.clear();
    ::close(fd);
    return true;
  } catch (const std::exception& e) {
    return give_up(QString::fromUtf8(e.what()));
  }
}

bool atomic_write_file(const QString& path, const QByteArray& data, QString* error) {
  return atomic_write_with(
      path,
      [&](QIODevice& dev) {
        if (dev.write(data) != data.size()) {
          if (error) *error = dev.errorString();
          return false;
        }
        return true;
      },
      error);
}
