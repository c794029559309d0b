// An OCR box in image pixels from the top-left corner, shared by every OCR engine and cache.
#pragma once

#include <QString>

struct OcrPixelRect {
  QString text;
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  // False for a bare box stored without text (the older four-number form).
  bool has_text = true;
};

inline bool operator==(const OcrPixelRect& a, const OcrPixelRect& b) {
  return a.text == b.text && a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height &&
         a.has_text == b.has_text;
}
inline bool operator!=(const OcrPixelRect& a, const OcrPixelRect& b) { return !(a == b); }
