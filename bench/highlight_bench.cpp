// Times the read-aloud highlight on a real dense page: building the rectangles and cues from
// the text layer and from local OCR boxes, and the 40 ms display tick.
#include <QApplication>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "core/job_runner.h"
#include "core/pdf_document.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_rects.h"
#include "ocr/ocr_cache_store.h"
#include "platform/capabilities.h"
#include "readaloud/sequence_matcher.h"
#include "readaloud/tts_char_rects.h"
#include "readaloud/tts_cues.h"
#include "readaloud/tts_highlight.h"
#include "readaloud/tts_precache.h"
#include "text/text_normalize.h"
#include "view/pdf_page_widget.h"

namespace {

// Read from the steady clock, so a change of the system time can't bend a measurement. Only the
// difference of two readings means something.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Word boundaries as a Chinese voice gives them: two characters a word, ASCII runs whole,
// 120 ms a word.
TTSWordBoundaryList words_of(const QString& text) {
  TTSWordBoundaryList out;
  const std::u32string t = tts_code_points(text);
  // Offsets and durations count 100 ns units: a step of 1200000 is 120 ms, and each word lasts
  // 1100000, or 110 ms, leaving a 10 ms gap before the next one.
  qint64 tick = 0;
  size_t i = 0;
  while (i < t.size()) {
    if (tts_is_space(t[i]) || tts_is_match_punctuation(t[i])) {
      ++i;
      continue;
    }
    // Every word takes at least one code point, so the loop always moves on. "你好吗 abc" gives "你好"
    // at tick 0, "吗" at 1200000, since the space stops the pairing, and "abc" at 2400000. Spaces
    // and punctuation take no time.
    size_t j = i + 1;
    if (t[i] < 0x80) {
      while (j < t.size() && t[j] < 0x80 && !tts_is_space(t[j]) && !tts_is_match_punctuation(t[j])) ++j;
    } else if (j < t.size() && t[j] >= 0x80 && !tts_is_match_punctuation(t[j])) {
      ++j;
    }
    out.push_back(TTSWordBoundary{tick, 1100000, tts_from_code_points(t.substr(i, j - i))});
    tick += 1200000;
    i = j;
  }
  return out;
}

// The time is the mean of the rounds, while the two counts are those of the last round.
struct Timed {
  double ms = 0;
  size_t entries = 0;
  size_t cues = 0;
};

// Each round builds a new TTSHighlight, so no round starts with the rectangles or cues of the one
// before. The context holds plain pointers to the caller's words, widget and cache, which must
// stay alive during the call. The round count divides the total and must be above zero.
Timed time_plan(PDFPageWidget& widget, int page, const QString& text, const TTSWordBoundaryList& words,
                const OcrCacheState* cache, int rounds) {
  Timed t;
  const double start = now_ms();
  for (int r = 0; r < rounds; ++r) {
    TTSHighlight h;
    h.set_text(text);
    TTSPlanContext c;
    c.boundaries = &words;
    c.widget = &widget;
    c.playing_page = page;
    c.ocr_cache = cache;
    // A null cache stands for the run without OCR, so the flag and the pointer always agree.
    c.ocr_enabled = cache != nullptr;
    h.plan_before_play(c);
    t.entries = h.char_rects().size();
    t.cues = h.cues().size();
  }
  t.ms = (now_ms() - start) / rounds;
  return t;
}

}  // namespace

// Plans are timed first, with text-layer speech, OCR speech and a mix of both; then the two
// matching methods run alone, and last the display tick. All of them use the one page chosen at
// the start, so their figures can be compared.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  WINDOWS_OCR_AVAILABLE = true;  // the bench needs the local engine: no probe
  QStringList args = app.arguments();
  QString path = args.size() > 1 ? args[1] : QStringLiteral("third_party/docs/debian-reference.zh-cn.pdf");
  if (!QFileInfo::exists(path)) {
    std::fprintf(stderr, "usage: highlight_bench [PDF]  (default third_party/docs/debian-reference.zh-cn.pdf)\n");
    return 2;
  }
  auto doc = std::make_shared<PDFDocument>(path);
  if (!doc->load_pdf()) {
    std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
    return 2;
  }
  // The page whose speech text is nearest 1,500 characters among the first 120 pages.
  int page = 0;
  QString text;
  // Starts above any real distance, so the first page examined is always taken. The strict
  // comparison below keeps the earlier page on a tie: of pages with 1,420 and 1,580 characters,
  // both 80 away, the first stays.
  int best = 1 << 30;
  for (int p = 0; p < std::min(doc->get_page_count(), 120); ++p) {
    const QString t = tts_precache_text_layer_speech(*doc, p).text();
    const int d = std::abs(static_cast<int>(tts_code_points(t).size()) - 1500);
    if (d < best) {
      best = d;
      page = p;
      text = t;
    }
  }
  const TTSWordBoundaryList words = words_of(text);
  std::printf("page %d: %zu characters spoken, %zu words\n", page + 1, tts_code_points(text).size(), words.size());

  PDFPageWidget widget(doc, nullptr);
  widget.resize(1000, 1200);
  ViewState view = widget.view();
  view.current_page = page;
  view.user_has_changed_zoom = true;
  view.zoom_level = 1.5;
  widget.restore_view(view);
  widget.show();
  widget.render_page();
  // Handles the events queued by showing and rendering the widget, so that they don't land in the
  // first timing.
  QApplication::processEvents();

  const int rounds = 5;
  const Timed text_plan = time_plan(widget, page, text, words, nullptr, rounds);
  std::printf("text layer: plan %.2f ms (%zu entries, %zu cues)\n", text_plan.ms, text_plan.entries, text_plan.cues);

  // Local OCR boxes of the same page, as read-aloud with OCR would have them.
  JobContext ctx(1, JobKind::Other, CancelToken(), {});
  const double ocr_start = now_ms();
  // The returned work is called at once on this thread, so the elapsed time covers the recognition
  // itself and no queueing.
  const std::vector<OcrPageResult> recognised = tts_local_ocr_page_work(doc, page, 0, 200, false)(ctx);
  std::printf("local OCR (not part of the plan): %.0f ms\n", now_ms() - ocr_start);
  const OcrPageResult& r = recognised.front();
  OcrCacheState cache;
  const OcrRectCacheKey boxes_key = _ocr_rect_cache_key(doc->filepath, page);
  // The plan reads its boxes from the cache as PDF rectangles. The boxes, image height and
  // resolution must come from the same recognition, or the rectangles would be scaled wrongly.
  cache.set_word_rects(boxes_key, word_rects_pixels_to_pdf_rects(r.word_rects_pixels, r.img_h, r.coord_dpi), false);
  const QString ocr_text = normalize_text_for_edge_tts(r.text.trimmed());
  const TTSWordBoundaryList ocr_words = words_of(ocr_text);
  std::printf("OCR: %zu boxes, %zu characters spoken, %zu words\n",
              cache.word_rects(boxes_key).size(), tts_code_points(ocr_text).size(), ocr_words.size());
  const Timed ocr_plan = time_plan(widget, page, ocr_text, ocr_words, &cache, rounds);
  std::printf("OCR boxes, OCR speech: plan %.2f ms (%zu entries)\n", ocr_plan.ms, ocr_plan.entries);
  // The spoken text from the text layer against the OCR boxes (the alignment on two texts).
  const Timed mixed_plan = time_plan(widget, page, text, words, &cache, rounds);
  std::printf("OCR boxes with text-layer speech: plan %.2f ms\n", mixed_plan.ms);
  double align_plan_ms = 0;
  {
    const std::vector<TtsOcrItem> items = tts_ocr_items(cache.word_rects(boxes_key));
    const double s = now_ms();
    for (int k = 0; k < rounds; ++k) _tts_rects_by_token_search(ocr_words, items);
    std::printf("windowed token search alone: %.2f ms\n", (now_ms() - s) / rounds);
    // The character alignment alone, on a part of the page small enough for its size limit.
    std::u32string ocr_chars;
    for (const TtsOcrItem& it : items) ocr_chars += tts_code_points(it.text);
    const long long product = static_cast<long long>(tts_code_points(ocr_text).size()) * ocr_chars.size();
    std::printf("alignment size %lld (limit %lld): %s\n", product, TTS_ALIGN_MAX_CHAR_PRODUCT,
                product <= TTS_ALIGN_MAX_CHAR_PRODUCT ? "aligned" : "windowed search used");
    // The text layer's speech (which differs from the OCR text) cut to fit the limit.
    const std::u32string spoken_all = tts_code_points(text);
    // Rounding down keeps the product within the limit: with a limit of 1,000,000 and 2,000 OCR
    // characters, at most 500 spoken ones are kept. The lower bound of 1 avoids a division by zero
    // when no box holds text.
    const size_t fit = std::min(spoken_all.size(), static_cast<size_t>(TTS_ALIGN_MAX_CHAR_PRODUCT / std::max<size_t>(1, ocr_chars.size())));
    const QString part_text = tts_from_code_points(spoken_all.substr(0, fit));
    const TTSWordBoundaryList part_words = words_of(part_text);
    const double a = now_ms();
    std::optional<TtsRectEntries> aligned;
    for (int k = 0; k < rounds; ++k) aligned = _tts_rects_by_char_alignment(part_text, part_words, items);
    const double align_ms = (now_ms() - a) / rounds;
    // Built again outside the timed rounds, just to report the ratio and the step count.
    SequenceMatcher m(tts_code_points(part_text), ocr_chars, TTS_ALIGN_MAX_MATCHER_STEPS);
    m.finished();
    std::printf("alignment of %zu spoken with %zu OCR characters: %.2f ms, ratio %.2f, %s, matcher steps %lld\n", fit,
                ocr_chars.size(), align_ms, m.ratio(), aligned ? "accepted" : "rejected", m.steps());
    align_plan_ms = align_ms;
  }

  // The tick: the text-layer plan drawn at every 40 ms step of the page's audio.
  TTSHighlight h;
  h.set_text(text);
  TTSPlanContext c;
  c.boundaries = &words;
  c.widget = &widget;
  c.playing_page = page;
  h.plan_before_play(c);
  // The last cue's end stands for the audio length. Without cues it is 0 and the loop still runs
  // one tick, at 0 ms.
  const qint64 audio_ms = h.cues().empty() ? 0 : h.cues().back().end_ms;
  int ticks = 0;
  double tick_total = 0, tick_worst = 0, paint_total = 0;
  // The end itself counts: 120 ms of audio gives ticks at 0, 40, 80 and 120.
  for (qint64 ms = 0; ms <= audio_ms; ms += 40) {
    const double s = now_ms();
    h.update_highlight(ms, page);
    const double e = now_ms() - s;
    tick_total += e;
    tick_worst = std::max(tick_worst, e);
    // The repaint is timed apart from the highlight update, so a slow paint doesn't show up as a
    // slow tick.
    const double p = now_ms();
    QApplication::processEvents();
    paint_total += now_ms() - p;
    ++ticks;
  }
  const double tick_us = ticks ? tick_total * 1000.0 / ticks : 0;
  std::printf("tick: %d ticks, mean %.1f us, worst %.1f us; event loop after a tick (paint) mean %.1f us\n", ticks,
              tick_us, tick_worst * 1000.0, ticks ? paint_total * 1000.0 / ticks : 0);
  // The slowest plan decides the summary. Recognition and the windowed search alone stay out of
  // it.
  const double plan_ms = std::max({text_plan.ms, ocr_plan.ms, mixed_plan.ms, align_plan_ms});
  // Rounded up, so a plan of 0.2 ms prints as 1 and not as 0.
  std::printf("plan_ms=%.0f tick_us=%.0f\n", std::ceil(plan_ms), std::ceil(tick_us));
  return 0;
}
