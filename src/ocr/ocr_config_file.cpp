// The OCR settings file: lenient loading, the exact eight-key form, atomic saving.
#include "ocr/ocr_config_file.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <limits>

#include "core/temp_dir.h"
#include "ocr/ocr_cache_keys.h"

namespace {

// A stored value counts as set unless it is null, false, 0, "", [] or {}.
bool truthy(const OrderedJson& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Only emptiness is tested for text, so the strings "0" and "false" both count as set.
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;  // null
}

// A whole-number DPI from a stored number (a fraction is cut off); nothing for other values.
std::optional<int> stored_dpi(const OrderedJson& v) {
  // Keeps a stored true from being read as a DPI of 1; a number written as text, such as "300",
  // gives nothing either.
  if (v.is_boolean() || !v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // The range is checked before the cast because converting a double that does not fit an int is
  // undefined: 3e9 gives nothing instead of a garbage DPI.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<int>::max()) return std::nullopt;
  // Cuts towards zero, so 263.9 becomes 263.
  return static_cast<int>(std::trunc(d));
}

}  // namespace

// Both sides of the comparison go through cleanPath, so a trailing slash or a "x/.." detour still
// matches a default folder. The match is on text only: links are not resolved and letter case
// counts.
QString cache_folder_setting(const QString& folder, const QString& default_name) {
  const QString trimmed = folder.trimmed();
  if (trimmed.isEmpty()) return QString();
  const QString clean = QDir::cleanPath(trimmed);
  if (clean == QDir::cleanPath(olven_temp_path(default_name)) ||
      clean == QDir::cleanPath(usual_private_temp_dir(QDir::tempPath()) + QLatin1Char('/') + default_name))
    return QString();
  // The trimmed spelling is kept, not the cleaned one, which serves the comparison alone.
  return trimmed;
}

QString ocr_config_file_path() {
  return QDir(QDir::homePath()).filePath(QStringLiteral("Documents/OLVEN/") + QString::fromLatin1(OCR_CONFIG_FILE_NAME));
}

// The object keeps insertion order, so the order of these assignments is the order of keys in the
// file. Each key must be spelled as in ocr_config_from_json, or the setting is lost on the next
// load.
OrderedJson ocr_config_to_json(const OcrSettingsFile& v) {
  OrderedJson j = OrderedJson::object();
  j["ocr_dpi"] = v.ocr.ocr_dpi;
  j["column_detection"] = v.ocr.column_detection;
  j["preserve_text_format"] = v.ocr.preserve_text_format;
  j["load_markdown_images"] = v.exports.load_markdown_images;
  j["tts_highlight_tracking"] = v.speech.highlight_tracking;
  j["export_txt_page_markers"] = v.exports.txt_page_markers;
  j["cache_dir"] = to_std(v.ocr.cache_dir);
  j["tts_cache_dir"] = to_std(v.speech.cache_dir);
  return j;
}

// `v` is a copy that is overwritten key by key, so a file with only some of the keys changes only
// those settings.
OcrSettingsFile ocr_config_from_json(const OrderedJson& stored, OcrSettingsFile v) {
  if (!stored.is_object()) return v;
  // Asked before every lookup, since operator[] on a const object must not be given an absent key.
  auto has = [&](const char* key) { return stored.contains(key); };
  if (has("ocr_dpi")) {
    // A stored 0 is a valid number and replaces the value; only an empty result keeps the earlier
    // one.
    if (auto dpi = stored_dpi(stored["ocr_dpi"])) v.ocr.ocr_dpi = *dpi;
  }
  if (has("column_detection")) v.ocr.column_detection = truthy(stored["column_detection"]);
  if (has("preserve_text_format")) v.ocr.preserve_text_format = truthy(stored["preserve_text_format"]);
  if (has("load_markdown_images")) v.exports.load_markdown_images = truthy(stored["load_markdown_images"]);
  if (has("tts_highlight_tracking")) v.speech.highlight_tracking = truthy(stored["tts_highlight_tracking"]);
  if (has("export_txt_page_markers")) v.exports.txt_page_markers = truthy(stored["export_txt_page_markers"]);
  // A stored default folder is the default: a fixed path in the shared /tmp could be taken
  // by another user once /tmp is cleared.
  if (has("cache_dir") && stored["cache_dir"].is_string())
    v.ocr.cache_dir = cache_folder_setting(from_std(stored["cache_dir"]), QString::fromLatin1(OCR_CACHE_DIR_NAME));
  // An empty string sets the default folder, while null or a number leaves the caller's value
  // alone.
  if (has("tts_cache_dir") && stored["tts_cache_dir"].is_string())
    v.speech.cache_dir =
        cache_folder_setting(from_std(stored["tts_cache_dir"]), QString::fromLatin1(TTS_CACHE_DIR_NAME));
  return v;
}

OcrConfigLoad load_ocr_config_file(const QString& path, const OcrSettingsFile& defaults) {
  OcrConfigLoad out;
  out.values = defaults;
  // The result still holds its starting state here: Missing, the defaults and no error text.
  if (!QFileInfo::exists(path)) return out;
  QString error;
  JsonFileStatus status = JsonFileStatus::Missing;
  const std::optional<OrderedJson> json = read_json_file(path, &error, &status);
  if (!json) {
    // The file can vanish between the exists check and the read; that still counts as Missing, not
    // as a failure.
    out.status = status == JsonFileStatus::Missing ? OcrConfigLoadStatus::Missing : OcrConfigLoadStatus::Failed;
    out.error = error;
    return out;
  }
  // Valid JSON such as [] or 3 would pass through ocr_config_from_json as plain defaults, so it is
  // caught here to be reported as Failed.
  if (!json->is_object()) {
    out.status = OcrConfigLoadStatus::Failed;
    out.error = QStringLiteral("不是 JSON 对象");
    return out;
  }
  out.status = OcrConfigLoadStatus::Loaded;
  out.values = ocr_config_from_json(*json, defaults);
  return out;
}

void queue_ocr_config_file_save(const QString& path, const OcrSettingsFile& values,
                                std::function<void(bool ok, const QString& error)> done) {
  QueuedWriteOptions how;
  how.make_folder = true;
  how.done = std::move(done);
  // The settings are turned into JSON during this call, so later changes to `values` do not reach
  // the queued write.
  queue_json_file_write(path, ocr_config_to_json(values), std::move(how));
}

bool save_ocr_config_file(const QString& path, const OcrSettingsFile& values, QString* error) {
  const QString folder = QFileInfo(path).absolutePath();
  // mkpath also succeeds when the folder already exists, so repeated saves pass.
  if (!QDir().mkpath(folder)) {
    if (error) *error = QStringLiteral("无法创建文件夹 %1").arg(folder);
    return false;
  }
  return write_json_file(path, ocr_config_to_json(values), error, WriteSync::InBackground);
}

QString ocr_config_summary(const OcrSettingsFile& v) {
  auto yes = [](bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); };
  // The first arg call fills %1 and the second fills %2 to %8 in one pass, so a folder name that
  // contains "%3" is shown as it is and not taken for a placeholder.
  return QStringLiteral("DPI=%1, 多栏=%2, 保持格式=%3, 加载插图=%4, 高亮跟踪=%5, 页标记=%6, 缓存目录=%7, 音频缓存目录=%8")
      .arg(v.ocr.ocr_dpi)
      .arg(yes(v.ocr.column_detection), yes(v.ocr.preserve_text_format), yes(v.exports.load_markdown_images),
           yes(v.speech.highlight_tracking), yes(v.exports.txt_page_markers),
           v.ocr.cache_dir.isEmpty() ? QStringLiteral("（系统默认）") : v.ocr.cache_dir,
           v.speech.cache_dir.isEmpty() ? QStringLiteral("（系统默认）") : v.speech.cache_dir);
}
