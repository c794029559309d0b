// Parsing of PaddleOCR layout results into page text and paragraph boxes in reading order.
#include "ocr/paddleocr_result_parser.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

// Turns layout JSON into paragraph boxes in reading order and into page text. Block lists are
// gathered from the result, their blocks grouped into rows, the rows sorted by position and
// flattened again into boxes. Markdown takes a separate path straight from the result's entries,
// and parse_async_jsonl runs both paths on each usable line, preferring markdown for the text.
// Coordinates that are not numbers and markdown fields of the wrong type throw
// PaddleOcrParseError, which is not caught here.
const QStringList _LAYOUT_IGNORE_LABELS = {
    QStringLiteral("footer"),   QStringLiteral("header"),     QStringLiteral("number"),
    QStringLiteral("footnote"), QStringLiteral("aside_text"), QStringLiteral("footer_image"),
    QStringLiteral("header_image")};

namespace paddleocr {
namespace {

// Counts code points, so a character stored as a surrogate pair counts once.
int _char_count(const QString& s) { return s.toUcs4().size(); }

// Treats a null value like an absent key. The pointer leads into `obj` and is valid only as long
// as that JSON lives unchanged.
const OrderedJson* _field(const OrderedJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool _truthy(const OrderedJson& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // empty() is false for a JSON string even when it is "", so strings need their own test.
  return !v.empty() && !(v.is_string() && v.get_ref<const std::string&>().empty());
}

// The value of `key`, else of `fallback`, the way "a or b" reads an optional field.
const OrderedJson* _field_or(const OrderedJson& obj, const char* key, const char* fallback) {
  const OrderedJson* v = _field(obj, key);
  if (v && _truthy(*v)) return v;
  const OrderedJson* w = _field(obj, fallback);
  return w ? w : v;
}

// Numbers and booleans give their JSON spelling, such as "12" or "true"; arrays, objects and null
// give an empty text.
QString _scalar_text(const OrderedJson& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_number() || v.is_boolean()) return QString::fromStdString(v.dump());
  return QString();
}

// Accepts numeric strings as well, so " 12.5 " reads as 12.5. Anything without a finite value
// throws rather than placing a box at a made-up position.
double _as_number(const OrderedJson& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    bool ok = false;
    const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    if (ok && std::isfinite(d)) return d;
  }
  throw PaddleOcrParseError("区块坐标不是数字");
}

// Orders outside the service's numbering (absent, null, not a number) count as 9999.
double _block_order(const OrderedJson& item) {
  const OrderedJson* v = _field(item, "block_order");
  if (!v) return PADDLEOCR_BLOCK_ORDER_NONE;
  if (v->is_number()) {
    const double d = v->get<double>();
    return std::isfinite(d) ? d : PADDLEOCR_BLOCK_ORDER_NONE;
  }
  if (v->is_string()) {
    bool ok = false;
    const double d = QString::fromStdString(v->get<std::string>()).trimmed().toDouble(&ok);
    if (ok && std::isfinite(d)) return d;
  }
  return PADDLEOCR_BLOCK_ORDER_NONE;
}

// Blocks with the same key become one paragraph. group_id wins over block_id, both share the "g"
// prefix, and blocks with neither id fall together under "none". dump() keeps the JSON type
// visible: 3 gives g3, while the string "3" keeps its quotes and forms another key.
std::string _group_key(const OrderedJson& item) {
  if (const OrderedJson* g = _field(item, "group_id")) return "g" + g->dump();
  if (const OrderedJson* b = _field(item, "block_id")) return "g" + b->dump();
  return std::string("none");
}

QString _label(const OrderedJson& item) {
  const OrderedJson* v = _field(item, "block_label");
  if (!v || !v->is_string()) return QString();
  return QString::fromStdString(v->get<std::string>()).trimmed().toLower();
}

// Both pointers borrow from the parsed result, which must outlive this; settings may be null.
struct BlockList {
  const OrderedJson* blocks = nullptr;
  const OrderedJson* settings = nullptr;
};

bool _non_empty_list(const OrderedJson* v) { return v && v->is_array() && !v->empty(); }

// Takes every non-empty list it finds, not just the first: for each entry the pruned result's and
// then the entry's own, and last the one at the top level. Each list is paired with the model
// settings from its own object.
std::vector<BlockList> _collect_block_lists(const OrderedJson& result) {
  std::vector<BlockList> lists;
  const OrderedJson* entries = _field(result, "layoutParsingResults");
  if (entries && entries->is_array()) {
    for (const OrderedJson& entry : *entries) {
      if (!entry.is_object()) continue;
      const OrderedJson* pruned = _field_or(entry, "prunedResult", "pruned_result");
      if (pruned && pruned->is_object()) {
        const OrderedJson* blocks = _field(*pruned, "parsing_res_list");
        if (_non_empty_list(blocks)) lists.push_back({blocks, _field(*pruned, "model_settings")});
      }
      const OrderedJson* own = _field(entry, "parsing_res_list");
      if (_non_empty_list(own)) lists.push_back({own, _field(entry, "model_settings")});
    }
  }
  const OrderedJson* own = _field(result, "parsing_res_list");
  if (_non_empty_list(own)) lists.push_back({own, _field(result, "model_settings")});
  return lists;
}

// The settings can only add labels to the built-in ones, not remove any. Labels are trimmed and
// lowercased to match what _label returns.
QStringList _ignore_labels(const OrderedJson* settings) {
  QStringList labels = _LAYOUT_IGNORE_LABELS;
  if (!settings || !settings->is_object()) return labels;
  const OrderedJson* extra = _field(*settings, "markdown_ignore_labels");
  if (!extra || !extra->is_array()) return labels;
  for (const OrderedJson& v : *extra) {
    const QString label = _scalar_text(v).trimmed().toLower();
    if (!label.isEmpty()) labels.append(label);
  }
  return labels;
}

// One paragraph in the making: the longest text among its blocks, the boxes of all of them, and
// their lowest order.
struct Group {
  QString text;
  int text_len = 0;
  std::vector<OcrPixelRect> boxes;
  double order = PADDLEOCR_BLOCK_ORDER_NONE;
};

// Groups live only within this call, so equal ids in two lists stay separate paragraphs.
void _rows_of_list(const BlockList& list, std::vector<PaddleLayoutRow>* rows) {
  const QStringList ignored = _ignore_labels(list.settings);
  // Remembers the order in which groups first appear; the map itself iterates by string, which
  // would put "g10" before "g2".
  std::vector<std::string> key_order;
  std::map<std::string, Group> groups;
  for (const OrderedJson& item : *list.blocks) {
    if (!item.is_object()) continue;
    const QString label = _label(item);
    if (ignored.contains(label) || label.endsWith(QLatin1String("_image"))) continue;
    const auto bbox = layout_block_bbox(item);
    if (!bbox) continue;
    const double l = (*bbox)[0], t = (*bbox)[1], r = (*bbox)[2], b = (*bbox)[3];
    const double w = std::max(0.0, r - l);
    const double h = std::max(0.0, b - t);
    // A box such as [10, 20, 10, 50] has no width, so the block is skipped together with its text.
    if (!(w > 0 && h > 0)) continue;
    const std::string key = _group_key(item);
    auto found = groups.find(key);
    if (found == groups.end()) {
      key_order.push_back(key);
      found = groups.emplace(key, Group()).first;
    }
    Group& g = found->second;
    const QString text = layout_block_content(item);
    const int len = _char_count(text);
    // Texts of one group are not joined. With lengths 5, 9 and 9 the second block's text is kept,
    // as a tie doesn't replace it.
    if (!text.isEmpty() && len > g.text_len) {
      g.text = text;
      g.text_len = len;
    }
    g.boxes.push_back(OcrPixelRect{QString(), l, t, w, h});
    g.order = std::min(g.order, _block_order(item));
  }
  for (const std::string& key : key_order) {
    Group& g = groups[key];
    // A group without text is dropped with its boxes, so each row added here has both.
    if (g.text.isEmpty()) continue;
    // Puts the topmost, then leftmost box first; the page sort judges a row by this box alone.
    std::stable_sort(g.boxes.begin(), g.boxes.end(), [](const OcrPixelRect& a, const OcrPixelRect& b) {
      return std::tie(a.top, a.left) < std::tie(b.top, b.left);
    });
    PaddleLayoutRow row;
    // Counts on across lists, which gives each row of a result its own index.
    row.index = static_cast<int>(rows->size());
    row.order = g.order;
    row.text = g.text;
    row.boxes = std::move(g.boxes);
    rows->push_back(std::move(row));
  }
}

// Needs rows with at least one box. The index comes last as a tie-breaker, so two rows at the same
// position and order still sort the same way each time.
bool _key_less(const PaddleLayoutRow& a, const PaddleLayoutRow& b) {
  const OcrPixelRect& x = a.boxes.front();
  const OcrPixelRect& y = b.boxes.front();
  return std::tie(x.top, x.left, a.order, a.index) < std::tie(y.top, y.left, b.order, b.index);
}

}  // namespace

// Tries the key spellings in turn and takes the first that gives text after trimming, so a blank
// block_content doesn't hide a filled "text".
QString layout_block_content(const OrderedJson& item) {
  if (!item.is_object()) return QString();
  for (const char* key : {"block_content", "content", "text", "blockContent"}) {
    const OrderedJson* v = _field(item, key);
    if (!v) continue;
    const QString text = _scalar_text(*v).trimmed();
    if (!text.isEmpty()) return text;
  }
  return QString();
}

// Returns the first four numbers of the first key holding a long enough array; _rows_of_list reads
// them as left, top, right, bottom. Shorter arrays pass on to the next key, but a value that isn't
// a number throws at once.
std::optional<std::vector<double>> layout_block_bbox(const OrderedJson& item) {
  if (!item.is_object()) return std::nullopt;
  for (const char* key : {"block_bbox", "bbox", "box", "coordinate", "blockCoordinate"}) {
    const OrderedJson* v = _field(item, key);
    if (!v || !v->is_array() || v->size() < 4) continue;
    std::vector<double> box;
    for (size_t k = 0; k < 4; ++k) box.push_back(_as_number((*v)[k]));
    return box;
  }
  return std::nullopt;
}

// Orders rows top to bottom, or, when the boxes form two columns, header first, then the whole
// left column, then the right. Only each row's first box is looked at.
std::vector<PaddleLayoutRow> visual_layout_sort(std::vector<PaddleLayoutRow> rows) {
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const PaddleLayoutRow& r) { return r.boxes.empty(); }),
             rows.end());
  if (rows.size() < 6) {
    std::sort(rows.begin(), rows.end(), _key_less);
    return rows;
  }
  double min_left = rows.front().boxes.front().left;
  double max_right = min_left + rows.front().boxes.front().width;
  double min_top = rows.front().boxes.front().top;
  std::vector<double> centres;
  for (const PaddleLayoutRow& r : rows) {
    const OcrPixelRect& b = r.boxes.front();
    min_left = std::min(min_left, b.left);
    max_right = std::max(max_right, b.left + b.width);
    min_top = std::min(min_top, b.top);
    centres.push_back(b.left + b.width / 2.0);
  }
  // This is the width the first boxes span, not the page's; the floor of 1 keeps the proportional
  // limits above zero.
  const double page_w = std::max(1.0, max_right - min_left);
  std::sort(centres.begin(), centres.end());
  // Finds the widest gap between neighbouring centres and splits in its middle: centres 100, 110,
  // 120, 500, 510, 520 give a gap of 380 and a split at 310. Starting at -1 lets the first pair
  // count even when its gap is 0.
  double gap = -1, split = 0;
  for (size_t k = 1; k < centres.size(); ++k) {
    const double g = centres[k] - centres[k - 1];
    if (g > gap) {
      gap = g;
      split = (centres[k] + centres[k - 1]) / 2.0;
    }
  }
  auto centre_of = [](const PaddleLayoutRow& r) {
    return r.boxes.front().left + r.boxes.front().width / 2.0;
  };
  int narrow_left = 0, narrow_right = 0;
  for (const PaddleLayoutRow& r : rows) {
    // Rows spanning much of the width say nothing about columns; at a width of 1000, those of 620
    // or more are left out.
    if (!(r.boxes.front().width < 0.62 * page_w)) continue;
    if (centre_of(r) <= split) ++narrow_left;
    else ++narrow_right;
  }
  // At a width of 1000 the gap must reach 160; below 562.5 the fixed 90 decides. Two narrow rows
  // are needed on both sides, so a single stray box doesn't make a column.
  const bool two_columns =
      gap >= std::max(90.0, 0.16 * page_w) && narrow_left >= 2 && narrow_right >= 2;
  if (!two_columns) {
    std::sort(rows.begin(), rows.end(), _key_less);
    return rows;
  }
  // With min_top 50 and a width of 1500 the band ends at 230, and a header row must be at least
  // 1020 wide. Wide rows further down go to a column by their centre.
  const double band_end = min_top + std::max(120.0, 0.12 * page_w);
  std::vector<PaddleLayoutRow> header, left, right;
  for (PaddleLayoutRow& r : rows) {
    const OcrPixelRect& b = r.boxes.front();
    if (b.width >= 0.68 * page_w && b.top <= band_end) header.push_back(std::move(r));
    else if (centre_of(r) <= split) left.push_back(std::move(r));
    else right.push_back(std::move(r));
  }
  std::sort(header.begin(), header.end(), _key_less);
  std::sort(left.begin(), left.end(), _key_less);
  std::sort(right.begin(), right.end(), _key_less);
  std::vector<PaddleLayoutRow> out;
  for (auto* part : {&header, &left, &right}) {
    for (PaddleLayoutRow& r : *part) out.push_back(std::move(r));
  }
  return out;
}

std::vector<OcrPixelRect> extract_paragraph_rects_from_layout_result(const OrderedJson& result) {
  std::vector<OcrPixelRect> out;
  if (!result.is_object()) return out;
  std::vector<PaddleLayoutRow> rows;
  // Rows from all lists are pooled before the sort, so they are ordered together as one page.
  for (const BlockList& list : _collect_block_lists(result)) _rows_of_list(list, &rows);
  for (const PaddleLayoutRow& row : visual_layout_sort(std::move(rows))) {
    for (size_t k = 0; k < row.boxes.size(); ++k) {
      OcrPixelRect rect = row.boxes[k];
      // Only the first box carries the text; the others leave it empty, so joining the texts gives
      // each paragraph once.
      rect.text = k == 0 ? row.text : QString();
      out.push_back(rect);
    }
  }
  return out;
}

namespace {
QString _plain_text_of(const std::vector<OcrPixelRect>& rects) {
  QStringList parts;
  for (const OcrPixelRect& r : rects) {
    const QString t = r.text.trimmed();
    if (!t.isEmpty()) parts.append(t);
  }
  return parts.join(QStringLiteral("\n\n"));
}
}  // namespace

QString layout_plain_text_from_result(const OrderedJson& result) {
  return _plain_text_of(extract_paragraph_rects_from_layout_result(result));
}

// Absent or null fields are passed over, but an entry, markdown or text of the wrong type throws.
QString result_markdown(const OrderedJson& result) {
  QStringList parts;
  const OrderedJson* entries = _field(result, "layoutParsingResults");
  if (!entries || !entries->is_array()) return QString();
  for (const OrderedJson& entry : *entries) {
    if (!entry.is_object()) throw PaddleOcrParseError("layoutParsingResults 条目不是对象");
    const OrderedJson* markdown = _field(entry, "markdown");
    if (!markdown) continue;
    if (!markdown->is_object()) throw PaddleOcrParseError("markdown 不是对象");
    const OrderedJson* text = _field(*markdown, "text");
    if (!text) continue;
    if (!text->is_string()) throw PaddleOcrParseError("markdown.text 不是文本");
    const QString t = QString::fromStdString(text->get<std::string>()).trimmed();
    if (!t.isEmpty()) parts.append(t);
  }
  return parts.join(QStringLiteral("\n\n"));
}

// Reads one JSON object per line and skips blank or unparsable lines and those without a result
// object. The error is set only for a blank document; if no line yields anything, text and rects
// simply stay empty.
PaddleJsonlParse parse_async_jsonl(const QString& jsonl_text) {
  PaddleJsonlParse out;
  const QString doc = jsonl_text.trimmed();
  if (doc.isEmpty()) {
    out.empty_document = true;
    out.error = QStringLiteral("异步结果为空");
    return out;
  }
  QStringList markdown_parts, block_parts;
  for (const QString& raw : doc.split('\n')) {
    const QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    const auto parsed = json_parse(line.toStdString());
    if (!parsed || !parsed->is_object()) continue;
    const OrderedJson* result = _field(*parsed, "result");
    if (!result || !result->is_object()) continue;
    // A parse error thrown here or by result_markdown ends the whole call, so results of earlier
    // lines are lost with it.
    std::vector<OcrPixelRect> rects = extract_paragraph_rects_from_layout_result(*result);
    const QString markdown = result_markdown(*result).trimmed();
    if (!markdown.isEmpty()) markdown_parts.append(markdown);
    const QString blocks = _plain_text_of(rects).trimmed();
    if (!blocks.isEmpty()) block_parts.append(blocks);
    out.rects.insert(out.rects.end(), rects.begin(), rects.end());
  }
  const QString md = markdown_parts.join(QStringLiteral("\n\n"));
  if (!md.trimmed().isEmpty()) out.text = md;
  else out.text = block_parts.join(QStringLiteral("\n\n"));
  return out;
}

}  // namespace paddleocr
