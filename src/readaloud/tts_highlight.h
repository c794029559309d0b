// The read-aloud highlight plan of the window and its display: at each audio position the
// current cue's rectangles are drawn on the page being read while that page is shown, and
// scrolled into view when the cue changes. GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QVector>

#include <optional>
#include <vector>

#include "core/pdfium.h"
#include "readaloud/tts_char_rects.h"
#include "readaloud/tts_cues.h"
#include "readaloud/tts_rules.h"
#include "view/pdf_page_widget.h"

class OcrCacheState;

// The cue for an audio position: the first containing it, else the last started before the
// first one still to come, else the first. Nothing without cues.
std::optional<int> tts_choose_cue(const std::vector<TTSCue>& cues, qint64 current_ms);
// The rectangles drawn for cue `index`: its entry (per-cue plan, clamped to the entries) or
// the entries of its character range (per-character plan, clamped).
QVector<PdfRect> tts_cue_rects(const TtsRectEntries& entries, const std::vector<TTSCue>& cues, int index,
                               bool word_level);
// Whether the page being read is shown with `current_page` as the current page.
bool tts_playing_page_shown(int current_page, bool dual, int playing_page);

// What the plan steps need to know of the page being read.
struct TTSPlanContext {
  bool tracking = true;
  const TTSWordBoundaryList* boundaries = nullptr;
  PDFPageWidget* widget = nullptr;  // the first tab showing the document being read
  std::optional<int> playing_page;
  const OcrCacheState* ocr_cache = nullptr;
  bool ocr_enabled = false;
  bool is_logged_in = false;
  qint64 duration_ms = 0;
};

class TTSHighlight {
 public:
  // The text the plan is made for (the page's speech text).
  const QString& text() const { return _tts_highlight_text; }
  void set_text(const QString& text) { _tts_highlight_text = text; }
  PDFPageWidget* widget() const { return _tts_highlight_widget.data(); }
  const std::vector<TTSCue>& cues() const { return _tts_cues; }
  void clear_cues() { _tts_cues.clear(); }
  const TtsRectEntries& char_rects() const { return _tts_char_rects; }
  bool word_level() const { return _tts_word_level; }
  // The cue last scrolled into view; forgotten, the next drawn cue is scrolled to again.
  std::optional<int> followed_cue() const { return _tts_follow_last_cue; }
  void forget_followed_cue() { _tts_follow_last_cue.reset(); }

  bool has_plan() const;
  // Empties the plan (the drawn highlight stays until cleared).
  void clear_plan();
  // Hides the highlight on the plan's widget and empties the plan (reset, document closed).
  void reset();

  // Plan step one (before the audio plays): the plan is emptied, then made when it can be.
  void plan_before_play(const TTSPlanContext& context);
  // Plan step two (playback started, duration known): only when step one made none.
  void plan_after_play(const TTSPlanContext& context);
  // What the two steps would read of the page's text layer (and OCR boxes), for a worker to
  // lay out; nullopt when they need no layout (no tracking, no page, paragraph boxes, no text).
  std::optional<TtsPageLayoutInput> layout_input(const TTSPlanContext& context) const;
  // Both steps, with the page's layout made elsewhere from `layout_input`.
  void plan_from_layout(const TTSPlanContext& context, const TtsPageLayout& layout);

  // Draws the cue of `current_ms` on the page being read while it is shown.
  void update_highlight(qint64 current_ms, std::optional<int> playing_page);
  // Draws at `position_ms` and scrolls the highlight into view (while playing).
  void refresh_tts_highlight(bool is_playing, qint64 position_ms, std::optional<int> playing_page);

 private:
  void set_plan(PDFPageWidget* widget, TTSHighlightPlanData plan);

  QString _tts_highlight_text;
  QPointer<PDFPageWidget> _tts_highlight_widget;
  std::vector<TTSCue> _tts_cues;
  TtsRectEntries _tts_char_rects;
  bool _tts_word_level = false;
  std::optional<int> _tts_follow_last_cue;

  // With a layout, the page's rectangles come from it instead of the text layer.
  TTSPlanSources _sources(const TTSPlanContext& context, const TtsPageLayout* layout = nullptr) const;
};
