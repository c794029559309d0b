// Document identity, cache keys, cache file names and the cache folder of the OCR cache.
#pragma once

#include <QString>

#include <optional>

#include "ocr/ocr_cache_types.h"
#include "ocr/ocr_config.h"

constexpr int OCR_CACHE_DEFAULT_DPI = 200;
constexpr int OCR_CACHE_MAX_CLEAN_NAME_CHARS = 100;
inline const char* const OCR_CACHE_DIR_NAME = "pdf_viewer_ocr_cache";

// The identity of a document in every OCR cache: "unknown" for no path, an empty path or
// "unknown"; else the absolute path with "." / ".." and repeated separators collapsed.
// Linux paths are case-sensitive, so there is no case folding. Idempotent.
QString _normalize_ocr_cache_filepath(const QString& filepath);

// Last component of the identity without its last extension, with < > : " / \ | ? *
// made "_"; "unknown" for the identity "unknown".
QString _ocr_cache_clean_name(const QString& filepath);

// "local" or "cloud" (trimmed, any case); anything else "unknown".
QString _normalize_ocr_cache_source(const QString& ocr_source);

// The DPI part of a key: the whole part of the value (200 for a value that is not finite).
qint64 _ocr_cache_dpi_part(double ocr_dpi);

// The DPI setting as readers take it: 200 when unset (0 or below).
int _ocr_cache_dpi_setting(const OcrConfig& config);

// "ocr_{source}_{clean}_p{page}_{dpi}_{single|multi}_{formatted|raw}", and "_r{degrees}" for a
// page recognised as the view turned it (90, 180, 270): its boxes belong to that picture. An
// unturned page keeps the key older files hold.
QString build_ocr_cache_key(const QString& filepath, int page_num, const QString& ocr_source, double ocr_dpi,
                            bool column_detection, bool preserve_format, int rotation = 0);

// The window's key: the source when given (normalised), else "cloud" while the cloud session
// is active and "local" otherwise; an empty path is "unknown"; the settings of `config`.
QString _get_ocr_cache_key(int page_num, const QString& filepath, const std::optional<QString>& ocr_source,
                           const OcrConfig& config, bool cloud_session_active, int rotation = 0);

// The historical ".txt" name: "ocr_cache_unknown.txt", "ocr_cache_" + clean name + ".txt",
// or "ocr_cache_" + first 8 hex digits of the identity's MD5 when the clean name is longer
// than 100 characters.
QString _get_ocr_cache_filename(const QString& filepath);

// The name earlier caches wrote: every ".txt" of the name above made ".json". Documents of
// one name in different folders shared it.
QString ocr_cache_legacy_json_filename(const QString& filepath);

// The name the file is written under: "ocr_cache_" + clean name + "_" + the hash of the
// identity + ".json", within the file-name limit; "ocr_cache_unknown.json" for no document.
QString ocr_cache_json_filename(const QString& filepath);

// `cache_dir` trimmed and normalised when set, else pdf_viewer_ocr_cache in the private
// temporary folder. Not created here.
QString ocr_cache_folder(const QString& cache_dir);

// Folder + json file name.
QString ocr_cache_file_path(const QString& filepath, const QString& cache_dir);
// Folder + the earlier json file name.
QString ocr_cache_legacy_file_path(const QString& filepath, const QString& cache_dir);

// Key of a page's highlight boxes in OcrCacheState.
OcrRectCacheKey _ocr_rect_cache_key(const QString& filepath, int page_num);
