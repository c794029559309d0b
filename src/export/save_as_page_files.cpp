// Per-page export file names, page lists and result records.
#include "export/save_as_page_files.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>

// Helpers shared by the per-page exports: they build file names from a base name and a page,
// settle which pages a run covers, and turn page lists into message text. Page numbering changes
// base here: file names add 1 to a 0-based page, while the result lists are already 1-based and
// are printed as they stand. The file name and the pattern that matches it are built separately
// from the same replaced base, so a change to one needs the same change in the other.
QString save_as_page_base_name(const QString& base_name) {
  QString base = base_name;
  for (QChar c : QStringLiteral("<>:/\\|?*\"")) base.replace(c, QLatin1Char('_'));
  return base;
}

QString save_as_image_path_with_extension(const QString& path, const QString& format) {
  QStringList extensions{QLatin1Char('.') + format};
  if (format.compare(QLatin1String("jpeg"), Qt::CaseInsensitive) == 0) extensions << QStringLiteral(".jpg");
  for (const QString& ext : extensions)
    if (path.endsWith(ext, Qt::CaseInsensitive)) return path;
  return path + QLatin1Char('.') + format;
}

// 72 points per inch over 0.0254 metres per inch: scale 2.0 gives 144 / 0.0254 = 5669.29, rounded
// to 5669.
int save_as_image_dots_per_meter(double scale) { return static_cast<int>(std::lround(scale * 72.0 / 0.0254)); }

QString save_as_page_file_name(const QString& base_name, int page, const QString& ext) {
  return QStringLiteral("%1_第%2页.%3").arg(save_as_page_base_name(base_name)).arg(page + 1).arg(ext);
}

QString save_as_page_file_name_pattern(const QString& base_name, const QString& ext) {
  // Escaping makes a dot or bracket in the base match literally. The pattern has no anchors, so a
  // caller matching whole names must add them.
  return QRegularExpression::escape(save_as_page_base_name(base_name) + QStringLiteral("_第")) + QStringLiteral("\\d+") +
         QRegularExpression::escape(QStringLiteral("页.") + ext);
}

std::vector<int> save_as_export_pages(const std::optional<std::vector<int>>& asked, int page_count) {
  std::vector<int> pages;
  if (!asked) {
    for (int p = 0; p < page_count; ++p) pages.push_back(p);
    return pages;
  }
  // Out-of-range entries are dropped, and an empty outcome stays empty instead of meaning all
  // pages. With 5 pages, {3, 9, 1, 3} becomes {1, 3}.
  for (int p : *asked)
    if (p >= 0 && p < page_count) pages.push_back(p);
  std::sort(pages.begin(), pages.end());
  // std::unique removes only adjacent repeats, so the sort has to come first.
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

void register_save_as_result_metatypes() {
  qRegisterMetaType<SaveAsAudioResult>("SaveAsAudioResult");
  qRegisterMetaType<SaveAsImageResult>("SaveAsImageResult");
}

QString save_as_failed_pages_text(const std::vector<int>& pages) {
  QStringList parts;
  for (int p : pages) parts << QString::number(p);
  return parts.join(QStringLiteral(", "));
}

QString save_as_skipped_pages_text(const SaveAsAudioResult& result) {
  auto line = [](const std::vector<int>& pages, const QString& reason) {
    if (pages.empty()) return QString();
    QStringList numbers;
    for (int p : pages) numbers << QString::number(p);
    return QStringLiteral("第%1页%2，已跳过").arg(numbers.join(QStringLiteral("、")), reason);
  };
  QStringList lines;
  for (const QString& l : {line(result.empty_pages, QStringLiteral("没有文字")),
                           line(result.short_text_pages, QStringLiteral("文字过少"))}) {
    if (!l.isEmpty()) lines << l;
  }
  return lines.join(QLatin1Char('\n'));
}
