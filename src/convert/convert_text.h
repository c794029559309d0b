// Text files: decoding by trying encodings in a fixed order, the UTF-8 copy of a text file
// that is not UTF-8, and the page layout of plain text into a PDF.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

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

// The HTML the text is laid out from: one paragraph per line, blank lines kept, spaces kept.
QByteArray txt_to_story_html(const QString& text);
extern const char* const TXT_STORY_CSS;

// Lays a text file out into a PDF at `temp_pdf_path` (overwritten), with the progress of the
// MuPDF formats. Used by the MuPDF conversion for .txt sources.
ConversionResult _convert_txt_to_pdf(const QString& txt_path, const QString& temp_pdf_path,
                                     ConversionProgress* progress);
