// Cue building and the two plan steps.
#include "readaloud/tts_cues.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/console.h"
#include "core/rounding.h"
#include "platform/speech_client.h"
#include "text/text_normalize.h"

// Turns the word boundaries of synthesised speech, given in ticks, into cues: stretches of text or
// groups of boxes with a start and an end in audio milliseconds. Words are located by a search
// that only moves forward, so boundaries must come in reading order; their spans become word cues
// or are merged into paragraph cues. Paragraphs are matched in a stripped, lower-cased form, with
// a split by text length as the fallback. The two plan functions choose among these ways: the
// first needs boundaries, the second knows the duration and can also space cues evenly. No state
// is kept between calls.
qint64 tts_boundary_start_ms(const TTSWordBoundary& b) { return floor_div(static_cast<int64_t>(b.offset), static_cast<int64_t>(SPEECH_TICKS_PER_MS)); }
qint64 tts_boundary_end_ms(const TTSWordBoundary& b) {
  // The sum is taken before the division so that two fractions are not dropped separately: offset
  // 15000 and duration 15000 end at 3 ms, while dividing each first would give 2.
  return floor_div(static_cast<int64_t>(b.offset + b.duration), static_cast<int64_t>(SPEECH_TICKS_PER_MS));
}

namespace {

// An empty needle is found at `from` itself while `from` lies within the text, so callers then get
// a zero-length hit and not npos.
size_t find_at_or_after(const std::u32string& hay, const std::u32string& needle, size_t from) {
  if (from > hay.size()) return std::u32string::npos;
  return hay.find(needle, from);
}

bool is_blank(const QString& s) { return s.trimmed().isEmpty(); }

}  // namespace

// Offsets count code points, and the separator belongs to no span: "ab\n\ncd" gives [0, 2) and [4,
// 6).
std::vector<TextSpan> split_text_paragraph_spans(const QString& text) {
  std::vector<TextSpan> spans;
  const std::u32string t = tts_code_points(text);
  if (t.empty()) return spans;
  auto add = [&](size_t a, size_t b) {
    // An empty range never enters the loop and stays blank, so four newlines in a row add no span.
    bool blank = true;
    for (size_t i = a; i < b && blank; ++i) blank = tts_is_space(t[i]);
    if (!blank) spans.emplace_back(static_cast<int>(a), static_cast<int>(b));
  };
  size_t start = 0;
  for (size_t cut = t.find(U"\n\n"); cut != std::u32string::npos; cut = t.find(U"\n\n", start)) {
    add(start, cut);
    // The search resumes after exactly two newlines, so a third one opens the next part:
    // "a\n\n\nb" gives [0, 1) and [3, 5).
    start = cut + 2;
  }
  add(start, t.size());
  return spans;
}

std::vector<TTSParagraphGroup> _collapse_paragraph_continuation_rects(const std::vector<OcrPdfRect>& items) {
  std::vector<TTSParagraphGroup> groups;
  for (const OcrPdfRect& it : items) {
    // A box with a NaN or infinite coordinate is dropped together with its text; blank boxes after
    // it then join the group before it.
    if (!std::isfinite(it.l) || !std::isfinite(it.b) || !std::isfinite(it.r) || !std::isfinite(it.t)) continue;
    const PdfRect rect{it.l, it.b, it.r, it.t};
    // A blank box at the very start has no group to join and opens one with blank text. Text
    // matching skips such a group, while the proportional split gives it weight 1.
    if (is_blank(it.text) && !groups.empty()) {
      groups.back().rects.push_back(rect);
    } else {
      groups.push_back(TTSParagraphGroup{it.text, {rect}});
    }
  }
  return groups;
}

QString _strip_math_for_highlight_match(const QString& s) { return _strip_latex_formulas_for_tts(s); }

// Both sides of a paragraph or word match must pass through this form. Positions in the result are
// not positions in the original text, so the two kinds of span must never be mixed.
std::u32string _para_match_form(const QString& s) {
  if (s.isEmpty()) return {};
  const std::u32string spoken = tts_code_points(normalize_text_for_edge_tts(_strip_math_for_highlight_match(s)));
  std::u32string kept;
  kept.reserve(spoken.size());
  for (char32_t c : spoken) {
    if (tts_is_space(c) || tts_is_match_punctuation(c)) continue;
    kept.push_back(c);
  }
  // Lower-casing can change the number of code points, so lengths have to be taken from this
  // result and not from `kept`.
  return tts_code_points(tts_from_code_points(kept).toLower());
}

QString _norm_text_for_para_highlight_match(const QString& s) { return tts_from_code_points(_para_match_form(s)); }

std::optional<TextSpan> _find_para_span_in_searchable(const std::u32string& ptxt, const std::u32string& searchable,
                                                      int cursor) {
  if (ptxt.empty() || searchable.empty()) return std::nullopt;
  // A cursor past the end is pulled back to the end, where the non-empty paragraph cannot be
  // found.
  const size_t from = static_cast<size_t>(std::clamp(cursor, 0, static_cast<int>(searchable.size())));
  const int len = static_cast<int>(ptxt.size());
  const size_t whole = searchable.find(ptxt, from);
  if (whole != std::u32string::npos) return TextSpan(static_cast<int>(whole), static_cast<int>(whole) + len);
  // Lengths 12, 20 and 100 give anchors of 4, 5 and 8. A paragraph shorter than 4 never enters the
  // loop below, so it must match whole.
  const int anchor = std::min(TTS_PARA_ANCHOR_MAX, std::max(TTS_PARA_ANCHOR_MIN, len / TTS_PARA_ANCHOR_DIVISOR));
  // Prefixes are tried from long to short, so the hit rests on as much of the paragraph as
  // possible, and its place is the first one at or after the cursor.
  for (int k = len; k >= anchor; --k) {
    const size_t at = searchable.find(ptxt.substr(0, static_cast<size_t>(k)), from);
    if (at != std::u32string::npos) {
      // The span claims the full paragraph length although only a prefix was found, cut at the end
      // of the text: a hit at 90 with length 20 in 100 characters gives [90, 100). The caller
      // continues its search from that end.
      return TextSpan(static_cast<int>(at), std::min(static_cast<int>(at) + len, static_cast<int>(searchable.size())));
    }
  }
  return std::nullopt;
}

std::vector<TTSWordSpan> _paragraph_tts_word_times_in_searchable(const std::u32string& searchable,
                                                                 const TTSWordBoundaryList& boundaries) {
  std::vector<TTSWordSpan> out;
  out.reserve(boundaries.size());
  size_t p = 0;
  for (const TTSWordBoundary& b : boundaries) {
    const std::u32string w = _para_match_form(b.text);
    // A word with nothing left in matching form keeps this zero-length span at the search position
    // and does not move it, so the output still has one entry per boundary.
    TTSWordSpan span{static_cast<int>(p), static_cast<int>(p), tts_boundary_start_ms(b), tts_boundary_end_ms(b)};
    if (!w.empty()) {
      size_t i = find_at_or_after(searchable, w, p);
      // A word that is not found is placed at the search position, which then still advances by
      // the word's length.
      if (i == std::u32string::npos) i = p;
      span.start = static_cast<int>(i);
      span.end = static_cast<int>(i + w.size());
      // The span's end may lie past the text, but the search position is held within it. It never
      // goes back, so span starts never decrease, which tts_span_cue relies on.
      p = std::min(i + w.size(), searchable.size());
    }
    out.push_back(span);
  }
  return out;
}

// This is the same forward walk on unchanged text, so case and punctuation must agree. Moving past
// each hit keeps repeated words apart: in "to be to" the two "to" start at 0 and 6.
std::vector<TTSWordSpan> tts_word_spans_in_text(const std::u32string& text, const TTSWordBoundaryList& boundaries) {
  std::vector<TTSWordSpan> out;
  out.reserve(boundaries.size());
  size_t p = 0;
  for (const TTSWordBoundary& b : boundaries) {
    const std::u32string w = tts_code_points(b.text);
    size_t i = find_at_or_after(text, w, p);
    if (i == std::u32string::npos) i = p;
    out.push_back(TTSWordSpan{static_cast<int>(i), static_cast<int>(i + w.size()), tts_boundary_start_ms(b),
                              tts_boundary_end_ms(b)});
    p = std::min(i + w.size(), text.size());
  }
  return out;
}

std::optional<TTSCue> tts_span_cue(TextSpan span, const std::vector<TTSWordSpan>& words) {
  const auto [a, b] = span;
  std::optional<TTSCue> cue;
  for (const TTSWordSpan& w : words) {
    // A zero-length word at `a` itself is skipped here, while one further inside the span counts.
    if (w.end <= a) continue;
    // Stopping is right only because the words are ordered by start.
    if (w.start >= b) break;
    if (!cue) {
      // The cue covers the whole span, not just its words. A word crossing a border counts for
      // both sides: [4, 7) lends its times to [0, 5) and to [5, 10), so neighbouring cues may
      // overlap in time.
      cue = TTSCue{a, b, w.start_ms, w.end_ms};
    } else {
      cue->start_ms = std::min(cue->start_ms, w.start_ms);
      cue->end_ms = std::max(cue->end_ms, w.end_ms);
    }
  }
  return cue;
}

long long tts_round_ratio_half_even(long long num, long long den) {
  long long q = num / den, r = num % den;
  // Division truncates toward zero, so a negative remainder is shifted to make `q` the floor: -7 ÷
  // 2 becomes q = -4, r = 1.
  if (r < 0) {
    r += den;
    --q;
  }
  // On an exact half only an odd `q` goes up: 5 ÷ 2 gives 2, and 7 ÷ 2 gives 4.
  if (2 * r > den || (2 * r == den && (q % 2 != 0))) ++q;
  return q;
}

std::vector<TextSpan> tts_proportional_spans(int n, const std::vector<int>& weights) {
  std::vector<TextSpan> spans;
  long long total = 0;
  for (int w : weights) total += w;
  if (weights.empty() || total <= 0) return spans;
  int start = 0;
  for (size_t g = 0; g < weights.size(); ++g) {
    if (g + 1 == weights.size()) {
      // The last span ends at n and takes up what rounding left over: n = 10 with weights 1, 1, 1
      // gives [0, 3), [3, 6) and [6, 10).
      spans.emplace_back(start, n);
    } else {
      // The product is formed in 64 bits, since text length times weight can exceed an int.
      const long long k = tts_round_ratio_half_even(static_cast<long long>(n) * weights[g], total);
      // A share that rounds to 0 still gets one character. With more weights than characters the
      // spans can therefore run past n.
      const int end = start + static_cast<int>(std::max<long long>(1, k));
      spans.emplace_back(start, end);
      start = end;
    }
  }
  return spans;
}

// Matches no paragraph text: the groups are taken in the given order, and each gets a share of the
// text by the length of its own matching form.
TTSCueRects _build_paragraph_tts_cues_proportional(const QString& full_text, const TTSWordBoundaryList& boundaries,
                                                   const std::vector<OcrPdfRect>& paragraph_rects_pdf) {
  TTSCueRects out;
  const std::u32string searchable = _para_match_form(full_text);
  std::vector<TTSParagraphGroup> groups;
  for (TTSParagraphGroup& g : _collapse_paragraph_continuation_rects(paragraph_rects_pdf)) {
    if (!g.rects.isEmpty()) groups.push_back(std::move(g));
  }
  if (groups.empty() || boundaries.empty() || searchable.empty()) return out;
  std::vector<int> weights;
  weights.reserve(groups.size());
  // The minimum of 1 keeps the total positive even if no group has text left, so there is one span
  // per group and spans[g] below exists.
  for (const TTSParagraphGroup& g : groups) weights.push_back(std::max(1, static_cast<int>(_para_match_form(g.text).size())));
  const std::vector<TextSpan> spans = tts_proportional_spans(static_cast<int>(searchable.size()), weights);
  const std::vector<TTSWordSpan> words = _paragraph_tts_word_times_in_searchable(searchable, boundaries);
  for (size_t g = 0; g < groups.size(); ++g) {
    // A group that no word touches is left out of both lists together, so cue i keeps belonging to
    // rects i.
    if (const auto cue = tts_span_cue(spans[g], words)) {
      out.cues.push_back(*cue);
      out.rects.push_back(groups[g].rects);
    }
  }
  return out;
}

TTSCueRects build_paragraph_tts_cues(const QString& full_text, const TTSWordBoundaryList& boundaries,
                                     const std::vector<TextSpan>& paragraph_spans,
                                     const std::vector<OcrPdfRect>& paragraph_rects_pdf) {
  TTSCueRects out;
  if (full_text.isEmpty() || boundaries.empty() || paragraph_spans.empty() || paragraph_rects_pdf.empty()) return out;
  const std::vector<TTSParagraphGroup> groups = _collapse_paragraph_continuation_rects(paragraph_rects_pdf);

  // The text shows a single paragraph but there are several boxes, so the borders come from
  // finding each box's text in the whole. Positions in this branch are in matching form.
  if (paragraph_spans.size() <= 1 && paragraph_rects_pdf.size() > 1) {
    const std::u32string searchable = _para_match_form(full_text);
    int cursor = 0, skipped = 0;
    // The pointers refer into `groups`, which must stay unchanged while `recorded` is in use.
    std::vector<std::pair<TextSpan, const TTSParagraphGroup*>> recorded;
    for (const TTSParagraphGroup& g : groups) {
      const std::u32string ptxt = _para_match_form(g.text);
      // A paragraph with nothing to match, such as one holding only punctuation, is passed over
      // without counting as unmatched.
      if (ptxt.empty() || g.rects.isEmpty()) continue;
      const auto span = _find_para_span_in_searchable(ptxt, searchable, cursor);
      // The cursor stays where it was, so one unmatched paragraph does not keep later ones from
      // being found.
      if (!span) {
        ++skipped;
        continue;
      }
      recorded.emplace_back(*span, &g);
      // Continuing after the span lets a second paragraph with the same text match its own later
      // occurrence.
      cursor = span->second;
    }
    if (recorded.empty()) {
      console_print(QStringLiteral(" 段落高亮：无段落可匹配，改用长度比例分段"));
      return _build_paragraph_tts_cues_proportional(full_text, boundaries, paragraph_rects_pdf);
    }
    if (skipped > 0) {
      console_print(QStringLiteral(" 段落高亮：%1 个段落未匹配，已跳过（其余 %2 段继续高亮）")
                        .arg(skipped)
                        .arg(recorded.size()));
    }
    const std::vector<TTSWordSpan> words = _paragraph_tts_word_times_in_searchable(searchable, boundaries);
    for (const auto& [span, group] : recorded) {
      if (const auto cue = tts_span_cue(span, words)) {
        out.cues.push_back(*cue);
        out.rects.push_back(group->rects);
      }
    }
    if (!out.cues.empty()) return out;
    return _build_paragraph_tts_cues_proportional(full_text, boundaries, paragraph_rects_pdf);
  }

  // Span case: each word belongs to the first span holding its start, else to the last span.
  const std::vector<TTSWordSpan> raw = tts_word_spans_in_text(tts_code_points(full_text), boundaries);
  auto para_index = [&](int pos) {
    for (size_t k = 0; k < paragraph_spans.size(); ++k) {
      if (paragraph_spans[k].first <= pos && pos < paragraph_spans[k].second) return k;
    }
    return paragraph_spans.size() - 1;
  };
  std::vector<std::optional<TTSCue>> per_span(paragraph_spans.size());
  for (const TTSWordSpan& w : raw) {
    const size_t k = para_index(w.start);
    auto& cue = per_span[k];
    if (!cue) {
      // Character positions here refer to the raw text, unlike those of the matching branch.
      cue = TTSCue{paragraph_spans[k].first, paragraph_spans[k].second, w.start_ms, w.end_ms};
    } else {
      cue->start_ms = std::min(cue->start_ms, w.start_ms);
      cue->end_ms = std::max(cue->end_ms, w.end_ms);
    }
  }
  for (size_t k = 0; k < per_span.size(); ++k) {
    // Groups are empty when every box had an unusable coordinate.
    if (!per_span[k] || groups.empty()) continue;
    out.cues.push_back(*per_span[k]);
    // Spans beyond the number of groups share the last one: with 5 spans and 3 groups, the last
    // three spans all show group 2.
    out.rects.push_back(groups[std::min(k, groups.size() - 1)].rects);
  }
  if (out.cues.empty()) return _build_paragraph_tts_cues_proportional(full_text, boundaries, paragraph_rects_pdf);
  return out;
}

std::vector<TTSCue> tts_word_cues(const QString& text, const TTSWordBoundaryList& boundaries) {
  std::vector<TTSCue> cues;
  cues.reserve(boundaries.size());
  for (const TTSWordSpan& w : tts_word_spans_in_text(tts_code_points(text), boundaries))
    cues.push_back(TTSCue{w.start, w.end, w.start_ms, w.end_ms});
  return cues;
}

std::vector<TTSCue> tts_even_cues(int n, qint64 duration_ms) {
  std::vector<TTSCue> cues;
  if (n <= 0) return cues;
  cues.reserve(static_cast<size_t>(n));
  // With n = 3 and 100 ms the step is 33, and the last cue ends at 99. With n = 100 and 1000 ms
  // the minimum makes it 20, so cue 49 ends at 1000 and later cues contain no position.
  const qint64 step = std::max<qint64>(TTS_EVEN_CUE_MIN_MS, duration_ms / n);
  for (int j = 0; j < n; ++j) cues.push_back(TTSCue{j, j + 1, j * step, std::min((j + 1) * step, duration_ms)});
  return cues;
}

// ---- the plan ----

namespace {
bool has_boundaries(const TTSPlanSources& s) { return s.boundaries && !s.boundaries->empty(); }
}  // namespace

std::optional<TTSHighlightPlanData> tts_plan_before_play(const TTSPlanSources& s) {
  if (!s.tracking || !has_boundaries(s) || s.highlight_text.isEmpty()) return std::nullopt;
  const TTSWordBoundaryList& boundaries = *s.boundaries;
  std::vector<TTSCue> word_cues = tts_word_cues(s.highlight_text, boundaries);
  if (!s.has_page) return std::nullopt;
  if (s.paragraph_page) {
    const auto boxes = s.paragraph_rects ? s.paragraph_rects() : std::nullopt;
    // Without boxes there is no plan yet, and step two asks for them again.
    if (!boxes || boxes->empty()) return std::nullopt;
    TTSCueRects made =
        build_paragraph_tts_cues(s.highlight_text, boundaries, split_text_paragraph_spans(s.highlight_text), *boxes);
    if (made.cues.empty() || made.rects.empty()) {
      made = _build_paragraph_tts_cues_proportional(s.highlight_text, boundaries, *boxes);
      if (made.cues.empty() || made.rects.empty()) return std::nullopt;
      console_print(QStringLiteral(" 段落高亮：已启用比例分段兜底（%1 段）").arg(made.cues.size()));
    }
    // The flag is true because the rectangles are listed per cue, not per character.
    return TTSHighlightPlanData{std::move(made.cues), std::move(made.rects), true};
  }
  std::optional<TtsRectEntries> entries = s.char_rects ? s.char_rects(&boundaries) : std::nullopt;
  if (!entries) return std::nullopt;
  // Equal counts mean one entry per word. Otherwise the entries are looked up by each cue's
  // character range. An empty list still yields a plan, but TTSHighlight::has_plan rejects it, so
  // step two can run.
  const bool per_cue = !boundaries.empty() && boundaries.size() == entries->size();
  return TTSHighlightPlanData{std::move(word_cues), std::move(*entries), per_cue};
}

std::optional<TTSHighlightPlanData> tts_plan_after_play(const TTSPlanSources& s) {
  if (!s.tracking || !s.has_page) return std::nullopt;
  const qint64 d = s.duration_ms;
  std::optional<TTSHighlightPlanData> plan;
  bool made_by_boundaries = false;
  try {
    if (!has_boundaries(s)) {
      if (!s.highlight_text.isEmpty() && s.char_rects) {
        std::optional<TtsRectEntries> entries;
        // A failure here loses only the character rectangles; the OCR boxes below are still tried.
        try {
          entries = s.char_rects(nullptr);
        } catch (const std::exception&) {
          entries.reset();
        }
        if (entries && !entries->empty()) {
          std::vector<TTSCue> cues = tts_even_cues(static_cast<int>(entries->size()), d);
          // Cue j covers [j, j + 1), so the character lookup finds entry j.
          plan = TTSHighlightPlanData{std::move(cues), std::move(*entries), false};
        }
      }
    } else if (!s.paragraph_page) {
      std::optional<TtsRectEntries> entries = s.char_rects ? s.char_rects(s.boundaries) : std::nullopt;
      if (entries && !entries->empty()) {
        std::vector<TTSCue> cues;
        cues.reserve(s.boundaries->size());
        // These cues carry no character range: the entry is picked by the cue's index when both
        // counts are equal.
        for (const TTSWordBoundary& b : *s.boundaries)
          cues.push_back(TTSCue{0, 0, tts_boundary_start_ms(b), tts_boundary_end_ms(b)});
        plan = TTSHighlightPlanData{std::move(cues), std::move(*entries), true};
        made_by_boundaries = true;
      }
    } else {
      try {
        const auto boxes = s.paragraph_rects ? s.paragraph_rects() : std::nullopt;
        if (boxes && !boxes->empty() && !s.highlight_text.isEmpty()) {
          TTSCueRects made = _build_paragraph_tts_cues_proportional(s.highlight_text, *s.boundaries, *boxes);
          if (!made.cues.empty()) {
            console_print(QStringLiteral(" 段落高亮兜底：比例分段 %1 段").arg(made.cues.size()));
            plan = TTSHighlightPlanData{std::move(made.cues), std::move(made.rects), true};
          }
        }
      } catch (const std::exception&) {
      }
    }
    // OCR boxes also replace an evenly timed character plan made above, but not a plan timed by
    // boundaries. One entry per box keeps the counts equal, so cue i shows box i.
    if (!s.paragraph_page && !made_by_boundaries) {
      const std::vector<OcrPdfRect> boxes = s.ocr_boxes ? s.ocr_boxes() : std::vector<OcrPdfRect>{};
      if (!boxes.empty()) {
        TtsRectEntries entries;
        entries.reserve(boxes.size());
        for (const OcrPdfRect& b : boxes) entries.push_back(QVector<PdfRect>{PdfRect{b.l, b.b, b.r, b.t}});
        std::vector<TTSCue> cues = tts_even_cues(static_cast<int>(entries.size()), d);
        plan = TTSHighlightPlanData{std::move(cues), std::move(entries), true};
      } else if (!plan) {
        console_print(QStringLiteral(" 朗读高亮提示：未获取到 OCR 词框（本地 Windows OCR 词框缺失），因此无法显示高亮。"));
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return plan;
}
