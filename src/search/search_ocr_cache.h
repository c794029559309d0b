// The search OCR cache's values: its key and entry forms, the insertion-ordered map, file names
// and the JSON form of one document's file. Pure: the worker holds the one shared map and lock.
#pragma once

#include <QSet>
#include <QString>
#include <QVector>

#include <list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/json_file.h"
#include "ocr/ocr_pixel_rect.h"

constexpr const char* SEARCH_OCR_CACHE_FILE_PREFIX = "ocr_search_cache_";
constexpr const char* SEARCH_OCR_CACHE_UNKNOWN_FILE_NAME = "ocr_search_cache_unknown.json";
// A cleaned base name longer than this is replaced by 8 hexadecimal digits of its path's MD5.
constexpr int SEARCH_OCR_CACHE_MAX_CLEAN_NAME_CHARS = 100;
constexpr int SEARCH_OCR_CACHE_FILE_VERSION = 2;
// The OCR resolution when the setting is missing, 0 or not a number.
constexpr int SEARCH_OCR_DEFAULT_DPI = 200;

// One page of one document under one set of OCR settings.
struct SearchOcrCacheKey {
  QString path;         // absolute identity path, lower-cased
  double mtime = 0;     // identity file's modification time, seconds since the epoch
  int page = 0;         // 0-based
  int ocr_dpi = SEARCH_OCR_DEFAULT_DPI;
  bool preserve_text_format = false;
  QString source;       // "local" or "none"

  bool operator==(const SearchOcrCacheKey& o) const {
    return path == o.path && mtime == o.mtime && page == o.page && ocr_dpi == o.ocr_dpi &&
           preserve_text_format == o.preserve_text_format && source == o.source;
  }
  bool operator<(const SearchOcrCacheKey& o) const;
};

// A word box in pixels of the recognised image, origin top left.
struct SearchOcrWord {
  QString text;
  double left = 0, top = 0, width = 0, height = 0;
  bool operator==(const SearchOcrWord& o) const {
    return text == o.text && left == o.left && top == o.top && width == o.width && height == o.height;
  }
};

// A plain text (is_record false; empty text: nothing recognised or not possible) or a record
// with the image height, the word boxes and optionally the coordinate resolution.
struct SearchOcrCacheEntry {
  QString text;
  bool is_record = false;
  int h = 0;
  std::vector<SearchOcrWord> w;
  std::optional<double> cd;

  static SearchOcrCacheEntry plain(const QString& text) { return SearchOcrCacheEntry{text, false, 0, {}, {}}; }
  bool operator==(const SearchOcrCacheEntry& o) const {
    if (is_record != o.is_record || text != o.text) return false;
    return !is_record || (h == o.h && w == o.w && cd == o.cd);
  }
  bool operator!=(const SearchOcrCacheEntry& o) const { return !(*this == o); }
};

// What a look-up gives: the text, and the boxes only when the entry has both boxes and height.
struct SearchOcrBundle {
  bool hit = false;
  QString text;
  std::optional<int> image_height;
  std::optional<std::vector<SearchOcrWord>> word_rects;
  std::optional<double> coord_dpi;  // only when above 0
};

// Entries in the order of their first insertion; replacing a value keeps its key's place.
// Not locked: its owner's lock guards it.
class SearchOcrTextMap {
 public:
  // Stores `entry` under `key`; returns what the key held before (nullopt: nothing).
  std::optional<SearchOcrCacheEntry> put(const SearchOcrCacheKey& key, SearchOcrCacheEntry entry);
  const SearchOcrCacheEntry* find(const SearchOcrCacheKey& key) const;
  // Removes the oldest entries until at most `max_items` remain.
  void evict_to(size_t max_items);
  size_t size() const { return order_.size(); }
  void clear();
  // Removes every entry whose path, lower-cased, is in `lower_paths`; returns how many.
  int remove_paths(const QSet<QString>& lower_paths);
  // The entries of one key path, in the map's order.
  std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>> entries_of_path(const QString& path) const;
  std::vector<SearchOcrCacheKey> keys() const;

  // Cache files whose entries the map has taken in (or written out), by the file's size and
  // time then: a file that still looks so need not be read again. Forgotten whenever entries
  // leave the map, so that the file brings them back.
  struct FileStamp {
    qint64 size = -1;
    qint64 mtime_ms = 0;
    bool operator==(const FileStamp& o) const { return size == o.size && mtime_ms == o.mtime_ms; }
  };
  static FileStamp stamp_of_file(const QString& path);
  bool holds_file(const QString& path, const FileStamp& stamp) const;
  void note_file(const QString& path, const FileStamp& stamp) { files_[path] = stamp; }

 private:
  using Order = std::list<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>>;
  Order order_;
  std::map<SearchOcrCacheKey, Order::iterator> index_;
  std::map<QString, FileStamp> files_;
};

SearchOcrBundle search_ocr_bundle_of(const SearchOcrCacheEntry* entry);

// OCR boxes in the stored form; a box without text keeps an empty text.
std::vector<SearchOcrWord> _serialize_word_rects_for_cache(const QVector<OcrPixelRect>& word_rects);
// And back, for the rectangle rules.
QVector<OcrPixelRect> search_ocr_words_to_pixel_rects(const std::vector<SearchOcrWord>& words);

// The value stored for a page: a record when there is a height and at least one box, else
// the text alone.
SearchOcrCacheEntry make_search_ocr_entry(const QString& text, std::optional<int> hpx,
                                          const std::optional<QVector<OcrPixelRect>>& word_rects,
                                          std::optional<double> coord_dpi);

// ---- names and folder ----

// The key path of an identity: absolute, normalised and lower-cased ("" for an empty path).
QString search_ocr_key_path(const QString& identity_path);
// The identity file's modification time with its fraction; 0 when it cannot be read.
double search_ocr_file_mtime(const QString& path);
// The OCR resolution a key uses: the whole setting, 200 when it is 0 or less.
int search_ocr_dpi_setting(int ocr_dpi);
// The folder: the trimmed cache_dir when set, else pdf_viewer_ocr_cache in the temporary folder.
QString search_ocr_cache_dir(const QString& cache_dir);
// "ocr_search_cache_{clean}_{hash of the key path}.json", within the file-name limit.
QString search_ocr_cache_file_name(const QString& identity_path);
QString search_ocr_cache_file_path(const QString& cache_dir, const QString& identity_path);
// The name earlier caches used, shared by documents of one name; its entries are keyed by
// path, so a document reads only its own from it.
QString search_ocr_cache_legacy_file_name(const QString& identity_path);
QString search_ocr_cache_legacy_file_path(const QString& cache_dir, const QString& identity_path);

// ---- file form ----

OrderedJson search_ocr_entry_to_json(const SearchOcrCacheEntry& entry);
// A stored value read leniently: an object gives its text and, with boxes and a readable
// height, a record; any other value its string form (null: empty).
SearchOcrCacheEntry search_ocr_entry_from_json(const OrderedJson& value);
OrderedJson search_ocr_key_to_json(const SearchOcrCacheKey& key);
// Exactly six values convertible to string, double, integer, integer, boolean, string.
std::optional<SearchOcrCacheKey> search_ocr_key_from_json(const OrderedJson& k);
// The whole file of one document.
OrderedJson search_ocr_cache_file_json(const QString& identity_path, const QString& saved_at,
                                       const std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>>& entries);
// The usable items of a parsed file, in file order (malformed items skipped).
std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>> search_ocr_cache_file_items(const OrderedJson& doc);
