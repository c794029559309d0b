// OCR cache records: readers, builder, fingerprint, seed merge and the read-aloud text rule.
#include "ocr/ocr_cache_records.h"
#include "core/time_format.h"

#include <QFileInfo>
#include <QStringList>

#include <cctype>
#include <climits>
#include <cmath>
#include <ctime>

#include "ocr/ocr_cache_keys.h"
#include "text/text_normalize.h"

namespace {

// A stored value counts as empty when it is null, false, 0, "", [] or {}.
bool json_falsy(const OrderedJson& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// float(x) as older writers relied on it: numbers, booleans and numeric strings.
bool json_to_double(const OrderedJson& v, double* out) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_string()) {
    bool ok = false;
    d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) return false;
  } else {
    return false;
  }
  // Qt also parses words such as "inf" and "nan", so this test follows all the branches. On
  // failure *out keeps its value, which lets callers leave their defaults standing.
  if (!std::isfinite(d)) return false;
  *out = d;
  return true;
}

QString json_text_form(const OrderedJson& v) {
  // Null gives empty text instead of the word "null".
  if (v.is_null()) return QString();
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(json_dump(v, -1));
}

// The long field unless it is missing or empty, else the short one.
const OrderedJson* pick_field(const OrderedJson& obj, const char* long_key, const char* short_key,
                              bool only_null_is_empty) {
  // The flag decides what a stored zero means. Without it, {"text": "", "t": "abc"} falls through
  // to "abc"; with it, {"img_h": 0, "h": 800} keeps the 0, because only null or a missing field
  // gives way. The short field is returned as found, even when it is empty.
  auto it = obj.find(long_key);
  if (it != obj.end() && !(only_null_is_empty ? it->is_null() : json_falsy(*it))) return &*it;
  auto sh = obj.find(short_key);
  if (sh != obj.end()) return &*sh;
  return nullptr;
}

int truncate_to_int(double d) {
  // The limits come before the cast, since converting a double outside the range of int is
  // undefined; 812.9 gives 812. NaN would pass both comparisons, so the argument must not be NaN,
  // which json_to_double ensures for the callers here.
  const double t = std::trunc(d);
  if (t >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (t <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(t);
}

// Counts code points, so an emoji stored as a surrogate pair is one character in lengths and
// means.
int code_points(const QString& s) { return s.toUcs4().size(); }

// Each field is read on its own: one that is missing or cannot be converted leaves the default of
// OcrCacheEntry in place and does not spoil the others. The long names are tried first, then the
// short ones, so both spellings of a record load alike.
OcrCacheEntry entry_from_object(const OrderedJson& obj) {
  OcrCacheEntry entry;
  if (const OrderedJson* t = pick_field(obj, "text", "t", false)) entry.text = json_text_form(*t).trimmed();
  if (const OrderedJson* w = pick_field(obj, "word_rects_pixels", "w", false))
    entry.word_rects_pixels = deserialize_word_rects_pixels_from_ocr_cache(*w);
  double d = 0;
  if (const OrderedJson* h = pick_field(obj, "img_h", "h", true))
    if (json_to_double(*h, &d)) entry.img_h = truncate_to_int(d);
  if (const OrderedJson* cd = pick_field(obj, "coord_dpi", "cd", true))
    if (json_to_double(*cd, &d)) entry.coord_dpi = d;
  auto md = obj.find("metadata");
  // Metadata of any other type is ignored, so the entry keeps its default and fingerprint readers
  // need not meet a stray value there.
  if (md != obj.end() && md->is_object()) entry.metadata = *md;
  return entry;
}

// Older versions stored a whole record as its JSON text.
std::optional<OrderedJson> record_in_text_form(const std::string& s) {
  // The first character that is not a space is checked before parsing, so ordinary page text never
  // reaches the JSON parser. The cast is needed because isspace is undefined for negative values,
  // which UTF-8 bytes can be where char is signed.
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  auto parsed = json_parse(s);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The page itself may show JSON. Recognised text such as {"a": 1} has neither field, so it stays
  // page text and is not mistaken for a record.
  if (!parsed->contains("text") && !parsed->contains("t")) return std::nullopt;
  return parsed;
}

}  // namespace

// A box is stored as [text, left, top, width, height]. The text slot is written even when there is
// none, as "", so the reader can tell this form from a bare box of four numbers by its length.
OrderedJson serialize_word_rects_pixels_for_ocr_cache(const std::vector<OcrPixelRect>& word_rects_pixels) {
  OrderedJson out = OrderedJson::array();
  for (const OcrPixelRect& r : word_rects_pixels) {
    // JSON has no form for NaN or infinity, so such a box is left out and the array can be shorter
    // than the input.
    if (!std::isfinite(r.left) || !std::isfinite(r.top) || !std::isfinite(r.width) || !std::isfinite(r.height))
      continue;
    OrderedJson box = OrderedJson::array();
    box.push_back(r.has_text ? r.text.toStdString() : std::string());
    box.push_back(r.left);
    box.push_back(r.top);
    box.push_back(r.width);
    box.push_back(r.height);
    out.push_back(std::move(box));
  }
  return out;
}

std::vector<OcrPixelRect> deserialize_word_rects_pixels_from_ocr_cache(const OrderedJson& stored) {
  std::vector<OcrPixelRect> out;
  if (!stored.is_array()) return out;
  for (const OrderedJson& box : stored) {
    if (!box.is_array() || box.size() < 4) continue;
    // Five or more elements mean that text comes first, and four mean numbers only: ["ab", 10, 20,
    // 30, 40] is read from index 1 and [10, 20, 30, 40] from index 0, both with left 10 and height
    // 40.
    const bool with_text = box.size() >= 5;
    const size_t first = with_text ? 1 : 0;
    double v[4];
    bool ok = true;
    // The loop stops at the first value that is not a number, leaving the rest of v unset; the box
    // is then dropped before v is read.
    for (size_t k = 0; k < 4 && ok; ++k) ok = json_to_double(box[first + k], &v[k]);
    if (!ok) continue;
    OcrPixelRect r;
    r.text = with_text ? json_text_form(box[0]) : QString();
    r.left = v[0];
    r.top = v[1];
    r.width = v[2];
    r.height = v[3];
    out.push_back(r);
  }
  return out;
}

// Accepts whatever shape a cache file holds: an object is read field by field, a string is either
// a record in text form or the page text itself, and other values become text. It reports no
// error; an unusable value ends as an entry with empty text.
OcrCacheEntry normalize_ocr_cache_entry(const OrderedJson& cached_data) {
  if (cached_data.is_object()) return entry_from_object(cached_data);
  OcrCacheEntry entry;
  if (cached_data.is_string()) {
    const std::string& s = cached_data.get_ref<const std::string&>();
    if (auto record = record_in_text_form(s)) return entry_from_object(*record);
    entry.text = QString::fromStdString(s).trimmed();
    return entry;
  }
  // A stored 0, false or [] gives an empty entry, while a number such as 12 becomes the text "12".
  if (json_falsy(cached_data)) return entry;
  entry.text = json_text_form(cached_data).trimmed();
  return entry;
}

QString parse_ocr_cache_stored_text(const OrderedJson* cached_data) {
  // A null pointer stands for a key that is not in the cache and reads as empty text.
  if (!cached_data) return QString();
  return normalize_ocr_cache_entry(*cached_data).text;
}

QString parse_ocr_cache_stored_text(const OrderedJson& cached_data) { return parse_ocr_cache_stored_text(&cached_data); }

OrderedJson build_ocr_cache_record(const QString& text, const OrderedJson& metadata,
                                   const std::vector<OcrPixelRect>& word_rects_pixels, int img_h,
                                   std::optional<double> coord_dpi) {
  OrderedJson record = OrderedJson::object();
  record["text"] = text.toStdString();
  record["metadata"] = metadata.is_object() ? metadata : OrderedJson::object();
  OrderedJson boxes = serialize_word_rects_pixels_for_ocr_cache(word_rects_pixels);
  // Boxes are pixel positions and go with the height of their picture, so without a positive
  // height neither is stored. coord_dpi describes the same boxes and is left out with them. The
  // test looks at the serialized array, so boxes dropped there do not count.
  if (!boxes.empty() && img_h > 0) {
    record["word_rects_pixels"] = std::move(boxes);
    record["img_h"] = img_h;
    if (coord_dpi && std::isfinite(*coord_dpi)) record["coord_dpi"] = *coord_dpi;
  }
  return record;
}

bool ocr_cache_entry_usable(const OcrCacheEntry& entry, bool require_highlight_rects) {
  // Text made of blanks counts as none. Boxes matter only when the caller needs highlighting, and
  // a single box is then enough.
  if (entry.text.trimmed().isEmpty()) return false;
  return !require_highlight_rects || !entry.word_rects_pixels.empty();
}

QString format_ocr_cache_time(std::chrono::system_clock::time_point when) { return format_local_iso_time(when); }

OrderedJson build_ocr_cache_metadata(int page_num, const QString& ocr_source, int dpi, bool column_detection,
                                     bool preserve_format, const QString& cached_time, const QString& stored_text,
                                     const std::optional<OcrSourceFingerprint>& fingerprint) {
  OrderedJson md = OrderedJson::object();
  // page_num counts from 0 and is stored from 1, while the cache key keeps the number from 0:
  // page_num 4 gives "p4" in the key and 5 here.
  md["page_num"] = page_num + 1;
  md["ocr_source"] = ocr_source.toStdString();
  md["dpi"] = dpi;
  md["column_mode"] = column_detection ? "multi" : "single";
  md["format_mode"] = preserve_format ? "raw" : "formatted";
  md["cached_time"] = cached_time.toStdString();
  md["text_length"] = code_points(stored_text);
  // The field is left out when the source is unknown, and ocr_cache_record_matches_source then
  // accepts the record for any source.
  if (fingerprint) {
    md["source_fingerprint"] = {{"file_size", fingerprint->file_size}, {"page_count", fingerprint->page_count}};
  }
  return md;
}

std::optional<OcrSourceFingerprint> ocr_cache_source_fingerprint(qint64 file_size, int page_count) {
  // An empty file of size 0 passes, but a page count of 0 does not, since it says nothing that
  // could identify a document.
  if (file_size < 0 || page_count <= 0) return std::nullopt;
  return OcrSourceFingerprint{file_size, page_count};
}

std::optional<OcrSourceFingerprint> ocr_cache_source_fingerprint(const QString& filepath, int page_count) {
  if (filepath.isEmpty()) return std::nullopt;
  const QFileInfo info(filepath);
  // A folder or a missing path gives no fingerprint, which later checks treat as unknown and not
  // as a mismatch.
  if (!info.isFile()) return std::nullopt;
  return ocr_cache_source_fingerprint(info.size(), page_count);
}

std::optional<OcrSourceFingerprint> ocr_cache_record_fingerprint(const OrderedJson& record) {
  const OrderedJson* md = nullptr;
  // Declared out here because md may point into it; inside the branch it would be destroyed before
  // md is read.
  OcrCacheEntry from_text;
  if (record.is_object()) {
    auto it = record.find("metadata");
    if (it != record.end()) md = &*it;
  } else if (record.is_string()) {
    from_text = normalize_ocr_cache_entry(record);
    md = &from_text.metadata;
  }
  if (!md || !md->is_object()) return std::nullopt;
  auto fp = md->find("source_fingerprint");
  if (fp == md->end() || !fp->is_object()) return std::nullopt;
  auto size = fp->find("file_size");
  auto pages = fp->find("page_count");
  // Both numbers must be stored as integers. A value such as 12.0 makes the whole fingerprint
  // count as absent, so no half-read fingerprint is compared.
  if (size == fp->end() || pages == fp->end() || !size->is_number_integer() || !pages->is_number_integer())
    return std::nullopt;
  return OcrSourceFingerprint{size->get<qint64>(), pages->get<int>()};
}

bool ocr_cache_record_matches_source(const OrderedJson& record,
                                     const std::optional<OcrSourceFingerprint>& fingerprint) {
  if (!fingerprint) return true;
  const auto stored = ocr_cache_record_fingerprint(record);
  // Only two known, differing fingerprints reject a record. One without a fingerprint is accepted,
  // so records saved without that field stay usable.
  return !stored || *stored == *fingerprint;
}

OcrCacheMap ocr_cache_filter_for_source(const OcrCacheMap& map,
                                        const std::optional<OcrSourceFingerprint>& fingerprint) {
  if (!map.is_object()) return OcrCacheMap::object();
  // Without a fingerprint there is nothing to compare, so the whole map is copied. Otherwise kept
  // records retain their keys and order, and the input map is not changed.
  if (!fingerprint) return map;
  OcrCacheMap out = OcrCacheMap::object();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (ocr_cache_record_matches_source(it.value(), fingerprint)) out[it.key()] = it.value();
  return out;
}

QString format_recognised_text(const QString& text) { return normalize_recognised_text_spacing(text); }

QString ocr_cache_stored_text(const QString& text, bool preserve_format, const OcrTextFormatter& formatter) {
  const QString trimmed = text.trimmed();
  // Raw mode, or no formatter, keeps inner blank lines and indents; only the two ends of the page
  // are trimmed.
  if (preserve_format || !formatter) return trimmed;
  // Line by line: the one-line form is each reader's own step (speech, copying), while an
  // export writes the page with its lines.
  QStringList lines;
  for (const QString& line : trimmed.split(QLatin1Char('\n'))) {
    const QString tidy = formatter(line.trimmed());
    // A line that is blank after formatting is dropped, so with a formatter that leaves words
    // alone "  A \n\n B" is stored as "A\nB".
    if (!tidy.trimmed().isEmpty()) lines << tidy.trimmed();
  }
  return lines.join(QLatin1Char('\n'));
}

// The result refers to a member of `one`, so it is valid only as long as that object lives; a
// temporary must not be passed if the reference is kept.
const QString& ocr_result_text_to_store(const OcrPageResult& one) {
  return one.recognised_text.trimmed().isEmpty() ? one.text : one.recognised_text;
}

void merge_ocr_page_into_cache_seed(OcrCacheMap* seed, const QString& ocr_cache_filepath, int page_num,
                                    const OcrPageResult* one, const OcrConfig& ocr_config, const QString& ocr_source,
                                    const OcrTextFormatter& formatter,
                                    const std::optional<OcrSourceFingerprint>& fingerprint,
                                    std::optional<std::chrono::system_clock::time_point> now) {
  if (!seed || ocr_cache_filepath.trimmed().isEmpty() || !one) return;
  // A page that came from the cache is skipped, so its record does not get a new time. The blank
  // test looks at `text`, even though recognised_text is preferred for storing.
  if (one->cache_hit || one->text.trimmed().isEmpty()) return;
  if (!seed->is_object()) *seed = OcrCacheMap::object();
  QString source = !one->ocr_source.trimmed().isEmpty() ? one->ocr_source : ocr_source;
  source = source.trimmed().toLower();
  // Here anything other than "local" is filed under "cloud", blank sources included, whereas
  // _normalize_ocr_cache_source would make an unfamiliar name "unknown".
  if (source != QLatin1String("local")) source = QStringLiteral("cloud");
  const int dpi = _ocr_cache_dpi_setting(ocr_config);
  const bool preserve = ocr_config.preserve_text_format;
  const QString stored = ocr_cache_stored_text(ocr_result_text_to_store(*one), preserve, formatter);
  // No rotation is passed, so the record gets the key of an unturned page. An existing record
  // under the same key is replaced below.
  const QString key =
      build_ocr_cache_key(ocr_cache_filepath, page_num, source, dpi, ocr_config.column_detection, preserve);
  // The page's own coord_dpi wins, then its ocr_dpi, then the setting. With a setting of 200, an
  // ocr_dpi of 300 and no coord_dpi, 300 is stored for the boxes while the key keeps 200, so a
  // reader with the same settings still finds the record.
  double coord = dpi;
  if (one->coord_dpi && *one->coord_dpi != 0.0)
    coord = *one->coord_dpi;
  else if (one->ocr_dpi != 0)
    coord = one->ocr_dpi;
  const OrderedJson md = build_ocr_cache_metadata(
      page_num, source, dpi, ocr_config.column_detection, preserve,
      format_ocr_cache_time(now.value_or(std::chrono::system_clock::now())), stored, fingerprint);
  (*seed)[key.toStdString()] = build_ocr_cache_record(stored, md, one->word_rects_pixels, one->img_h, coord);
}

// Chooses between the given text and one rebuilt from the boxes, whose paragraphs then follow the
// box order. The given text is returned unchanged for a local source, for boxes without text, and
// when the number or length of the pieces falls outside the limits.
QString ocr_playback_text_align_with_rects(const QString& text, const std::vector<OcrPixelRect>& word_rects_pixels,
                                           bool preserve_format, const QString& ocr_source,
                                           const OcrTextFormatter& formatter) {
  if (ocr_source.trimmed().toLower() == QLatin1String("local")) return text;
  QStringList parts;
  qint64 total = 0;
  for (const OcrPixelRect& r : word_rects_pixels) {
    const QString t = r.text.trimmed();
    // A box without text is a further box of the paragraph before it, so it adds neither a
    // paragraph nor to the mean length.
    if (t.isEmpty()) continue;
    parts.append(t);
    total += code_points(t);
  }
  if (parts.isEmpty() || parts.size() > OCR_ALIGN_MAX_PARAGRAPHS) return text;
  // Only beyond the short paragraph count is the mean length checked, so a few short headings
  // still pass. The cast keeps the fraction: 59 characters in 20 parts give 2.95, where
  // whole-number division would give 2. parts is not empty here, so the divisor is never 0.
  if (parts.size() > OCR_ALIGN_SHORT_PARAGRAPH_COUNT &&
      static_cast<double>(total) / parts.size() < OCR_ALIGN_MIN_MEAN_CHARS)
    return text;
  const QString joined = parts.join(QStringLiteral("\n\n"));
  if (preserve_format || !formatter) return joined;
  // The formatter gets the joined text in one call, unlike in ocr_cache_stored_text, which calls
  // it line by line; it therefore sees the blank lines between paragraphs and decides what becomes
  // of them.
  return formatter(joined);
}
