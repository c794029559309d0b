// The program's window icon.
#include "core/program_icon.h"

#include <QDir>
#include <QFileInfo>

QString program_icon_path(const QString& program_dir) {
  for (const char* name : {"logo.ico", "favicon.ico"}) {
    const QString p = QDir(program_dir).filePath(QStringLiteral("images/") + QLatin1String(name));
    if (QFileInfo(p).isFile()) return p;
  }
  return QString();
}
