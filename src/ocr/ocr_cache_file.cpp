// The OCR cache file: reading and atomic writing.
#include "ocr/ocr_cache_file.h"

#include <QFileDevice>
#include <QIODevice>

#include "core/atomic_file.h"

OcrCacheFileRead read_ocr_cache_file(const QString& path) {
  OcrCacheFileRead out;
  QString error;
  JsonFileStatus status = JsonFileStatus::Missing;
  auto parsed = read_json_file(path, &error, &status, JSON_CACHE_FILE_MAX_BYTES);
  if (!parsed) {
    out.status = status == JsonFileStatus::Missing ? OcrCacheFileStatus::Missing : OcrCacheFileStatus::Unreadable;
    out.error = error;
    return out;
  }
  if (!parsed->is_object()) {
    out.status = OcrCacheFileStatus::NotAnObject;
    out.error = QStringLiteral("内容不是 JSON 对象");
    return out;
  }
  out.status = OcrCacheFileStatus::Loaded;
  out.entries = std::move(*parsed);
  return out;
}

QByteArray ocr_cache_file_bytes(const OcrCacheMap& map) {
  return QByteArray::fromStdString(json_dump(map.is_object() ? map : OcrCacheMap::object(), 2));
}

bool write_ocr_cache_file(const QString& path, const OcrCacheMap& map, QString* error,
                          const OcrCacheWriteHook& hook) {
  QByteArray bytes;
  try {
    bytes = ocr_cache_file_bytes(map);
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return false;
  }
  // Recognised text is the reader's own: only they may read it, whatever file was there. The
  // cache is saved from result handlers on the GUI thread, which must not wait for the disk; a
  // lost write is only recognised again.
  return atomic_write_with_mode(
      path, 0600,
      [&](QIODevice& device) {
        if (hook) return hook(device, bytes);
        if (device.write(bytes) != bytes.size()) {
          if (error) *error = device.errorString();
          return false;
        }
        return true;
      },
      error, WriteSync::InBackground);
}
