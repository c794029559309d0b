// Unpacking an EPUB into a private folder for MuPDF to read.
#include "convert/epub_unpack.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <zip.h>

#include "convert/conversion_precheck.h"

namespace {

// Copies a zipped book into a temporary folder in two passes, and gives the folder up whole at the
// first doubt. The first pass reads only the zip's directory, so bad names and sizes are refused
// before anything is written, and it fills the name sets. The second inflates each entry, checks
// its links against those sets, and writes it out. The sets must be complete by then, because a
// link may name an entry that comes later in the zip.
struct Entry {
  zip_uint64_t index = 0;
  QString name;
  qint64 size = 0;
};

// A relative path of plain segments: no "..", ".", empty segment, backslash or NUL.
bool is_plain_relative_path(const QString& name) {
  if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
      name.contains(QChar(0)))
    return false;
  // split() keeps empty parts, so "a//b" and "a/" are refused here; the caller skips folder
  // entries, which end in a slash, before it asks.
  for (const QString& segment : name.split(QLatin1Char('/')))
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
  return true;
}

bool is_linking_markup(const QString& name) {
  const QString lower = name.toLower();
  for (const char* s : {".xhtml", ".html", ".htm", ".opf", ".ncx", ".xml", ".svg"})
    if (lower.endsWith(QLatin1String(s))) return true;
  return false;
}

// The entry a link of `from` names, cleaned; empty for links outside the book (a scheme, an
// absolute path) or to the entry itself (a fragment only).
QString link_target(const QString& from, const QString& link, bool root_relative) {
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
  QString path = link;
  // The query and fragment go before percent-decoding, so an encoded "#" stays part of the name:
  // "a%23b.html#n" gives "a#b.html".
  const int cut = path.indexOf(QRegularExpression(QStringLiteral("[#?]")));
  if (cut >= 0) path.truncate(cut);
  if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || scheme.match(path).hasMatch()) return QString();
  path = QUrl::fromPercentEncoding(path.toUtf8());
  const int slash = from.lastIndexOf(QLatin1Char('/'));
  // From "text/ch1.xhtml" the link "../img/a.png" becomes "text/../img/a.png" and is cleaned to
  // "img/a.png". With `root_relative` the folder of `from` is left out.
  const QString base = root_relative || slash < 0 ? QString() : from.left(slash + 1);
  const QString cleaned = QDir::cleanPath(base + path);
  return cleaned.startsWith(QLatin1String("../")) ? QString() : cleaned;
}

// The files a stylesheet names: url(...) and @import "...".
QStringList stylesheet_link_values(const QByteArray& css) {
  static const QRegularExpression link(
      QStringLiteral("url\\(\\s*['\"]?([^'\")]+)['\"]?\\s*\\)|@import\\s+['\"]([^'\"]+)['\"]"),
      QRegularExpression::CaseInsensitiveOption);
  QStringList values;
  auto it = link.globalMatch(QString::fromUtf8(css));
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    // Group 1 holds a url(...) value, group 2 the bare string of an @import; @import url(...) is
    // caught by the first form.
    values << (m.captured(1).isEmpty() ? m.captured(2) : m.captured(1)).trimmed();
  }
  return values;
}

// Reads the whole entry, which must inflate to exactly its declared size.
bool read_entry(zip_t* za, const Entry& e, QByteArray* out) {
  zip_file_t* f = zip_fopen_index(za, e.index, 0);
  if (!f) return false;
  // The cast holds because the caller has refused sizes above EPUB_UNPACK_MAX_BYTES, which fits an
  // int.
  out->resize(static_cast<int>(e.size));
  qint64 got = 0;
  while (got < e.size) {
    const zip_int64_t n = zip_fread(f, out->data() + got, static_cast<zip_uint64_t>(e.size - got));
    if (n <= 0) break;
    got += n;
  }
  char more = 0;
  // One more byte is asked for: 0 means the entry ends here, 1 that it is longer than declared,
  // and a negative answer a read error. An empty entry skips the loop and is still tested this
  // way.
  const bool exact = got == e.size && zip_fread(f, &more, 1) == 0;
  zip_fclose(f);
  return exact;
}

bool write_new_file(const QString& path, const QByteArray& data) {
  // O_EXCL makes an existing file or link at this path a failure instead of something to
  // overwrite.
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = data.constData();
  qint64 left = data.size();
  while (left > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    left -= n;
  }
  // A delayed write error may show only at close, so that counts as a failed file too.
  return ::close(fd) == 0;
}

}  // namespace

std::unique_ptr<QTemporaryDir> unpack_epub_for_reading(const QString& epub_path, const QString& parent) {
  int err = 0;
  zip_t* za = zip_open(QFile::encodeName(epub_path).constData(), ZIP_RDONLY, &err);
  if (!za) return nullptr;
  // Closes the archive without changing it. A folder already made is removed with its contents
  // when its unique_ptr goes out of scope.
  const auto give_up = [&]() -> std::unique_ptr<QTemporaryDir> {
    zip_discard(za);
    return nullptr;
  };
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < EPUB_UNPACK_MIN_ENTRIES || count > EPUB_UNPACK_MAX_ENTRIES) return give_up();

  std::vector<Entry> entries;
  QSet<QString> names, folded;
  qint64 total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name || !(st.valid & ZIP_STAT_SIZE))
      return give_up();
    const QString name = QString::fromUtf8(st.name);
    if (name.toUtf8() != QByteArray(st.name)) return give_up();  // a folder would hold another name
    if (name.endsWith(QLatin1Char('/'))) continue;  // folders are made for the files in them
    // The size is compared unsigned, before the cast: a huge declared value would turn negative as
    // qint64 and slip under the limit. It also keeps `total` from overflowing.
    if (!is_plain_relative_path(name) || st.size > static_cast<zip_uint64_t>(EPUB_UNPACK_MAX_BYTES)) return give_up();
    total += static_cast<qint64>(st.size);
    if (total > EPUB_UNPACK_MAX_BYTES) return give_up();
    const QString fold = name.toLower();
    // Catches exact duplicates as well as names that differ in case.
    if (folded.contains(fold)) return give_up();
    folded.insert(fold);
    names.insert(name);
    entries.push_back({static_cast<zip_uint64_t>(i), name, static_cast<qint64>(st.size)});
  }

  auto folder = std::make_unique<QTemporaryDir>(
      parent + QStringLiteral("/.unpack-%1-XXXXXX").arg(QCoreApplication::applicationPid()));
  if (!folder->isValid()) return give_up();
  const QString root = folder->path() + QLatin1Char('/');
  QSet<QString> made;
  QByteArray data;
  for (const Entry& e : entries) {
    if (!read_entry(za, e, &data)) return give_up();
    const bool css = e.name.endsWith(QLatin1String(".css"), Qt::CaseInsensitive);
    if (is_linking_markup(e.name) || css) {
      const bool root_relative = e.name == QLatin1String("META-INF/container.xml");
      for (const QString& link : css ? stylesheet_link_values(data) : markup_link_values(data)) {
        const QString target = link_target(e.name, link, root_relative);
        // A link to "Img/A.png" when the book holds "img/a.png" ends the unpacking. A target
        // missing in every case is no reason to stop, since the zip would not have it either.
        if (!target.isEmpty() && !names.contains(target) && folded.contains(target.toLower())) return give_up();
      }
    }
    const int slash = e.name.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) {
      const QString dir = e.name.left(slash);
      if (!made.contains(dir)) {
        if (!QDir().mkpath(root + dir)) return give_up();
        made.insert(dir);
      }
    }
    if (!write_new_file(root + e.name, data)) return give_up();
  }
  zip_discard(za);
  // The book is opened by this path, so a folder without it is of no use and is dropped.
  if (!QFile::exists(root + QStringLiteral("META-INF/container.xml"))) return nullptr;
  return folder;
}

QString unpacked_epub_container_path(const QTemporaryDir& folder) {
  return folder.path() + QStringLiteral("/META-INF/container.xml");
}
