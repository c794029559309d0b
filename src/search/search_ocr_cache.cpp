// The search OCR cache's values, names and file form.
#include "search/search_ocr_cache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "core/cache_names.h"
#include "ocr/ocr_cache_keys.h"

// Holds recognised page texts in memory in insertion order and converts them to and from the JSON
// file of one document. Keys compare by all six fields, so a new file time or another OCR setting
// makes a separate entry instead of replacing the old one. SearchOcrTextMap keeps the entries in a
// list and finds them through an index of list iterators, so both must change together. For
// saving, entries_of_path supplies what search_ocr_cache_file_json writes; for loading,
// search_ocr_cache_file_items returns pairs ready for put. Reading is lenient: a damaged item
// costs only itself, and a damaged record falls back to its text where it can.
bool SearchOcrCacheKey::operator<(const SearchOcrCacheKey& o) const {
  return std::tie(path, mtime, page, ocr_dpi, preserve_text_format, source) <
         std::tie(o.path, o.mtime, o.page, o.ocr_dpi, o.preserve_text_format, o.source);
}

// ---- the ordered map ----

std::optional<SearchOcrCacheEntry> SearchOcrTextMap::put(const SearchOcrCacheKey& key, SearchOcrCacheEntry entry) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    // The old value is moved out before the node is overwritten. The node stays where it is, so
    // the stored iterator remains valid and the entry does not grow younger: after putting A, B
    // and A again, A is still the first to be evicted.
    std::optional<SearchOcrCacheEntry> before = std::move(it->second->second);
    it->second->second = std::move(entry);
    return before;
  }
  order_.emplace_back(key, std::move(entry));
  // The list comes first because the index needs an iterator to the node just appended. List
  // iterators survive insertions and the removal of other nodes, which is what lets the index
  // store them.
  index_.emplace(key, std::prev(order_.end()));
  return std::nullopt;
}

// The pointer leads into the map's own node: it dangles once that entry is evicted or removed, and
// a later put under the same key changes what it shows.
const SearchOcrCacheEntry* SearchOcrTextMap::find(const SearchOcrCacheKey& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

SearchOcrTextMap::FileStamp SearchOcrTextMap::stamp_of_file(const QString& path) {
  const QFileInfo info(path);
  // A missing file or a folder gets the default stamp with size -1, which holds_file never
  // accepts.
  if (!info.isFile()) return FileStamp{};
  return FileStamp{info.size(), info.lastModified().toMSecsSinceEpoch()};
}

bool SearchOcrTextMap::holds_file(const QString& path, const FileStamp& stamp) const {
  const auto it = files_.find(path);
  // Without the size test, a stamp noted for a missing file would equal the stamp of a file that
  // is still missing, and it would count as held.
  return stamp.size >= 0 && it != files_.end() && it->second == stamp;
}

void SearchOcrTextMap::evict_to(size_t max_items) {
  // Stamps are dropped only when something is about to leave. With 5 entries and a limit of 3, the
  // two oldest go and every file may be read again; with 3 entries nothing changes.
  if (order_.size() > max_items) files_.clear();
  while (order_.size() > max_items) {
    // The index goes first, because the key passed to erase lives in the list node that pop_front
    // destroys.
    index_.erase(order_.front().first);
    order_.pop_front();
  }
}

void SearchOcrTextMap::clear() {
  files_.clear();
  index_.clear();
  order_.clear();
}

// Only the entry's path is lower-cased here, so the caller must pass lower-cased paths or nothing
// matches. The stamps are forgotten even when no entry is removed, which costs no more than
// another read.
int SearchOcrTextMap::remove_paths(const QSet<QString>& lower_paths) {
  files_.clear();
  int removed = 0;
  for (auto it = order_.begin(); it != order_.end();) {
    if (lower_paths.contains(it->first.path.toLower())) {
      index_.erase(it->first);
      it = order_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// Compares the path exactly, without the case folding of remove_paths, so it expects the form
// search_ocr_key_path gives. The result holds copies and stays valid when the map changes.
std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>> SearchOcrTextMap::entries_of_path(
    const QString& path) const {
  std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>> out;
  for (const auto& item : order_) {
    if (item.first.path == path) out.push_back(item);
  }
  return out;
}

std::vector<SearchOcrCacheKey> SearchOcrTextMap::keys() const {
  std::vector<SearchOcrCacheKey> out;
  out.reserve(order_.size());
  for (const auto& item : order_) out.push_back(item.first);
  return out;
}

// ---- entries ----

SearchOcrBundle search_ocr_bundle_of(const SearchOcrCacheEntry* entry) {
  SearchOcrBundle b;
  // A null entry is a miss. An entry with empty text is still a hit, which tells a page known to
  // have no text from one not yet looked up.
  if (!entry) return b;
  b.hit = true;
  b.text = entry->text;
  if (!entry->is_record) return b;
  // The resolution may come from a file, where 0, a negative number or a string such as "inf" can
  // get through json_as_double. Such a value is left unset here.
  if (entry->cd && std::isfinite(*entry->cd) && *entry->cd > 0) b.coord_dpi = entry->cd;
  // A record read from a file can have lost all its boxes; it then gives its text without a height
  // or boxes.
  if (!entry->w.empty()) {
    b.image_height = entry->h;
    b.word_rects = entry->w;
  }
  return b;
}

std::vector<SearchOcrWord> _serialize_word_rects_for_cache(const QVector<OcrPixelRect>& word_rects) {
  std::vector<SearchOcrWord> out;
  out.reserve(static_cast<size_t>(word_rects.size()));
  for (const OcrPixelRect& r : word_rects) {
    out.push_back(SearchOcrWord{r.has_text ? r.text : QString(), r.left, r.top, r.width, r.height});
  }
  return out;
}

QVector<OcrPixelRect> search_ocr_words_to_pixel_rects(const std::vector<SearchOcrWord>& words) {
  QVector<OcrPixelRect> out;
  out.reserve(static_cast<int>(words.size()));
  // has_text is set for every box, so one stored without text comes back as a box with an empty
  // text, not as it was before storing.
  for (const SearchOcrWord& w : words) out.push_back(OcrPixelRect{w.text, w.left, w.top, w.width, w.height, true});
  return out;
}

SearchOcrCacheEntry make_search_ocr_entry(const QString& text, std::optional<int> hpx,
                                          const std::optional<QVector<OcrPixelRect>>& word_rects,
                                          std::optional<double> coord_dpi) {
  // Boxes are in image pixels and of use only with the image height, so both are required. With
  // either missing, or with no boxes, coord_dpi is dropped too.
  if (hpx && word_rects) {
    std::vector<SearchOcrWord> words = _serialize_word_rects_for_cache(*word_rects);
    if (!words.empty()) {
      SearchOcrCacheEntry e;
      e.text = text;
      e.is_record = true;
      e.h = *hpx;
      e.w = std::move(words);
      e.cd = coord_dpi;
      return e;
    }
  }
  return SearchOcrCacheEntry::plain(text);
}

// ---- names and folder ----

QString search_ocr_key_path(const QString& identity_path) {
  if (identity_path.isEmpty()) return QString();
  // Relative paths resolve against the working directory, then "." and ".." are folded:
  // "/Data/x/../A.pdf" becomes "/data/a.pdf".
  return QDir::cleanPath(QFileInfo(identity_path).absoluteFilePath()).toLower();
}

double search_ocr_file_mtime(const QString& path) {
  if (path.isEmpty()) return 0;
  struct stat st {};
  const QByteArray native = QFile::encodeName(path);
  if (::stat(native.constData(), &st) != 0) return 0;
  // 1700000000 s and 500000000 ns give 1700000000.5. A double of this size moves in steps of about
  // 0.24 microseconds, so the last nanosecond digits are lost, but an unchanged file gives the
  // same value each time, as the exact key comparison needs.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

int search_ocr_dpi_setting(int ocr_dpi) { return ocr_dpi > 0 ? ocr_dpi : SEARCH_OCR_DEFAULT_DPI; }

QString search_ocr_cache_dir(const QString& cache_dir) { return ocr_cache_folder(cache_dir); }

namespace {

// The last component without its last extension (a name of leading dots keeps them).
QString base_name_without_extension(const QString& path) {
  const QString base = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  const int dot = base.lastIndexOf(QLatin1Char('.'));
  // "report.v2.pdf" gives "report.v2". A name with no dot, or with its only dot in front such as
  // ".pdf", is returned whole; the loop below does the same for "..pdf", where nothing but dots
  // precedes the last one.
  if (dot <= 0) return base;
  for (int i = 0; i < dot; ++i) {
    if (base.at(i) != QLatin1Char('.')) return base.left(dot);
  }
  return base;
}

// Replaces one character by one, so "a:b?" becomes "a_b_" and the length is kept.
QString clean_file_name_part(QString name) {
  static const QString bad = QStringLiteral("<>:\"/\\|?*");
  for (QChar& c : name) {
    if (bad.contains(c)) c = QLatin1Char('_');
  }
  return name;
}

}  // namespace

QString search_ocr_cache_legacy_file_name(const QString& identity_path) {
  if (identity_path.isEmpty()) return QString::fromLatin1(SEARCH_OCR_CACHE_UNKNOWN_FILE_NAME);
  const QString clean = clean_file_name_part(base_name_without_extension(identity_path));
  const QString prefix = QString::fromLatin1(SEARCH_OCR_CACHE_FILE_PREFIX);
  if (clean.size() > SEARCH_OCR_CACHE_MAX_CLEAN_NAME_CHARS) {
    // Hashes the path as given, not the normalised key path, so another spelling of the same path
    // leads to another file name.
    const QByteArray md5 = QCryptographicHash::hash(identity_path.toUtf8(), QCryptographicHash::Md5).toHex();
    return prefix + QString::fromLatin1(md5.left(8)) + QStringLiteral(".json");
  }
  return prefix + clean + QStringLiteral(".json");
}

QString search_ocr_cache_file_name(const QString& identity_path) {
  if (identity_path.isEmpty()) return QString::fromLatin1(SEARCH_OCR_CACHE_UNKNOWN_FILE_NAME);
  // The readable part keeps the case of the name, while the last part passed on is the normalised
  // key path, which tells apart documents of one name in different folders.
  return document_cache_file_name(QString::fromLatin1(SEARCH_OCR_CACHE_FILE_PREFIX),
                                  clean_file_name_part(base_name_without_extension(identity_path)),
                                  search_ocr_key_path(identity_path), QStringLiteral(".json"));
}

QString search_ocr_cache_legacy_file_path(const QString& cache_dir, const QString& identity_path) {
  return QDir::cleanPath(
      QDir(search_ocr_cache_dir(cache_dir)).filePath(search_ocr_cache_legacy_file_name(identity_path)));
}

QString search_ocr_cache_file_path(const QString& cache_dir, const QString& identity_path) {
  return QDir::cleanPath(QDir(search_ocr_cache_dir(cache_dir)).filePath(search_ocr_cache_file_name(identity_path)));
}

// ---- file form ----

OrderedJson search_ocr_entry_to_json(const SearchOcrCacheEntry& entry) {
  // A plain entry is written as a bare JSON string, a record as an object;
  // search_ocr_entry_from_json tells them apart by that type.
  if (!entry.is_record) return to_std(entry.text);
  OrderedJson words = OrderedJson::array();
  // Five values with the text first, the order word_from_json reads back.
  for (const SearchOcrWord& w : entry.w) words.push_back({to_std(w.text), w.left, w.top, w.width, w.height});
  OrderedJson v = OrderedJson::object();
  v["t"] = to_std(entry.text);
  v["h"] = entry.h;
  v["w"] = std::move(words);
  if (entry.cd) v["cd"] = *entry.cd;
  return v;
}

namespace {

// Lenient reads of one JSON value: a string is taken as it is and anything else as its JSON
// text; numbers also come from booleans (1/0) and from strings holding a number.
QString json_as_string(const OrderedJson& v) {
  if (v.is_string()) return from_std(v.get<std::string>());
  return from_std(v.dump());
}

std::optional<double> json_as_double(const OrderedJson& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    bool ok = false;
    // Surrounding spaces are allowed, so " 200 " reads as 200.
    const double d = from_std(v.get<std::string>()).trimmed().toDouble(&ok);
    if (ok) return d;
  }
  return std::nullopt;
}

std::optional<qint64> json_as_int(const OrderedJson& v) {
  if (v.is_number_integer()) return v.get<qint64>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Up to 9e15, just under 2 to the 53rd, a double still holds every whole number. The bound
    // also keeps the cast in range, since converting a double too large for qint64 is undefined.
    if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<qint64>(std::trunc(d));
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    bool ok = false;
    // A string must hold a whole number: "200.0" is refused, though the JSON number 200.0 gives
    // 200.
    const qint64 i = from_std(v.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return i;
  }
  return std::nullopt;
}

// Empty strings, arrays and objects count as false, and any other string as true, even "false" or
// "0".
bool json_truthy(const OrderedJson& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A value outside the range of int is refused, not cut down to some other number.
std::optional<int> to_int32(std::optional<qint64> v) {
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// A stored box: five or more values are (text, left, top, width, height), four are a box
// without text; anything else is dropped.
std::optional<SearchOcrWord> word_from_json(const OrderedJson& item) {
  if (!item.is_array() || item.size() < 4) return std::nullopt;
  const bool with_text = item.size() >= 5;
  // Offset of the first coordinate: 1 when a text comes first, otherwise 0.
  const size_t o = with_text ? 1 : 0;
  const auto l = json_as_double(item[o]), t = json_as_double(item[o + 1]), w = json_as_double(item[o + 2]),
             h = json_as_double(item[o + 3]);
  // One unreadable coordinate drops the box. Four values starting with a word, such as ["a", 1, 2,
  // 3], fail here because "a" is taken as left.
  if (!l || !t || !w || !h) return std::nullopt;
  return SearchOcrWord{with_text ? json_as_string(item[0]) : QString(), *l, *t, *w, *h};
}

}  // namespace

SearchOcrCacheEntry search_ocr_entry_from_json(const OrderedJson& value) {
  if (value.is_object()) {
    QString text;
    if (auto it = value.find("t"); it != value.end() && !it->is_null()) text = json_as_string(*it);
    auto w_it = value.find("w");
    auto h_it = value.find("h");
    if (w_it != value.end() && w_it->is_array() && !w_it->empty() && h_it != value.end()) {
      const std::optional<int> h = to_int32(json_as_int(*h_it));
      // Without a readable height the boxes cannot be placed, so only the text is kept.
      if (!h) return SearchOcrCacheEntry::plain(text);
      SearchOcrCacheEntry e;
      e.text = text;
      e.is_record = true;
      e.h = *h;
      for (const OrderedJson& item : *w_it) {
        // Bad boxes are skipped one by one. If none is left, the entry is still a record with an
        // empty w, which search_ocr_bundle_of allows for.
        if (auto word = word_from_json(item)) e.w.push_back(*word);
      }
      if (auto cd_it = value.find("cd"); cd_it != value.end()) e.cd = json_as_double(*cd_it);
      return e;
    }
    return SearchOcrCacheEntry::plain(text);
  }
  if (value.is_string()) return SearchOcrCacheEntry::plain(from_std(value.get<std::string>()));
  // null, false, 0 and an empty array become empty text; without this test they would be stored as
  // the words "null", "false" and so on. Other values, such as 12, become their JSON text "12".
  if (!json_truthy(value)) return SearchOcrCacheEntry::plain(QString());
  return SearchOcrCacheEntry::plain(json_as_string(value));
}

OrderedJson search_ocr_key_to_json(const SearchOcrCacheKey& key) {
  // The values are told apart only by position, so this order must match search_ocr_key_from_json.
  // The JSON library writes a double so that it reads back unchanged, which lets a reloaded mtime
  // still equal the file's.
  return OrderedJson::array({to_std(key.path), key.mtime, key.page, key.ocr_dpi, key.preserve_text_format,
                             to_std(key.source)});
}

std::optional<SearchOcrCacheKey> search_ocr_key_from_json(const OrderedJson& k) {
  if (!k.is_array() || k.size() != 6) return std::nullopt;
  const auto mtime = json_as_double(k[1]);
  const auto page = to_int32(json_as_int(k[2]));
  const auto dpi = to_int32(json_as_int(k[3]));
  // Without its time, page or resolution a key could stand for the wrong page, so the whole key is
  // refused. The other three fields accept any JSON value.
  if (!mtime || !page || !dpi) return std::nullopt;
  SearchOcrCacheKey key;
  key.path = json_as_string(k[0]);
  key.mtime = *mtime;
  key.page = *page;
  key.ocr_dpi = *dpi;
  key.preserve_text_format = json_truthy(k[4]);
  key.source = json_as_string(k[5]);
  return key;
}

OrderedJson search_ocr_cache_file_json(const QString& identity_path, const QString& saved_at,
                                       const std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>>& entries) {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = SEARCH_OCR_CACHE_FILE_VERSION;
  doc["pdf_path"] = to_std(identity_path);
  doc["saved_at"] = to_std(saved_at);
  OrderedJson list = OrderedJson::array();
  // Entries are written in the order given. Putting them back in file order into an empty map
  // restores their age for eviction.
  for (const auto& [key, entry] : entries) {
    OrderedJson item = OrderedJson::object();
    item["k"] = search_ocr_key_to_json(key);
    item["v"] = search_ocr_entry_to_json(entry);
    list.push_back(std::move(item));
  }
  doc["entries"] = std::move(list);
  return doc;
}

// A document of the wrong shape gives an empty list, the same as a file without entries. Repeated
// keys are all returned, so with put the last one wins.
std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>> search_ocr_cache_file_items(const OrderedJson& doc) {
  std::vector<std::pair<SearchOcrCacheKey, SearchOcrCacheEntry>> out;
  if (!doc.is_object()) return out;
  auto entries = doc.find("entries");
  if (entries == doc.end() || !entries->is_array()) return out;
  for (const OrderedJson& item : *entries) {
    if (!item.is_object()) continue;
    auto k = item.find("k");
    if (k == item.end()) continue;
    const std::optional<SearchOcrCacheKey> key = search_ocr_key_from_json(*k);
    if (!key) continue;
    auto v = item.find("v");
    // An item with a good key but no "v" is kept as empty text, so a later look-up finds it as a
    // hit.
    out.emplace_back(*key, v == item.end() ? SearchOcrCacheEntry::plain(QString()) : search_ocr_entry_from_json(*v));
  }
  return out;
}
