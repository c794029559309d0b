// Atomic file writes through QSaveFile.
#include "core/atomic_file.h"

#include <QFileInfo>
#include <QSaveFile>

bool atomic_write_with(const QString& path, const std::function<bool(QIODevice&)>& writer,
                       QString* error) {
  try {
    QSaveFile file(path);
    // Never fall back to writing the target directly: a crash must not leave half a file.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
      if (error) *error = file.errorString();
      return false;
    }
    if (!writer(file)) {
      file.cancelWriting();
      if (error && error->isEmpty()) *error = QStringLiteral("写入被中止");
      return false;
    }
    if (!file.commit()) {
      if (error) *error = file.errorString();
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return false;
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
