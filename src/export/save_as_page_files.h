// Per-page export files: their names, the pages an export covers, and the results of the MP3
// and image exports.
#pragma once

#include <QMetaType>
#include <QString>

#include <optional>
#include <vector>

// Pixels per PDF point of an exported page image (144 per inch).
constexpr double SAVE_AS_IMAGE_SCALE = 2.0;
constexpr int SAVE_AS_JPEG_QUALITY = 95;
// A page whose speech text is shorter than this (in characters) gives no MP3.
constexpr int SAVE_AS_MP3_MIN_TEXT_CHARS = 5;

// "{base}_第{n}页.{ext}" with < > : / \ | ? * and '"' of the base made "_"; page is 0-based.
// A base name fit for a file name: < > : / \ | ? * and the double quote made "_".
QString save_as_page_base_name(const QString& base_name);
QString save_as_page_file_name(const QString& base_name, int page, const QString& ext);

// A one-page image's chosen path with the format's extension ("png", "jpeg"; ".jpg" counts for
// JPEG), in any case, added when it has none: the encoder writes the format whatever the name.
QString save_as_image_path_with_extension(const QString& path, const QString& format);
// The resolution an exported page image carries, in dots per metre (144 dpi at scale 2).
int save_as_image_dots_per_meter(double scale);

// The pages of an export: the distinct in-range entries of `asked`, ascending, or every page.
std::vector<int> save_as_export_pages(const std::optional<std::vector<int>>& asked, int page_count);

// What an MP3 export made.
struct SaveAsAudioResult {
  int success_count = 0;          // files that exist at the end of their page's turn
  std::vector<int> failed_pages;  // 1-based, ascending
  QString save_dir;
  bool canceled = false;
  std::optional<QString> file_path;  // the chosen file of a one-page export
  QString failure;  // why the first failed page failed, in Chinese; empty when unknown
  std::vector<int> empty_pages;       // skipped: no text at all (1-based)
  std::vector<int> short_text_pages;  // skipped: too little text to speak (1-based)
};

// What an image export made: one chosen file ("single") or one file per page ("all").
struct SaveAsImageResult {
  QString mode;  // "single" or "all"
  QString file_path;
  QString save_dir;
  int success_count = 0;
  std::vector<int> failed_pages;  // 1-based, ascending
  bool canceled = false;
  QString failure;  // why the first failed page failed, in Chinese; empty when unknown
};

Q_DECLARE_METATYPE(SaveAsAudioResult)
Q_DECLARE_METATYPE(SaveAsImageResult)

void register_save_as_result_metatypes();

// "2, 5": the failed pages as the end messages list them.
// The names save_as_page_file_name gives any page, as a regular expression.
QString save_as_page_file_name_pattern(const QString& base_name, const QString& ext);
QString save_as_failed_pages_text(const std::vector<int>& pages);
// The pages an audio export skipped and why, one line per reason ("第22页没有文字，已跳过");
// empty when none was skipped.
QString save_as_skipped_pages_text(const SaveAsAudioResult& result);
