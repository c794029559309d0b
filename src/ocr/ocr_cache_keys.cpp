// Document identity, cache keys, file names and folder of the OCR cache.
#include "ocr/ocr_cache_keys.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStringList>

#include <cmath>

#include "core/cache_names.h"
#include "core/temp_dir.h"

namespace {

// Turns a document path and the recognition settings into the names under which OCR results are
// kept. A document path first becomes an identity in _normalize_ocr_cache_filepath, and the clean
// name, the file names and the rectangle key are derived from that. _get_ocr_cache_key takes the
// settings from a config and leaves the assembly to build_ocr_cache_key. Stored files and records
// are found again by these exact strings, so a changed rule makes existing entries unreachable.
const QString UNKNOWN = QStringLiteral("unknown");

// Lexical normalisation of an absolute POSIX path: no file system access.
QString normalize_absolute(const QString& path) {
  // "/a/./b//../c" collects a and b, drops b at "..", adds c and gives "/a/c". A ".." at the root
  // is ignored, and symbolic links are not resolved.
  QStringList out;
  for (const QString& part : path.split(QLatin1Char('/'))) {
    if (part.isEmpty() || part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (!out.isEmpty()) out.removeLast();
      continue;
    }
    out.append(part);
  }
  return QLatin1Char('/') + out.join(QLatin1Char('/'));
}

// Counts a character outside the basic plane once, where QString::size counts its two surrogates.
int code_points(const QString& s) { return s.toUcs4().size(); }

}  // namespace

QString _normalize_ocr_cache_filepath(const QString& filepath) {
  if (filepath.isEmpty() || filepath == UNKNOWN) return UNKNOWN;
  QString path = filepath;
  // The current directory is taken at the time of the call, so one relative path gets another
  // identity after a directory change.
  if (!path.startsWith(QLatin1Char('/'))) path = QDir::currentPath() + QLatin1Char('/') + path;
  return normalize_absolute(path);
}

QString _ocr_cache_clean_name(const QString& filepath) {
  const QString identity = _normalize_ocr_cache_filepath(filepath);
  if (identity == UNKNOWN) return UNKNOWN;
  const QString base = identity.mid(identity.lastIndexOf(QLatin1Char('/')) + 1);
  // As os.path.splitext: a dot inside the leading run of dots starts no extension.
  int lead = 0;
  while (lead < base.size() && base[lead] == QLatin1Char('.')) ++lead;
  // "report.v2.pdf" gives "report.v2". In ".hidden" the dot is at 0 and lead is 1, so the whole
  // name stays; "..a.txt" has its last dot at 3, behind a lead of 2, and gives "..a".
  const int dot = base.lastIndexOf(QLatin1Char('.'));
  QString stem = dot > lead ? base.left(dot) : base;
  static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
  for (QChar& c : stem)
    if (forbidden.contains(c)) c = QLatin1Char('_');
  return stem;
}

QString _normalize_ocr_cache_source(const QString& ocr_source) {
  const QString s = ocr_source.trimmed().toLower();
  if (s == QLatin1String("local") || s == QLatin1String("cloud")) return s;
  return UNKNOWN;
}

qint64 _ocr_cache_dpi_part(double ocr_dpi) {
  if (!std::isfinite(ocr_dpi)) return OCR_CACHE_DEFAULT_DPI;
  const double t = std::trunc(ocr_dpi);
  // The limits come before the cast because converting a double outside the range of qint64 is
  // undefined. The fraction is cut, not rounded: 199.9 gives 199.
  if (t > 1e15) return static_cast<qint64>(1e15);
  if (t < -1e15) return static_cast<qint64>(-1e15);
  return static_cast<qint64>(t);
}

int _ocr_cache_dpi_setting(const OcrConfig& config) {
  return config.ocr_dpi > 0 ? config.ocr_dpi : OCR_CACHE_DEFAULT_DPI;
}

QString build_ocr_cache_key(const QString& filepath, int page_num, const QString& ocr_source, double ocr_dpi,
                            bool column_detection, bool preserve_format, int rotation) {
  // Page 0 of "/x/report.pdf", local at 200 DPI, gives "ocr_local_report_p0_200_single_formatted".
  // All six strings go into one arg() call, which replaces in a single pass; with chained calls a
  // "%1" inside a document name would be taken for a placeholder.
  const QString key = QStringLiteral("ocr_%1_%2_p%3_%4_%5_%6")
                          .arg(_normalize_ocr_cache_source(ocr_source), _ocr_cache_clean_name(filepath),
                               QString::number(page_num), QString::number(_ocr_cache_dpi_part(ocr_dpi)),
                               column_detection ? QStringLiteral("multi") : QStringLiteral("single"),
                               preserve_format ? QStringLiteral("raw") : QStringLiteral("formatted"));
  // The second remainder brings negative turns into 0 to 359: -90 becomes 270, 450 becomes 90, and
  // 360 becomes 0 and adds no suffix.
  const int turn = static_cast<int>(((rotation % 360) + 360) % 360);
  return turn == 0 ? key : key + QStringLiteral("_r%1").arg(turn);
}

QString _get_ocr_cache_key(int page_num, const QString& filepath, const std::optional<QString>& ocr_source,
                           const OcrConfig& config, bool cloud_session_active, int rotation) {
  // A given source wins even when it normalises to "unknown"; the session state is asked only when
  // no source was given.
  const QString source = ocr_source ? _normalize_ocr_cache_source(*ocr_source)
                                    : (cloud_session_active ? QStringLiteral("cloud") : QStringLiteral("local"));
  const QString path = filepath.isEmpty() ? UNKNOWN : filepath;
  return build_ocr_cache_key(path, page_num, source, _ocr_cache_dpi_setting(config), config.column_detection,
                             config.preserve_text_format, rotation);
}

QString _get_ocr_cache_filename(const QString& filepath) {
  const QString identity = _normalize_ocr_cache_filepath(filepath);
  if (identity == UNKNOWN) return QStringLiteral("ocr_cache_unknown.txt");
  const QString clean = _ocr_cache_clean_name(identity);
  // A name of exactly 100 code points is still used as it is. The hash covers the whole identity,
  // so equal long names in different folders usually get different files.
  if (code_points(clean) > OCR_CACHE_MAX_CLEAN_NAME_CHARS) {
    const QByteArray md5 = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Md5).toHex();
    return QStringLiteral("ocr_cache_") + QString::fromLatin1(md5.left(8)) + QStringLiteral(".txt");
  }
  return QStringLiteral("ocr_cache_") + clean + QStringLiteral(".txt");
}

QString ocr_cache_legacy_json_filename(const QString& filepath) {
  // The replacement touches each ".txt", not just the ending: "notes.txt.pdf" has the clean name
  // "notes.txt" and so becomes "ocr_cache_notes.json.json". Files are looked up by that name, so
  // the rule must stay.
  return _get_ocr_cache_filename(filepath).replace(QStringLiteral(".txt"), QStringLiteral(".json"));
}

QString ocr_cache_json_filename(const QString& filepath) {
  const QString identity = _normalize_ocr_cache_filepath(filepath);
  if (identity == UNKNOWN) return QStringLiteral("ocr_cache_unknown.json");
  return document_cache_file_name(QStringLiteral("ocr_cache_"), _ocr_cache_clean_name(identity), identity,
                                  QStringLiteral(".json"));
}

QString ocr_cache_folder(const QString& cache_dir) {
  const QString dir = cache_dir.trimmed();
  if (!dir.isEmpty()) return QDir::cleanPath(dir);
  return olven_temp_path(QString::fromLatin1(OCR_CACHE_DIR_NAME));
}

QString ocr_cache_file_path(const QString& filepath, const QString& cache_dir) {
  return ocr_cache_folder(cache_dir) + QLatin1Char('/') + ocr_cache_json_filename(filepath);
}

QString ocr_cache_legacy_file_path(const QString& filepath, const QString& cache_dir) {
  return ocr_cache_folder(cache_dir) + QLatin1Char('/') + ocr_cache_legacy_json_filename(filepath);
}

OcrRectCacheKey _ocr_rect_cache_key(const QString& filepath, int page_num) {
  // No source, DPI or layout setting enters this key, so a page has one key whatever it was
  // recognised with.
  return {_normalize_ocr_cache_filepath(filepath), page_num};
}
