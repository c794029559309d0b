// Small .docx packages for the Word tests, written and read back with libzip.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <ctime>
#include <vector>
#include <zip.h>

// One member to be written by write_docx_fixture. libzip reads content only when the archive is
// closed, so the entry must outlive that call.
struct DocxFixtureEntry {
  QByteArray name;
  QByteArray content;
  zip_int32_t method = ZIP_CM_DEFLATE;
};

struct DocxEntryInfo {
  QByteArray name;
  zip_uint32_t crc = 0;
  zip_uint16_t method = 0;
  zip_uint64_t compressed_size = 0;
  time_t mtime = 0;
  QByteArray raw;      // the compressed bytes as stored
  QByteArray content;  // the uncompressed bytes
};

inline bool write_docx_fixture(const QString& path, const std::vector<DocxFixtureEntry>& entries,
                               time_t mtime = 1600000000) {
  int error = 0;
  zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return false;
  for (const DocxFixtureEntry& e : entries) {
    // The final 0 tells libzip not to free the buffer, and it makes no copy either. The bytes are
    // read in zip_close, so e must stay a reference into the caller's vector; a copy made per loop
    // turn would be gone by then.
    zip_source_t* src = zip_source_buffer(z, e.content.constData(), static_cast<zip_uint64_t>(e.content.size()), 0);
    const zip_int64_t i = zip_file_add(z, e.name.constData(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      // zip_file_add takes over the source only when it succeeds, so a refused source is still
      // ours to free.
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
    zip_set_file_compression(z, i, e.method, 0);
    zip_file_set_mtime(z, i, mtime, 0);
  }
  return zip_close(z) == 0;
}

// size must match flags: the compressed size with ZIP_FL_COMPRESSED, the uncompressed size with 0.
// A read that ends early returns just the bytes that arrived.
inline QByteArray _docx_read(zip_t* z, zip_uint64_t i, zip_flags_t flags, zip_uint64_t size) {
  QByteArray out;
  zip_file_t* f = zip_fopen_index(z, i, flags);
  if (!f) return out;
  out.resize(static_cast<int>(size));
  zip_int64_t done = 0;
  while (done < static_cast<zip_int64_t>(size)) {
    const zip_int64_t n = zip_fread(f, out.data() + done, size - done);
    // Zero is the end of the data and a negative value an error; without this break either would
    // loop forever.
    if (n <= 0) break;
    done += n;
  }
  zip_fclose(f);
  out.resize(static_cast<int>(done));
  return out;
}

// Every entry in order, with its stored and uncompressed bytes; empty when unreadable.
inline std::vector<DocxEntryInfo> read_docx_entries(const QString& path) {
  std::vector<DocxEntryInfo> out;
  int error = 0;
  zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
  if (!z) return out;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    DocxEntryInfo e;
    e.name = st.name;
    e.crc = st.crc;
    e.method = st.comp_method;
    e.compressed_size = st.comp_size;
    e.mtime = st.mtime;
    e.raw = _docx_read(z, i, ZIP_FL_COMPRESSED, st.comp_size);
    e.content = _docx_read(z, i, 0, st.size);
    out.push_back(e);
  }
  zip_discard(z);
  return out;
}

// A missing name and an empty member both give an empty array. The whole package is read again on
// each call.
inline QByteArray docx_entry_content(const QString& path, const QByteArray& name) {
  for (const DocxEntryInfo& e : read_docx_entries(path))
    if (e.name == name) return e.content;
  return QByteArray();
}
