// Pictures of pages for recognition, through the one page renderer.
#include "ocr/ocr_page_render.h"

#include <cmath>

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
  PageRenderResult out = renderer ? renderer(request) : render_pages(request);
  // The picture carries the resolution it was drawn at: the engine sizes its layout analysis
  // by it, and guessing it from the text loses lines.
  const double scale = out.scale > 0 ? out.scale : out.render_zoom > 0 ? out.render_zoom : request.zoom;
  if (out.ok() && !out.image.isNull() && scale > 0 && std::isfinite(scale)) {
    const int dots_per_metre = static_cast<int>(std::lround(scale * 72.0 / 0.0254));
    out.image.setDotsPerMeterX(dots_per_metre);
    out.image.setDotsPerMeterY(dots_per_metre);
  }
  return out;
}

QString ocr_render_failure_text(const PageRenderResult& rendered) {
  return rendered.message.isEmpty() ? QStringLiteral("页面渲染失败") : rendered.message;
}
