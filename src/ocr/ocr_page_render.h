// Pictures of pages for recognition, through the one page renderer.
#pragma once

#include <QRectF>
#include <QString>

#include <functional>
#include <optional>

#include "core/page_renderer.h"

// The request for one page at `scale` pixels per point. A crop (in points of the rotated page
// from its top-left corner) is drawn alone and refused beyond the renderer's memory caps; a
// whole page has its scale lowered to fit them. The locks are taken in slices so the GUI keeps
// its turn. The caller sets the document (or a private handle) and the cancel token.
PageRenderRequest ocr_page_render_request(int page_index, int rotation, double scale,
                                          std::optional<QRectF> crop_pt = std::nullopt);

// How OCR draws a request; empty: render_pages. Tests count or record the requests.
using OcrPageRenderer = std::function<PageRenderResult(const PageRenderRequest&)>;
// Any thread; never throws.
PageRenderResult render_page_for_ocr(const OcrPageRenderer& renderer, const PageRenderRequest& request);
// The failure of a render for people.
QString ocr_render_failure_text(const PageRenderResult& rendered);
