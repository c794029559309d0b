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
  QString encoding;  // one of TXT_DECODE_ORDER, "utf-32", or the encoding the detector named
};

// One strict decoding of the whole input by name; nothing when any byte does not decode.
std::optional<QString> _decode_txt_strict(const QByteArray& raw, const QString& encoding);

// The decoding of a text file, with its name. Valid UTF-8 ("utf-8-sig"); UTF-32 ("utf-32");
// UTF-16 behind a byte-order mark ("utf-16"); UTF-8 with a few bad bytes, each replaced by
// U+FFFD ("utf-8"); UTF-16 without a mark, little-endian ("utf-16") before big-endian
// ("utf-16-be"), only when its zero bytes say so, or when it gives mostly the characters
// documents use and GB18030 fails or the bytes are not GB's shape while UTF-16 gives common
// Chinese characters; then the charset detector's answer when it names an encoding outside
// the GB family that reads the whole input as a document (its name in lower case: "big5",
// "shift_jis", "cp949", "windows-1251"...); then "gb18030", "gbk", and when none takes the
// whole input, GB18030 with the undecodable bytes dropped, named "gb18030". Never fails.
DecodedText _decode_txt_content(const QByteArray& raw_bytes);

// The parts of the guess, for tests.
bool txt_has_utf16_bom(const QByteArray& raw);
// Most code units have a zero high byte (in this byte order) and hardly any a zero low byte.
bool txt_zero_bytes_look_like_utf16(const QByteArray& raw, bool big_endian);
// Letters, digits, punctuation and spaces of the scripts documents are written in (Latin,
// Greek, Cyrillic, CJK, kana, Hangul, full-width forms).
bool txt_is_document_char(uint cp);
// At least 95 % of the characters are document characters.
bool txt_mostly_document_chars(const QString& text);
// UTF-32 by its byte-order mark, or without one when every unit is a code point and the text
// reads as a document; nothing otherwise.
std::optional<QString> txt_decode_utf32(const QByteArray& raw);
// Two-byte sequences of the bytes read as GB: all, those in GB2312's rows, and those among
// its punctuation and first-level characters.
struct GbByteShape {
  qint64 pairs = 0;
  qint64 gb2312 = 0;
  qint64 common = 0;
};
GbByteShape txt_gb_byte_shape(const QByteArray& raw);
// 90 % of the pairs in GB2312 and 80 % common, or all but one: what GB text looks like.
bool txt_gb_shape_is_chinese(const GbByteShape& shape);
// Of the first 4,096 characters' CJK ideographs, the share that are common characters
// (GB2312's first level or Big5's common set); 0 without any.
double txt_common_cjk_share(const QString& text);
// The charset detector's answer in lower case ("big5", "windows-1251"); empty when it has none.
QString txt_detect_charset(const QByteArray& raw);
struct Utf8Scan {
  qint64 multibyte = 0;  // well-formed sequences of two to four bytes
  qint64 invalid = 0;    // bytes that begin no well-formed sequence
};
Utf8Scan txt_scan_utf8(const QByteArray& raw);
// Many good multi-byte sequences and at most a few bad bytes (8, or one in 10,000).
bool txt_is_utf8_with_few_bad_bytes(const Utf8Scan& scan, qint64 size);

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
// Where the piece of the line text[begin, end) that begins at `begin` ends: `end` when the line
// is at most `max_piece_chars` long, else after the last space or CJK character within the
// piece's last eighth (or at the limit, never inside a surrogate pair).
int txt_long_line_piece_end(const QString& text, int begin, int end, int max_piece_chars);
extern const char* const TXT_STORY_CSS;
// MuPDF's layout breaks a line only at spaces and between CJK characters: a longer run without
// either (a log line, base64, a URL) would run past the margin and off the page. Such a run of
// more than STORY_UNBROKEN_RUN_CHARS characters gets a zero-width space, which the layout
// breaks at and does not draw, after every STORY_RUN_BREAK_EVERY characters.
constexpr int STORY_UNBROKEN_RUN_CHARS = 24;
constexpr int STORY_RUN_BREAK_EVERY = 4;
QString story_break_long_runs(const QString& text);
// The same for the text of every <pre> element of an HTML body (tags and character references
// kept whole).
QString story_break_long_runs_in_pre(const QString& html);

// The progress label while a text is laid out: the page it is on and the share of the text
// done (parts laid out of all parts, cut to a whole percent).
QString txt_layout_progress_label(int page, size_t parts_done, size_t parts);
constexpr int TXT_PROGRESS_INTERVAL_MS = 200;

// Lays a text file out into a PDF at `temp_pdf_path` (overwritten), with the progress of the
// MuPDF formats. Used by the MuPDF conversion for .txt sources.
ConversionResult _convert_txt_to_pdf(const QString& txt_path, const QString& temp_pdf_path,
                                     ConversionProgress* progress);
