// Uniform fonts in a Word document: the math font in the settings, the default run font in
// the styles, and an explicit font on every math and text run of the body.
#pragma once

#include <QByteArray>
#include <QString>

constexpr const char* OLVEN_WORD_EXPORT_FONT = "Cambria Math";
constexpr const char* OLVEN_WORD_EXPORT_MATH_FONT = "Cambria Math";
// Half-points (11 pt); written only where a default run format is inserted.
constexpr const char* OLVEN_WORD_EXPORT_FONT_SIZE_HALF_PT = "22";
constexpr const char* OLVEN_WORD_OOXML_W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* OLVEN_WORD_OOXML_M_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";
// The rewritten package is written beside the document under this suffix, then renamed over it.
constexpr const char* OLVEN_WORD_FONT_PATCH_TMP_SUFFIX = ".fonttmp";

// w:ascii="F" w:eastAsia="F" w:hAnsi="F" w:cs="F"
QString _word_export_font_rfonts_attrs(const QString& font);

// The text patches; pure, and applying one twice gives the same text as once.
QString _patch_word_settings_math_font(const QString& settings_xml, const QString& math_font);
QString _patch_word_styles_body_font(const QString& styles_xml, const QString& body_font);
// Math runs get the run properties beside their math properties:
// <m:r><m:rPr>…</m:rPr><w:rPr>…</w:rPr><m:t>, the order of the Office math schema.
QString _patch_word_document_math_run_fonts(const QString& document_xml, const QString& math_font);
QString _patch_word_document_body_run_fonts(const QString& document_xml, const QString& body_font);
// Both on the document's UTF-8 bytes in one pass each, math runs first; a null font skips its pass.
QByteArray _patch_word_document_run_fonts_utf8(const QByteArray& document_xml, const QString& body_font,
                                               const QString& math_font);

enum class WordFontPatchErrorKind { None, ReadFailed, InvalidUtf8, WriteFailed };

struct WordFontPatchResult {
  WordFontPatchErrorKind kind = WordFontPatchErrorKind::None;
  bool changed = false;  // the file was rewritten
  QString error;         // for people
  bool ok() const { return kind == WordFontPatchErrorKind::None; }
};

// Patches word/settings.xml, word/styles.xml and word/document.xml of the .docx in place.
// Every other entry keeps its name, order, date, compression method and compressed bytes.
// Nothing changed: the file is not touched. On failure the document stays as it was.
WordFontPatchResult _harmonize_word_export_fonts(const QString& docx_path,
                                                 const QString& body_font = QString::fromLatin1(OLVEN_WORD_EXPORT_FONT),
                                                 const QString& math_font = QString::fromLatin1(OLVEN_WORD_EXPORT_MATH_FONT));
