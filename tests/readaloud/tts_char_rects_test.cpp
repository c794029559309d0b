// Rectangles for spoken words: the sequence matcher's blocks and opcodes, the token helpers,
// the OCR alignment and windowed search, and the text-layer searches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readaloud/sequence_matcher.h"
#include "readaloud/tts_char_rects.h"
#include "support/test_support.h"

namespace {

std::u32string u(const char32_t* s) { return std::u32string(s); }

TTSWordBoundaryList words(const QStringList& texts) {
  TTSWordBoundaryList out;
  qint64 t = 0;
  for (const QString& w : texts) {
    out.push_back(TTSWordBoundary{t, 1000000, w});
    t += 1000000;
  }
  return out;
}

// One box per word on one line, 20 points apart, 10 points high.
std::vector<OcrPdfRect> line_boxes(const QStringList& texts, double y = 700) {
  std::vector<OcrPdfRect> out;
  double x = 0;
  for (const QString& t : texts) {
    out.push_back(OcrPdfRect{t, x, y, x + 18, y + 10});
    x += 20;
  }
  return out;
}

PdfRect rect_of(const OcrPdfRect& b) { return PdfRect{b.l, b.b, b.r, b.t}; }

// A text layer over a string: character i's box is (i, 0, i + 1, 10); the search is a plain
// case-insensitive one from the start character.
class FakeTextLayer : public TtsTextLayer {
 public:
  explicit FakeTextLayer(QString text) : text_(tts_code_points(text.toLower())) {}
  int char_count() const override { return static_cast<int>(text_.size()); }
  std::optional<std::pair<int, int>> find_from(const QString& word, int start) const override {
    ++searches;
    const std::u32string w = tts_code_points(word.toLower());
    if (start < 0 || static_cast<size_t>(start) > text_.size()) return std::nullopt;
    const size_t at = text_.find(w, static_cast<size_t>(start));
    if (at == std::u32string::npos) return std::nullopt;
    return std::make_pair(static_cast<int>(at), static_cast<int>(w.size()));
  }
  std::optional<PdfRect> char_box(int i) const override {
    if (i < 0 || i >= char_count() || unreadable.count(i)) return std::nullopt;
    return PdfRect{double(i), 0, double(i + 1), 10};
  }
  std::set<int> unreadable;
  mutable int searches = 0;

 private:
  std::u32string text_;
};

}  // namespace

// ---- the matcher ----

TEST(SequenceMatcher, BlocksAndOpcodesOfHandCheckedPairs) {
  struct Case {
    std::u32string a, b;
    std::vector<MatchingBlock> blocks;
    std::vector<Opcode> ops;
  };
  using T = OpcodeTag;
  const std::vector<Case> cases = {
      {U"abxcd", U"abcd", {{0, 0, 2}, {3, 2, 2}, {5, 4, 0}}, {{T::Equal, 0, 2, 0, 2}, {T::Delete, 2, 3, 2, 2}, {T::Equal, 3, 5, 2, 4}}},
      {U"qabxcd", U"abycdf", {{1, 0, 2}, {4, 3, 2}, {6, 6, 0}},
       {{T::Delete, 0, 1, 0, 0}, {T::Equal, 1, 3, 0, 2}, {T::Replace, 3, 4, 2, 3}, {T::Equal, 4, 6, 3, 5}, {T::Insert, 6, 6, 5, 6}}},
      // A tie of one-character blocks goes to the earliest in the first sequence.
      {U"ab", U"ba", {{0, 1, 1}, {2, 2, 0}}, {{T::Insert, 0, 0, 0, 1}, {T::Equal, 0, 1, 1, 2}, {T::Delete, 1, 2, 2, 2}}},
      // The longest block first, then the right side, then its right side again.
      {U"xaybzc", U"abc", {{1, 0, 1}, {3, 1, 1}, {5, 2, 1}, {6, 3, 0}},
       {{T::Delete, 0, 1, 0, 0}, {T::Equal, 1, 2, 0, 1}, {T::Delete, 2, 3, 1, 1}, {T::Equal, 3, 4, 1, 2},
        {T::Delete, 4, 5, 2, 2}, {T::Equal, 5, 6, 2, 3}}},
      {U"", U"", {{0, 0, 0}}, {}},
  };
  for (const Case& c : cases) {
    SequenceMatcher m(c.a, c.b);
    EXPECT_EQ(m.get_matching_blocks(), c.blocks);
    EXPECT_EQ(m.get_opcodes(), c.ops);
  }
  SequenceMatcher longest(U" abcd", U"abcd abcd");
  EXPECT_EQ(longest.find_longest_match(0, 5, 0, 9), (MatchingBlock{0, 4, 5}));
  EXPECT_DOUBLE_EQ(SequenceMatcher(U"abcd", U"bcde").ratio(), 0.75);
  EXPECT_DOUBLE_EQ(SequenceMatcher(U"", U"").ratio(), 1.0);
}

TEST(SequenceMatcher, AHostileTextCannotMakeTheMatcherWorkBeyondItsLimit) {
  // Every second character matches everywhere: without a bound the recursion costs the cube
  // of the length, even inside the size limit of the alignment.
  std::u32string a, b(1400, U'x');
  for (int i = 0; i < 700; ++i) a += U"xy";
  ASSERT_LE(static_cast<long long>(a.size()) * static_cast<long long>(b.size()), TTS_ALIGN_MAX_CHAR_PRODUCT);
  const double cpu = thread_cpu_ms();
  SequenceMatcher m(a, b, TTS_ALIGN_MAX_MATCHER_STEPS);
  EXPECT_FALSE(m.finished());
  EXPECT_LE(m.steps(), TTS_ALIGN_MAX_MATCHER_STEPS + 1);
  EXPECT_TRUE(m.get_opcodes().empty());
  EXPECT_LT(thread_cpu_ms() - cpu, 1000);

  // The alignment then gives way to the windowed search.
  QStringList item_texts;
  for (int i = 0; i < 700; ++i) item_texts << QStringLiteral("xx");
  const auto items = tts_ocr_items(line_boxes(item_texts));
  EXPECT_EQ(_tts_rects_by_char_alignment(tts_from_code_points(a), words({QStringLiteral("xy")}), items), std::nullopt);
}

TEST(TtsAlignment, OpcodesMapSpokenCharactersOntoOcrCharacters) {
  struct Case {
    std::u32string spoken, ocr;
    std::vector<int> map;
  };
  const std::vector<Case> cases = {
      {U"abXYZcd", U"abQRcd", {0, 1, 2, 3, 3, 4, 5}},  // three spoken spread over two replaced
      {U"qab", U"ab", {0, 0, 1}},                      // deleted before anything: index 0
      {U"abq", U"ab", {0, 1, 1}},                      // deleted after a block: its last index
      {U"ab", U"azzb", {0, 3}},
  };
  for (const Case& c : cases) {
    SequenceMatcher m(c.spoken, c.ocr);
    EXPECT_EQ(_tts_alignment_char_map(m.get_opcodes(), static_cast<int>(c.spoken.size()), static_cast<int>(c.ocr.size())), c.map);
  }
}

// ---- token helpers ----

TEST(TtsTokenHelpers, NormTokenConcatMatchAndWindows) {
  const std::vector<std::pair<QString, QString>> norm = {
      {QStringLiteral(" Hello, World! "), QStringLiteral("helloworld")},
      {QStringLiteral("“你好”，世界。"), QStringLiteral("你好世界")},
      {QStringLiteral("A\tB"), QStringLiteral("ab")},
      {QStringLiteral("…—·•【】《》"), QString()},
      {QString(), QString()},
      {QStringLiteral("𠀀，𠀁"), QStringLiteral("𠀀𠀁")},
  };
  for (const auto& [in, out] : norm) EXPECT_EQ(_norm_token(in), out) << in.toStdString();

  struct Concat {
    std::u32string target, concat;
    bool match;
  };
  const std::vector<Concat> concat = {
      {U"abc", U"xabcx", true},            // substring
      {U"abc", U"axbc", false},            // short words only as a substring
      {U"abcdefgh", U"abcxdefgh", true},   // one stray character, within max(2, 8 / 4)
      {U"abcdefgh", U"abcxxxdefgh", false},  // three strays: too long
      {U"abcd", U"abc", false},
      {U"", U"abc", false},
      {U"abcdefghijklmnop", U"abcdefghijklmnoXp", true},
  };
  for (const Concat& c : concat) EXPECT_EQ(_ocr_concat_matches_target(c.target, c.concat), c.match);
  EXPECT_TRUE(_is_subsequence(U"", U""));
  EXPECT_FALSE(_is_subsequence(U"a", U""));
  EXPECT_TRUE(_is_subsequence(U"ac", U"abc"));
  EXPECT_FALSE(_is_subsequence(U"ca", U"abc"));

  struct Win {
    int n, len;
    TtsTokenWindows w;
  };
  const std::vector<Win> windows = {
      {0, 1, {60, 6, 10}}, {1000, 10, {140, 11, 28}}, {5000, 40, {260, 26, 42}}, {100, 100, {260, 28, 42}}, {800, 0, {64, 6, 10}},
  };
  for (const Win& c : windows) EXPECT_EQ(tts_token_windows(c.n, c.len), c.w) << c.n << " " << c.len;
}

TEST(TtsTokenHelpers, MergeByLineAndLineConsistency) {
  const PdfRect a{0, 700, 10, 710}, b{12, 701, 22, 711}, c{0, 680, 10, 690};
  EXPECT_TRUE(_merge_rects_by_line({}).isEmpty());
  EXPECT_EQ(_merge_rects_by_line({a}), QVector<PdfRect>{a});
  // Same line: one union; a lower line after it, whatever the input order.
  EXPECT_EQ(_merge_rects_by_line({c, a, b}), (QVector<PdfRect>{PdfRect{0, 700, 22, 711}, c}));
  // A thin rectangle's centre within 0.6 × the median height joins the line.
  EXPECT_EQ(_merge_rects_by_line({a, PdfRect{30, 699, 40, 703}}).size(), 1);
  EXPECT_EQ(_merge_rects_by_line({a, PdfRect{30, 696, 40, 700}}).size(), 2);
  EXPECT_EQ(*pdf_rects_union({a, c}), (PdfRect{0, 680, 10, 710}));

  EXPECT_DOUBLE_EQ(_line_consistency_score({}), 0.0);
  EXPECT_DOUBLE_EQ(_line_consistency_score({a}), 1.0);
  EXPECT_DOUBLE_EQ(_line_consistency_score({a, b}), 1.0);
  // Allowance max(2, 1.15 × 10) = 11.5: a spread of 15 is loose, of 25 too far.
  EXPECT_DOUBLE_EQ(_line_consistency_score({a, PdfRect{0, 685, 10, 695}}), TTS_LINE_SCORE_LOOSE);
  EXPECT_DOUBLE_EQ(_line_consistency_score({a, PdfRect{0, 675, 10, 685}}), TTS_LINE_SCORE_SPREAD);
}

// ---- OCR path ----

TEST(TtsOcrPath, AlignmentGivesOneEntryPerWordAndSplitsWordsByLine) {
  std::vector<OcrPdfRect> boxes = line_boxes({QStringLiteral("你好"), QStringLiteral("世界")});
  boxes[1] = OcrPdfRect{QStringLiteral("世界"), 0, 680, 18, 690};  // the next line
  const auto items = tts_ocr_items(boxes);
  const auto entries = _tts_rects_by_char_alignment(QStringLiteral("你好世界"),
                                                    words({QStringLiteral("你"), QStringLiteral("好世"), QString()}), items);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0], QVector<PdfRect>{rect_of(boxes[0])});
  // A word across two boxes on two lines: one rectangle per line, not one block.
  EXPECT_EQ((*entries)[1], (QVector<PdfRect>{rect_of(boxes[0]), rect_of(boxes[1])}));
  // An empty word keeps the previous entry's last rectangle.
  EXPECT_EQ((*entries)[2], QVector<PdfRect>{rect_of(boxes[1])});
}

TEST(TtsOcrPath, CharactersOutsideTheBasicPlaneKeepTheAlignment) {
  // Each of these characters is two UTF-16 units; positions counted in units would shift
  // every later word by one box per such character.
  const std::vector<OcrPdfRect> boxes =
      line_boxes({QStringLiteral("𠀀"), QStringLiteral("字"), QStringLiteral("𠀁"), QStringLiteral("文")});
  TtsCharRectSources s;
  FakeTextLayer layer{QString()};
  s.text_layer = &layer;
  s.ocr_boxes = &boxes;
  const auto r = build_tts_char_rects(s, QStringLiteral("𠀀字𠀁文"), nullptr);
  // Without boundaries the text layer is read: one entry per character, not per unit.
  ASSERT_TRUE(r.entries);
  EXPECT_EQ(r.entries->size(), 4u);
  const TTSWordBoundaryList b = words({QStringLiteral("𠀀字"), QStringLiteral("𠀁"), QStringLiteral("文")});
  const auto with_words = build_tts_char_rects(s, QStringLiteral("𠀀字𠀁文"), &b);
  ASSERT_TRUE(with_words.entries);
  ASSERT_EQ(with_words.entries->size(), 3u);
  EXPECT_EQ((*with_words.entries)[0], QVector<PdfRect>{*pdf_rects_union({rect_of(boxes[0]), rect_of(boxes[1])})});
  EXPECT_EQ((*with_words.entries)[1], QVector<PdfRect>{rect_of(boxes[2])});
  EXPECT_EQ((*with_words.entries)[2], QVector<PdfRect>{rect_of(boxes[3])});
}

TEST(TtsOcrPath, WindowedSearchRulesFromTheEdgeCases) {
  const std::vector<OcrPdfRect> boxes =
      line_boxes({QStringLiteral("ab"), QStringLiteral("xabcx"), QStringLiteral("cd"), QStringLiteral("ef")});
  const auto items = tts_ocr_items(boxes);
  // Two characters: only an equal item; three: an item containing it; empty: the cursor item.
  const TtsRectEntries e = _tts_rects_by_token_search(words({QStringLiteral("AB,"), QStringLiteral("abc"), QString(),
                                                              QStringLiteral("zz")}),
                                                        items);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], QVector<PdfRect>{rect_of(boxes[0])});
  EXPECT_EQ(e[1], QVector<PdfRect>{rect_of(boxes[1])});
  EXPECT_EQ(e[2], QVector<PdfRect>{rect_of(boxes[2])});  // cursor item, cursor moves on
  EXPECT_EQ(e[3], QVector<PdfRect>{rect_of(boxes[3])});  // not found: the cursor item

  // A run of items on one line is merged into one rectangle.
  const auto run = _tts_rects_by_token_search(words({QStringLiteral("abxabcxc")}), items);
  EXPECT_EQ(run[0], QVector<PdfRect>{*pdf_rects_union({rect_of(boxes[0]), rect_of(boxes[1]), rect_of(boxes[2])})});

  // Five characters past the word are accepted, six are not.
  const auto five = tts_ocr_items(line_boxes({QStringLiteral("ab"), QStringLiteral("cdefgh")}));
  EXPECT_EQ(_tts_rects_by_token_search(words({QStringLiteral("abc")}), five)[0],
            QVector<PdfRect>{*pdf_rects_union({five[0].rect, five[1].rect})});
  const auto six = tts_ocr_items(line_boxes({QStringLiteral("ab"), QStringLiteral("cdefghi")}));
  EXPECT_EQ(_tts_rects_by_token_search(words({QStringLiteral("abc")}), six)[0], QVector<PdfRect>{six[0].rect});

  // A run whose lines spread too far is rejected.
  std::vector<OcrPdfRect> spread = line_boxes({QStringLiteral("ab"), QStringLiteral("cd")});
  spread[1].b = 600;
  spread[1].t = 610;
  const auto far = tts_ocr_items(spread);
  EXPECT_EQ(_tts_rects_by_token_search(words({QStringLiteral("abcd")}), far)[0], QVector<PdfRect>{far[0].rect});
}

TEST(TtsOcrPath, SourcesChooseAlignmentSearchOrNothing) {
  const std::vector<OcrPdfRect> boxes = line_boxes({QStringLiteral("ab"), QStringLiteral("cd")});
  FakeTextLayer layer(QStringLiteral("abcd"));
  TtsCharRectSources s;
  s.text_layer = &layer;
  s.ocr_boxes = &boxes;
  const TTSWordBoundaryList b = words({QStringLiteral("cd")});
  // No spoken text: the windowed search (which finds "cd" as an item).
  auto r = build_tts_char_rects(s, QString(), &b);
  ASSERT_TRUE(r.entries);
  EXPECT_TRUE(r.took_path);
  EXPECT_EQ((*r.entries)[0], QVector<PdfRect>{rect_of(boxes[1])});
  // A spoken text too unlike the OCR text (ratio below 0.18) also uses the windowed search.
  r = build_tts_char_rects(s, QStringLiteral("zzzzzzzzzzzzzzzzzzzzcd"), &b);
  EXPECT_EQ((*r.entries)[0], QVector<PdfRect>{rect_of(boxes[1])});
  EXPECT_EQ(layer.searches, 0);  // the text layer is never read with OCR boxes
  // No document: nothing.
  s.text_layer = nullptr;
  EXPECT_FALSE(build_tts_char_rects(s, QStringLiteral("abcd"), &b).entries);
}

// ---- text layer ----

TEST(TtsTextLayerPath, WordSearchFallbacksAndCharacterSearch) {
  FakeTextLayer layer(QStringLiteral("Hello big world"));
  const TTSWordBoundaryList b =
      words({QStringLiteral("hello"), QStringLiteral(" "), QStringLiteral("missing"), QStringLiteral("world")});
  const TtsRectEntries e = _tts_rects_by_text_layer_words(layer, b);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].size(), 5);
  EXPECT_EQ(e[0].back(), (PdfRect{4, 0, 5, 10}));
  EXPECT_EQ(e[1], (QVector<PdfRect>{PdfRect{5, 0, 6, 10}}));  // empty word: the box at the search start
  EXPECT_EQ(e[2], (QVector<PdfRect>{PdfRect{5, 0, 6, 10}}));  // not found: the same, start stays
  EXPECT_EQ(e[3].front(), (PdfRect{10, 0, 11, 10}));

  // Per character: a character not found repeats the last box.
  const TtsRectEntries c = _tts_rects_by_text_layer_chars(layer, QStringLiteral("hq"));
  EXPECT_EQ(c, (TtsRectEntries{{PdfRect{0, 0, 1, 10}}, {PdfRect{0, 0, 1, 10}}}));
}

TEST(TtsTextLayerPath, PagesWithoutCharactersAndTheCloudRule) {
  FakeTextLayer empty{QString()};
  TtsCharRectSources s;
  s.text_layer = &empty;
  const TTSWordBoundaryList b = words({QStringLiteral("a")});
  EXPECT_FALSE(build_tts_char_rects(s, QStringLiteral("ab"), &b).entries);
  auto r = build_tts_char_rects(s, QString(), nullptr);
  ASSERT_TRUE(r.entries);
  EXPECT_TRUE(r.entries->empty());
  r = build_tts_char_rects(s, QStringLiteral("ab"), nullptr);
  EXPECT_EQ(*r.entries, (TtsRectEntries{{PdfRect{0, 0, 0, 0}}, {PdfRect{0, 0, 0, 0}}}));

  // OCR on with the cloud session: without OCR boxes nothing, even with a text layer.
  FakeTextLayer text(QStringLiteral("abc"));
  s.text_layer = &text;
  s.skip_text_layer = _skip_pdf_textlayer_tts_highlight(true, true);
  EXPECT_FALSE(build_tts_char_rects(s, QStringLiteral("abc"), &b).entries);
  EXPECT_FALSE(_skip_pdf_textlayer_tts_highlight(true, false));
  // Every character's box, unless one cannot be read.
  s.skip_text_layer = false;
  EXPECT_EQ(build_tts_char_rects(s, QString(), nullptr).entries->size(), 3u);
  text.unreadable.insert(1);
  EXPECT_FALSE(build_tts_char_rects(s, QString(), nullptr).entries);
  EXPECT_EQ(_nearest_charbox_fallback(text, 99, PdfRect{1, 1, 1, 1}), (PdfRect{2, 0, 3, 10}));
  EXPECT_EQ(_nearest_charbox_fallback(text, 1, PdfRect{1, 1, 1, 1}), (PdfRect{1, 1, 1, 1}));
}
