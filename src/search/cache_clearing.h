// The rules of clearing one document's caches: its path keys, the cache files that belong to
// it (OCR cache, search OCR cache, cached speech) and the memory entries to drop.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct OcrConfig;
class OcrCacheState;
class PDFDocument;

// The speech engine's audio cache folder in the temporary folder (the same name as there).
constexpr const char* AUDIO_CACHE_DIR_NAME = "pdf_viewer_tts_cache";
// The report names at most this many failed deletions.
constexpr int CACHE_CLEARING_MAX_REPORTED_ERRORS = 5;

// A path's key in every comparison of the clearing: absolute, lower-cased; "" for "".
QString _norm_cache_path_key(const QString& p);

// filepath trimmed; loaded_path trimmed when set; the search path (loaded_path, else
// filepath) when not already listed.
QStringList cache_clearing_path_variants(const QString& filepath, const QString& loaded_path);
QSet<QString> cache_clearing_path_keys(const QStringList& variants);

// A search OCR cache file's full path: named by the trimmed identity, else the trimmed
// pdf_path, else "unknown", in the OCR cache folder of `cache_dir`.
QString _get_search_ocr_cache_disk_path(const std::optional<QString>& cache_identity_path, const QString& pdf_path,
                                        const QString& cache_dir);

// The audio cache folder: the trimmed setting, else pdf_viewer_tts_cache in the temporary folder.
QString audio_cache_folder_for_clearing(const QString& tts_cache_dir);
// The document part of the cached speech's names: the base name without its extension,
// with < > : / \ | ? * and the double quote made "_".
QString audio_cache_document_name(const QString& filepath);
// Whether a file name is a page of this document's cached speech:
// "tts_{name}_{hash}_p{page}_{voice}_{rate}{+f|+b}{_txt|_ocr_…}.mp3" ({name} perhaps
// shortened), or the earlier form without the hash, letters in any case. Only the document's
// own pages match, never those of a document whose name merely begins the same.
bool is_document_audio_file_name(const QString& file_name, const QString& document_name,
                                 const QString& hash = QString());
// The same test for the document at `filepath`.
std::function<bool(const QString& file_name)> document_audio_file_names(const QString& filepath);

struct CacheClearingReport {
  int removed_files = 0;
  QStringList errors;  // "{path}: {error}" per failed deletion
};

// Deletes a file; false with *error on failure.
using CacheFileRemover = std::function<bool(const QString& path, QString* error)>;
bool remove_cache_file(const QString& path, QString* error);

// The file steps, in order: the OCR cache file (".txt" and ".json" names), the search OCR
// cache file(s), the document's conversion caches, the cached speech with its word files.
// A conversion that an open tab shows (`shown_paths`: the tabs' loaded paths) stays: the tab
// reads its pages, text and pictures from that file until it closes.
void delete_document_cache_files(const QString& filepath, const QString& loaded_path, const QString& source_format,
                                 const OcrConfig& ocr_config, const QString& audio_cache_dir,
                                 const QStringList& shown_paths, const CacheFileRemover& remove,
                                 CacheClearingReport& report);

// The confirmation's question.
QString cache_clearing_question();

// Drops the document's entries of the OCR memory caches: maps stored under a variant or
// under an identity whose key is one of the document's, and the highlight boxes likewise.
void purge_ocr_memory_caches(OcrCacheState& state, const QStringList& variants, const QSet<QString>& keys);

// The closing report: (is a warning, text).
std::pair<bool, QString> cache_clearing_report_message(const CacheClearingReport& report);
