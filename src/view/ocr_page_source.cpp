// Pages for OCR through the one page renderer.
#include "view/ocr_page_source.h"

#include <utility>

#include "core/page_renderer.h"

OcrPageRenderOutcome render_page_for_ocr(const OcrPageRenderRequest& request) {
  PageRenderRequest r;
  r.document = request.document;
  r.handle = request.handle;
  r.first_page = request.page_index;
  r.rotation = request.rotation;
  r.zoom = request.scale;
  r.caps = RenderCaps{};
  // A crop keeps its scale: only the crop is allocated, and one beyond the caps is refused.
  r.over_caps = request.crop_pt ? CapsPolicy::Refuse : CapsPolicy::LowerZoom;
  r.crop_pt = request.crop_pt;
  r.cancel = request.cancel;
  r.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  PageRenderResult rendered = render_pages(r);
  OcrPageRenderOutcome out;
  if (!rendered.ok()) {
    out.error = rendered.message.isEmpty() ? QStringLiteral("页面渲染失败") : rendered.message;
    return out;
  }
  out.image = std::move(rendered.image);  // RGB32: opaque, as both engines take it
  return out;
}

OcrPageRenderFunction ocr_page_render_function() { return &render_page_for_ocr; }
