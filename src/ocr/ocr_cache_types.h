// Value types shared by every OCR path: pixel and PDF boxes, page results, cache maps and entries.
#pragma once

#include "ocr/ocr_pixel_rect.h"
#include "ocr/cloud_ocr_types.h"

#include <QMetaType>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/json_file.h"

// A box in image pixels, origin top left, y downwards. `has_text` false is the bare
// four-number form (left, top, width, height).

// A box in PDF points, origin bottom left, y upwards.
struct OcrPdfRect {
  QString text;
  double l = 0;
  double b = 0;
  double r = 0;
  double t = 0;
};

// The outcome of recognising one page, as the page-OCR worker and the exports hand it back.
struct OcrPageResult {
  bool ok = true;
  QString text;             // in the form the job's receiver reads (one line unless the format is kept)
  QString recognised_text;  // as recognised, with its lines, for the cache; empty: as text
  int rotation = 0;         // the view's turn the page was drawn at (degrees), part of its key
  bool cache_hit = false;
  std::vector<OcrPixelRect> word_rects_pixels;  // pixels of the page render
  int img_h = 0;                                // 0: unknown
  int ocr_dpi = 0;                              // 0: unknown
  std::optional<double> coord_dpi;              // effective DPI of the render
  QString ocr_source;                           // "local" or "cloud"; empty: not given
  QString err;                                  // only when ok is false
  // A cloud recognition that failed: the text stays empty as for "no text", and this says
  // why, so a caller can tell the two apart. Never carries a token.
  std::optional<CloudOcrError> cloud_error;
};

// (page, result) pairs of one export flush.
using OcrPageResultItems = std::vector<std::pair<int, OcrPageResult>>;

// One document's cache: a JSON object {OcrCacheKey: OcrCacheRecord}, in insertion order.
// Records are kept as stored (older files hold other forms), so they round-trip untouched.
using OcrCacheMap = OrderedJson;

// Key of the highlight box caches: (document identity, 0-based page).
using OcrRectCacheKey = std::pair<QString, int>;

// A stored entry as every reader sees it, whatever form it was stored in.
struct OcrCacheEntry {
  QString text;  // trimmed
  std::vector<OcrPixelRect> word_rects_pixels;
  int img_h = 0;
  std::optional<double> coord_dpi;
  OrderedJson metadata = OrderedJson::object();
};

// What tells two same-named documents apart: the source file's size and its page count.
// A copied or moved document keeps both, so it keeps its cache.
struct OcrSourceFingerprint {
  qint64 file_size = -1;
  int page_count = 0;
  bool operator==(const OcrSourceFingerprint& o) const {
    return file_size == o.file_size && page_count == o.page_count;
  }
  bool operator!=(const OcrSourceFingerprint& o) const { return !(*this == o); }
};

// normalize_text_spacing, handed in by the caller.
using OcrTextFormatter = std::function<QString(const QString&)>;

Q_DECLARE_METATYPE(OcrPageResult)
Q_DECLARE_METATYPE(OcrPageResultItems)

// Once at start-up, before results travel through queued signals.
inline void register_ocr_page_result_metatypes() {
  qRegisterMetaType<OcrPageResult>("OcrPageResult");
  qRegisterMetaType<OcrPageResultItems>("OcrPageResultItems");
}
