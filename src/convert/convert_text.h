// Text files: decoding by trying encodings in a fixed order, the UTF-8 copy of a text file
// that is not UTF-8, and the page layout of plain text into a PDF.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "convert/conversion_cache.h"

// The decodings tried, in order.
extern const QStringList TXT_DECODE_ORDER;

struct DecodedText {
  QString text;
  QString encoding;  // one of TXT_DECODE_ORDER
};

// One strict decoding of the whole input by name; nothing when any byte does not decode.
std::optional<QString> _decode_txt_strict(const QByteArray& raw, const QString& encoding);

// The first decoding of TXT_DECODE_ORDER that takes the whole input, with its name; when
// none does, GB18030 with the undecodable bytes dropped, named "gb18030". Never fails.
DecodedText _decode_txt_content(const QByteArray& raw_bytes);

// The path to convert a text file from: the file itself when it is UTF-8, else its UTF-8 copy
// in olven_text_utf8_cache (written when missing or empty). Never fails: on any failure the
// file's own absolute path.
QString _prepare_txt_for_open(const QString& txt_path);

// The text layout: A4 with 56 pt margins, 14 pt type; a hard-wrapped file (most lines wider
// than the text width) gets the largest size, in 0.5 pt steps down to 10 pt, at which its
// 90th-percentile line fits, so its lines do not break into a full line and an orphan.
constexpr double TXT_LAYOUT_FONT_SIZE_PT = 14;
constexpr double TXT_LAYOUT_MIN_FONT_SIZE_PT = 10;
constexpr double TXT_LAYOUT_FONT_STEP_PT = 0.5;
constexpr double TXT_LAYOUT_MARGIN_PT = 56;
constexpr double TXT_LAYOUT_PAGE_WIDTH_PT = 595;
constexpr double TXT_LAYOUT_TEXT_WIDTH_PT = TXT_LAYOUT_PAGE_WIDTH_PT - 2 * TXT_LAYOUT_MARGIN_PT;
// Measured widths and the layout's own may differ by kerning and rounding.
constexpr double TXT_LAYOUT_FIT_SLACK_PT = 1;

// The width in em of each line that is not blank, as the layout sets it: MuPDF's advances
// of the Story's sans-serif font (Helvetica) and of the fallback font MuPDF picks for the
// characters it lacks (Noto Sans CJK for Chinese). Where MuPDF cannot measure, an estimate
// that errs wide: 1 em for East Asian wide characters, 0.6 em for the others.
std::vector<double> txt_line_widths_em(const QString& text);
// The font size for lines of these widths (em) in a text width of `text_width_pt`: 14 pt unless
// more than half the lines are wider than the text at 14 pt; then the largest step down to 10 pt
// at which the 90th-percentile line fits; 14 pt when even 10 pt does not fit it (long
// paragraphs on one line each, not a hard-wrapped file).
double txt_fit_font_size(std::vector<double> line_widths_em, double text_width_pt = TXT_LAYOUT_TEXT_WIDTH_PT);
// The font size the layout uses for this text.
double txt_layout_font_size(const QString& text);

// The HTML the text is laid out from: one paragraph per line, blank lines kept, spaces kept.
QByteArray txt_to_story_html(const QString& text);
// The same in parts of about `max_part_chars` characters of HTML each (whole lines; 0: one
// part), laid out one after the other so the layout's cost stays linear in the text's length.
std::vector<QByteArray> txt_to_story_html_parts(const QString& text, int max_part_chars);
constexpr int TXT_STORY_PART_CHARS = 8192;
extern const char* const TXT_STORY_CSS;

// Lays a text file out into a PDF at `temp_pdf_path` (overwritten), with the progress of the
// MuPDF formats. Used by the MuPDF conversion for .txt sources.
ConversionResult _convert_txt_to_pdf(const QString& txt_path, const QString& temp_pdf_path,
                                     ConversionProgress* progress);
