// Where the spoken words sit on the page: rectangles per word boundary (or per character) from
// the page's OCR boxes, aligned by sequence matching or a windowed token search, or from the
// page's text layer. Positions count code points throughout.
#pragma once

#include <QString>
#include <QVector>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/page_text.h"
#include "core/pdfium.h"
#include "ocr/ocr_cache_types.h"
#include "readaloud/tts_rules.h"

class OcrCacheState;
class PDFDocument;
class PDFPageWidget;

// Entry i: the rectangles of word boundary i (or, without boundaries, of character i).
using TtsRectEntries = std::vector<QVector<PdfRect>>;

// The character alignment runs only while (spoken characters) × (OCR characters) stays
// within this, and its matcher never looks at more pairs of equal characters than this.
constexpr long long TTS_ALIGN_MAX_CHAR_PRODUCT = 2000000;
constexpr long long TTS_ALIGN_MAX_MATCHER_STEPS = TTS_ALIGN_MAX_CHAR_PRODUCT;
// Below this similarity the alignment is not trusted and the windowed search is used.
constexpr double TTS_ALIGN_MIN_RATIO = 0.18;

// Windowed token search: how far ahead of the cursor it looks.
constexpr int TTS_WINDOW_SEARCH_MIN = 60;
constexpr int TTS_WINDOW_SEARCH_MAX = 260;
constexpr double TTS_WINDOW_SEARCH_ITEM_FRACTION = 0.08;
constexpr int TTS_WINDOW_SEARCH_PER_CHAR = 6;
constexpr int TTS_WINDOW_START_MIN = 6;
constexpr int TTS_WINDOW_START_MAX = 28;
constexpr int TTS_WINDOW_RUN_MIN = 10;
constexpr int TTS_WINDOW_RUN_MAX = 42;
// A run's concatenation may grow this much past the target before the run gives up.
constexpr int TTS_WINDOW_RUN_SLACK_CHARS = 4;
// Confidences and thresholds of the windowed search.
constexpr double TTS_TOKEN_CONF_EQUAL = 1.0;
constexpr double TTS_TOKEN_CONF_CONTAINS = 0.92;
constexpr double TTS_TOKEN_CONF_RUN = 0.84;
constexpr double TTS_TOKEN_RUN_PENALTY_PER_CHAR = 0.03;
constexpr double TTS_TOKEN_RUN_MAX_PENALTY = 0.18;
constexpr double TTS_TOKEN_RUN_CONF_MIN = 0.45;
constexpr double TTS_TOKEN_RUN_CONF_MAX = 0.95;
constexpr int TTS_TOKEN_SHORT_CHARS = 2;
constexpr double TTS_TOKEN_THRESHOLD_SHORT = 0.62;
constexpr double TTS_TOKEN_THRESHOLD_LONG = 0.68;
// A short word must match as a contiguous substring; longer ones may carry a few extras.
constexpr int TTS_CONCAT_SUBSTRING_ONLY_BELOW = 4;
// Line grouping and the line consistency score.
constexpr double TTS_LINE_GROUP_HEIGHT_FACTOR = 0.6;
constexpr double TTS_LINE_ALLOWANCE_MIN = 2.0;
constexpr double TTS_LINE_ALLOWANCE_HEIGHT_FACTOR = 1.15;
constexpr double TTS_LINE_ALLOWANCE_LOOSE_FACTOR = 1.8;
constexpr double TTS_LINE_SCORE_LOOSE = 0.75;
constexpr double TTS_LINE_SCORE_SPREAD = 0.45;

// ---- text units ----

std::u32string tts_code_points(const QString& s);
QString tts_from_code_points(const std::u32string& s);
// The punctuation removed by the matching forms: ASCII punctuation and common CJK marks.
bool tts_is_match_punctuation(char32_t c);
bool tts_is_space(char32_t c);

// ---- helpers ----

// Stripped, lower-cased, without whitespace and punctuation.
QString _norm_token(const QString& s);
std::u32string _norm_token_u32(const std::u32string& s);
inline double _rect_center_y(const PdfRect& r) { return (r.b + r.t) / 2.0; }
inline double _rect_height(const PdfRect& r) { return r.t - r.b > 0 ? r.t - r.b : 0.0; }
// One union per text line, in the order the lines were first met from the top down.
QVector<PdfRect> _merge_rects_by_line(const QVector<PdfRect>& rects);
// 1.0 when the centres lie within one line's allowance, 0.75 within 1.8 of it, else 0.45.
double _line_consistency_score(const QVector<PdfRect>& rects);
bool _is_subsequence(const std::u32string& needle, const std::u32string& haystack);
bool _ocr_concat_matches_target(const std::u32string& target, const std::u32string& concat);

// The windowed search's sizes for N OCR items and a target of L characters.
struct TtsTokenWindows {
  int search = 0;  // W: items looked at for a single-item match
  int starts = 0;  // S: start positions tried for a run
  int run = 0;     // K: items a run may span
  bool operator==(const TtsTokenWindows& o) const { return search == o.search && starts == o.starts && run == o.run; }
};
TtsTokenWindows tts_token_windows(int item_count, int target_len);

// ---- the page's text layer ----

// What the text-layer paths read of a page: the page's text layer, fakes in tests.
using TtsTextLayer = TextLayer;

// The text page of one page of the document's shared handle; nullptr when it cannot be opened.
std::unique_ptr<TtsTextLayer> open_pdfium_tts_text_layer(const PDFDocument& doc, int page_index);
// The same from the handle itself; any thread (every call takes the PDFium lock).
std::unique_ptr<TtsTextLayer> open_pdfium_tts_text_layer(const std::shared_ptr<PdfiumDocument>& handle,
                                                         int page_index);

// The box of the character at `char_index` clamped into the page; the default when the page
// has no characters or the box cannot be read.
PdfRect _nearest_charbox_fallback(const TtsTextLayer& layer, int char_index, const PdfRect& default_rect);

// ---- the sources ----

// One OCR box as an item: (text, rect).
struct TtsOcrItem {
  QString text;
  PdfRect rect;
};
std::vector<TtsOcrItem> tts_ocr_items(const std::vector<OcrPdfRect>& boxes);

// Character alignment of the spoken text with the OCR text; nullopt when it does not run
// (too large, no OCR characters, matcher over its limit) or is not similar enough.
std::optional<TtsRectEntries> _tts_rects_by_char_alignment(const QString& text, const TTSWordBoundaryList& boundaries,
                                                           const std::vector<TtsOcrItem>& items);
struct Opcode;
// Which OCR character each of `spoken_len` spoken characters maps to: the matcher's opcodes
// applied in order (equal one to one, replace spread evenly, delete to the last OCR index).
std::vector<int> _tts_alignment_char_map(const std::vector<Opcode>& opcodes, int spoken_len, int ocr_len);
// The windowed token search: one entry per boundary.
TtsRectEntries _tts_rects_by_token_search(const TTSWordBoundaryList& boundaries, const std::vector<TtsOcrItem>& items);
// Text-layer word search: one entry per boundary.
TtsRectEntries _tts_rects_by_text_layer_words(const TtsTextLayer& layer, const TTSWordBoundaryList& boundaries);
// Per-character search for the spoken text: one entry per character.
TtsRectEntries _tts_rects_by_text_layer_chars(const TtsTextLayer& layer, const QString& text);

struct TtsCharRectSources {
  const TtsTextLayer* text_layer = nullptr;           // nullptr: no document or page
  const std::vector<OcrPdfRect>* ocr_boxes = nullptr;  // the page's OCR boxes, if any
  bool skip_text_layer = false;                       // OCR on with the cloud session
};
struct TtsCharRectsResult {
  std::optional<TtsRectEntries> entries;
  // Whether an OCR or text-layer path was taken (the page widget then records its fallbacks).
  bool took_path = false;
};
// Rectangle entries for the page: with boundaries exactly one per boundary; without them one
// per character. Nothing when no highlight can be made. Never throws.
TtsCharRectsResult build_tts_char_rects(const TtsCharRectSources& sources, const QString& text,
                                        const TTSWordBoundaryList* boundaries);

// ---- the page widget's side ----

// Text layer highlight is never used while OCR is on and the cloud session is active.
inline bool _skip_pdf_textlayer_tts_highlight(bool ocr_enabled, bool is_logged_in) {
  return ocr_enabled && is_logged_in;
}

// What the read-aloud highlight reads beside the page.
struct TtsHighlightPageSources {
  const OcrCacheState* ocr_cache = nullptr;
  bool ocr_enabled = false;
  bool is_logged_in = false;
};

// What laying out one page's highlight reads, copied on the GUI thread so that a worker can
// do the layout while the page's audio already plays.
struct TtsPageLayoutInput {
  std::shared_ptr<PdfiumDocument> handle;
  int page_index = 0;
  QString text;
  TTSWordBoundaryList boundaries;  // empty: none came
  std::vector<OcrPdfRect> ocr_boxes;
  bool skip_text_layer = false;
};
// What both plan steps ask of the page: the entries by word boundary (when there are
// boundaries) and, when those give none, by character of the text.
struct TtsPageLayout {
  std::optional<TtsRectEntries> by_words;
  std::optional<TtsRectEntries> by_chars;
  bool took_path = false;
};
// GUI thread: the input for a page of the widget's document; nullopt without a document.
std::optional<TtsPageLayoutInput> tts_page_layout_input(const PDFPageWidget& widget, int page_index, const QString& text,
                                                        const TTSWordBoundaryList* boundaries,
                                                        const TtsHighlightPageSources& sources);
// Any thread. Never throws.
TtsPageLayout lay_out_tts_page(const TtsPageLayoutInput& input);
// GUI thread, once a path was taken: the widget's fallback page height and zoom.
void record_tts_highlight_fallbacks(PDFPageWidget& widget, int page_index);

// The entries for `page_index` of the widget's document; records the widget's fallback page
// height and zoom whenever a path is taken.
std::optional<TtsRectEntries> build_tts_char_rects(PDFPageWidget& widget, int page_index, const QString& text,
                                                   const TTSWordBoundaryList* boundaries,
                                                   const TtsHighlightPageSources& sources);
// The page's cloud paragraph boxes; nullopt unless the page's boxes are paragraph boxes.
std::optional<std::vector<OcrPdfRect>> get_tts_paragraph_rects_pdf(PDFPageWidget& widget, int page_index,
                                                                   const OcrCacheState& ocr_cache);
// The page's OCR boxes in the cache (empty when none).
std::vector<OcrPdfRect> tts_page_ocr_boxes(const OcrCacheState& ocr_cache, const QString& filepath, int page_index);
bool tts_is_paragraph_page(const OcrCacheState& ocr_cache, const QString& filepath, int page_index);
