// The OCR cache file of one document: a lenient reader and the exact, atomic writer.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

#include "ocr/ocr_cache_types.h"

class QIODevice;

enum class OcrCacheFileStatus { Missing, Loaded, Unreadable, NotAnObject };

struct OcrCacheFileRead {
  OcrCacheFileStatus status = OcrCacheFileStatus::Missing;
  OcrCacheMap entries = OcrCacheMap::object();  // empty unless Loaded
  QString error;                                // why it was unreadable
};

// Reads the file; entries are taken as stored (no validation).
OcrCacheFileRead read_ocr_cache_file(const QString& path);

// The file's text: UTF-8, indent 2, non-ASCII as is, box numbers as decimal fractions.
QByteArray ocr_cache_file_bytes(const OcrCacheMap& map);

// Writes the bytes to the device; returns false to abort (tests use it to cut a write short).
using OcrCacheWriteHook = std::function<bool(QIODevice& device, const QByteArray& bytes)>;

// Writes the whole map atomically over `path` (the folder must exist); the old file stays
// intact when anything fails.
bool write_ocr_cache_file(const QString& path, const OcrCacheMap& map, QString* error = nullptr,
                          const OcrCacheWriteHook& hook = {});
