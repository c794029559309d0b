// Rules of the opening road.
#include "shell/open_rules.h"

#include "core/document_types.h"

// Sorts paths by their ending and lists which files the open dialog and a drop accept. The path is
// lowercased once and the tests run in order, so the first match wins: "Book.EPUB" gives "epub",
// and a path that matches nothing, even one without an extension, gives "pdf".
QString source_format_for_path(const QString& filepath) {
  const QString lower = filepath.toLower();
  auto ends_with_any = [&](const QStringList& exts) {
    // Only the path was lowercased, so an extension in these lists matches only if it is written
    // in lower case.
    for (const QString& e : exts)
      if (lower.endsWith(e)) return true;
    return false;
  };
  if (lower.endsWith(QLatin1String(".epub"))) return QStringLiteral("epub");
  if (ends_with_any(MARKDOWN_EXTENSIONS)) return QStringLiteral("md");
  if (ends_with_any(MUPDF_EXTENSIONS)) return QStringLiteral("mupdf");
  if (ends_with_any(IMAGE_DOCUMENT_EXTENSIONS)) return QStringLiteral("image");
  return QStringLiteral("pdf");
}

QString open_dialog_filter() {
  const QStringList entries = {
      QStringLiteral("支持的文件 (*.pdf *.epub *.xps *.cbz *.mobi *.fb2 *.svg *.txt *.md *.markdown *.png *.jpg *.jpeg "
                     "*.bmp *.gif *.tif *.tiff *.webp)"),
      QStringLiteral("PDF文件 (*.pdf)"),
      QStringLiteral("EPUB文件 (*.epub)"),
      QStringLiteral("XPS/CBZ/MOBI/FB2 (*.xps *.cbz *.mobi *.fb2)"),
      QStringLiteral("SVG文件 (*.svg)"),
      QStringLiteral("文本文件 (*.txt)"),
      QStringLiteral("Markdown (*.md *.markdown)"),
      QStringLiteral("图片文件 (*.png *.jpg *.jpeg *.bmp *.gif *.tif *.tiff *.webp)"),
      QStringLiteral("所有文件 (*.*)"),
  };
  return entries.join(QStringLiteral(";;"));
}

// Web addresses and unsupported files are dropped silently; duplicates stay, and an empty result
// means nothing usable was dropped.
QStringList supported_local_files(const QList<QUrl>& urls) {
  QStringList out;
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (is_supported_document(path)) out.push_back(path);
  }
  return out;
}
