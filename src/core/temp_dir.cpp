// The private temporary folder and safe scratch-file opening.
#include "core/temp_dir.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/console.h"

bool is_private_dir(const QString& path) {
  struct stat st {};
  const QByteArray p = QFile::encodeName(path);
  if (::lstat(p.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

QString resolve_private_temp_dir(const QString& system_temp, QString* warning) {
  QString base = system_temp;
  while (base.size() > 1 && base.endsWith('/')) base.chop(1);
  const QString usual = base + QStringLiteral("/olven-") + QString::number(::getuid());
  const QByteArray u = QFile::encodeName(usual);
  if (::mkdir(u.constData(), 0700) != 0 && errno != EEXIST) {
    // Fall through to a fresh folder below.
  }
  if (is_private_dir(usual)) return usual;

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
  static const QString dir = [] {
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
  return ::open(p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}
