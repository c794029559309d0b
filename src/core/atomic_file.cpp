// Atomic file writes: an unnamed file in the target's folder, given a name and renamed over the
// path itself, so a symbolic link at the path is replaced and never written through.
#include "core/atomic_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>

#include "core/job_runner.h"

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
  // Within the file system's 255-byte name limit, cut where a character begins, so that the
  // name reads back as it was written.
  QByteArray name = QFile::encodeName(QStringLiteral(".") + _name_of(path));
  if (name.size() > 240) {
    int cut = 240;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.truncate(cut);
  }
  return QFile::encodeName(_folder_of(path)) + '/' + name + '.' + QByteArray::number(r, 36) + ".tmp";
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
        setErrorString(write_error_message(WriteError{write_failure_of_errno(_failure), _errno_text(_failure)}));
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

WriteError _error_of(int code) { return WriteError{write_failure_of_errno(code), _errno_text(code)}; }

bool _fail(WriteError* error, const WriteError& e) {
  if (error) *error = e;
  return false;
}

// The mode of the file being replaced carries over, as an editor's save keeps it; `mode` when
// it is not negative.
void _give_mode(int fd, const QString& path, int mode) {
  struct stat old {};
  if (mode >= 0) {
    ::fchmod(fd, static_cast<mode_t>(mode & 07777));
  } else if (::lstat(QFile::encodeName(path).constData(), &old) == 0 && S_ISREG(old.st_mode) &&
             old.st_uid == ::geteuid()) {
    ::fchmod(fd, old.st_mode & 07777);
  }
}

// Closes a file (and the one it replaced) when the last holder lets go, so a sync that never
// runs still frees both.
struct _PlacedFile {
  int fd;
  int replaced;
  _PlacedFile(int f, int r) : fd(f), replaced(r) {}
  _PlacedFile(const _PlacedFile&) = delete;
  _PlacedFile& operator=(const _PlacedFile&) = delete;
  ~_PlacedFile() {
    ::close(fd);
    if (replaced >= 0) ::close(replaced);
  }
};

// Syncs and closes a file that is already in place, off the caller's thread; closing `replaced`
// there too frees the file it replaced (a rename over it would free it on the caller's thread,
// where freeing its blocks may wait for the disk). The sync is a job: making a thread would
// take the dynamic loader's lock, which a job loading an engine holds for the whole load.
void _sync_and_close_in_background(int fd, int replaced) {
  auto file = std::make_shared<_PlacedFile>(fd, replaced);
  // A job from any thread (the state writer's too): a thread of its own would outlive main.
  if (QCoreApplication::instance()) {
    JobRunner& runner = JobRunner::instance();
    if (!runner.is_shut_down()) {
      const JobId id = runner.start<int>(JobKind::Other, nullptr, [file](JobContext&) {
        ::fsync(file->fd);
        return 0;
      }, JobHandlers<int>{});
      // Only a cache's newest write is at stake: the end of the program does not wait for a
      // slow disk. A refused start has dropped its copy; ours closes the files.
      runner.abandon_at_exit(id);
      return;
    }
  }
  try {
    std::thread([file] { ::fsync(file->fd); }).detach();
  } catch (const std::system_error&) {
    // No thread: the system writes it back in its own time; `file` closes both.
  }
}

// Puts the whole scratch file in place under `path` and closes it; on failure removes it.
bool _put_in_place(int fd, QByteArray named, const QString& path, WriteError* error,
                   WriteSync sync = WriteSync::BeforeRename) {
  int code = 0;
  // On disk before the rename, so a power loss leaves the old file or the whole new one; a full
  // disk may show only here (delayed allocation), which a background sync does not report.
  // Some file systems cannot sync at all.
  if (sync == WriteSync::BeforeRename && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) code = errno;
  if (code == 0 && named.isEmpty() && !_name_scratch(fd, path, &named, &code)) named.clear();
  const int replaced = sync == WriteSync::InBackground
                           ? ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                           : -1;
  if (code == 0 && ::rename(named.constData(), QFile::encodeName(path).constData()) != 0) code = errno;
  if (code == 0 && sync == WriteSync::InBackground) {
    _sync_and_close_in_background(fd, replaced);
    return true;
  }
  if (replaced >= 0) ::close(replaced);
  ::close(fd);
  if (code == 0) return true;
  if (!named.isEmpty()) ::unlink(named.constData());
  return _fail(error, _error_of(code));
}

bool _text_result(bool ok, const WriteError& e, QString* error) {
  if (ok || !error) return ok;
  // A writer that gave up may have said why.
  if (e.kind != WriteFailure::Aborted || error->isEmpty()) *error = write_error_message(e);
  return false;
}

bool _atomic_write_text(const QString& path, int mode, const std::function<bool(QIODevice&)>& writer,
                        QString* error, WriteSync sync = WriteSync::BeforeRename) {
  if (error) error->clear();
  WriteError e;
  try {
    return _text_result(atomic_write(path, writer, &e, mode, sync), e, error);
  } catch (const std::exception& x) {
    if (error) *error = QString::fromUtf8(x.what());
    return false;
  }
}

}  // namespace

WriteFailure write_failure_of_errno(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return WriteFailure::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return WriteFailure::NoPermission;
    case ENOENT:
    case ENOTDIR:
      return WriteFailure::NoFolder;
    default:
      return WriteFailure::Other;
  }
}

QString write_failure_text(WriteFailure kind) {
  switch (kind) {
    case WriteFailure::DiskFull:
      return QStringLiteral("磁盘空间不足");
    case WriteFailure::NoPermission:
      return QStringLiteral("没有写入权限");
    case WriteFailure::NoFolder:
      return QStringLiteral("文件夹不存在");
    case WriteFailure::Aborted:
      return QStringLiteral("写入被中止");
    case WriteFailure::None:
    case WriteFailure::Other:
      break;
  }
  return QStringLiteral("写入失败");
}

QString write_error_message(const WriteError& error) {
  const QString cause = write_failure_text(error.kind);
  return error.detail.isEmpty() ? cause : cause + QStringLiteral("（") + error.detail + QStringLiteral("）");
}

bool atomic_write(const QString& path, const std::function<bool(QIODevice&)>& writer, WriteError* error, int mode,
                  WriteSync sync) {
  QByteArray named;
  int code = 0;
  const int fd = _open_scratch(path, &named, &code);
  if (fd < 0) return _fail(error, _error_of(code));
  auto give_up = [&](const WriteError& e) {
    ::close(fd);
    if (!named.isEmpty()) ::unlink(named.constData());
    return _fail(error, e);
  };
  _give_mode(fd, path, mode);
  FdWriter device(fd);
  bool written = false;
  try {
    written = writer(device) && device.drain();
  } catch (...) {
    give_up(WriteError{WriteFailure::Aborted, QString()});
    throw;
  }
  if (device.failure() != 0) return give_up(_error_of(device.failure()));
  if (!written) return give_up(WriteError{WriteFailure::Aborted, QString()});
  return _put_in_place(fd, named, path, error, sync);
}

bool atomic_write_file(const QString& path, const QByteArray& data, WriteError* error) {
  return atomic_write(path, [&](QIODevice& dev) { return dev.write(data) == data.size(); }, error);
}

bool atomic_write_file(const QString& path, const QByteArray& data, QString* error, WriteSync sync) {
  return _atomic_write_text(path, -1, [&](QIODevice& dev) { return dev.write(data) == data.size(); }, error, sync);
}

bool atomic_write_with(const QString& path, const std::function<bool(QIODevice&)>& writer, QString* error) {
  return _atomic_write_text(path, -1, writer, error);
}

bool atomic_write_with_mode(const QString& path, unsigned mode, const std::function<bool(QIODevice&)>& writer,
                            QString* error, WriteSync sync) {
  return _atomic_write_text(path, static_cast<int>(mode & 07777), writer, error, sync);
}

QString atomic_scratch_beside(const QString& path, WriteError* error) {
  for (int tries = 0; tries < 16; ++tries) {
    const QByteArray name = _scratch_name(path);
    // The usual mode of a new file (0666 less the umask).
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return QFile::decodeName(name);
    }
    if (errno != EEXIST) break;
  }
  _fail(error, _error_of(errno));
  return QString();
}

bool atomic_commit(const QString& scratch, const QString& path, WriteError* error) {
  const QByteArray name = QFile::encodeName(scratch);
  const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int code = errno;
    ::unlink(name.constData());
    return _fail(error, _error_of(code));
  }
  _give_mode(fd, path, -1);
  return _put_in_place(fd, name, path, error);
}
