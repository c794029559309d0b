// Hit rectangles of a search in page points: character boxes from a page's text layer, and
// word runs from OCR boxes put in reading order. Pure rules, tested by case tables.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/page_text.h"
#include "core/pdfium.h"
#include "ocr/ocr_pixel_rect.h"

// Most hits a page gives, by every rectangle routine.
constexpr int SEARCH_MAX_HITS_PER_PAGE = 30;
// A text-layer page stops collecting character boxes at this many per allowed hit.
constexpr int SEARCH_CHAR_BOXES_PER_HIT = 4;
// Longest run of OCR words one hit may span.
constexpr int SEARCH_OCR_MAX_SPAN_WORDS = 24;
// Two OCR columns: the smaller side holds at least this share of the larger and 2 words.
constexpr double SEARCH_OCR_TWO_COLUMN_MIN_SHARE = 0.12;
constexpr int SEARCH_OCR_TWO_COLUMN_MIN_WORDS = 2;
// Line grouping of OCR words: the tolerance is the larger of 8 px and 0.55 × median height.
constexpr double SEARCH_OCR_LINE_MIN_TOLERANCE_PX = 8.0;
constexpr double SEARCH_OCR_LINE_TOLERANCE_FACTOR = 0.55;
constexpr double SEARCH_OCR_DEFAULT_WORD_HEIGHT_PX = 12.0;

// The keyword as typed, then its lower-case, upper-case and title-case forms, each once and
// never empty.
QStringList _search_case_forms(const QString& keyword);
// Title case: the first cased letter of each run of cased letters upper, the others lower.
QString _search_title_case(const QString& text);

// What the text-layer routine needs of a page (a fake in tests).
struct SearchTextLayer {
  std::function<int()> char_count;
  // The first hit of `form` from character `start`: (first character, count); nullopt for none.
  std::function<std::optional<std::pair<int, int>>(const QString& form, int start)> find_from;
  std::function<std::optional<PdfRect>(int index)> char_box;
};

// One box per character of each distinct hit, for at most max_hits hits; empty on any failure.
QVector<PdfRect> _extract_search_rects_in(const SearchTextLayer& layer, const QString& keyword,
                                          int max_hits = SEARCH_MAX_HITS_PER_PAGE);
// The same on a page's text layer (a failed one: none).
QVector<PdfRect> _extract_search_rects(const PageText& page, const QString& keyword,
                                       int max_hits = SEARCH_MAX_HITS_PER_PAGE);

// PDFium's text search done again on a copy of a page's text (positions are then character
// indexes only where the text holds one unit per character): each unit lower-cased on its own,
// as PDFium compares; the needle split into words at blanks and around every character of a
// script written without blanks (CJK and the like), each such character a word of its own;
// a word's hit must follow the previous word's directly or after blanks only; each search goes
// on after the end of the last hit. Used where the page is not loaded again.
QString _text_layer_fold_case(const QString& text);
bool _text_layer_char_stands_alone(QChar c);
std::vector<QString> _text_layer_find_words(const QString& folded_needle);
// Every hit of `needle` in `folded_text`, in order, as (first unit, unit count); empty for a
// needle with a pair of surrogates (see _text_layer_find_supported).
QVector<PdfiumTextPage::Match> _text_layer_find_all(const QString& folded_text, const QString& needle);
// Whether a needle can be searched that way: every unit a character of its own.
bool _text_layer_find_supported(const QString& needle);

// A word box in image pixels (origin top left) to page points (origin bottom left), the
// image's top-left corner being the page's: s = 72 / ocr_dpi.
PdfRect _word_pixels_to_pdf_rect(double left, double top, double w, double h, double page_height_px, double ocr_dpi);

struct SearchOcrWordPdf {
  QString text;
  PdfRect rect;
};
// The words in reading order: one column, or all lines of the left column then the right's.
std::vector<SearchOcrWordPdf> _ordered_ocr_words_pdf_rects(const QVector<OcrPixelRect>& word_rects_pixels,
                                                           double page_height_px, double ocr_dpi);
// The shortest run inside words lo..hi that still holds the needle; the run itself when it
// does not.
std::pair<int, int> _shrink_span_to_minimal_match(const std::vector<SearchOcrWordPdf>& words, int lo, int hi,
                                                  const QString& needle, bool preserve_fmt);
// One rectangle per hit found in runs of words joined without separator (at most max_hits).
QVector<PdfRect> _search_highlight_rects_from_ocr_words(const QVector<OcrPixelRect>& word_rects_pixels,
                                                        double page_height_px, double ocr_dpi,
                                                        const QString& keyword, bool preserve_fmt,
                                                        int max_hits = SEARCH_MAX_HITS_PER_PAGE);
