// Pictures of pages for recognition, through the one page renderer.
#include "ocr/ocr_page_render.h"

PageRenderRequest ocr_page_render_request(int page_index, int rotation, double scale, std::optional<QRectF> crop_pt) {
  PageRenderRequest r;
  r.first_page = page_index;
  r.rotation = rotation;
  r.zoom = scale;
  r.caps = RenderCaps{};
  // A crop keeps its scale: only the crop is allocated, and one beyond the caps is refused.
  r.over_caps = crop_pt ? CapsPolicy::Refuse : CapsPolicy::LowerZoom;
  r.crop_pt = crop_pt;
  r.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  return r;
}

PageRenderResult render_page_for_ocr(const OcrPageRenderer& renderer, const PageRenderRequest& request) {
  return renderer ? renderer(request) : render_pages(request);
}

QString ocr_render_failure_text(const PageRenderResult& rendered) {
  return rendered.message.isEmpty() ? QStringLiteral("页面渲染失败") : rendered.message;
}
