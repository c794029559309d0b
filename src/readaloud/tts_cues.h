// Timed highlight cues: word cues, paragraph cues for cloud-recognised pages (matched,
// by spans, or split in proportion), even cues, and the two steps that make a page's plan.
// Positions count code points.
#pragma once

#include <QString>
#include <QVector>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pdfium.h"
#include "ocr/ocr_cache_types.h"
#include "readaloud/tts_char_rects.h"
#include "readaloud/tts_rules.h"

// One cue: [char_start, char_end) of its text, shown from start_ms to end_ms of the audio.
struct TTSCue {
  int char_start = 0;
  int char_end = 0;
  qint64 start_ms = 0;
  qint64 end_ms = 0;
  bool operator==(const TTSCue& o) const {
    return char_start == o.char_start && char_end == o.char_end && start_ms == o.start_ms && end_ms == o.end_ms;
  }
};

// Boundary ticks (100 ns) to milliseconds, fractions dropped.
qint64 tts_boundary_start_ms(const TTSWordBoundary& b);
qint64 tts_boundary_end_ms(const TTSWordBoundary& b);

// Even cues get at least this many milliseconds each.
constexpr qint64 TTS_EVEN_CUE_MIN_MS = 20;
// A paragraph's prefix anchor: min(8, max(4, length ÷ 4)) characters.
constexpr int TTS_PARA_ANCHOR_MIN = 4;
constexpr int TTS_PARA_ANCHOR_MAX = 8;
constexpr int TTS_PARA_ANCHOR_DIVISOR = 4;

using TextSpan = std::pair<int, int>;  // [start, end)

// The paragraphs of a text, cut at every "\n\n"; blank parts give no span.
std::vector<TextSpan> split_text_paragraph_spans(const QString& text);

// One paragraph with all its boxes.
struct TTSParagraphGroup {
  QString text;
  QVector<PdfRect> rects;
};
// Boxes with blank text join the paragraph before them.
std::vector<TTSParagraphGroup> _collapse_paragraph_continuation_rects(const std::vector<OcrPdfRect>& items);

QString _strip_math_for_highlight_match(const QString& s);
// Formulas stripped, speech-normalised, without whitespace and punctuation, lower-cased.
QString _norm_text_for_para_highlight_match(const QString& s);
std::u32string _para_match_form(const QString& s);

// Where a paragraph's text lies in the searchable text from `cursor`: the whole text, else
// its longest prefix of at least the anchor length (the span keeps the full length).
std::optional<TextSpan> _find_para_span_in_searchable(const std::u32string& ptxt, const std::u32string& searchable,
                                                      int cursor);

// A boundary's span in a text and its times.
struct TTSWordSpan {
  int start = 0;
  int end = 0;
  qint64 start_ms = 0;
  qint64 end_ms = 0;
  bool operator==(const TTSWordSpan& o) const {
    return start == o.start && end == o.end && start_ms == o.start_ms && end_ms == o.end_ms;
  }
};
// Spans of the boundaries' matching forms in the searchable text, one per boundary.
std::vector<TTSWordSpan> _paragraph_tts_word_times_in_searchable(const std::u32string& searchable,
                                                                 const TTSWordBoundaryList& boundaries);
// The raw boundary texts found in order in a text (a missing one sits at the search position).
std::vector<TTSWordSpan> tts_word_spans_in_text(const std::u32string& text, const TTSWordBoundaryList& boundaries);
// The cue of the span [a, b) from the words that touch it; nothing without words.
std::optional<TTSCue> tts_span_cue(TextSpan span, const std::vector<TTSWordSpan>& words);

// The nearest whole number to num ÷ den (den > 0), an exact half to the even number.
long long tts_round_ratio_half_even(long long num, long long den);
// Spans over n characters in proportion to the weights (each but the last at least 1 long).
std::vector<TextSpan> tts_proportional_spans(int n, const std::vector<int>& weights);

// Cues and, per cue, its rectangles; both empty when none can be made.
struct TTSCueRects {
  std::vector<TTSCue> cues;
  TtsRectEntries rects;
};
TTSCueRects _build_paragraph_tts_cues_proportional(const QString& full_text, const TTSWordBoundaryList& boundaries,
                                                   const std::vector<OcrPdfRect>& paragraph_rects_pdf);
TTSCueRects build_paragraph_tts_cues(const QString& full_text, const TTSWordBoundaryList& boundaries,
                                     const std::vector<TextSpan>& paragraph_spans,
                                     const std::vector<OcrPdfRect>& paragraph_rects_pdf);

// One cue per boundary at its word's span in the highlight text.
std::vector<TTSCue> tts_word_cues(const QString& text, const TTSWordBoundaryList& boundaries);
// n cues of max(20, d ÷ n) ms each, cut at d.
std::vector<TTSCue> tts_even_cues(int n, qint64 duration_ms);

// ---- the plan ----

struct TTSHighlightPlanData {
  std::vector<TTSCue> cues;
  TtsRectEntries char_rects;
  bool word_level = false;
};

// What the two plan steps read; the callbacks reach the page being read.
struct TTSPlanSources {
  bool tracking = true;
  QString highlight_text;
  const TTSWordBoundaryList* boundaries = nullptr;  // null or empty: none came
  bool has_page = false;        // the page and document being read are known and shown in a tab
  bool paragraph_page = false;  // the page's OCR boxes are cloud paragraph boxes
  std::function<std::optional<std::vector<OcrPdfRect>>()> paragraph_rects;
  std::function<std::optional<TtsRectEntries>(const TTSWordBoundaryList* boundaries)> char_rects;
  std::function<std::vector<OcrPdfRect>()> ocr_boxes;
  qint64 duration_ms = 0;
};

// Step one, before the audio plays.
std::optional<TTSHighlightPlanData> tts_plan_before_play(const TTSPlanSources& sources);
// Step two, once playback started and the duration is known (only when step one made none).
std::optional<TTSHighlightPlanData> tts_plan_after_play(const TTSPlanSources& sources);
