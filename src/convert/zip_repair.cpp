// Stand-ins for the damaged entries of a zip book.
#include "convert/zip_repair.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <cstring>

#include <zip.h>

#include "convert/convert_mupdf.h"

namespace {

// Finds the entries of a zip that cannot be read to their end and writes a temporary copy of the
// archive with substitutes in their place. repair_damaged_zip drives the work: damaged_zip_entries
// test-reads the archive, the damaged names are checked for a possible substitute, and only then
// is a folder made and the copy written from a second opening of the source. Substitutes are
// chosen from the entry's name alone, ignoring case. The copy sits in a temporary folder owned by
// the returned object, so it lasts only as long as that object.
bool ends_with_any(const QString& name, std::initializer_list<const char*> suffixes) {
  const QString lower = name.toLower();
  for (const char* s : suffixes)
    if (lower.endsWith(QLatin1String(s))) return true;
  return false;
}

// Reads entry `index` to its end; false on an inflate or checksum error.
bool entry_reads_whole(zip_t* za, zip_uint64_t index) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (!f) return false;
  char chunk[65536];
  bool ok = true;
  // Reading on to the end matters because libzip compares the checksum only once the last byte is
  // out; 0 is the end, a negative count an error.
  for (;;) {
    const zip_int64_t n = zip_fread(f, chunk, sizeof chunk);
    if (n < 0) ok = false;
    if (n <= 0) break;
  }
  if (zip_fclose(f) != 0) ok = false;
  return ok;
}

// A 1 x 1 white PNG.
const unsigned char kWhitePixelPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00,
    0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xFF, 0xFF, 0x3F, 0x00, 0x05, 0xFE, 0x02, 0xFE, 0xA7,
    0x35, 0x81, 0x84, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

}  // namespace

QStringList damaged_zip_entries(const QString& zip_path) {
  QStringList damaged;
  int err = 0;
  zip_t* za = zip_open(QFile::encodeName(zip_path).constData(), ZIP_RDONLY, &err);
  if (!za) return damaged;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    // The test for an empty name keeps strlen - 1 from wrapping below zero.
    if (!name || (*name && name[std::strlen(name) - 1] == '/')) continue;  // folders hold no data
    if (!entry_reads_whole(za, static_cast<zip_uint64_t>(i))) damaged << QString::fromUtf8(name);
  }
  zip_discard(za);
  return damaged;
}

QByteArray zip_entry_stand_in(const QString& name, bool* possible) {
  *possible = true;
  const QString base = QFileInfo(name).fileName().toLower();
  // Must come before the suffix tests: "META-INF/container.xml" also ends in ".xml" and would
  // otherwise get a chapter page.
  if (base == QLatin1String("mimetype") || base == QLatin1String("container.xml") || ends_with_any(name, {".opf"})) {
    *possible = false;
    return QByteArray();
  }
  if (ends_with_any(name, {".ncx"}))
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                             "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\"><navMap/></ncx>\n");
  if (ends_with_any(name, {".xhtml", ".html", ".htm", ".xml"}))
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                             "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title></title></head>"
                             "<body><p style=\"text-align:center;margin-top:40%\">") +
           QByteArray(UNREADABLE_PAGE_TEXT) + QByteArrayLiteral("</p></body></html>\n");
  if (ends_with_any(name, {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".jfif", ".tif", ".tiff"}))
    return QByteArray(reinterpret_cast<const char*>(kWhitePixelPng), sizeof kWhitePixelPng);
  return QByteArray();  // stylesheets, fonts and the rest: empty, MuPDF goes on without them
}

std::unique_ptr<RepairedZip> repair_damaged_zip(const QString& zip_path, const QString& parent) {
  const QStringList damaged = damaged_zip_entries(zip_path);
  if (damaged.isEmpty()) return nullptr;
  // A dry run that looks only at the flag, so a book that must be refused leaves no folder behind.
  for (const QString& name : damaged) {
    bool possible = false;
    zip_entry_stand_in(name, &possible);
    if (!possible) return nullptr;
  }
  auto out = std::make_unique<RepairedZip>();
  // QTemporaryDir deletes the folder with its contents when destroyed, so each early return below
  // also clears a half-written copy.
  out->folder = std::make_unique<QTemporaryDir>(
      parent + QStringLiteral("/.unpack-%1-XXXXXX").arg(QCoreApplication::applicationPid()));
  if (!out->folder->isValid()) return nullptr;
  out->path = out->folder->path() + QLatin1Char('/') + QFileInfo(zip_path).fileName();
  int err = 0;
  zip_t* src = zip_open(QFile::encodeName(zip_path).constData(), ZIP_RDONLY, &err);
  if (!src) return nullptr;
  zip_t* dst = zip_open(QFile::encodeName(out->path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!dst) {
    zip_discard(src);
    return nullptr;
  }
  bool ok = true;
  const zip_int64_t count = zip_get_num_entries(src, 0);
  for (zip_int64_t i = 0; i < count && ok; ++i) {
    const char* raw_name = zip_get_name(src, static_cast<zip_uint64_t>(i), 0);
    if (!raw_name) continue;
    const QString name = QString::fromUtf8(raw_name);
    zip_source_t* source = nullptr;
    if (damaged.contains(name)) {
      bool possible = false;
      const QByteArray stand_in = zip_entry_stand_in(name, &possible);
      // libzip reads the buffer only in zip_close, after stand_in is gone, hence a heap copy,
      // which the source frees (last argument 1). An empty stylesheet allocates 1 byte but passes
      // length 0, as malloc(0) may return null and look like a failure.
      void* copy = std::malloc(static_cast<size_t>(std::max(1, stand_in.size())));
      if (copy && !stand_in.isEmpty()) std::memcpy(copy, stand_in.constData(), static_cast<size_t>(stand_in.size()));
      source = copy ? zip_source_buffer(dst, copy, static_cast<zip_uint64_t>(stand_in.size()), 1) : nullptr;
      if (!source) std::free(copy);
      out->replaced << name;
    } else {
      // The good entries go over as they are stored, without inflating them again.
      source = zip_source_zip(dst, src, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED, 0, -1);
    }
    if (!source) {
      ok = false;
      break;
    }
    // On success dst owns the source; on failure it is still ours to free. With ZIP_FL_OVERWRITE a
    // repeated name replaces the earlier entry instead of failing.
    const zip_int64_t added = zip_file_add(dst, raw_name, source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    if (added < 0) {
      zip_source_free(source);
      ok = false;
      break;
    }
    // EPUB wants its mimetype entry uncompressed.
    if (QFileInfo(name).fileName() == QLatin1String("mimetype")) zip_set_file_compression(dst, static_cast<zip_uint64_t>(added), ZIP_CM_STORE, 0);
  }
  if (ok) {
    // The copy is really written here, pulling the good entries out of src, so src must stay open
    // until this returns. A failed zip_close leaves dst allocated, hence the discard.
    ok = zip_close(dst) == 0;
    if (!ok) zip_discard(dst);
  } else {
    zip_discard(dst);
  }
  zip_discard(src);
  if (!ok) return nullptr;
  return out;
}
