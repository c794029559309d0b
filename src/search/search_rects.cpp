// Hit rectangles of a search from text layers and OCR words.
#include "search/search_rects.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "text/text_normalize.h"

namespace {

// Finds where a keyword sits on a page and returns rectangles in page points, by two routes. The
// text-layer route tries several case forms through a small set of functions, so the same loop
// serves a loaded page and a kept copy of its text; for the copy, _text_layer_find_all folds and
// splits the needle and walks the text hit by hit. The OCR route converts pixel boxes to points,
// puts the words in reading order, then joins neighbours until the needle appears and narrows each
// run. Both stop at a hit limit and give an empty list when the search throws.
bool is_cased(QChar c) { return c.isLower() || c.isUpper() || c.isTitleCase(); }

// The search's layer of functions read as a text layer (its count read once).
class FunctionTextLayer : public TextLayer {
 public:
  FunctionTextLayer(const SearchTextLayer& layer, int count) : layer_(layer), count_(count) {}
  int char_count() const override { return count_; }
  std::optional<std::pair<int, int>> find_from(const QString& needle, int start) const override {
    return layer_.find_from(needle, start);
  }
  std::optional<PdfRect> char_box(int index) const override { return layer_.char_box(index); }

 private:
  const SearchTextLayer& layer_;
  int count_;
};

}  // namespace

// Any uncased character starts a new run, not just a blank: "o'neil 2nd" becomes "O'Neil 2Nd".
QString _search_title_case(const QString& text) {
  QString out;
  out.reserve(text.size());
  bool previous_cased = false;
  for (const QChar c : text) {
    if (is_cased(c)) {
      out += previous_cased ? c.toLower() : c.toUpper();
      previous_cased = true;
    } else {
      out += c;
      previous_cased = false;
    }
  }
  return out;
}

QStringList _search_case_forms(const QString& keyword) {
  QStringList forms;
  // The typed form comes first, so its hits use up the limit before the others. "PDF" gives "PDF",
  // "pdf" and "Pdf"; the upper-case form is a repeat.
  for (const QString& form : {keyword, keyword.toLower(), keyword.toUpper(), _search_title_case(keyword)}) {
    if (!form.isEmpty() && !forms.contains(form)) forms << form;
  }
  return forms;
}

QVector<PdfRect> _extract_search_rects_in(const SearchTextLayer& layer, const QString& keyword, int max_hits) {
  if (keyword.isEmpty()) return {};
  try {
    const int n = layer.char_count();
    if (n <= 0) return {};
    // With 30 hits allowed the limit is 120 boxes. It is tested before each search, so a hit is
    // added whole and the list may end above it.
    const int box_limit = SEARCH_CHAR_BOXES_PER_HIT * max_hits;
    const FunctionTextLayer as_text_layer(layer, n);
    QVector<PdfRect> boxes;
    // Different forms can find the same place when the layer's search ignores case; a hit counts
    // and gives boxes only the first time.
    std::set<std::pair<int, int>> seen;
    for (const QString& form : _search_case_forms(keyword)) {
      int start = 0;
      while (start < n && boxes.size() < box_limit) {
        const std::optional<std::pair<int, int>> hit = layer.find_from(form, start);
        if (!hit || hit->second <= 0) break;
        const auto [first, count] = *hit;
        if (seen.insert(*hit).second) {
          boxes += text_range_boxes(as_text_layer, first, count);
          if (static_cast<int>(seen.size()) >= max_hits) return boxes;
        }
        // Goes on after the whole hit, so hits of one form do not overlap: "aa" in "aaaa" is found
        // at 0 and 2.
        start = first + std::max(1, count);
      }
      if (static_cast<int>(seen.size()) >= max_hits) break;
    }
    return boxes;
  } catch (...) {
    return {};
  }
}

QVector<PdfRect> _extract_search_rects(const PageText& page, const QString& keyword, int max_hits) {
  if (!page.ok()) return {};
  // PDFium's search goes on from the end of each hit, which is where a new search from
  // first + count would start: one pass per form gives the same hits.
  QHash<QString, QVector<PdfiumTextPage::Match>> found;
  SearchTextLayer layer;
  layer.char_count = [&page] { return page.char_count(); };
  layer.find_from = [&page, &found](const QString& form, int start) -> std::optional<std::pair<int, int>> {
    auto it = found.find(form);
    if (it == found.end()) it = found.insert(form, page.find_all(form));
    for (const PdfiumTextPage::Match& m : *it) {
      if (m.start >= start) return std::make_pair(m.start, m.count);
    }
    return std::nullopt;
  };
  layer.char_box = [&page](int index) { return page.char_box(index); };
  return _extract_search_rects_in(layer, keyword, max_hits);
}

QString _text_layer_fold_case(const QString& text) {
  // Simple lower case, one unit for one: Qt leaves the capital I with dot above alone (its
  // lower case is two units), the library's simple mapping gives a plain i.
  QString out = text;
  for (QChar& c : out) c = c.unicode() == 0x0130 ? QChar(0x0069) : c.toLower();
  return out;
}

bool _text_layer_char_stands_alone(QChar c) {
  // Latin, Greek (below 255 only), Cyrillic, Arabic, the general punctuation and the script
  // letter l stay inside their words; every other character is a word of its own.
  const ushort u = c.unicode();
  const bool in_word = u < 255 || (u >= 0x0600 && u <= 0x06FF) || (u >= 0xFE70 && u <= 0xFEFF) ||
                       (u >= 0xFB50 && u <= 0xFDFF) || (u >= 0x0400 && u <= 0x052F) ||
                       (u >= 0xA640 && u <= 0xA69F) || (u >= 0x2DE0 && u <= 0x2DFF) || u == 0x2113 ||
                       (u >= 0x2000 && u <= 0x206F);
  return !in_word;
}

std::vector<QString> _text_layer_find_words(const QString& folded_needle) {
  std::vector<QString> words;
  const QChar blank = QLatin1Char(' ');
  // A needle of blanks alone is kept as one word and looked for literally, since splitting it
  // would leave only empty pieces.
  if (std::all_of(folded_needle.begin(), folded_needle.end(), [blank](QChar c) { return c == blank; })) {
    words.push_back(folded_needle);
    return words;
  }
  // Pieces between runs of blanks; a leading blank gives an empty first piece, a trailing one
  // an empty last piece.
  QStringList pieces;
  // For " ab  cd " the pieces are "", "ab", "cd" and "": a run of blanks inside separates only
  // once.
  const int n = folded_needle.size();
  int i = 0;
  while (true) {
    int end = folded_needle.indexOf(blank, i);
    if (end < 0) end = n;
    pieces << folded_needle.mid(i, end - i);
    if (end >= n) break;
    i = end + 1;
    while (i < n && folded_needle.at(i) == blank) ++i;
  }
  for (QString piece : pieces) {
    if (piece.isEmpty()) {
      words.push_back(QString());
      continue;
    }
    int pos = 0;
    while (pos < piece.size()) {
      // The text before such a character becomes a word, then the character itself, and the scan
      // starts over on the rest: "ab中c" gives "ab", "中" and "c".
      if (!_text_layer_char_stands_alone(piece.at(pos))) {
        ++pos;
        continue;
      }
      if (pos > 0) words.push_back(piece.left(pos));
      words.push_back(piece.mid(pos, 1));
      piece = piece.mid(pos + 1);
      pos = 0;
    }
    if (!piece.isEmpty()) words.push_back(piece);
  }
  return words;
}

bool _text_layer_find_supported(const QString& needle) {
  return !needle.isEmpty() && std::none_of(needle.begin(), needle.end(), [](QChar c) { return c.isSurrogate(); });
}

namespace {

bool is_find_blank(QChar c) {
  // A tab is not among the blanks, so one between two words breaks a hit.
  const ushort u = c.unicode();
  return u == '\n' || u == ' ' || u == '\r' || u == 0xA0;
}

// One search's state as it carries over from hit to hit: where the next one starts and where
// the last one began.
struct TextLayerFinder {
  // Both are references, so the text and the words must outlive the finder.
  const QString& text;
  const std::vector<QString>& words;
  int next = 0;
  int first = 0;

  // Looks for the words in order from next; when one does not fit, it starts again at the first
  // word, further on. For "ab cd" in "abcd ab  cd" the try at 0 fails, the next begins at 5, and
  // the hit is (5, 6) with next left at 11.
  std::optional<PdfiumTextPage::Match> find_next() {
    const int len = text.size();
    const int n = static_cast<int>(words.size());
    if (len == 0 || n == 0 || next < 0 || next >= len) return std::nullopt;
    int pos = next;
    int at = 0;
    bool lead_blank = false;
    for (int w = 0; w < n; ++w) {
      const QString& word = words[static_cast<size_t>(w)];
      if (word.isEmpty()) {
        if (w == n - 1) {
          if (pos >= len) return std::nullopt;
          // A trailing blank in the needle needs a blank in the text and takes just one into the
          // hit: "ab " in "ab  cd" gives (0, 3).
          if (is_find_blank(text.at(pos))) {
            at = pos + 1;
            break;
          }
          w = -1;
        } else if (w == 0) {
          lead_blank = true;
        }
        continue;
      }
      at = text.indexOf(word, pos);
      if (at < 0) return std::nullopt;
      const int end = at + word.size() - 1;
      if (w == 0) first = at;
      bool match = true;
      if (w != 0 && !lead_blank) {
        const QString& before = words[static_cast<size_t>(w - 1)];
        const QChar last = before.isEmpty() ? QChar() : before.back();
        // Two words that touch are a hit only if one of the touching characters is a word of its
        // own, so "ab cd" does not match "abcd".
        if (pos == at && !(_text_layer_char_stands_alone(last) || _text_layer_char_stands_alone(word.front())))
          match = false;
        for (int d = pos; match && d < at; ++d) {
          if (!is_find_blank(text.at(d))) match = false;
        }
      } else if (lead_blank && at > 0) {
        // The opening blank belongs to the hit: " ab" in "x ab" gives (1, 3).
        if (is_find_blank(text.at(at - 1))) {
          first = at - 1;
        } else {
          match = false;
          first = at;
        }
      }
      if (match) {
        pos = end + 1;
      } else {
        // The first word is empty when the needle opens with a blank; stepping by its length of
        // zero could find the same failing place again and again.
        const size_t lead = lead_blank && n > 1 ? 1 : 0;
        pos = first + words[lead].size();
        w = -1;
      }
    }
    const int last_end = at + words.back().size() - 1;
    next = last_end + 1;
    return PdfiumTextPage::Match{first, last_end - first + 1};
  }
};

}  // namespace

QVector<PdfiumTextPage::Match> _text_layer_find_all(const QString& folded_text, const QString& needle) {
  QVector<PdfiumTextPage::Match> out;
  if (!_text_layer_find_supported(needle)) return out;
  // Only the needle is folded here; the text must be folded already.
  const std::vector<QString> words = _text_layer_find_words(_text_layer_fold_case(needle));
  TextLayerFinder finder{folded_text, words};
  while (const std::optional<PdfiumTextPage::Match> m = finder.find_next()) {
    out.push_back(*m);
    if (out.size() > 100000) break;  // the bound PageText::find_all keeps
  }
  return out;
}

PdfRect _word_pixels_to_pdf_rect(double left, double top, double w, double h, double page_height_px,
                                 double ocr_dpi) {
  // At 144 dpi s is 0.5: a word at left 100, top 200, 60 wide and 20 high, on a page 1584 px high,
  // becomes l 50, b 682, r 80, t 692.
  const double s = 72.0 / ocr_dpi;
  PdfRect r;
  r.l = left * s;
  r.b = (page_height_px - top - h) * s;
  r.r = (left + w) * s;
  r.t = r.b + h * s;
  return r;
}

namespace {

struct PlacedWord {
  SearchOcrWordPdf word;
  double left = 0, height = 0, cx = 0, cy = 0;
};

double mean_cy(const std::vector<const PlacedWord*>& line) {
  double sum = 0;
  for (const PlacedWord* w : line) sum += w->cy;
  return line.empty() ? 0 : sum / static_cast<double>(line.size());
}

// Lines of a set of words, top to bottom, each left to right.
std::vector<std::vector<const PlacedWord*>> lines_of(std::vector<const PlacedWord*> words) {
  std::vector<double> heights;
  for (const PlacedWord* w : words) {
    if (w->height > 0) heights.push_back(w->height);
  }
  std::sort(heights.begin(), heights.end());
  const double median = heights.empty() ? SEARCH_OCR_DEFAULT_WORD_HEIGHT_PX : heights[heights.size() / 2];
  // A median height of 20 gives a tolerance of 11 px; a median of 10 gives 5.5, raised to 8.
  const double tolerance = std::max(SEARCH_OCR_LINE_MIN_TOLERANCE_PX, SEARCH_OCR_LINE_TOLERANCE_FACTOR * median);

  std::stable_sort(words.begin(), words.end(), [](const PlacedWord* a, const PlacedWord* b) { return a->cy < b->cy; });
  std::vector<std::vector<const PlacedWord*>> lines;
  std::vector<const PlacedWord*> current;
  for (const PlacedWord* w : words) {
    // Compares with the line's running mean, so the words must come sorted by centre. With a
    // tolerance of 8, centres 100 and 106 share a line with mean 103; 112 is 9 away and opens a
    // new one.
    if (current.empty() || std::fabs(w->cy - mean_cy(current)) <= tolerance) {
      current.push_back(w);
    } else {
      lines.push_back(std::move(current));
      current = {w};
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  for (auto& line : lines) {
    std::stable_sort(line.begin(), line.end(),
                     [](const PlacedWord* a, const PlacedWord* b) { return a->left < b->left; });
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return mean_cy(a) < mean_cy(b); });
  return lines;
}

QString joined_text(const std::vector<SearchOcrWordPdf>& words, int a, int b) {
  QString s;
  for (int i = a; i <= b; ++i) s += words[static_cast<size_t>(i)].text;
  return s;
}

QString candidate_of(const QString& joined, bool preserve_fmt) {
  return (preserve_fmt ? joined : normalize_text_spacing(joined)).toLower();
}

}  // namespace

std::vector<SearchOcrWordPdf> _ordered_ocr_words_pdf_rects(const QVector<OcrPixelRect>& word_rects_pixels,
                                                           double page_height_px, double ocr_dpi) {
  std::vector<PlacedWord> placed;
  placed.reserve(static_cast<size_t>(word_rects_pixels.size()));
  double right_edge = 0;
  for (const OcrPixelRect& r : word_rects_pixels) {
    PlacedWord p;
    // A word without text keeps its place with an empty string: it adds nothing to a joined run
    // but counts towards its length.
    p.word.text = r.has_text ? r.text : QString();
    p.word.rect = _word_pixels_to_pdf_rect(r.left, r.top, r.width, r.height, page_height_px, ocr_dpi);
    p.left = r.left;
    p.height = r.height;
    p.cx = r.left + r.width / 2.0;
    p.cy = r.top + r.height / 2.0;
    right_edge = std::max(right_edge, r.left + r.width);
    placed.push_back(std::move(p));
  }
  if (placed.empty()) return {};

  // Half of the furthest right word edge, not of the page width: with words reaching 1000 px, a
  // centre of 480 goes left and one of 500 goes right.
  const double middle = right_edge / 2.0;
  // These point into placed, which must not grow or move from here on.
  std::vector<const PlacedWord*> left_col, right_col, all;
  for (const PlacedWord& p : placed) {
    (p.cx < middle ? left_col : right_col).push_back(&p);
    all.push_back(&p);
  }
  const size_t s = std::min(left_col.size(), right_col.size());
  const size_t l = std::max(left_col.size(), right_col.size());
  // 3 words against 20 make a share of 0.15 and count as a column; 2 against 20 make 0.10 and do
  // not; 1 against 5 fails the word minimum.
  const bool two_columns = static_cast<double>(s) / static_cast<double>(std::max<size_t>(l, 1)) >=
                               SEARCH_OCR_TWO_COLUMN_MIN_SHARE &&
                           s >= static_cast<size_t>(SEARCH_OCR_TWO_COLUMN_MIN_WORDS);

  std::vector<SearchOcrWordPdf> out;
  out.reserve(placed.size());
  auto emit_lines = [&out](const std::vector<const PlacedWord*>& set) {
    for (const auto& line : lines_of(set))
      for (const PlacedWord* w : line) out.push_back(w->word);
  };
  if (two_columns) {
    emit_lines(left_col);
    emit_lines(right_col);
  } else {
    emit_lines(all);
  }
  return out;
}

std::pair<int, int> _shrink_span_to_minimal_match(const std::vector<SearchOcrWordPdf>& words, int lo, int hi,
                                                  const QString& needle_in, bool preserve_fmt) {
  const QString needle = needle_in.trimmed().toLower();
  if (needle.isEmpty() || lo > hi) return {lo, hi};
  const int n = static_cast<int>(words.size());
  auto matches = [&](int a, int b) {
    if (a > b || a < 0 || b >= n) return false;
    return candidate_of(joined_text(words, a, b), preserve_fmt).contains(needle);
  };
  // The ends move only in a run that matches, the left one first: for "hitlist" in "the", "hit",
  // "list", "end", 0..3 becomes 1..3 and then 1..2.
  if (!matches(lo, hi)) return {lo, hi};
  while (lo < hi && matches(lo + 1, hi)) ++lo;
  while (lo < hi && matches(lo, hi - 1)) --hi;
  return {lo, hi};
}

QVector<PdfRect> _search_highlight_rects_from_ocr_words(const QVector<OcrPixelRect>& word_rects_pixels,
                                                        double page_height_px, double ocr_dpi,
                                                        const QString& keyword, bool preserve_fmt, int max_hits) {
  const QString needle = keyword.trimmed().toLower();
  if (needle.isEmpty() || word_rects_pixels.isEmpty()) return {};
  try {
    const std::vector<SearchOcrWordPdf> words = _ordered_ocr_words_pdf_rects(word_rects_pixels, page_height_px, ocr_dpi);
    const int n = static_cast<int>(words.size());
    // A keyword spread over more than 24 words is therefore not found.
    const int span = std::min(SEARCH_OCR_MAX_SPAN_WORDS, std::max(n, 1));
    QVector<PdfRect> hits;
    std::set<std::tuple<double, double, double, double>> seen;
    auto round1 = [](double v) { return std::nearbyint(v * 10.0) / 10.0; };
    for (int i = 0; i < n && hits.size() < max_hits; ++i) {
      QString joined;
      // The run grows one word at a time and stops at the first j where it holds the needle, so a
      // start word gives one hit at most.
      for (int j = i; j < std::min(n, i + span); ++j) {
        joined += words[static_cast<size_t>(j)].text;
        if (!candidate_of(joined, preserve_fmt).contains(needle)) continue;
        // The needle may begin after word i, so the run is cut down before its rectangle is made.
        const auto [lo, hi] = _shrink_span_to_minimal_match(words, i, j, needle, preserve_fmt);
        QVector<PdfRect> run;
        for (int k = lo; k <= hi; ++k) run.push_back(words[static_cast<size_t>(k)].rect);
        if (const std::optional<PdfRect> u = pdf_rects_union(run)) {
          // Several start words can shrink to the same run; rectangles that agree when rounded to
          // a tenth of a point count once.
          if (seen.insert({round1(u->l), round1(u->b), round1(u->r), round1(u->t)}).second) hits.push_back(*u);
        }
        break;
      }
    }
    return hits;
  } catch (...) {
    return {};
  }
}
