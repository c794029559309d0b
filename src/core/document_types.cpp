// The file types the program opens.
#include "core/document_types.h"

#include <QFileInfo>

const QStringList MUPDF_EXTENSIONS = {".xps", ".cbz", ".mobi", ".fb2", ".svg", ".txt"};
const QStringList IMAGE_DOCUMENT_EXTENSIONS = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".webp"};
const QStringList MARKDOWN_EXTENSIONS = {".md", ".markdown"};
// Must stay below the three groups: statics in one file are initialised in order, and this one
// copies their contents.
const QStringList SUPPORTED_DOCUMENT_EXTENSIONS =
    QStringList{".pdf", ".epub"} + MUPDF_EXTENSIONS + IMAGE_DOCUMENT_EXTENSIONS + MARKDOWN_EXTENSIONS;

bool is_supported_document(const QString& filepath) {
  if (filepath.isEmpty()) return false;
  const QString lower = filepath.toLower();
  for (const QString& ext : SUPPORTED_DOCUMENT_EXTENSIONS) {
    if (lower.endsWith(ext)) return true;
  }
  return false;
}

QString document_extension(const QString& filepath) {
  // Only the part after the file name's last dot counts: "a.tar.GZ" gives ".gz", and "/a.b/readme"
  // gives an empty string.
  const QString suffix = QFileInfo(filepath).suffix().toLower();
  return suffix.isEmpty() ? QString() : QStringLiteral(".") + suffix;
}
