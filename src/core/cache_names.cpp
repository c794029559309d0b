/*
 * Builds cache file names from a document's path: the path is made absolute, hashed, and the hash
 * joined to a stem that is cut to fit the name limit.
 */
#include "core/cache_names.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QVector>

QString document_cache_identity(const QString& filepath) {
  if (filepath.trimmed().isEmpty()) return QString();
  return QDir::cleanPath(QFileInfo(filepath).absoluteFilePath());
}

QString document_path_hash(const QString& identity_path) {
  const QByteArray md5 = QCryptographicHash::hash(identity_path.toUtf8(), QCryptographicHash::Md5).toHex();
  return QString::fromLatin1(md5.left(DOCUMENT_CACHE_HASH_CHARS));
}

QString document_cache_file_name(const QString& prefix, const QString& stem, const QString& identity_path,
                                 const QString& suffix, int reserve_bytes) {
  const QString hash_part = identity_path.isEmpty() ? QString() : QStringLiteral("_") + document_path_hash(identity_path);
  const int fixed = (prefix + hash_part + suffix).toUtf8().size() + reserve_bytes;
  // With no prefix, a 9-byte hash part, a 4-byte suffix and 13 reserved bytes, 229 bytes remain: a
  // stem of three-byte characters is cut to 76 of them, 228 bytes.
  const int budget = CACHE_FILE_NAME_MAX_BYTES - fixed;
  QVector<uint> points = stem.toUcs4();
  int bytes = stem.toUtf8().size();
  while (bytes > budget && points.size() > 1) {
    const uint c = points.takeLast();
    bytes -= c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return prefix + QString::fromUcs4(points.constData(), points.size()) + hash_part + suffix;
}
