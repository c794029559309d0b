// The page texts of documents already searched, kept so that the next keyword needs no text
// extraction: bounded by the characters held, and dropped when the file changes or the
// document's tab closes.
#pragma once

#include <QString>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/pdfium.h"
#include "search/search_rects.h"

class PageText;

// Most characters held over all documents (about 48 MB of text); the least recently used
// documents go first.
constexpr size_t SEARCH_PAGE_TEXTS_MAX_CHARS = 24u * 1024u * 1024u;

// Most characters whose boxes are kept over all documents (with their text about 18 bytes
// each); beyond it the least recently used documents keep only their texts.
constexpr size_t SEARCH_PAGE_LAYERS_MAX_CHARS = 2u * 1024u * 1024u;

// One version of one file: a new modification time or size is another document.
struct SearchPageTextKey {
  QString path;  // absolute, lower-cased
  qint64 mtime_ms = -1;
  qint64 size = -1;
  bool operator==(const SearchPageTextKey& o) const {
    return path == o.path && mtime_ms == o.mtime_ms && size == o.size;
  }
};
// The key of the file at `pdf_path` as it is now; an empty path when it cannot be read.
SearchPageTextKey search_page_text_key(const QString& pdf_path);

// Every page's text, trimmed and lower-cased, in page order; "" for a page without text.
using SearchPageTexts = std::vector<QString>;

// What a later keyword needs of one page's text layer to place its hits without loading the
// page again: PDFium's text of the page, one unit per character index, each unit lower-cased
// on its own as PDFium's text search compares them, and each character's box as PDFium holds
// it (in floats, so a float loses nothing).
struct SearchPageLayer {
  QString folded;
  std::vector<float> boxes;  // l, b, r, t per character; NaN where PDFium gives no box

  int char_count() const { return folded.size(); }
  std::optional<PdfRect> char_box(int index) const;
};
// Per page, in page order; nullopt where a page's text does not map one unit to one character
// (or the page has no text).
using SearchPageLayers = std::vector<std::optional<SearchPageLayer>>;

// The copy of a page's text layer (`raw` its raw_text()), or nullopt when its units are not
// one per character index or a box would not survive the copy.
std::optional<SearchPageLayer> search_page_layer_of(const PageText& page, const QString& raw);

// The hit rectangles of `keyword` on a kept layer, the same as _extract_search_rects gives on
// the loaded page; nullopt when the keyword cannot be searched there (the page must be loaded).
std::optional<QVector<PdfRect>> search_rects_on_layer(const SearchPageLayer& layer, const QString& keyword,
                                                      int max_hits = SEARCH_MAX_HITS_PER_PAGE);

// Any thread; every operation takes the lock itself.
class SearchPageTextCache {
 public:
  explicit SearchPageTextCache(size_t max_chars = SEARCH_PAGE_TEXTS_MAX_CHARS,
                               size_t max_layer_chars = SEARCH_PAGE_LAYERS_MAX_CHARS)
      : _max_chars(max_chars), _max_layer_chars(max_layer_chars) {}
  static SearchPageTextCache& instance();

  // The texts kept for `key` (and it becomes the most recently used), or nullptr.
  std::shared_ptr<const SearchPageTexts> find(const SearchPageTextKey& key);
  // The page layers kept for `key` with its texts, or nullptr.
  std::shared_ptr<const SearchPageLayers> find_layers(const SearchPageTextKey& key) const;
  // Keeps `texts` (and `layers`, one per page, when given) for `key`, replacing other versions
  // of the same file, then drops the least recently used documents beyond the bound, and the
  // layers of the least recently used beyond theirs. A document larger than a bound does not
  // keep what exceeds it.
  void store(const SearchPageTextKey& key, std::shared_ptr<const SearchPageTexts> texts,
             std::shared_ptr<const SearchPageLayers> layers = nullptr);
  // Drops every version of the file at `lower_path` (absolute, lower-cased); how many went.
  int forget(const QString& lower_path);
  size_t held_chars() const;
  size_t held_layer_chars() const;
  size_t documents() const;
  void clear();

 private:
  struct Entry {
    SearchPageTextKey key;
    std::shared_ptr<const SearchPageTexts> texts;
    size_t chars = 0;
    std::shared_ptr<const SearchPageLayers> layers;
    size_t layer_chars = 0;
  };
  void _erase(std::list<Entry>::iterator it);
  mutable std::mutex _lock;
  std::list<Entry> _entries;  // most recently used first
  size_t _held = 0;
  size_t _held_layers = 0;
  const size_t _max_chars;
  const size_t _max_layer_chars;
};
