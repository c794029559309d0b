// The kept page texts of searched documents.
#include "search/search_page_texts.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cmath>

#include "core/page_text.h"
#include "search/search_ocr_cache.h"
#include "search/search_rects.h"

// Keeps what a search has read from a document, so that a later keyword can be answered from the
// copy. A key of path, modification time and size names one version of a file;
// search_page_layer_of copies a page's text and boxes, and search_rects_on_layer repeats the
// keyword search on such a copy. The cache holds both in one list ordered by last use, with
// separate character totals for texts and layers, guarded by one mutex. A missing file gives a key
// with an empty path, under which the cache neither stores nor finds anything.
SearchPageTextKey search_page_text_key(const QString& pdf_path) {
  SearchPageTextKey key;
  const QFileInfo info(pdf_path);
  if (pdf_path.isEmpty() || !info.isFile()) return key;
  key.path = search_ocr_key_path(pdf_path);
  key.mtime_ms = info.lastModified().toMSecsSinceEpoch();
  key.size = info.size();
  return key;
}

std::optional<PdfRect> SearchPageLayer::char_box(int index) const {
  if (index < 0 || index >= char_count()) return std::nullopt;
  const float* b = boxes.data() + 4 * static_cast<size_t>(index);
  // A NaN in the first float marks the whole character as having no box, so the other three are
  // not tested.
  if (std::isnan(b[0])) return std::nullopt;
  return PdfRect{b[0], b[1], b[2], b[3]};
}

std::optional<SearchPageLayer> search_page_layer_of(const PageText& page, const QString& raw) {
  // PDFium's search reports character indexes: its text must hold one unit per character
  // (no skipped character, no pair of surrogates, no zero) for positions in it to be indexes.
  const int n = page.char_count();
  if (n <= 0 || raw.size() != n) return std::nullopt;
  for (const QChar c : raw) {
    if (c.isSurrogate() || c.unicode() == 0) return std::nullopt;
  }
  SearchPageLayer layer;
  // char_box reads four floats at 4 * index, while its range check uses the text's length; a list
  // of another size would be read past its end or at the wrong character.
  if (!page.append_char_boxes(&layer.boxes) || layer.boxes.size() != 4 * static_cast<size_t>(n)) return std::nullopt;
  layer.folded = _text_layer_fold_case(raw);
  return layer;
}

std::optional<QVector<PdfRect>> search_rects_on_layer(const SearchPageLayer& layer, const QString& keyword,
                                                      int max_hits) {
  const QStringList forms = _search_case_forms(keyword);
  // nullopt means the page must be loaded, an empty list means no hit. One form with a surrogate
  // is enough to refuse; an empty keyword has no forms, passes, and gives an empty list.
  if (!std::all_of(forms.begin(), forms.end(), _text_layer_find_supported)) return std::nullopt;
  QHash<QString, QVector<PdfiumTextPage::Match>> found;
  SearchTextLayer view;
  view.char_count = [&layer] { return layer.char_count(); };
  view.find_from = [&layer, &found](const QString& form, int start) -> std::optional<std::pair<int, int>> {
    auto it = found.find(form);
    if (it == found.end()) it = found.insert(form, _text_layer_find_all(layer.folded, form));
    for (const PdfiumTextPage::Match& m : *it) {
      if (m.start >= start) return std::make_pair(m.start, m.count);
    }
    return std::nullopt;
  };
  view.char_box = [&layer](int index) { return layer.char_box(index); };
  return _extract_search_rects_in(view, keyword, max_hits);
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

// Does not count as a use, so the order is unchanged. nullptr also comes back for a kept document
// whose layers were dropped.
std::shared_ptr<const SearchPageLayers> SearchPageTextCache::find_layers(const SearchPageTextKey& key) const {
  if (key.path.isEmpty()) return nullptr;
  std::lock_guard<std::mutex> guard(_lock);
  for (const Entry& e : _entries) {
    if (e.key == key) return e.layers;
  }
  return nullptr;
}

// The caller must hold the lock. Both totals are lowered first, as the entry is gone after the
// erase.
void SearchPageTextCache::_erase(std::list<Entry>::iterator it) {
  _held -= it->chars;
  _held_layers -= it->layer_chars;
  _entries.erase(it);
}

void SearchPageTextCache::store(const SearchPageTextKey& key, std::shared_ptr<const SearchPageTexts> texts,
                                std::shared_ptr<const SearchPageLayers> layers) {
  if (key.path.isEmpty() || !texts) return;
  size_t chars = 0;
  for (const QString& t : *texts) chars += static_cast<size_t>(t.size());
  size_t layer_chars = 0;
  if (layers) {
    for (const std::optional<SearchPageLayer>& l : *layers) layer_chars += l ? static_cast<size_t>(l->char_count()) : 0;
  }
  if (layer_chars > _max_layer_chars) {
    layers = nullptr;
    layer_chars = 0;
  }
  std::lock_guard<std::mutex> guard(_lock);
  // Older versions go even when the new texts turn out too large to keep, so no outdated copy
  // stays behind.
  for (auto it = _entries.begin(); it != _entries.end();) {
    auto next = std::next(it);
    if (it->key.path == key.path) _erase(it);
    it = next;
  }
  if (chars > _max_chars) return;
  _entries.push_front(Entry{key, std::move(texts), chars, std::move(layers), layer_chars});
  _held += chars;
  _held_layers += layer_chars;
  while (_held > _max_chars && !_entries.empty()) _erase(std::prev(_entries.end()));
  // Works from the least recently used end and stops once the total fits. The new entry at the
  // front keeps its layers, since alone they are within the bound.
  for (auto it = _entries.rbegin(); _held_layers > _max_layer_chars && it != _entries.rend(); ++it) {
    _held_layers -= it->layer_chars;
    it->layer_chars = 0;
    it->layers = nullptr;
  }
}

// Compares the path as given, so it must be written as in the keys; modification time and size
// play no part.
int SearchPageTextCache::forget(const QString& lower_path) {
  std::lock_guard<std::mutex> guard(_lock);
  int n = 0;
  for (auto it = _entries.begin(); it != _entries.end();) {
    auto next = std::next(it);
    if (it->key.path == lower_path) {
      _erase(it);
      ++n;
    }
    it = next;
  }
  return n;
}

size_t SearchPageTextCache::held_chars() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _held;
}

size_t SearchPageTextCache::held_layer_chars() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _held_layers;
}

size_t SearchPageTextCache::documents() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _entries.size();
}

void SearchPageTextCache::clear() {
  std::lock_guard<std::mutex> guard(_lock);
  _entries.clear();
  _held = 0;
  _held_layers = 0;
}
