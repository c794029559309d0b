// Conversion caches: folder and file names of converted PDFs, source hashing, look-ups, the
// progress contract of the converters and the temporary-name-then-rename writing they share.
#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "convert/conversion_error.h"
#include "core/pdf_document.h"

constexpr double EPUB_REFLOW_WIDTH_PT = 600;
constexpr double EPUB_REFLOW_HEIGHT_PT = 800;
constexpr double EPUB_REFLOW_FONTSIZE_PT = 18;
constexpr double XPS_CONVERT_DPI = 300;
constexpr double XPS_CONVERT_DPI_MAX = 400;
constexpr const char* XPS_CONVERT_CACHE_TAG = "xps_hq300";
constexpr int XPS_CONVERT_MAX_EDGE_PX = 16384;
// Tag of text-file layouts in cache names: the layout fits the font size of hard-wrapped files
// (14 pt down to 10 pt), so layouts made before that are not reused.
constexpr const char* TXT_LAYOUT_CACHE_TAG = "txt_fit14to10";

constexpr const char* EPUB_CACHE_DIR_NAME = "olven_epub_cache";
constexpr const char* MUPDF_CACHE_DIR_NAME = "olven_mupdf_cache";
constexpr const char* MD_STORY_CACHE_DIR_NAME = "olven_md_story_cache";
constexpr const char* IMAGE_CACHE_DIR_NAME = "olven_image_cache";
constexpr const char* TEXT_UTF8_CACHE_DIR_NAME = "olven_text_utf8_cache";

// Sources are hashed in chunks of this size so memory stays bounded.
constexpr qint64 CONVERSION_HASH_CHUNK_BYTES = 8388608;

// What a converter answers: the PDF path, or the text of the failure and its kind.
struct ConversionResult {
  bool ok = false;
  QString pdf_path;
  QString error;  // for the user
  ConversionErrorKind kind = ConversionErrorKind::None;
};

// The converters' view of the progress dialog. Converters never close it; the runner of a
// conversion child polls is_cancelled and ends the child when it answers true.
class ConversionProgress {
 public:
  virtual ~ConversionProgress() = default;
  virtual void set_label_text(const QString& text) = 0;
  virtual void set_maximum(int maximum) = 0;
  virtual void set_value(int value) = 0;
  virtual int maximum() const = 0;
  virtual bool is_cancelled() const { return false; }
};

// Partial files of a conversion or layout that a crash left behind (".convert-*.part",
// ".story-*.part") are removed from a cache folder once they are this old.
constexpr qint64 CONVERSION_PARTIAL_FILE_MAX_AGE_S = 3600;

// The folder `name` inside the private temporary folder, created when missing; stale partial
// files in it are removed first.
QString conversion_cache_dir(const char* name);
// Removes the stale partial files of `folder` (regular files only, links are not followed);
// answers how many went.
int conversion_remove_stale_partial_files(const QString& folder);

// Sources up to this size are hashed whole; a larger one by its size and three 8 MiB parts
// (its start, middle and end), so a huge file is identified without reading all of it.
constexpr qint64 CONVERSION_FULL_HASH_MAX_BYTES = 64LL * 1024 * 1024;
struct ConversionHashSpan {
  qint64 offset = 0;
  qint64 length = 0;
  bool operator==(const ConversionHashSpan& o) const { return offset == o.offset && length == o.length; }
};
// The byte ranges hashed for a source of `size` bytes.
std::vector<ConversionHashSpan> conversion_hash_spans(qint64 size);

// 32 lower-case hex digits of the MD5 of the source's hashed ranges (all of its bytes up to
// CONVERSION_FULL_HASH_MAX_BYTES), read in 8 MiB chunks; nullopt and *error on a read failure
// or for what is not a regular file.
std::optional<QString> conversion_file_md5(const QString& path, QString* error = nullptr);
// The file's modification time in whole seconds since the epoch (fractions dropped).
std::optional<qint64> conversion_file_mtime(const QString& path, QString* error = nullptr);
// The MD5 and modification time joined as md5 + "_" + mtime; nullopt and *error on failure.
std::optional<QString> conversion_source_key(const QString& path, QString* error = nullptr);

// The extension in lower case without the dot ("bin" when none); "xps_hq300" for .xps and
// "txt_fit14to10" for .txt.
QString mupdf_cache_ext_tag(const QString& file_path);
// "w600h800f18".
QString epub_layout_tag();
QString epub_cache_name(const QString& md5, qint64 mtime);
QString mupdf_cache_name(const QString& tag, const QString& md5, qint64 mtime);
QString text_utf8_cache_name(const QString& md5, qint64 mtime);
// A random version-4 UUID as 32 lower-case hex digits + ".pdf".
QString random_cache_pdf_name();

// A text source past this size is refused: its layout would run for many minutes.
constexpr qint64 TXT_MAX_SOURCE_BYTES = 32LL * 1024 * 1024;
// Why a source cannot be converted before anything reads it: not a regular file (a FIFO, a
// device, a folder), or a text file past TXT_MAX_SOURCE_BYTES. nullopt: go on. A missing file
// is left to the converter's own message.
std::optional<QString> conversion_source_refusal(const QString& path);

// A cache file counts only when it exists and is not empty.
bool is_valid_cache_file(const QString& path);

// Which converter's layout a converted file is. A converted file records the layout that made
// it in its document information (CONVERSION_LAYOUT_INFO_KEY): cache names hold no version of
// every converter's layout, so a file that an earlier layout wrote (long lines cut off,
// characters beyond U+FFFF lost) would otherwise be served again under its unchanged name.
enum class ConversionLayout { Text, Markdown, Epub, MupdfFormat, Pictures, Xps };
// The record the layout writes now ("text 2").
QByteArray conversion_layout_record(ConversionLayout layout);
// The layout of a .txt, .xps, .cbz or other MuPDF-format source by its extension.
ConversionLayout mupdf_format_layout(const QString& file_path);
// Whether a file that records `recorded` (nullopt: records nothing) is what `layout` writes now.
// Picture-only conversions (XPS, CBZ) recorded nothing before and are current without a record.
bool conversion_layout_is_current(ConversionLayout layout, const std::optional<QByteArray>& recorded);
// What the PDF at `path` records as its layout; nullopt when it records
// nothing or cannot be read.
std::optional<QByteArray> conversion_recorded_layout(const QString& path);
// A valid cache file whose recorded layout is current.
bool is_current_cache_file(const QString& path, ConversionLayout layout);

// The cached conversion of a source when it is valid, else nothing. Never fail.
std::optional<QString> _check_epub_cache(const QString& epub_path);
std::optional<QString> _check_mupdf_cache(const QString& file_path);

// A fresh, reserved temporary name in `folder` for a conversion to write to, hidden from the
// cache look-ups; empty and *error when none can be made.
QString conversion_reserve_temp_path(const QString& folder, QString* error = nullptr);
// Renames a finished temporary file over `target` in one step (a zero-byte file there is
// replaced) after flushing it to disk, so a crash never leaves a named file with lost
// contents; the temporary file is removed on failure.
bool conversion_commit_temp(const QString& temp_path, const QString& target, QString* error = nullptr);
// Flushes a written file (and its folder's entry after a rename) to disk.
bool conversion_fsync_path(const QString& path);

// The partial files (and unpacked books) a conversion process `pid` leaves carry its id, so the
// process that ran it can remove them after a crash or a kill; answers how many went.
int conversion_remove_partial_files_of(qint64 pid);
// The same in one folder.
int conversion_remove_partial_files_of(qint64 pid, const QString& folder);

// The conversion-cache files made from this source as it is now (same bytes, same modification
// second) in every conversion-cache folder; empty when it cannot be hashed.
QStringList conversion_cache_files_for_source(const QString& source_path);

// Whether a converted copy is a conversion-cache file that stays on disk when its document
// closes; `temp_root` is the private temporary folder. Sets *console_line.
bool is_conversion_cache_file(const QString& path, const QString& temp_root, QString* console_line = nullptr);

// Who owns a converted copy: Kept (with its console line) for a conversion-cache file, else
// Temporary.
struct CopyOwnership {
  LoadedCopy copy = LoadedCopy::Temporary;
  QString keep_note;
};
CopyOwnership conversion_copy_ownership(const QString& path);
