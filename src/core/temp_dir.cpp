// The private temporary folder and safe scratch-file opening.
#include "core/temp_dir.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/console.h"

// lstat looks at a link itself, so a link to a private folder fails the directory test. The mode
// must be exactly 0700 in its permission bits; a failed lstat counts as not private.
bool is_private_dir(const QString& path) {
  struct stat st {};
  const QByteArray p = QFile::encodeName(path);
  if (::lstat(p.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

QString usual_private_temp_dir(const QString& system_temp) {
  // Trailing slashes go but a lone "/" stays: for uid 1000, "/tmp//" gives "/tmp/olven-1000".
  QString base = system_temp;
  while (base.size() > 1 && base.endsWith('/')) base.chop(1);
  return base + QStringLiteral("/olven-") + QString::number(::getuid());
}

bool folder_open_to_other_users(const QString& path, QString* why) {
  struct stat st {};
  const QByteArray p = QFile::encodeName(path);
  if (::stat(p.constData(), &st) != 0) {
    // A missing path, or a link whose target is missing, is not open to others; a stat that fails
    // in another way is answered as open, since nothing could be checked.
    if (errno == ENOENT) return false;
    if (why) *why = QStringLiteral("无法读取文件夹信息");
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (why) *why = QStringLiteral("不是文件夹");
    return true;
  }
  if (st.st_uid != ::getuid()) {
    if (why) *why = QStringLiteral("不属于当前用户");
    return true;
  }
  // Write access for others always counts; for the group only when the folder's group is not the
  // process's own. A folder of the user's own group with mode 0775 passes, one with 0777 does not.
  if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getgid())) {
    if (why) *why = QStringLiteral("其他用户可以写入");
    return true;
  }
  return false;
}

QString resolve_private_temp_dir(const QString& system_temp, QString* warning) {
  QString base = system_temp;
  while (base.size() > 1 && base.endsWith('/')) base.chop(1);
  const QString usual = usual_private_temp_dir(base);
  const QByteArray u = QFile::encodeName(usual);
  // The result of mkdir decides nothing: EEXIST is also what a file or a link of that name gives,
  // so is_private_dir judges whatever now stands at the path.
  if (::mkdir(u.constData(), 0700) != 0 && errno != EEXIST) {
    // Fall through to a fresh folder below.
  }
  if (is_private_dir(usual)) return usual;

  // mkdtemp writes the chosen name over the X's in this buffer and returns a pointer into it, so
  // the buffer must outlive the decoding below. The folder it makes has mode 0700.
  QByteArray tmpl = QFile::encodeName(usual + QStringLiteral("-XXXXXX"));
  char* made = ::mkdtemp(tmpl.data());
  const QString fresh = made ? QFile::decodeName(made) : QString();
  if (warning) {
    *warning = QStringLiteral("⚠️ 临时文件夹 %1 不是当前用户私有的目录，本次运行改用 %2")
                   .arg(usual, fresh.isEmpty() ? base : fresh);
  }
  return fresh.isEmpty() ? base : fresh;
}

QString olven_temp_dir() {
  // The initialiser runs once and concurrent first callers wait for it, so the whole process keeps
  // one folder and the warning is printed at most once.
  static const QString dir = [] {
    // A conversion process works in its parent's folder, which the parent checked.
    const QString inherited = qEnvironmentVariable("OLVEN_PRIVATE_TEMP_DIR");
    // The inherited path is checked again here; one that fails is ignored and the folder is
    // resolved in the usual way.
    if (!inherited.isEmpty() && is_private_dir(inherited)) return inherited;
    QString warning;
    const QString d = resolve_private_temp_dir(QDir::tempPath(), &warning);
    if (!warning.isEmpty()) console_print(warning);
    return d;
  }();
  return dir;
}

QString olven_temp_path(const QString& name) { return olven_temp_dir() + QLatin1Char('/') + name; }

int open_private_append(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  // With O_NOFOLLOW the open fails when the last part of the path is a link. The 0600 applies to a
  // file created here; an existing one keeps its mode.
  return ::open(p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool write_private_temp_file(const QString& path, const QByteArray& data, QString* error) {
  const auto fail = [error](int code) {
    if (error) *error = QString::fromLocal8Bit(std::strerror(code));
    return false;
  };
  // The scratch file goes into the target's own folder because rename cannot cross file systems:
  // "/a/b.json" is first written as "/a/.b.json." plus six random characters. A path without a
  // slash uses the current folder.
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  const QString folder = slash >= 0 ? path.left(slash) : QStringLiteral(".");
  const QString name = slash >= 0 ? path.mid(slash + 1) : path;
  QByteArray tmpl = QFile::encodeName(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX"));
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600, never an existing file
  if (fd < 0) return fail(errno);
  int code = 0;
  qint64 done = 0;
  // write may take only part of the data, so the loop goes on from what is done. An interrupted
  // call is tried again, and a result of 0 becomes EIO so that the loop cannot spin.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = n < 0 ? errno : EIO;
      break;
    }
    done += n;
  }
  // Some file systems report a failed write only on close. An earlier error is kept, as it is
  // nearer the cause.
  if (::close(fd) != 0 && code == 0) code = errno;
  // The rename comes last and only after a full write, so a failure leaves the old file at the
  // path untouched.
  if (code == 0 && ::rename(tmpl.constData(), QFile::encodeName(path).constData()) != 0) code = errno;
  if (code != 0) {
    ::unlink(tmpl.constData());
    // The code was saved before unlink, which may overwrite errno.
    return fail(code);
  }
  return true;
}
