// The program's window icon.
#include "core/program_icon.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>

#include <algorithm>

// Finds the icon file, decodes its images and builds the icon in separate steps, so the decoding
// can run on another thread while the QPixmap step stays on the GUI thread.
QString program_icon_path(const QString& program_dir) {
  for (const char* name : {"logo.ico", "favicon.ico"}) {
    const QString p = QDir(program_dir).filePath(QStringLiteral("images/") + QLatin1String(name));
    if (QFileInfo(p).isFile()) return p;
  }
  return QString();
}

QList<QImage> read_program_icon_images(const QString& path) {
  QList<QImage> images;
  if (path.isEmpty()) return images;
  QImageReader reader(path);
  // imageCount() may be 0 when the format cannot tell, so one read is still tried.
  const int count = std::max(1, reader.imageCount());
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage image;
    if (reader.read(&image)) images << image;
  }
  return images;
}

QIcon program_icon_from_images(const QList<QImage>& images) {
  QIcon icon;
  for (const QImage& image : images) icon.addPixmap(QPixmap::fromImage(image));
  return icon;
}
