// The hit rectangle rules: case forms, text-layer hits through a fake page, OCR word runs.
#include <gtest/gtest.h>

#include <map>

#include "search/search_rects.h"

namespace {

// A text layer whose hits are given per form: (first, count) lists searched from a start.
SearchTextLayer fake_layer(int chars, std::map<QString, std::vector<std::pair<int, int>>> hits, int* searches) {
  SearchTextLayer layer;
  layer.char_count = [chars] { return chars; };
  layer.find_from = [hits, searches](const QString& form, int start) -> std::optional<std::pair<int, int>> {
    ++*searches;
    auto it = hits.find(form.toLower());
    if (it == hits.end()) return std::nullopt;
    for (const auto& h : it->second)
      if (h.first >= start) return h;
    return std::nullopt;
  };
  layer.char_box = [](int i) { return PdfRect{double(i), 0, double(i) + 1, 10}; };
  return layer;
}

OcrPixelRect word(const QString& text, double l, double t, double w = 20, double h = 20) {
  return OcrPixelRect{text, l, t, w, h, true};
}

}  // namespace

TEST(SearchCaseForms, TypedThenLowerUpperTitleEachOnce) {
  const struct {
    QString keyword;
    QStringList forms;
  } cases[] = {
      {"abc", {"abc", "ABC", "Abc"}},          // already lower case: only upper and title are added
      {"aBc", {"aBc", "abc", "ABC", "Abc"}},
      {"ABC", {"ABC", "abc", "Abc"}},
      {"foo bar", {"foo bar", "FOO BAR", "Foo Bar"}},
      {"数据库", {"数据库"}},                  // no letter case: one form
      {"x1y", {"x1y", "X1Y", "X1Y"}},          // title case restarts after the digit
  };
  for (const auto& c : cases) {
    QStringList expected;
    for (const QString& f : c.forms)
      if (!expected.contains(f)) expected << f;
    EXPECT_EQ(_search_case_forms(c.keyword), expected) << c.keyword.toStdString();
  }
}

TEST(SearchTextLayerRects, AHitFoundByTwoFormsCountsOnce) {
  int searches = 0;
  // Every form finds the same two hits of three characters (PDFium searches without case).
  const SearchTextLayer layer = fake_layer(50, {{"abc", {{3, 3}, {20, 3}}}}, &searches);
  const QVector<PdfRect> rects = _extract_search_rects_in(layer, "abc");
  EXPECT_EQ(rects.size(), 6);
  EXPECT_EQ(rects.front(), (PdfRect{3, 0, 4, 10}));
}

TEST(SearchTextLayerRects, StopsAtThirtyHitsAndAtTheBoxLimit) {
  int searches = 0;
  std::vector<std::pair<int, int>> many;
  for (int i = 0; i < 50; ++i) many.push_back({i * 2, 1});
  EXPECT_EQ(_extract_search_rects_in(fake_layer(200, {{"a", many}}, &searches), "a").size(),
            SEARCH_MAX_HITS_PER_PAGE);

  // Hits of 10 characters: the test before each step lets the box count pass 120 once.
  std::vector<std::pair<int, int>> long_hits;
  for (int i = 0; i < 30; ++i) long_hits.push_back({i * 10, 10});
  const QVector<PdfRect> rects = _extract_search_rects_in(fake_layer(400, {{"abcdefghij", long_hits}}, &searches),
                                                          "abcdefghij");
  EXPECT_EQ(rects.size(), 120);
}

TEST(SearchTextLayerRects, NoCharactersOrEmptyKeywordGiveNothing) {
  int searches = 0;
  EXPECT_TRUE(_extract_search_rects_in(fake_layer(0, {{"a", {{0, 1}}}}, &searches), "a").isEmpty());
  EXPECT_TRUE(_extract_search_rects_in(fake_layer(10, {{"a", {{0, 1}}}}, &searches), "").isEmpty());
  EXPECT_EQ(searches, 0);
}

TEST(SearchOcrRects, WordPixelsToPagePoints) {
  const struct {
    double l, t, w, h, page_h, dpi;
    PdfRect expected;
  } cases[] = {
      {0, 0, 72, 72, 720, 72, {0, 648, 72, 720}},        // 72 dpi: pixels are points, y flipped
      {144, 288, 144, 72, 2200, 144, {72, 920, 144, 956}},  // 144 dpi halves every value
      {10, 1000, 20, 10, 1010, 72, {10, 0, 30, 10}},      // a word on the bottom edge
  };
  for (const auto& c : cases) {
    const PdfRect r = _word_pixels_to_pdf_rect(c.l, c.t, c.w, c.h, c.page_h, c.dpi);
    EXPECT_DOUBLE_EQ(r.l, c.expected.l);
    EXPECT_DOUBLE_EQ(r.b, c.expected.b);
    EXPECT_DOUBLE_EQ(r.r, c.expected.r);
    EXPECT_DOUBLE_EQ(r.t, c.expected.t);
  }
}

TEST(SearchOcrRects, MergeIsTheUnion) {
  EXPECT_FALSE(pdf_rects_union({}).has_value());
  EXPECT_EQ(*pdf_rects_union({{1, 5, 3, 9}, {0, 6, 2, 12}}), (PdfRect{0, 5, 3, 12}));
}

TEST(SearchOcrRects, HitOverSeveralWordsIsOneRectangleOfItsWordsOnly) {
  // "查找数据库" recognised one character per box; the hit is the last three.
  QVector<OcrPixelRect> words;
  const QStringList chars = {"查", "找", "数", "据", "库"};
  for (int i = 0; i < chars.size(); ++i) words << word(chars[i], 100 + 20 * i, 100);
  const QVector<PdfRect> rects = _search_highlight_rects_from_ocr_words(words, 1000, 72, "数据库", false);
  ASSERT_EQ(rects.size(), 1);
  EXPECT_EQ(rects[0], (PdfRect{140, 880, 200, 900}));
}

TEST(SearchOcrRects, TwoLatinWordsMatchTheTextButGetNoRectangle) {
  // Words are joined without a blank: "helloworld" never holds "hello world".
  const QVector<OcrPixelRect> words = {word("hello", 100, 100, 60), word("world", 170, 100, 60)};
  EXPECT_TRUE(_search_highlight_rects_from_ocr_words(words, 1000, 72, "hello world", false).isEmpty());
  EXPECT_EQ(_search_highlight_rects_from_ocr_words(words, 1000, 72, "World", false).size(), 1);
}

TEST(SearchOcrRects, AtMostThirtyRectanglesAndEachPlaceOnce) {
  QVector<OcrPixelRect> words;
  for (int line = 0; line < 40; ++line) words << word("key", 100, 40.0 * line + 10, 40);
  EXPECT_EQ(_search_highlight_rects_from_ocr_words(words, 2000, 72, "key", true).size(), SEARCH_MAX_HITS_PER_PAGE);
  // The same box twice is one hit.
  const QVector<OcrPixelRect> twice = {word("key", 100, 10, 40), word("key", 100, 10, 40)};
  EXPECT_EQ(_search_highlight_rects_from_ocr_words(twice, 2000, 72, "key", true).size(), 1);
}

TEST(SearchOcrRects, ReadingOrderIsLeftColumnThenRightColumn) {
  // Two lines of two columns: left words are read first, top to bottom, then the right ones.
  const QVector<OcrPixelRect> words = {word("R1", 600, 100), word("L2", 100, 200), word("L1", 100, 100),
                                       word("R2", 600, 200)};
  QStringList order;
  for (const auto& w : _ordered_ocr_words_pdf_rects(words, 1000, 72)) order << w.text;
  EXPECT_EQ(order, QStringList({"L1", "L2", "R1", "R2"}));

  // One word on the right (below 2): one column, read line by line.
  const QVector<OcrPixelRect> lines = {word("b", 100, 200), word("a", 100, 100), word("c", 600, 100),
                                       word("d", 130, 200)};
  order.clear();
  for (const auto& w : _ordered_ocr_words_pdf_rects(lines, 1000, 72)) order << w.text;
  EXPECT_EQ(order, QStringList({"a", "c", "b", "d"}));
}

TEST(SearchOcrRects, ShrinkKeepsTheShortestRunHoldingTheNeedle) {
  std::vector<SearchOcrWordPdf> words;
  for (const char* t : {"x", "ab", "cd", "y"}) words.push_back({QString::fromLatin1(t), PdfRect{}});
  EXPECT_EQ(_shrink_span_to_minimal_match(words, 0, 3, "bc", true), std::make_pair(1, 2));
  EXPECT_EQ(_shrink_span_to_minimal_match(words, 0, 3, "zz", true), std::make_pair(0, 3));  // no match: as given
  EXPECT_EQ(_shrink_span_to_minimal_match(words, 2, 1, "bc", true), std::make_pair(2, 1));
}
