// The highlight plan's display on the page being read.
#include "readaloud/tts_highlight.h"

#include <algorithm>
#include <exception>

#include "core/pdf_document.h"
#include "ocr/ocr_cache_store.h"

// Holds the current read-aloud plan and draws it: a cue is chosen for the audio position, its
// rectangles are looked up, and they go to the widget's read-aloud layer. For planning, the page's
// data is wrapped in callbacks and handed to the two plan steps; the second runs only if the first
// left no usable plan. The text must be set before planning, since the sources copy it. With a
// layout made beforehand, one call runs both steps. The widget is held by a guarded pointer, so
// destroying it disables the plan.
std::optional<int> tts_choose_cue(const std::vector<TTSCue>& cues, qint64 current_ms) {
  if (cues.empty()) return std::nullopt;
  for (size_t i = 0; i < cues.size(); ++i) {
    if (cues[i].start_ms <= current_ms && current_ms < cues[i].end_ms) return static_cast<int>(i);
  }
  // No cue contains the position. With cues 0–100 and 150–200, position 120 keeps cue 0, position
  // 500 keeps cue 1, and a position before the first cue falls to cue 0.
  std::optional<int> started;
  for (size_t i = 0; i < cues.size(); ++i) {
    if (cues[i].start_ms > current_ms) break;
    started = static_cast<int>(i);
  }
  return started ? started : std::optional<int>(0);
}

QVector<PdfRect> tts_cue_rects(const TtsRectEntries& entries, const std::vector<TTSCue>& cues, int index,
                               bool word_level) {
  const int n = static_cast<int>(entries.size());
  if (n == 0 || index < 0 || index >= static_cast<int>(cues.size())) return {};
  // With equal counts the index alone decides and the cue's character range is ignored.
  if (word_level && static_cast<int>(cues.size()) == n) return entries[static_cast<size_t>(std::min(index, n - 1))];
  const TTSCue& cue = cues[static_cast<size_t>(index)];
  // A start past the entries falls back to the last one: with 5 entries, range [7, 9) draws entry
  // 4. An empty range within the entries draws nothing.
  const int s = std::clamp(cue.char_start, 0, n - 1);
  const int e = std::max(s, std::min(cue.char_end, n));
  QVector<PdfRect> out;
  for (int k = s; k < e; ++k) out += entries[static_cast<size_t>(k)];
  return out;
}

bool tts_playing_page_shown(int current_page, bool dual, int playing_page) {
  if (dual) return playing_page == current_page || playing_page == current_page + 1;
  return playing_page == current_page;
}

bool TTSHighlight::has_plan() const {
  // A destroyed widget, or a plan without rectangles, counts as no plan and lets step two try
  // again.
  return _tts_highlight_widget && !_tts_cues.empty() && !_tts_char_rects.empty();
}

void TTSHighlight::clear_plan() {
  _tts_highlight_widget = nullptr;
  _tts_cues.clear();
  _tts_char_rects.clear();
  _tts_word_level = false;
}

void TTSHighlight::reset() {
  // The layer has to be cleared first, because clear_plan drops the pointer to the widget.
  if (_tts_highlight_widget) _tts_highlight_widget->clear_highlight_layer(HighlightLayer::ReadAloud);
  clear_plan();
  _tts_follow_last_cue.reset();
}

void TTSHighlight::set_plan(PDFPageWidget* widget, TTSHighlightPlanData plan) {
  _tts_highlight_widget = widget;
  _tts_cues = std::move(plan.cues);
  _tts_char_rects = std::move(plan.char_rects);
  _tts_word_level = plan.word_level;
}

TTSPlanSources TTSHighlight::_sources(const TTSPlanContext& c, const TtsPageLayout* layout) const {
  TTSPlanSources s;
  s.tracking = c.tracking;
  s.highlight_text = _tts_highlight_text;
  s.boundaries = c.boundaries;
  s.duration_ms = c.duration_ms;
  s.has_page = c.widget && c.playing_page && c.widget->document();
  // The callbacks stay empty here, and both plan steps return on has_page before calling them.
  if (!s.has_page) return s;
  PDFPageWidget* widget = c.widget;
  const int page = *c.playing_page;
  const QString path = widget->document()->filepath;
  const OcrCacheState* cache = c.ocr_cache;
  s.paragraph_page = cache && tts_is_paragraph_page(*cache, path, page);
  TtsHighlightPageSources page_sources{cache, c.ocr_enabled, c.is_logged_in};
  const QString text = _tts_highlight_text;
  if (layout) {
    // The layout is captured by address and must outlive the sources. The widget is guarded, so if
    // it is gone only the recording of fallbacks is left out.
    QPointer<PDFPageWidget> shown(widget);
    s.char_rects = [shown, page, layout](const TTSWordBoundaryList* boundaries) {
      if (layout->took_path && shown) record_tts_highlight_fallbacks(*shown, page);
      return boundaries && !boundaries->empty() ? layout->by_words : layout->by_chars;
    };
  } else {
    // The widget and the cache are captured as plain pointers, so the sources must be used at once
    // and not stored.
    s.char_rects = [widget, page, text, page_sources](const TTSWordBoundaryList* boundaries) {
      return build_tts_char_rects(*widget, page, text, boundaries, page_sources);
    };
  }
  s.paragraph_rects = [widget, page, cache]() -> std::optional<std::vector<OcrPdfRect>> {
    if (!cache) return std::nullopt;
    return get_tts_paragraph_rects_pdf(*widget, page, *cache);
  };
  s.ocr_boxes = [path, page, cache]() {
    return cache ? tts_page_ocr_boxes(*cache, path, page) : std::vector<OcrPdfRect>{};
  };
  return s;
}

void TTSHighlight::plan_before_play(const TTSPlanContext& context) {
  // The old plan goes first, so a failed step leaves none instead of one for an earlier page.
  clear_plan();
  if (auto plan = tts_plan_before_play(_sources(context))) set_plan(context.widget, std::move(*plan));
}

void TTSHighlight::plan_after_play(const TTSPlanContext& context) {
  if (has_plan()) return;
  if (auto plan = tts_plan_after_play(_sources(context))) set_plan(context.widget, std::move(*plan));
}

std::optional<TtsPageLayoutInput> TTSHighlight::layout_input(const TTSPlanContext& c) const {
  if (!c.tracking || _tts_highlight_text.isEmpty() || !c.widget || !c.playing_page || !c.widget->document()) {
    return std::nullopt;
  }
  const int page = *c.playing_page;
  // Paragraph pages take their rectangles from the OCR cache, so there is nothing to lay out.
  if (c.ocr_cache && tts_is_paragraph_page(*c.ocr_cache, c.widget->document()->filepath, page)) return std::nullopt;
  return tts_page_layout_input(*c.widget, page, _tts_highlight_text, c.boundaries,
                               TtsHighlightPageSources{c.ocr_cache, c.ocr_enabled, c.is_logged_in});
}

void TTSHighlight::plan_from_layout(const TTSPlanContext& context, const TtsPageLayout& layout) {
  clear_plan();
  if (auto plan = tts_plan_before_play(_sources(context, &layout))) set_plan(context.widget, std::move(*plan));
  if (has_plan()) return;
  // The fallback step reads the page without the boundaries, as after the audio's start.
  TTSPlanContext after = context;
  after.boundaries = nullptr;
  // Without boundaries this step spaces its cues evenly over the context's duration, which must
  // therefore already be set.
  if (auto fallback = tts_plan_after_play(_sources(after, &layout))) set_plan(context.widget, std::move(*fallback));
}

void TTSHighlight::update_highlight(qint64 current_ms, std::optional<int> playing_page) {
  PDFPageWidget* widget = _tts_highlight_widget.data();
  if (_tts_cues.empty() || _tts_char_rects.empty() || !widget) return;
  if (playing_page && widget->document()) {
    const ViewState& view = widget->view();
    // On another page the highlight is hidden but the followed cue is kept, so returning during
    // the same cue draws it again without scrolling.
    if (!tts_playing_page_shown(view.current_page, view.is_dual_page_mode, *playing_page)) {
      widget->clear_highlight_layer(HighlightLayer::ReadAloud);
      return;
    }
  }
  const std::optional<int> index = tts_choose_cue(_tts_cues, current_ms);
  if (!index) return;
  try {
    widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(playing_page.value_or(widget->view().current_page)),
                                tts_cue_rects(_tts_char_rects, _tts_cues, *index, _tts_word_level));
  } catch (const std::exception&) {
  }
  // Scrolling only when the cue changes leaves the reader free to move the view while a cue lasts.
  // It comes after drawing because it works on the layer just set.
  if (_tts_follow_last_cue != index) {
    _tts_follow_last_cue = index;
    widget->scroll_highlight_layer_into_view(HighlightLayer::ReadAloud);
  }
}

void TTSHighlight::refresh_tts_highlight(bool is_playing, qint64 position_ms, std::optional<int> playing_page) {
  if (!_tts_highlight_widget || !is_playing) return;
  update_highlight(std::max<qint64>(0, position_ms), playing_page);
  // Unlike update_highlight, this scrolls even when the cue is unchanged. The pointer is tested
  // again in case the widget went away during the update.
  if (_tts_highlight_widget) _tts_highlight_widget->scroll_highlight_layer_into_view(HighlightLayer::ReadAloud);
}
