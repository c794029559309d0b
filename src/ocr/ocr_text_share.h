// How much of a page's known text a recognition kept: CJK characters and Latin words, counted
// as a whole and in their order.
#pragma once

#include <QString>
#include <QStringList>

// The units compared: every CJK character and every run of ASCII letters and digits (lower
// case), in the text's order; punctuation, spaces and line breaks do not count.
QStringList ocr_text_units(const QString& text);

struct OcrTextShare {
  int source = 0;    // units of the source text
  int kept = 0;      // of them found anywhere in the recognised text (as a multiset)
  int in_order = 0;  // the longest run of them found in the same order
  double kept_share() const { return source > 0 ? double(kept) / source : 1.0; }
  double in_order_share() const { return source > 0 ? double(in_order) / source : 1.0; }
};

struct OcrPageShare {
  OcrTextShare cjk;
  OcrTextShare latin;
};

// The recognised text against the source text, CJK and Latin apart.
OcrPageShare ocr_text_share(const QString& source, const QString& recognised);
