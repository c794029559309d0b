// The OCR settings file ocr_config.json: its place, its lenient reader and its exact form.
// It holds read-aloud's and export's settings too.
#pragma once

#include <QString>

#include "core/feature_settings.h"
#include "core/json_file.h"
#include "ocr/ocr_config.h"

inline const char* const OCR_CONFIG_FILE_NAME = "ocr_config.json";

// ~/Documents/OLVEN/ocr_config.json (the home folder joined with "Documents" and "OLVEN").
QString ocr_config_file_path();

// Everything the file holds.
struct OcrSettingsFile {
  OcrConfig ocr;
  SpeechSettings speech;
  ExportSettings exports;
};

// The eight stored keys in their order; `enabled` is never written.
OrderedJson ocr_config_to_json(const OcrSettingsFile& values);

// Lays the stored keys of `stored` over `values`. Keys of the wrong type keep the value
// `values` had (a DPI that is not a number, a folder that is not text); truth values follow
// the usual truthiness (0, "", null are false). Other keys, `enabled` among them, are ignored.
OcrSettingsFile ocr_config_from_json(const OrderedJson& stored, OcrSettingsFile values = OcrSettingsFile());

// How loading went, for the console line and the tests.
enum class OcrConfigLoadStatus { Loaded, Missing, Failed };

struct OcrConfigLoad {
  OcrConfigLoadStatus status = OcrConfigLoadStatus::Missing;
  OcrSettingsFile values;  // the defaults unless Loaded
  QString error;     // why it failed
};

// Reads the file at `path` over the defaults; never throws, never shows a dialog.
OcrConfigLoad load_ocr_config_file(const QString& path, const OcrSettingsFile& defaults = OcrSettingsFile());

// Writes the file atomically, creating its folder. False (with *error) on failure.
bool save_ocr_config_file(const QString& path, const OcrSettingsFile& values, QString* error = nullptr);
// The same by the ordered writer, for the GUI thread; `done` runs there when it has ended.
void queue_ocr_config_file_save(const QString& path, const OcrSettingsFile& values,
                                std::function<void(bool ok, const QString& error)> done);

// The setting for a cache folder: "" (the default, resolved to the private temporary folder
// at each start) when `folder` names the default folder `default_name` of this run's private
// temporary folder or of the usual <system temp>/olven-<uid>; else the folder trimmed.
QString cache_folder_setting(const QString& folder, const QString& default_name);

// The loaded values as the console shows them after "OCR配置已加载:".
QString ocr_config_summary(const OcrSettingsFile& values);
