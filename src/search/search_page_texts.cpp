// The kept page texts of searched documents.
#include "search/search_page_texts.h"

#include <QDateTime>
#include <QFileInfo>

#include "search/search_ocr_cache.h"

SearchPageTextKey search_page_text_key(const QString& pdf_path) {
  SearchPageTextKey key;
  const QFileInfo info(pdf_path);
  if (pdf_path.isEmpty() || !info.isFile()) return key;
  key.path = search_ocr_key_path(pdf_path);
  key.mtime_ms = info.lastModified().toMSecsSinceEpoch();
  key.size = info.size();
  return key;
}

SearchPageTextCache& SearchPageTextCache::instance() {
  static SearchPageTextCache cache;
  return cache;
}

std::shared_ptr<const SearchPageTexts> SearchPageTextCache::find(const SearchPageTextKey& key) {
  if (key.path.isEmpty()) return nullptr;
  std::lock_guard<std::mutex> guard(_lock);
  for (auto it = _entries.begin(); it != _entries.end(); ++it) {
    if (!(it->key == key)) continue;
    _entries.splice(_entries.begin(), _entries, it);
    return _entries.front().texts;
  }
  return nullptr;
}

void SearchPageTextCache::store(const SearchPageTextKey& key, std::shared_ptr<const SearchPageTexts> texts) {
  if (key.path.isEmpty() || !texts) return;
  size_t chars = 0;
  for (const QString& t : *texts) chars += static_cast<size_t>(t.size());
  std::lock_guard<std::mutex> guard(_lock);
  for (auto it = _entries.begin(); it != _entries.end();) {
    if (it->key.path == key.path) {
      _held -= it->chars;
      it = _entries.erase(it);
    } else {
      ++it;
    }
  }
  if (chars > _max_chars) return;
  _entries.push_front(Entry{key, std::move(texts), chars});
  _held += chars;
  while (_held > _max_chars && !_entries.empty()) {
    _held -= _entries.back().chars;
    _entries.pop_back();
  }
}

int SearchPageTextCache::forget(const QString& lower_path) {
  std::lock_guard<std::mutex> guard(_lock);
  int n = 0;
  for (auto it = _entries.begin(); it != _entries.end();) {
    if (it->key.path == lower_path) {
      _held -= it->chars;
      it = _entries.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

size_t SearchPageTextCache::held_chars() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _held;
}

size_t SearchPageTextCache::documents() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _entries.size();
}

void SearchPageTextCache::clear() {
  std::lock_guard<std::mutex> guard(_lock);
  _entries.clear();
  _held = 0;
}
