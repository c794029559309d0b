// Our own LaTeX-to-MathML converter for the formulas that OCR services and Markdown files use.
#pragma once

#include <QString>

// Parser recursion deeper than this (each group, argument or environment takes two or three
// levels) rejects the formula: input from OCR services is outside input and must not run the
// stack out.
constexpr int LATEX_MATHML_MAX_DEPTH = 192;

struct LatexMathmlResult {
  bool ok = false;
  QString mathml;  // one <math ... display="inline"> element when ok
  QString error;   // why the formula was rejected
};

// Converts one formula (without delimiters). Rejects what it cannot parse: unbalanced braces,
// unknown commands, mismatched environments, \left without \right. Pure and thread-safe;
// linear in the input's length.
LatexMathmlResult latex_to_mathml(const QString& tex);
