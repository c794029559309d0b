// Rectangles of the spoken words: OCR alignment, windowed token search, text-layer searches.
#include "readaloud/tts_char_rects.h"

#include <QVector>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <unordered_set>

#include "core/pdf_document.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_store.h"
#include "readaloud/sequence_matcher.h"
#include "view/pdf_page_widget.h"

// ---- text units ----

std::u32string tts_code_points(const QString& s) {
  // QString holds UTF-16, so a character outside the BMP takes two units there. toUcs4 turns such
  // a pair into one element, which keeps every index used in the matching equal to one character.
  const QVector<uint> ucs4 = s.toUcs4();
  std::u32string out;
  out.reserve(static_cast<size_t>(ucs4.size()));
  for (uint c : ucs4) out.push_back(static_cast<char32_t>(c));
  return out;
}

QString tts_from_code_points(const std::u32string& s) {
  return QString::fromUcs4(reinterpret_cast<const uint*>(s.data()), static_cast<int>(s.size()));
}

bool tts_is_match_punctuation(char32_t c) {
  // ASCII is settled by these four ranges alone, which also take in symbols such as $, + and ~.
  // Only characters from 0x80 up reach the search in the wide list.
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E);
  static const std::u32string extra = U"！￥（）；：，？、。【】《》‘’“”…—·•";
  return extra.find(c) != std::u32string::npos;
}

bool tts_is_space(char32_t c) {
  if (c >= 0x1C && c <= 0x1F) return true;  // separators str.isspace counts
  return QChar::isSpace(static_cast<uint>(c));
}

namespace {

std::u32string strip_spaces(const std::u32string& s) {
  size_t a = 0, b = s.size();
  while (a < b && tts_is_space(s[a])) ++a;
  while (b > a && tts_is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Needs at least one rect, because h[h.size() / 2] is read without a check. With an even count it
// gives the upper of the two middle values: heights 10 and 12 yield 12.
double median_height(const QVector<PdfRect>& rects) {
  std::vector<double> h;
  h.reserve(static_cast<size_t>(rects.size()));
  for (const PdfRect& r : rects) h.push_back(_rect_height(r));
  std::sort(h.begin(), h.end());
  return h[h.size() / 2];
}

// The first occurrence at or after `from`, or npos; npos too when `from` is past the end. An
// empty needle is found at `from` while it lies within the text.
size_t find_from(const std::u32string& hay, const std::u32string& needle, size_t from) {
  if (from > hay.size()) return std::u32string::npos;
  return hay.find(needle, from);
}

}  // namespace

// ---- helpers ----

std::u32string _norm_token_u32(const std::u32string& s) {
  if (s.empty()) return {};
  // Lower-casing goes through QString and may change the number of code points, so positions in
  // the result don't correspond to positions in the input. "Don't" becomes "dont", and a word made
  // of punctuation alone becomes empty, a case the token search handles separately.
  const std::u32string lowered = tts_code_points(tts_from_code_points(strip_spaces(s)).toLower());
  std::u32string out;
  out.reserve(lowered.size());
  for (char32_t c : lowered) {
    if (tts_is_space(c) || tts_is_match_punctuation(c)) continue;
    out.push_back(c);
  }
  return out;
}

QString _norm_token(const QString& s) { return tts_from_code_points(_norm_token_u32(tts_code_points(s))); }

QVector<PdfRect> _merge_rects_by_line(const QVector<PdfRect>& rects) {
  if (rects.size() <= 1) return rects;
  // Two centres count as the same line when they differ by at most 0.6 of the median height, and
  // never by less than 1.0: with a median of 10 the limit is 6. The floor keeps very flat or
  // zero-height boxes groupable.
  const double threshold = std::max(1.0, TTS_LINE_GROUP_HEIGHT_FACTOR * median_height(rects));
  std::vector<int> order(static_cast<size_t>(rects.size()));
  for (int i = 0; i < rects.size(); ++i) order[static_cast<size_t>(i)] = i;
  // PDF y grows upwards, so descending centres run from the top of the page down. The stable sort
  // keeps rects of equal height on the page in their input order.
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return _rect_center_y(rects[x]) > _rect_center_y(rects[y]); });
  struct Group {
    double center = 0;
    double center_sum = 0;
    QVector<PdfRect> members;
  };
  std::vector<Group> groups;
  for (int idx : order) {
    const PdfRect& r = rects[idx];
    const double cy = _rect_center_y(r);
    Group* home = nullptr;
    // The first group within reach takes the rect, not the nearest one. A group's centre is the
    // running mean of its members: with a limit of 6, centres 100 and 95 join at 97.5, and a rect
    // at 90 then starts a new group because it is 7.5 away.
    for (Group& g : groups) {
      if (std::abs(g.center - cy) <= threshold) {
        home = &g;
        break;
      }
    }
    if (!home) {
      // The sum starts at 0 because the shared code below adds cy for new and old groups alike.
      // push_back may move the groups, so home is taken afresh here and is used only within this
      // iteration.
      groups.push_back(Group{cy, 0, {}});
      home = &groups.back();
    }
    home->members.push_back(r);
    home->center_sum += cy;
    home->center = home->center_sum / home->members.size();
  }
  QVector<PdfRect> out;
  out.reserve(static_cast<int>(groups.size()));
  for (const Group& g : groups) out.push_back(*pdf_rects_union(g.members));
  return out;
}

double _line_consistency_score(const QVector<PdfRect>& rects) {
  if (rects.isEmpty()) return 0.0;
  if (rects.size() == 1) return 1.0;
  double lo = _rect_center_y(rects.front()), hi = lo;
  for (const PdfRect& r : rects) {
    lo = std::min(lo, _rect_center_y(r));
    hi = std::max(hi, _rect_center_y(r));
  }
  const double spread = hi - lo;
  // For a median height of 10 the allowance is 11.5: centres spread over at most 11.5 score 1.0,
  // up to 20.7 score 0.75, and anything wider scores 0.45.
  const double allowance = std::max(TTS_LINE_ALLOWANCE_MIN, TTS_LINE_ALLOWANCE_HEIGHT_FACTOR * median_height(rects));
  if (spread <= allowance) return 1.0;
  if (spread <= TTS_LINE_ALLOWANCE_LOOSE_FACTOR * allowance) return TTS_LINE_SCORE_LOOSE;
  return TTS_LINE_SCORE_SPREAD;
}

bool _is_subsequence(const std::u32string& needle, const std::u32string& haystack) {
  if (needle.empty()) return true;
  if (haystack.empty()) return false;
  // k counts the needle characters already met in order. Gaps are allowed, so "abc" is found in
  // "axbxc" but not in "acb".
  size_t k = 0;
  for (char32_t c : haystack) {
    if (c == needle[k] && ++k == needle.size()) return true;
  }
  return false;
}

bool _ocr_concat_matches_target(const std::u32string& target, const std::u32string& concat) {
  // An empty target must not match, since it would otherwise be found in any text. A concatenation
  // shorter than the target can't contain it in either form, so the caller keeps adding items.
  if (target.empty() || concat.size() < target.size()) return false;
  if (concat.find(target) != std::u32string::npos) return true;
  const int len = static_cast<int>(target.size());
  if (len < TTS_CONCAT_SUBSTRING_ONLY_BELOW) return false;
  // The extra characters allowed are a quarter of the length, held between 2 and 6: a target of 7
  // allows 2, one of 12 allows 3, and from 24 on it is 6. So "rea1ding" matches "reading" as a
  // subsequence with one extra character.
  const int extra = std::max(2, std::min(6, len / 4));
  if (static_cast<int>(concat.size()) - len > extra) return false;
  return _is_subsequence(target, concat);
}

TtsTokenWindows tts_token_windows(int item_count, int target_len) {
  TtsTokenWindows w;
  // For 500 items and a target of 5 characters, by_items is 40, so search is 40 + 30 = 70, starts
  // is 6 + 2 = 8 and run is 8 + 10 = 18. Each result is then held within its own minimum and
  // maximum.
  const int by_items = static_cast<int>(std::trunc(item_count * TTS_WINDOW_SEARCH_ITEM_FRACTION));
  w.search = std::max(TTS_WINDOW_SEARCH_MIN,
                      std::min(TTS_WINDOW_SEARCH_MAX, by_items + TTS_WINDOW_SEARCH_PER_CHAR * target_len));
  w.starts = std::max(TTS_WINDOW_START_MIN, std::min(TTS_WINDOW_START_MAX, 6 + target_len / 2));
  w.run = std::max(TTS_WINDOW_RUN_MIN, std::min(TTS_WINDOW_RUN_MAX, 8 + 2 * target_len));
  return w;
}

// ---- the page's text layer ----

std::unique_ptr<TtsTextLayer> open_pdfium_tts_text_layer(const PDFDocument& doc, int page_index) {
  return open_pdfium_tts_text_layer(doc.handle(), page_index);
}

std::unique_ptr<TtsTextLayer> open_pdfium_tts_text_layer(const std::shared_ptr<PdfiumDocument>& handle,
                                                         int page_index) {
  auto layer = std::make_unique<PageText>(page_text(handle, page_index));
  if (!layer->ok()) return nullptr;
  return layer;
}

PdfRect _nearest_charbox_fallback(const TtsTextLayer& layer, int char_index, const PdfRect& default_rect) {
  const int n = layer.char_count();
  if (n <= 0) return default_rect;
  // The word search can pass a position just past the last character, for example 10 on a page of
  // 10. Clamping turns that into 9, the last character, instead of an invalid index.
  const auto box = layer.char_box(std::clamp(char_index, 0, n - 1));
  return box ? *box : default_rect;
}

// ---- OCR items ----

std::vector<TtsOcrItem> tts_ocr_items(const std::vector<OcrPdfRect>& boxes) {
  std::vector<TtsOcrItem> items;
  items.reserve(boxes.size());
  for (const OcrPdfRect& b : boxes) {
    // Boxes with a NaN or infinite edge are dropped here because the later sorts compare heights
    // and centres, and NaN has no consistent order. Item indices can therefore differ from indices
    // in `boxes`.
    if (!std::isfinite(b.l) || !std::isfinite(b.b) || !std::isfinite(b.r) || !std::isfinite(b.t)) continue;
    items.push_back(TtsOcrItem{b.text, PdfRect{b.l, b.b, b.r, b.t}});
  }
  return items;
}

// ---- character alignment ----

std::vector<int> _tts_alignment_char_map(const std::vector<Opcode>& opcodes, int spoken_len, int ocr_len) {
  std::vector<int> map(static_cast<size_t>(std::max(0, spoken_len)), 0);
  const int m = ocr_len;
  // The index of the last OCR character passed so far, or -1 before the first. It carries over
  // from one opcode to the next, so the opcodes must come in ascending order.
  int last = -1;
  for (const Opcode& op : opcodes) {
    switch (op.tag) {
      case OpcodeTag::Equal:
        for (int k = 0; k < op.i2 - op.i1; ++k) map[static_cast<size_t>(op.i1 + k)] = op.j1 + k;
        last = op.j2 - 1;
        break;
      case OpcodeTag::Replace: {
        const int li = op.i2 - op.i1, lj = op.j2 - op.j1;
        for (int k = 0; k < li; ++k) {
          // Each spoken character is placed by its midpoint. Two spoken characters over five OCR
          // characters land on offsets 1 (1.25) and 3 (3.75); four over two land on 0, 0, 1, 1.
          // The cap at lj - 1 keeps the index inside the replaced range.
          const int spread = static_cast<int>(std::trunc((k + 0.5) * lj / li));
          map[static_cast<size_t>(op.i1 + k)] = op.j1 + std::min(spread, lj - 1);
        }
        last = op.j2 - 1;
        break;
      }
      case OpcodeTag::Delete:
        // Deleted characters have no OCR counterpart and share the last one passed, or index 0 at
        // the very start. The upper bound is kept at 0 or more so that clamp gets a valid range
        // even when ocr_len is 0.
        for (int k = op.i1; k < op.i2; ++k) map[static_cast<size_t>(k)] = std::clamp(last < 0 ? 0 : last, 0, std::max(0, m - 1));
        break;
      case OpcodeTag::Insert:
        last = op.j2 - 1;
        break;
    }
  }
  return map;
}

std::optional<TtsRectEntries> _tts_rects_by_char_alignment(const QString& text, const TTSWordBoundaryList& boundaries,
                                                           const std::vector<TtsOcrItem>& items) {
  std::u32string ocr;
  // Runs parallel to `ocr`: element k is the item that character k came from. The items "ab" and
  // "c" give "abc" with 0, 0, 1. No separator goes between items, so the OCR text has no spaces
  // other than those inside the items.
  std::vector<int> char_item;
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    for (char32_t c : tts_code_points(items[static_cast<size_t>(i)].text)) {
      ocr.push_back(c);
      char_item.push_back(i);
    }
  }
  const std::u32string spoken = tts_code_points(text);
  const long long m = static_cast<long long>(ocr.size());
  // Checked before the matcher is built, in 64 bits so that the product doesn't overflow an int.
  // 2000 spoken by 1000 OCR characters is exactly the limit and still runs.
  if (m == 0 || static_cast<long long>(spoken.size()) * m > TTS_ALIGN_MAX_CHAR_PRODUCT) return std::nullopt;

  SequenceMatcher matcher(spoken, ocr, TTS_ALIGN_MAX_MATCHER_STEPS);
  // finished() has to be asked first: when the step limit was hit, the other answers are empty and
  // say nothing about similarity. Empty spoken text also ends here, with a ratio of 0.
  if (!matcher.finished() || matcher.ratio() < TTS_ALIGN_MIN_RATIO) return std::nullopt;
  const std::vector<int> map =
      _tts_alignment_char_map(matcher.get_opcodes(), static_cast<int>(spoken.size()), static_cast<int>(m));

  TtsRectEntries entries;
  entries.reserve(boundaries.size());
  // Search position in the spoken text. It moves past each word, so repeated words resolve to
  // successive places: in "the cat the" the second "the" is sought from 7 and found at 8.
  size_t p = 0;
  for (const TTSWordBoundary& wb : boundaries) {
    const std::u32string w = tts_code_points(wb.text);
    size_t start = find_from(spoken, w, p);
    // A word that doesn't occur from here on is assumed to stand at the cursor and takes as many
    // characters as it is long, which keeps the cursor moving with the speech.
    if (start == std::u32string::npos) start = p;
    const size_t end = start + w.size();
    p = std::min(end, spoken.size());
    const size_t clip_end = std::min(end, spoken.size());
    // Reached for an empty word or when the spoken text is used up. An entry is still needed so
    // that entry i stays with boundary i. back().back() is valid because each entry pushed in this
    // loop holds at least one rect.
    if (start >= clip_end) {
      const PdfRect prev = entries.empty() ? items.front().rect : entries.back().back();
      entries.push_back(QVector<PdfRect>{prev});
      continue;
    }
    // The set drops repeated OCR positions, but several positions can still belong to one item and
    // add its rect repeatedly. _merge_rects_by_line then folds those copies into one.
    std::set<int> ocr_indices;
    for (size_t k = start; k < clip_end; ++k) ocr_indices.insert(map[k]);
    QVector<PdfRect> rects;
    rects.reserve(static_cast<int>(ocr_indices.size()));
    for (int j : ocr_indices) rects.push_back(items[static_cast<size_t>(char_item[static_cast<size_t>(j)])].rect);
    entries.push_back(_merge_rects_by_line(rects));
  }
  return entries;
}

// ---- windowed token search ----

TtsRectEntries _tts_rects_by_token_search(const TTSWordBoundaryList& boundaries, const std::vector<TtsOcrItem>& items) {
  TtsRectEntries entries;
  entries.reserve(boundaries.size());
  const int n = static_cast<int>(items.size());
  // Without items the result is empty rather than one entry per boundary, and items.front() below
  // relies on this return.
  if (n == 0) return entries;
  std::vector<std::u32string> norm;
  norm.reserve(items.size());
  for (const TtsOcrItem& it : items) norm.push_back(_norm_token_u32(tts_code_points(it.text)));

  // The next unused item. It only moves forward, so the highlight follows reading order and an
  // item consumed by one word isn't offered to the next.
  int c = 0;
  PdfRect last = items.front().rect;
  for (const TTSWordBoundary& wb : boundaries) {
    const std::u32string target = _norm_token_u32(tts_code_points(wb.text));
    const int len = static_cast<int>(target.size());
    // A word of punctuation only has nothing to compare. It takes the item at the cursor and uses
    // it up; once the items run out it repeats the last rect.
    if (len == 0) {
      if (c < n) {
        last = items[static_cast<size_t>(c)].rect;
        ++c;
      }
      entries.push_back(QVector<PdfRect>{last});
      continue;
    }
    const TtsTokenWindows win = tts_token_windows(n, len);
    bool found = false;
    QVector<PdfRect> match_rects;
    int match_end = 0;
    double conf = 0;
    // First pass: the nearest single item that equals the target, or contains it, wins. Targets of
    // one or two characters must be equal, otherwise "in" would match inside "within".
    for (int j = c; j < std::min(n, c + win.search); ++j) {
      const std::u32string& t = norm[static_cast<size_t>(j)];
      if (t.empty()) continue;
      if (t == target) {
        conf = TTS_TOKEN_CONF_EQUAL;
      } else if (len > TTS_TOKEN_SHORT_CHARS && t.find(target) != std::u32string::npos) {
        conf = TTS_TOKEN_CONF_CONTAINS;
      } else {
        continue;
      }
      found = true;
      match_rects = {items[static_cast<size_t>(j)].rect};
      match_end = j + 1;
      break;
    }
    // Second pass, only when no single item matched: it joins consecutive items for words the OCR
    // split, such as "read" and "ing". The inner loop stops once the joined text is 4 or more
    // characters longer than the target. Blank items add no text or rect but still count towards
    // win.run.
    for (int s = c; !found && s < std::min(n, c + win.starts); ++s) {
      std::u32string concat;
      QVector<PdfRect> run;
      for (int k = s; k < n && k - s < win.run && static_cast<int>(concat.size()) < len + TTS_WINDOW_RUN_SLACK_CHARS; ++k) {
        const std::u32string& t = norm[static_cast<size_t>(k)];
        if (t.empty()) continue;
        concat += t;
        run.push_back(items[static_cast<size_t>(k)].rect);
        if (!_ocr_concat_matches_target(target, concat)) continue;
        found = true;
        match_rects = _merge_rects_by_line(run);
        match_end = k + 1;
        // Each character beyond the target costs 0.03, up to 0.18. Two extra characters give 0.84
        // - 0.06 = 0.78, which is then scaled down if the run's lines lie far apart.
        const double penalty = std::min(TTS_TOKEN_RUN_MAX_PENALTY,
                                        std::max(0.0, (static_cast<double>(concat.size()) - len) * TTS_TOKEN_RUN_PENALTY_PER_CHAR));
        conf = std::max(TTS_TOKEN_RUN_CONF_MIN, std::min(TTS_TOKEN_RUN_CONF_MAX, TTS_TOKEN_CONF_RUN - penalty)) *
               _line_consistency_score(match_rects);
        break;
      }
    }
    if (found && conf > 0) conf *= _line_consistency_score(match_rects);
    // On a single line, a run with six or more extra characters scores 0.66: enough for a short
    // target at 0.62, too little for a longer one at 0.68. Five extras give 0.69 and pass.
    const double threshold = len <= TTS_TOKEN_SHORT_CHARS ? TTS_TOKEN_THRESHOLD_SHORT : TTS_TOKEN_THRESHOLD_LONG;
    if (!found || conf < threshold) {
      // Without a good match the item at the cursor serves as an estimate, and the cursor still
      // advances by one so that later words are sought further on. The index is capped at n - 1
      // because the cursor may already be past the last item.
      last = items[static_cast<size_t>(std::min(c, n - 1))].rect;
      entries.push_back(QVector<PdfRect>{last});
      if (c < n) ++c;
      continue;
    }
    c = std::max(c, match_end);
    // The lowest line of a match spread over several lines, since merged rects run from the top
    // down.
    last = match_rects.back();
    entries.push_back(match_rects);
  }
  return entries;
}

// ---- text layer ----

TtsRectEntries _tts_rects_by_text_layer_words(const TtsTextLayer& layer, const TTSWordBoundaryList& boundaries) {
  TtsRectEntries entries;
  entries.reserve(boundaries.size());
  // Character index in the layer from which the next word is sought. It advances only after a hit
  // that also has boxes, so a failed word doesn't shift the search for the next one.
  int start = 0;
  PdfRect last{0, 0, 0, 0};
  for (const TTSWordBoundary& wb : boundaries) {
    const QString word = wb.text.trimmed();
    if (!word.isEmpty()) {
      const auto hit = layer.find_from(word, start);
      if (hit && hit->second > 0) {
        const QVector<PdfRect> boxes = text_range_boxes(layer, hit->first, hit->second);
        if (!boxes.isEmpty()) {
          last = boxes.back();
          start = hit->first + hit->second;
          entries.push_back(boxes);
          continue;
        }
      }
    }
    // Falls back to the character at the search position, right after the last matched word, and
    // keeps the previous rect if that box can't be read.
    last = _nearest_charbox_fallback(layer, start, last);
    entries.push_back(QVector<PdfRect>{last});
  }
  return entries;
}

TtsRectEntries _tts_rects_by_text_layer_chars(const TtsTextLayer& layer, const QString& text) {
  TtsRectEntries entries;
  const std::u32string chars = tts_code_points(text);
  entries.reserve(chars.size());
  int start = 0;
  std::optional<PdfRect> last;
  for (char32_t c : chars) {
    const char32_t one[2] = {c, 0};
    const auto hit = layer.find_from(QString::fromUcs4(reinterpret_cast<const uint*>(one), 1), start);
    if (hit && hit->second > 0) {
      if (const auto box = layer.char_box(hit->first)) {
        last = *box;
        // Moving one past the hit makes doubled letters take successive characters, as with the
        // two l's of "all". A character that isn't found leaves the position alone and repeats the
        // last rect, or a zero rect before the first hit, so there is still one entry per
        // character.
        start = hit->first + 1;
        entries.push_back(QVector<PdfRect>{*box});
        continue;
      }
    }
    entries.push_back(QVector<PdfRect>{last.value_or(PdfRect{0, 0, 0, 0})});
  }
  return entries;
}

// ---- the three sources ----

TtsCharRectsResult build_tts_char_rects(const TtsCharRectSources& sources, const QString& text,
                                        const TTSWordBoundaryList* boundaries) {
  TtsCharRectsResult result;
  try {
    // The layer is required even when the rects would come from OCR boxes; without it neither path
    // runs and took_path stays false.
    if (!sources.text_layer) return result;
    const TtsTextLayer& layer = *sources.text_layer;
    const int n = layer.char_count();
    const bool with_boundaries = boundaries && !boundaries->empty();
    if (with_boundaries) {
      // With boundaries, OCR boxes take precedence and this branch always returns. The text layer
      // isn't tried afterwards, even when every box was dropped as non-finite.
      if (sources.ocr_boxes && !sources.ocr_boxes->empty()) {
        result.took_path = true;
        const std::vector<TtsOcrItem> items = tts_ocr_items(*sources.ocr_boxes);
        if (items.empty()) return result;
        if (!text.isEmpty()) {
          if (auto aligned = _tts_rects_by_char_alignment(text, *boundaries, items)) {
            result.entries = std::move(aligned);
            return result;
          }
        }
        result.entries = _tts_rects_by_token_search(*boundaries, items);
        return result;
      }
      if (n <= 0) return result;
    }
    // Placed after the OCR branch so that the flag blocks only the text layer. took_path is still
    // false here, so no fallbacks get recorded.
    if (sources.skip_text_layer) return result;
    result.took_path = true;
    if (with_boundaries) {
      result.entries = _tts_rects_by_text_layer_words(layer, *boundaries);
    } else if (text.isEmpty()) {
      TtsRectEntries all;
      all.reserve(static_cast<size_t>(std::max(0, n)));
      for (int i = 0; i < n; ++i) {
        const auto box = layer.char_box(i);
        // One unreadable box gives up the whole page: a gap would shift all later entries away
        // from their characters. The entries stay unset although took_path is already true.
        if (!box) return result;
        all.push_back(QVector<PdfRect>{*box});
      }
      result.entries = std::move(all);
    } else {
      result.entries = _tts_rects_by_text_layer_chars(layer, text);
    }
  } catch (const std::exception&) {
    // Only the entries are cleared; took_path keeps the value it had when the exception came.
    result.entries.reset();
  }
  return result;
}

// ---- the page widget's side ----

std::vector<OcrPdfRect> tts_page_ocr_boxes(const OcrCacheState& ocr_cache, const QString& filepath, int page_index) {
  return ocr_cache.word_rects(_ocr_rect_cache_key(filepath, page_index));
}

bool tts_is_paragraph_page(const OcrCacheState& ocr_cache, const QString& filepath, int page_index) {
  return ocr_cache.is_paragraph_rects(_ocr_rect_cache_key(filepath, page_index));
}

void record_tts_highlight_fallbacks(PDFPageWidget& widget, int page_index) {
  if (!widget.document()) return;
  // Works on a copy that is written back whole, so the other fields survive, and the earlier page
  // height stays when the page size can't be read.
  PDFPageWidget::HighlightFallback fallback = widget.highlight_fallback();
  if (const auto size = widget.document()->page_size(page_index)) fallback.page_height_pdf = size->height();
  fallback.zoom = widget.view().zoom_level;
  widget.set_highlight_fallback(fallback);
}

std::optional<TtsPageLayoutInput> tts_page_layout_input(const PDFPageWidget& widget, int page_index, const QString& text,
                                                        const TTSWordBoundaryList* boundaries,
                                                        const TtsHighlightPageSources& sources) {
  if (!widget.document()) return std::nullopt;
  TtsPageLayoutInput in;
  in.handle = widget.document()->handle();
  if (!in.handle) return std::nullopt;
  in.page_index = page_index;
  in.text = text;
  if (boundaries) in.boundaries = *boundaries;
  const QString& path = widget.document()->filepath;
  // The boxes are copied out of the cache, so the layout doesn't touch the cache again. Without a
  // cache or a file path they stay empty and the layout turns to the text layer.
  if (sources.ocr_cache && !path.isEmpty()) in.ocr_boxes = tts_page_ocr_boxes(*sources.ocr_cache, path, page_index);
  in.skip_text_layer = _skip_pdf_textlayer_tts_highlight(sources.ocr_enabled, sources.is_logged_in);
  return in;
}

namespace {
TtsCharRectsResult lay_out_on(const TtsTextLayer& layer, const TtsPageLayoutInput& in,
                              const TTSWordBoundaryList* boundaries) {
  // The sources only point into `layer` and `in`, which must stay alive for the call. The result
  // holds its own rects.
  TtsCharRectSources s;
  s.text_layer = &layer;
  s.ocr_boxes = &in.ocr_boxes;
  s.skip_text_layer = in.skip_text_layer;
  return build_tts_char_rects(s, in.text, boundaries);
}
}  // namespace

TtsPageLayout lay_out_tts_page(const TtsPageLayoutInput& in) {
  TtsPageLayout out;
  try {
    const std::unique_ptr<TtsTextLayer> layer = open_pdfium_tts_text_layer(in.handle, in.page_index);
    if (!layer) return out;
    if (!in.boundaries.empty()) {
      TtsCharRectsResult r = lay_out_on(*layer, in, &in.boundaries);
      out.by_words = std::move(r.entries);
      out.took_path = r.took_path;
    }
    // Runs when there were no boundaries or the word pass gave nothing. Passing nullptr leaves out
    // the OCR branch, so this pass reads the text layer only and yields nothing when
    // skip_text_layer is set.
    if (!out.by_words || out.by_words->empty()) {
      TtsCharRectsResult r = lay_out_on(*layer, in, nullptr);
      out.by_chars = std::move(r.entries);
      // Combined with the first pass, whose path may have been taken without giving entries.
      out.took_path = out.took_path || r.took_path;
    }
  } catch (const std::exception&) {
    out = TtsPageLayout();
  }
  return out;
}

std::optional<TtsRectEntries> build_tts_char_rects(PDFPageWidget& widget, int page_index, const QString& text,
                                                   const TTSWordBoundaryList* boundaries,
                                                   const TtsHighlightPageSources& sources) {
  try {
    const std::optional<TtsPageLayoutInput> in = tts_page_layout_input(widget, page_index, text, boundaries, sources);
    if (!in) return std::nullopt;
    const std::unique_ptr<TtsTextLayer> layer = open_pdfium_tts_text_layer(in->handle, page_index);
    if (!layer) return std::nullopt;
    // A single pass with the caller's boundaries; unlike lay_out_tts_page it doesn't try again by
    // character when the words give nothing.
    TtsCharRectsResult r = lay_out_on(*layer, *in, boundaries);
    if (r.took_path) record_tts_highlight_fallbacks(widget, page_index);
    // The explicit move is needed because a member of a local isn't moved automatically on return,
    // and the entries would be copied.
    return std::move(r.entries);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<OcrPdfRect>> get_tts_paragraph_rects_pdf(PDFPageWidget& widget, int page_index,
                                                                   const OcrCacheState& ocr_cache) {
  if (!widget.document() || widget.document()->filepath.isEmpty()) return std::nullopt;
  const QString& path = widget.document()->filepath;
  std::vector<OcrPdfRect> boxes = tts_page_ocr_boxes(ocr_cache, path, page_index);
  if (boxes.empty() || !tts_is_paragraph_page(ocr_cache, path, page_index)) return std::nullopt;
  // Recorded before the non-finite boxes are filtered out, so the widget's fallbacks are updated
  // even if no box remains and nullopt is returned.
  record_tts_highlight_fallbacks(widget, page_index);
  std::vector<OcrPdfRect> out;
  out.reserve(boxes.size());
  for (const OcrPdfRect& b : boxes) {
    if (std::isfinite(b.l) && std::isfinite(b.b) && std::isfinite(b.r) && std::isfinite(b.t)) out.push_back(b);
  }
  if (out.empty()) return std::nullopt;
  return out;
}
