// Speech text and OCR text spacing normalisation: pure functions, safe on any text, any thread.
#pragma once

#include <QString>

#include <optional>

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// CJK ideographs: extension A, the unified block and the compatibility block.
inline constexpr CodePointRange _CJK_CHAR_CLASS[] = {
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xF900, 0xFAFF},
};

struct LatexUnitSuperscript {
    const char* unit;  // lower case
    int exponent;
    const char32_t* spoken;
};

// Spoken Chinese for the common area and volume units.
inline constexpr LatexUnitSuperscript _LATEX_UNIT_SUP_CN[] = {
    {"m", 2, U"平方米"},
    {"m", 3, U"立方米"},
    {"km", 2, U"平方千米"},
    {"cm", 2, U"平方厘米"},
    {"mm", 2, U"平方毫米"},
    {"dm", 2, U"平方分米"},
    {"hm", 2, U"公顷"},
    {"cm", 3, U"立方厘米"},
    {"mm", 3, U"立方毫米"},
    {"km", 3, U"立方千米"},
};

// Character classes.
bool _is_cjk_char(char32_t c);
bool _is_punctuation_or_symbol(char32_t c);
// False for a string that is not exactly one character (a surrogate pair counts as one).
bool _is_punctuation_or_symbol(const QString& ch);

// Page or OCR text to one clean line: markup and OCR noise removed, units spoken, list and
// contents breaks turned into full stops, white space fixed by script.
QString normalize_text_spacing(const QString& text, std::optional<bool> has_chinese = std::nullopt,
                               bool strip_markdown_images = true, bool strip_html_tags = true,
                               bool strip_latex_formulas = false);

// Recognised text as normalize_text_spacing tidies it, with its angle brackets, entities and
// element-like runs kept as the characters they are ("a < b > c", "<b>x</b>"): what the OCR
// cache keeps; a writer escapes it for its format.
QString normalize_recognised_text_spacing(const QString& text);

// The text sent to speech synthesis: control characters and formulas removed, then spacing.
QString normalize_text_for_edge_tts(const QString& text);

// True when nothing but white space is left for speech.
bool is_empty_for_edge_tts(const QString& text);

// The clean-up stage of normalize_text_spacing.
QString sanitize_text_for_edge_tts(const QString& text, bool strip_markdown_images = true,
                                   bool strip_html_tags = true, bool strip_latex_formulas = false);

// Drops formulas in dollars and LaTeX commands, then tidies what they leave behind.
QString _strip_latex_formulas_for_tts(const QString& text);

// Drops white space next to punctuation or symbols; white space between words stays.
QString strip_spaces_around_punctuation(const QString& text);

// Blank lines, contents lines and numbered items become full stops; other breaks a space.
QString _preserve_cjk_list_and_toc_breaks(const QString& text);

// Units with exponents (m^2, $\mathrm{cm}^{3}$) as spoken Chinese.
QString _replace_latex_unit_superscripts(const QString& text);

// Exponents in Chinese: 0..99 in characters, anything else in decimal digits.
QString _mandarin_cn_for_small_positive_int(long long n);

// HTML character references (named, decimal, hexadecimal) decoded as HTML5 does.
QString _unescape_html(const QString& text);

// Control characters other than tab, line feed and carriage return removed.
QString _remove_tts_control_characters(const QString& text);
