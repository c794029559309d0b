// The page texts of documents already searched, kept so that the next keyword needs no text
// extraction: bounded by the characters held, and dropped when the file changes or the
// document's tab closes.
#pragma once

#include <QString>

#include <list>
#include <memory>
#include <mutex>
#include <vector>

// Most characters held over all documents (about 48 MB of text); the least recently used
// documents go first.
constexpr size_t SEARCH_PAGE_TEXTS_MAX_CHARS = 24u * 1024u * 1024u;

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

// Any thread; every operation takes the lock itself.
class SearchPageTextCache {
 public:
  explicit SearchPageTextCache(size_t max_chars = SEARCH_PAGE_TEXTS_MAX_CHARS) : _max_chars(max_chars) {}
  static SearchPageTextCache& instance();

  // The texts kept for `key` (and it becomes the most recently used), or nullptr.
  std::shared_ptr<const SearchPageTexts> find(const SearchPageTextKey& key);
  // Keeps `texts` for `key`, replacing other versions of the same file, then drops the least
  // recently used documents beyond the bound. A document larger than the bound is not kept.
  void store(const SearchPageTextKey& key, std::shared_ptr<const SearchPageTexts> texts);
  // Drops every version of the file at `lower_path` (absolute, lower-cased); how many went.
  int forget(const QString& lower_path);
  size_t held_chars() const;
  size_t documents() const;
  void clear();

 private:
  struct Entry {
    SearchPageTextKey key;
    std::shared_ptr<const SearchPageTexts> texts;
    size_t chars = 0;
  };
  mutable std::mutex _lock;
  std::list<Entry> _entries;  // most recently used first
  size_t _held = 0;
  const size_t _max_chars;
};
