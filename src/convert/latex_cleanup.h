// Repairs of OCR LaTeX, delimiter normalisation of Markdown math, and formula-to-HTML helpers.
#pragma once

#include <QString>

// All functions are pure and may be called from any thread; none fails.

// The repaired TeX of one formula (trimmed; empty stays empty).
QString _clean_ocr_inline_latex(const QString& tex);
// "\left{" / "\right}" without their backslash get one.
QString _fix_ocr_latex_delimiter_braces(const QString& tex);
// Row breaks reduced to one backslash (or missing a brace after a fraction) inside aligned-like
// environments become proper row breaks.
QString _fix_ocr_latex_aligned_row_breaks(const QString& tex);
// x_a_b -> x_{a_b}, x^2^3 -> x^{2^3}: MathJax rejects doubled scripts.
QString _latex_fix_repeated_scripts_for_mathjax(const QString& tex);

// The HTML for one formula in the Story layout: MathML in a math-display div or math-inline
// span, or a math-fallback span with the escaped TeX when the converter rejects it. "" when
// the formula is empty.
QString _latex_to_mathml_for_story(const QString& tex, bool display);
// The HTML for one formula for MathJax in a browser: escaped TeX between \[ \] or \( \).
QString _latex_to_mathjax_for_html(const QString& tex, bool display);

// Full-width dollars to "$", \[..\] to $$..$$, \(..\) to $..$, every formula cleaned.
QString _normalize_markdown_math_for_export(const QString& md_text);

// Bare display environments set apart: for Word in "$$" lines, for HTML in "\[" "\]" lines.
QString _md_wrap_bare_latex_blocks_for_word(const QString& md_text);
QString _md_wrap_bare_latex_blocks(const QString& md_text);

// The five-character HTML escape (&, <, >, double and single quote).
QString _md_html_escape(const QString& text);
