// Cues: spans, paragraph groups, matching forms, the proportional split, even cues, the
// two plan steps and the cue chosen for an audio position.
#include <gtest/gtest.h>

#include "readaloud/tts_cues.h"
#include "readaloud/tts_highlight.h"

namespace {

TTSWordBoundary word(const QString& text, qint64 start_ms, qint64 end_ms) {
  return TTSWordBoundary{start_ms * 10000, (end_ms - start_ms) * 10000, text};
}

OcrPdfRect box(const QString& text, double y) { return OcrPdfRect{text, 0, y, 100, y + 10}; }

}  // namespace

TEST(TtsCues, TickConversionAndWordCues) {
  EXPECT_EQ(tts_boundary_start_ms(TTSWordBoundary{12345678, 9999, QString()}), 1234);
  EXPECT_EQ(tts_boundary_end_ms(TTSWordBoundary{12345678, 9999, QString()}), 1235);
  // A word not in the text starts at the search position with its own length; the next
  // search goes on from its end.
  const TTSWordBoundaryList b = {word("ab", 0, 10), word("zz", 10, 20), word("cd", 20, 30)};
  EXPECT_EQ(tts_word_cues("ab cd", b), (std::vector<TTSCue>{{0, 2, 0, 10}, {2, 4, 10, 20}, {4, 6, 20, 30}}));
  // Code points: a character outside the Basic Multilingual Plane counts once.
  const TTSWordBoundaryList wide = {word("𠀀字", 0, 10), word("𠀁文", 10, 20)};
  EXPECT_EQ(tts_word_cues("𠀀字𠀁文", wide), (std::vector<TTSCue>{{0, 2, 0, 10}, {2, 4, 10, 20}}));
}

TEST(TtsCues, ParagraphSpansGroupsAndMatchingForm) {
  EXPECT_TRUE(split_text_paragraph_spans(QString()).empty());
  EXPECT_EQ(split_text_paragraph_spans("a\n\nb"), (std::vector<TextSpan>{{0, 1}, {3, 4}}));
  EXPECT_EQ(split_text_paragraph_spans("a\n\n\n\nb"), (std::vector<TextSpan>{{0, 1}, {5, 6}}));
  EXPECT_EQ(split_text_paragraph_spans("𠀀\n\n  \n\nb"), (std::vector<TextSpan>{{0, 1}, {7, 8}}));
  EXPECT_EQ(split_text_paragraph_spans("one line"), (std::vector<TextSpan>{{0, 8}}));

  const auto groups = _collapse_paragraph_continuation_rects(
      {box("", 900), box("P1", 800), box(" ", 700), box("P2", 600), OcrPdfRect{"", 1, 2, 3, 4}});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].text, QString());  // an empty box at the very start stands alone
  EXPECT_EQ(groups[1].rects.size(), 2);  // P1 with its continuation
  EXPECT_EQ(groups[2].rects.size(), 2);

  EXPECT_EQ(_norm_text_for_para_highlight_match(QStringLiteral("Hello，“世界”！ A b")), QStringLiteral("hello世界ab"));
  EXPECT_EQ(_norm_text_for_para_highlight_match(QString()), QString());
}

TEST(TtsCues, ParagraphFoundWholeOrByItsPrefix) {
  const std::u32string searchable = U"xxabcdeZZZabcdefghij";
  EXPECT_EQ(_find_para_span_in_searchable(U"abcdefghij", searchable, 0), (TextSpan{10, 20}));
  // From a cursor past the whole text: the longest prefix of at least 4 characters.
  EXPECT_EQ(_find_para_span_in_searchable(U"abcdeQQQQQ", searchable, 0), (TextSpan{2, 12}));
  // The span keeps the paragraph's length but never passes the end.
  EXPECT_EQ(_find_para_span_in_searchable(U"abcdefghijKLMNOP", searchable, 5), (TextSpan{10, 20}));
  // Shorter than the anchor: only whole.
  EXPECT_EQ(_find_para_span_in_searchable(U"abq", searchable, 0), std::nullopt);
  EXPECT_EQ(_find_para_span_in_searchable(U"", searchable, 0), std::nullopt);
  EXPECT_EQ(_find_para_span_in_searchable(U"abcd", searchable, 99), std::nullopt);
}

TEST(TtsCues, ProportionalSplitRoundsHalvesToEven) {
  EXPECT_EQ(tts_proportional_spans(10, {3, 3}), (std::vector<TextSpan>{{0, 5}, {5, 10}}));
  EXPECT_EQ(tts_proportional_spans(5, {1, 1}), (std::vector<TextSpan>{{0, 2}, {2, 5}}));
  EXPECT_EQ(tts_proportional_spans(7, {1, 1}), (std::vector<TextSpan>{{0, 4}, {4, 7}}));
  // Many tiny paragraphs push the start past n: the last span is empty.
  EXPECT_EQ(tts_proportional_spans(2, {1, 1, 1, 1}), (std::vector<TextSpan>{{0, 1}, {1, 2}, {2, 3}, {3, 2}}));
  struct Round {
    long long num, den, q;
  };
  for (const Round& r : std::vector<Round>{{5, 2, 2}, {7, 2, 4}, {1, 3, 0}, {2, 3, 1}, {0, 4, 0}})
    EXPECT_EQ(tts_round_ratio_half_even(r.num, r.den), r.q) << r.num << "/" << r.den;

  // Cues over the spans; a paragraph without words gets none.
  const TTSWordBoundaryList b = {word("aaaaa", 0, 100), word("bbbbb", 100, 200)};
  const TTSCueRects made = _build_paragraph_tts_cues_proportional("aaaaabbbbb", b, {box("xxxxx", 800), box("yyyyy", 700)});
  EXPECT_EQ(made.cues, (std::vector<TTSCue>{{0, 5, 0, 100}, {5, 10, 100, 200}}));
  EXPECT_EQ(made.rects.size(), 2u);
}

TEST(TtsCues, EvenCuesAndParagraphCueCases) {
  EXPECT_EQ(tts_even_cues(3, 100), (std::vector<TTSCue>{{0, 1, 0, 33}, {1, 2, 33, 66}, {2, 3, 66, 99}}));
  // More rectangles than 20 ms slots: the later ones start at or after the end.
  const auto many = tts_even_cues(10, 100);
  EXPECT_EQ(many.back(), (TTSCue{9, 10, 180, 100}));

  const TTSWordBoundaryList b = {word("甲乙", 0, 100), word("丙丁", 100, 200), word("戊己", 200, 300)};
  const QString text = QStringLiteral("甲乙丙丁戊己");
  // One box: one cue for the whole page lighting the box.
  TTSCueRects one = build_paragraph_tts_cues(text, b, split_text_paragraph_spans(text), {box("甲乙丙丁", 800)});
  EXPECT_EQ(one.cues, (std::vector<TTSCue>{{0, 6, 0, 300}}));
  // Matching: each paragraph from its first to its last word; a continuation lights with it.
  TTSCueRects two = build_paragraph_tts_cues(text, b, split_text_paragraph_spans(text),
                                             {box("甲乙丙丁", 800), box("", 790), box("戊己", 700)});
  EXPECT_EQ(two.cues, (std::vector<TTSCue>{{0, 4, 0, 200}, {4, 6, 200, 300}}));
  ASSERT_EQ(two.rects.size(), 2u);
  EXPECT_EQ(two.rects[0].size(), 2);
  // Nothing matches: the proportional split takes over.
  TTSCueRects none = build_paragraph_tts_cues(text, b, split_text_paragraph_spans(text),
                                              {box("子丑寅卯", 800), box("辰巳", 700)});
  EXPECT_EQ(none.cues.size(), 2u);
  EXPECT_TRUE(build_paragraph_tts_cues(QString(), b, {}, {box("a", 1)}).cues.empty());
}

TEST(TtsPlan, StepOneAndStepTwoChooseTheirSources) {
  const TTSWordBoundaryList b = {word("ab", 0, 100), word("cd", 100, 200)};
  TTSPlanSources s;
  s.highlight_text = "ab cd";
  s.boundaries = &b;
  s.has_page = true;
  s.char_rects = [](const TTSWordBoundaryList* bl) -> std::optional<TtsRectEntries> {
    if (!bl) return TtsRectEntries{{PdfRect{0, 0, 1, 1}}, {PdfRect{1, 0, 2, 1}}, {PdfRect{2, 0, 3, 1}}};
    return TtsRectEntries(bl->size(), (QVector<PdfRect>{PdfRect{0, 0, 5, 5}}));
  };
  auto plan = tts_plan_before_play(s);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->word_level);
  EXPECT_EQ(plan->cues, (std::vector<TTSCue>{{0, 2, 0, 100}, {3, 5, 100, 200}}));
  // Tracking off: nothing.
  s.tracking = false;
  EXPECT_FALSE(tts_plan_before_play(s));
  EXPECT_FALSE(tts_plan_after_play(s));
  s.tracking = true;

  // Step two without boundaries: even cues over the characters, then replaced by the page's
  // OCR boxes when it has them.
  s.boundaries = nullptr;
  s.duration_ms = 300;
  EXPECT_FALSE(tts_plan_before_play(s));
  plan = tts_plan_after_play(s);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->word_level);
  EXPECT_EQ(plan->cues, (std::vector<TTSCue>{{0, 1, 0, 100}, {1, 2, 100, 200}, {2, 3, 200, 300}}));
  s.ocr_boxes = [] { return std::vector<OcrPdfRect>{box("a", 1), box("b", 2)}; };
  plan = tts_plan_after_play(s);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->word_level);
  EXPECT_EQ(plan->cues, (std::vector<TTSCue>{{0, 1, 0, 150}, {1, 2, 150, 300}}));

  // Step two with boundaries: one cue per boundary without text positions.
  s.boundaries = &b;
  s.ocr_boxes = nullptr;
  plan = tts_plan_after_play(s);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cues, (std::vector<TTSCue>{{0, 0, 0, 100}, {0, 0, 100, 200}}));

  // A cloud paragraph page: paragraph cues.
  s.paragraph_page = true;
  s.paragraph_rects = [] { return std::optional<std::vector<OcrPdfRect>>({box("ab", 800), box("cd", 700)}); };
  plan = tts_plan_before_play(s);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cues, (std::vector<TTSCue>{{0, 2, 0, 100}, {2, 4, 100, 200}}));
}

TEST(TtsHighlightDisplay, CueChoiceAndDrawnRectangles) {
  const std::vector<TTSCue> cues = {{0, 1, 100, 200}, {1, 2, 150, 300}, {2, 3, 400, 500}};
  struct Case {
    qint64 ms;
    int index;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {100, 0}, {160, 0}, {250, 1}, {350, 1}, {450, 2}, {900, 2}})
    EXPECT_EQ(tts_choose_cue(cues, c.ms), c.index) << c.ms;
  EXPECT_EQ(tts_choose_cue({}, 10), std::nullopt);

  const TtsRectEntries entries = {{PdfRect{0, 0, 1, 1}}, {PdfRect{1, 0, 2, 1}}};
  // Per-character: the slice of the cue's range, clamped to the entries.
  EXPECT_EQ(tts_cue_rects(entries, {{1, 9, 0, 1}}, 0, false), (QVector<PdfRect>{PdfRect{1, 0, 2, 1}}));
  EXPECT_EQ(tts_cue_rects(entries, {{5, 9, 0, 1}}, 0, false), (QVector<PdfRect>{PdfRect{1, 0, 2, 1}}));
  EXPECT_EQ(tts_cue_rects(entries, {{0, 2, 0, 1}}, 0, false), (QVector<PdfRect>{PdfRect{0, 0, 1, 1}, PdfRect{1, 0, 2, 1}}));
  // Per-cue: the cue's own entry.
  EXPECT_EQ(tts_cue_rects(entries, {{0, 0, 0, 1}, {0, 0, 1, 2}}, 1, true), (QVector<PdfRect>{PdfRect{1, 0, 2, 1}}));

  EXPECT_TRUE(tts_playing_page_shown(4, true, 5));
  EXPECT_FALSE(tts_playing_page_shown(4, false, 5));
  EXPECT_FALSE(tts_playing_page_shown(4, true, 6));
}
