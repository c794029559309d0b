// Conversion cache names, hashing, look-ups and the atomic commit of a converted file.
#include "convert/conversion_cache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert/mupdf_context.h"
#include "platform/capabilities.h"
#include "core/temp_dir.h"

namespace {

// Names converted files after their source's content and modification time, finds them again by
// that name, and moves finished ones into place. A look-up hashes the source, builds the expected
// name, and accepts the file there only if it is not empty and its recorded layout is current. A
// writer reserves a hidden temporary name, fills it, then commits it by flush and rename. Partial
// files are cleared by age or by the process id in their name. The name formats are shared
// knowledge: the search by source and the test for kept files both parse them, so a change to one
// must be carried to the others.
QString cache_folder_path(const char* name) { return olven_temp_dir() + QLatin1Char('/') + QLatin1String(name); }

}  // namespace

QString conversion_cache_dir(const char* name) {
  const QString dir = cache_folder_path(name);
  QDir().mkpath(dir);
  conversion_remove_stale_partial_files(dir);
  return dir;
}

int conversion_remove_stale_partial_files(const QString& folder) {
  // A younger partial file may belong to a conversion running now (another thread or window).
  const QStringList names =
      QDir(folder).entryList({QStringLiteral(".convert-*.part"), QStringLiteral(".story-*.part")},
                             QDir::Files | QDir::Hidden | QDir::System);
  const time_t now = ::time(nullptr);
  int removed = 0;
  for (const QString& name : names) {
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
    struct stat st;
    // lstat judges a link itself, not its target, so a link is skipped here.
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file last written 3599 seconds ago stays and one of 3600 goes. A time in the future gives
    // a negative age, so that file stays too.
    if (now - st.st_mtime < CONVERSION_PARTIAL_FILE_MAX_AGE_S) continue;
    if (::unlink(path.constData()) == 0) ++removed;
  }
  return removed;
}

std::vector<ConversionHashSpan> conversion_hash_spans(qint64 size) {
  if (size <= 0) return {};
  // Exactly 64 MiB is still hashed whole. An empty file has no spans at all, yet still gets the
  // MD5 of no data.
  if (size <= CONVERSION_FULL_HASH_MAX_BYTES) return {{0, size}};
  const qint64 part = CONVERSION_HASH_CHUNK_BYTES;
  // For 100 MiB the 8 MiB parts start at 0, 46 and 92 MiB. They cannot overlap, as this branch
  // begins above 64 MiB. Moving them changes the hash of every large source, so its cached files
  // are no longer found.
  return {{0, part}, {(size - part) / 2, part}, {size - part, part}};
}

std::optional<QString> conversion_file_md5(const QString& path, QString* error) {
  QFile file(path);
  // Only a regular file is read: a FIFO or a device would block or never end.
  const QFileInfo info(path);
  // A missing file passes this test on purpose of the error text: open() below fails and supplies
  // it.
  if (info.exists() && !info.isFile()) {
    if (error) *error = QStringLiteral("%1: 不是普通文件").arg(path);
    return std::nullopt;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return std::nullopt;
  }
  const qint64 size = file.size();
  const std::vector<ConversionHashSpan> spans = conversion_hash_spans(size);
  QCryptographicHash hash(QCryptographicHash::Md5);
  // A sampled source is told apart by its size too (its time is in every name already).
  if (spans.size() > 1) hash.addData(QByteArray("olven-sampled:") + QByteArray::number(size) + '\n');
  QByteArray chunk(static_cast<int>(CONVERSION_HASH_CHUNK_BYTES), Qt::Uninitialized);
  for (const ConversionHashSpan& span : spans) {
    if (!file.seek(span.offset)) {
      if (error) *error = QStringLiteral("%1: %2").arg(path, file.errorString());
      return std::nullopt;
    }
    qint64 left = span.length;
    while (left > 0) {
      const qint64 n = file.read(chunk.data(), std::min(left, CONVERSION_HASH_CHUNK_BYTES));
      if (n < 0) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
      }
      // The file became shorter after its size was taken; stopping here keeps the loop from
      // running forever.
      if (n == 0) break;
      hash.addData(chunk.constData(), static_cast<int>(n));
      left -= n;
    }
  }
  return QString::fromLatin1(hash.result().toHex());
}

std::optional<QString> conversion_source_refusal(const QString& path) {
  struct stat st;
  // stat follows links, so a link to a regular file is accepted.
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  const QString name = QFileInfo(path).fileName();
  if (!S_ISREG(st.st_mode)) return QStringLiteral("“%1”不是普通文件，无法打开。").arg(name);
  if (path.toLower().endsWith(QLatin1String(".txt")) && st.st_size > TXT_MAX_SOURCE_BYTES)
    return QStringLiteral("文本文件过大（%1 MiB），无法打开：最多支持 %2 MiB 的文本文件。")
        .arg(static_cast<qint64>(st.st_size) >> 20)
        .arg(TXT_MAX_SOURCE_BYTES >> 20);
  return std::nullopt;
}

std::optional<qint64> conversion_file_mtime(const QString& path, QString* error) {
  struct stat st;
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    if (error) *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
  }
  // Nanoseconds count forward from tv_sec, so 1.5 seconds before the epoch is stored as -2 and
  // 500000000. The correction below turns that into -1.
  qint64 sec = static_cast<qint64>(st.st_mtim.tv_sec);
  // Cut toward zero, as a whole-number conversion of the fractional time does.
  if (sec < 0 && st.st_mtim.tv_nsec > 0) sec += 1;
  return sec;
}

// The two parts are joined exactly as the cache names join them, which lets
// conversion_cache_files_for_source search file names for this key.
std::optional<QString> conversion_source_key(const QString& path, QString* error) {
  const auto md5 = conversion_file_md5(path, error);
  if (!md5) return std::nullopt;
  const auto mtime = conversion_file_mtime(path, error);
  if (!mtime) return std::nullopt;
  return *md5 + QLatin1Char('_') + QString::number(*mtime);
}

QString mupdf_cache_ext_tag(const QString& file_path) {
  const QString name = QFileInfo(file_path).fileName();
  // Only the last dot counts: "a.tar.gz" gives "gz", while "name." gives "bin".
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  // A leading dot alone (".profile") is a name, not an extension.
  if (dot <= 0 || dot == name.size() - 1) return QStringLiteral("bin");
  const QString ext = name.mid(dot + 1).toLower();
  if (ext == QLatin1String("xps")) return QString::fromLatin1(XPS_CONVERT_CACHE_TAG);
  if (ext == QLatin1String("txt")) return QString::fromLatin1(TXT_LAYOUT_CACHE_TAG);
  return ext;
}

QString epub_layout_tag() {
  return QStringLiteral("w%1h%2f%3")
      .arg(static_cast<int>(EPUB_REFLOW_WIDTH_PT))
      .arg(static_cast<int>(EPUB_REFLOW_HEIGHT_PT))
      .arg(static_cast<int>(EPUB_REFLOW_FONTSIZE_PT));
}

// A modification time of 1700000000 gives "epub_", the MD5, then "_1700000000_w600h800f18.pdf". A
// change to the reflow constants changes the name, so books laid out with other values are not
// found.
QString epub_cache_name(const QString& md5, qint64 mtime) {
  return QStringLiteral("epub_%1_%2_%3.pdf").arg(md5).arg(mtime).arg(epub_layout_tag());
}

QString mupdf_cache_name(const QString& tag, const QString& md5, qint64 mtime) {
  return QStringLiteral("mupdf_%1_%2_%3.pdf").arg(tag, md5).arg(mtime);
}

QString text_utf8_cache_name(const QString& md5, qint64 mtime) {
  return QStringLiteral("txt_utf8_%1_%2.txt").arg(md5).arg(mtime);
}

// The name holds nothing of the source, so no look-up by hash can find such a file.
QString random_cache_pdf_name() {
  return QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".pdf");
}

bool is_valid_cache_file(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.size() > 0;
}

// The text is compared whole. Raising a number makes files with the older record stop counting as
// current, so it must go up whenever a converter's output changes in a way that old files should
// not survive.
QByteArray conversion_layout_record(ConversionLayout layout) {
  switch (layout) {
    case ConversionLayout::Text: return "text 3";
    case ConversionLayout::Markdown: return "markdown 3";
    case ConversionLayout::Epub: return "epub 3";
    case ConversionLayout::MupdfFormat: return "mupdf 3";
    case ConversionLayout::Pictures: return "pictures 1";
    case ConversionLayout::Xps: return "xps 1";
  }
  return QByteArray();
}

ConversionLayout mupdf_format_layout(const QString& file_path) {
  const QString ext = QFileInfo(file_path).suffix().toLower();
  if (ext == QLatin1String("txt")) return ConversionLayout::Text;
  if (ext == QLatin1String("xps")) return ConversionLayout::Xps;
  if (ext == QLatin1String("cbz")) return ConversionLayout::Pictures;
  return ConversionLayout::MupdfFormat;
}

// No record and an empty record differ: an empty string is compared like any other text and does
// not match the records above.
bool conversion_layout_is_current(ConversionLayout layout, const std::optional<QByteArray>& recorded) {
  if (!recorded) return layout == ConversionLayout::Pictures || layout == ConversionLayout::Xps;
  return *recorded == conversion_layout_record(layout);
}

std::optional<QByteArray> conversion_recorded_layout(const QString& path) {
  MupdfThreadContext tctx;
  fz_context* ctx = tctx.get();
  if (!ctx) return std::nullopt;
  const QByteArray p = QFile::encodeName(path);
  // MuPDF reports errors by longjmp, so locals changed inside fz_try and read after it must be
  // volatile to keep their values.
  pdf_document* volatile doc = nullptr;
  QByteArray recorded;
  volatile bool found = false;
  fz_try(ctx) {
    doc = pdf_open_document(ctx, p.constData());
    pdf_obj* info = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info));
    // A PDF without an Info dictionary ends up here with a null value, which is not a string, so
    // found stays false.
    pdf_obj* value = pdf_dict_gets(ctx, info, CONVERSION_LAYOUT_INFO_KEY);
    if (pdf_is_string(ctx, value)) {
      // The bytes are copied because the string belongs to the document, which is dropped below.
      recorded = QByteArray(pdf_to_str_buf(ctx, value), static_cast<int>(pdf_to_str_len(ctx, value)));
      found = true;
    }
  }
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  // Returning is allowed here, after fz_always has run. A return inside fz_try would leave MuPDF's
  // exception stack unbalanced.
  fz_catch(ctx) { return std::nullopt; }
  if (!found) return std::nullopt;
  return recorded;
}

bool is_current_cache_file(const QString& path, ConversionLayout layout) {
  // The cheap file test comes first, so a missing or empty file is never opened as a PDF.
  return is_valid_cache_file(path) && conversion_layout_is_current(layout, conversion_recorded_layout(path));
}

std::optional<QString> _check_epub_cache(const QString& epub_path) {
  if (!EPUB_SUPPORT) return std::nullopt;
  const QString abs = QFileInfo(epub_path).absoluteFilePath();
  const auto md5 = conversion_file_md5(abs);
  const auto mtime = md5 ? conversion_file_mtime(abs) : std::nullopt;
  if (!md5 || !mtime) return std::nullopt;
  // The plain path is used instead of conversion_cache_dir, so a look-up neither creates the
  // folder nor deletes old partial files.
  const QString path = cache_folder_path(EPUB_CACHE_DIR_NAME) + QLatin1Char('/') + epub_cache_name(*md5, *mtime);
  if (!is_current_cache_file(path, ConversionLayout::Epub)) return std::nullopt;
  return path;
}

std::optional<QString> _check_mupdf_cache(const QString& file_path) {
  if (!EPUB_SUPPORT) return std::nullopt;
  const QString abs = QFileInfo(file_path).absoluteFilePath();
  const auto md5 = conversion_file_md5(abs);
  const auto mtime = md5 ? conversion_file_mtime(abs) : std::nullopt;
  if (!md5 || !mtime) return std::nullopt;
  // Both the tag in the name and the expected layout come from the extension, so the same bytes
  // under another extension are looked up as a different conversion.
  const QString path = cache_folder_path(MUPDF_CACHE_DIR_NAME) + QLatin1Char('/') +
                       mupdf_cache_name(mupdf_cache_ext_tag(abs), *md5, *mtime);
  if (!is_current_cache_file(path, mupdf_format_layout(abs))) return std::nullopt;
  return path;
}

QString conversion_reserve_temp_path(const QString& folder, QString* error) {
  QDir().mkpath(folder);
  // The process id in the name is what conversion_remove_partial_files_of matches on. The leading
  // dot keeps the file out of folder listings that do not ask for hidden entries.
  QByteArray tmpl =
      QFile::encodeName(folder + QStringLiteral("/.convert-%1-XXXXXX.part").arg(static_cast<qint64>(::getpid())));
  // The 5 is the length of ".part", which follows the six X characters. mkstemps replaces those in
  // the buffer and creates the file exclusively, so two conversions cannot get the same name.
  const int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) {
    if (error) *error = QStringLiteral("无法创建临时文件: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return QString();
  }
  ::close(fd);
  // The empty file stays on disk as the reservation; the caller must commit or remove it.
  return QFile::decodeName(tmpl);
}

bool conversion_fsync_path(const QString& path) {
  // Read-only is enough for fsync and also works for folders, which cannot be opened for writing.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool conversion_commit_temp(const QString& temp_path, const QString& target, QString* error) {
  const QByteArray from = QFile::encodeName(temp_path);
  if (!conversion_fsync_path(temp_path)) {
    // The message is built before unlink, which could overwrite errno.
    if (error) *error = QStringLiteral("无法写入 %1: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno)));
    ::unlink(from.constData());
    return false;
  }
  // rename replaces the target in one step only within a single file system, so the temporary file
  // must be reserved on the target's own.
  if (::rename(from.constData(), QFile::encodeName(target).constData()) != 0) {
    if (error) *error = QStringLiteral("无法写入 %1: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno)));
    ::unlink(from.constData());
    return false;
  }
  // The result is ignored: the file already has its final name, so a failed folder flush does not
  // undo the commit.
  conversion_fsync_path(QFileInfo(target).absolutePath());
  return true;
}

int conversion_remove_partial_files_of(qint64 pid) {
  int removed = 0;
  for (const char* name : {EPUB_CACHE_DIR_NAME, MUPDF_CACHE_DIR_NAME, MD_STORY_CACHE_DIR_NAME, IMAGE_CACHE_DIR_NAME})
    removed += conversion_remove_partial_files_of(pid, cache_folder_path(name));
  return removed;
}

int conversion_remove_partial_files_of(qint64 pid, const QString& folder) {
  int removed = 0;
  {
    // The dash after the id keeps process 12 from matching the files of process 123.
    const QStringList parts = QDir(folder).entryList(
        {QStringLiteral(".convert-%1-*.part").arg(pid), QStringLiteral(".story-%1-*.part").arg(pid)},
        QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& part : parts)
      if (QFile::remove(folder + QLatin1Char('/') + part)) ++removed;
    // A book the child had unpacked for reading.
    const QStringList unpacked =
        QDir(folder).entryList({QStringLiteral(".unpack-%1-*").arg(pid)}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& dir : unpacked)
      if (QDir(folder + QLatin1Char('/') + dir).removeRecursively()) ++removed;
  }
  return removed;
}

QStringList conversion_cache_files_for_source(const QString& source_path) {
  QStringList found;
  QStringList sources{QFileInfo(source_path).absoluteFilePath()};
  // The list grows while it is walked, so the loop goes by index and reads the size anew each
  // time. It ends because a path already in found is not added again.
  for (int i = 0; i < sources.size(); ++i) {
    const auto key = conversion_source_key(sources[i]);
    if (!key) continue;
    // Every cache name holds "_" + md5 + "_" + mtime, followed by "_" or ".".
    const QString infix = QLatin1Char('_') + *key;
    for (const char* name : {EPUB_CACHE_DIR_NAME, MUPDF_CACHE_DIR_NAME, MD_STORY_CACHE_DIR_NAME, TEXT_UTF8_CACHE_DIR_NAME}) {
      const QString folder = cache_folder_path(name);
      // Hidden entries are not asked for, so partial files are left out.
      const QStringList entries = QDir(folder).entryList({QLatin1Char('*') + infix + QLatin1Char('*')}, QDir::Files);
      for (const QString& entry : entries) {
        const int at = entry.indexOf(infix);
        // The character after the key shows where the time ends: a key ending in "_170" also
        // occurs in a name with "_1700", where the next character is "0" and the entry is skipped.
        const QChar after = at + infix.size() < entry.size() ? entry[at + infix.size()] : QChar();
        if (after != QLatin1Char('_') && after != QLatin1Char('.')) continue;
        const QString path = folder + QLatin1Char('/') + entry;
        if (found.contains(path)) continue;
        found << path;
        // A text file's UTF-8 copy names the layout made from it.
        if (qstrcmp(name, TEXT_UTF8_CACHE_DIR_NAME) == 0) sources << path;
      }
    }
  }
  return found;
}

bool is_conversion_cache_file(const QString& path, const QString& temp_root, QString* console_line) {
  const QString name = QFileInfo(path).fileName();
  // Underscores are counted over the whole name. "mupdf_cbz_", the MD5, "_" and the time hold
  // three, and the "xps_hq300" tag adds a fourth, so the table gives minimums.
  const int underscores = name.count(QLatin1Char('_'));
  const struct {
    const char* folder;
    const char* prefix;
    int underscores;
    const char* note;
  } caches[] = {
      {EPUB_CACHE_DIR_NAME, "epub_", 2, "保留EPUB缓存文件: %1"},
      {MUPDF_CACHE_DIR_NAME, "mupdf_", 3, "保留MuPDF缓存文件: %1"},
      {MD_STORY_CACHE_DIR_NAME, "md_", 3, "保留 Markdown 渲染缓存文件: %1"},
  };
  for (const auto& c : caches) {
    // Folder, prefix and count must all agree, so a random PDF name placed in one of these folders
    // is not taken for a kept file.
    if (path_is_inside(path, temp_root + QLatin1Char('/') + QLatin1String(c.folder)) &&
        name.startsWith(QLatin1String(c.prefix)) && underscores >= c.underscores) {
      if (console_line) *console_line = QString::fromUtf8(c.note).arg(name);
      return true;
    }
  }
  return false;
}

CopyOwnership conversion_copy_ownership(const QString& path) {
  CopyOwnership owner;
  // When no row matches, copy keeps its default, Temporary. The table has no row for the image
  // folder.
  if (is_conversion_cache_file(path, olven_temp_dir(), &owner.keep_note)) owner.copy = LoadedCopy::Kept;
  else owner.keep_note.clear();
  return owner;
}
