// How OCR gets a picture of a page. OCR sits below the page view, whose one page renderer
// makes every picture, so the view hands OCR a render function (view/ocr_page_source.h).
#pragma once

#include <QImage>
#include <QRectF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "core/job_runner.h"

class PDFDocument;
class PdfiumDocument;

// One page to render for recognition.
struct OcrPageRenderRequest {
  // The open document (its lock is taken around the render)...
  std::shared_ptr<PDFDocument> document;
  // ...or a worker's private handle, which takes no document lock.
  std::shared_ptr<PdfiumDocument> handle;
  int page_index = 0;
  int rotation = 0;    // degrees
  double scale = 1.0;  // pixels per point
  // Only this part of the page, in points of the rotated page from its top-left corner. A
  // crop is drawn alone and refused beyond the renderer's memory caps; none: the whole page,
  // its scale lowered to fit the caps.
  std::optional<QRectF> crop_pt;
  CancelToken cancel;
};

struct OcrPageRenderOutcome {
  QImage image;   // RGB; null when the render failed
  QString error;  // for people, when it failed
};

// Any thread; never throws.
using OcrPageRenderFunction = std::function<OcrPageRenderOutcome(const OcrPageRenderRequest&)>;
