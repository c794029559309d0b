// Background high-quality render jobs (worker thread): one page or a facing pair through the
// page renderer, the visible band first.
#include "view/hq_render_workers.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "core/page_renderer.h"
#include "core/pdf_document.h"

namespace {

// The label as it showed, at its size, with the sharp band pasted over it. The rest is copied
// without smoothing: only the band is on screen and the whole page follows.
void compose_band(const HQRenderRequest& request, HQRenderResult& result) {
  const QSize label = request.label_size;
  // Multiplied as double, so a huge label cannot overflow int before the area test.
  const double area = static_cast<double>(label.width()) * label.height();
  // On an early return band_composed stays false and the image is still the bare band, so the
  // receiver can tell that pasting remains to be done.
  if (request.backdrop.isNull() || label.isEmpty() || area > SAFE_RENDER_MAX_AREA_PX) return;
  const auto strip_size = stretched_size(result.image.size(), stretch_ratio(result.target_zoom, result.render_zoom));
  if (!strip_size) return;
  QImage band = result.image;
  // The caps can hold render_zoom below target_zoom, so the band is brought to the label's scale
  // before pasting.
  if (band.size() != *strip_size) band = band.scaled(*strip_size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QImage canvas(label, QImage::Format_ARGB32_Premultiplied);
  if (canvas.isNull() || band.isNull()) return;
  canvas.fill(Qt::transparent);
  {
    // The inner block ends the painter before the canvas is moved into the result.
    QPainter painter(&canvas);
    if (request.backdrop_stretched) {
      painter.drawImage(QRect(QPoint(0, 0), label), request.backdrop);
    } else {
      painter.drawImage(0, 0, request.backdrop);
    }
    // The clamp keeps the band's first row inside the label; the isEmpty test above ensures the
    // upper bound is not below 0.
    painter.drawImage(0, std::clamp(result.strip_v0, 0, label.height() - 1), band);
  }
  result.image = std::move(canvas);
  result.band_composed = true;
  result.label_size = label;
}

HQRenderResult run_hq(const HQRenderRequest& request, const CancelToken& token, bool dual) {
  const QString prefix = dual ? QStringLiteral("双页HQ后台渲染失败: ") : QStringLiteral("单页HQ后台渲染失败: ");
  HQRenderResult result;
  // Filled in before the early returns, so even a result with a null image tells which request it
  // answers.
  result.page_index = request.page_index;
  result.rotation = request.rotation;
  result.target_zoom = request.target_zoom;
  result.request_id = request.request_id;
  if (token.cancelled()) throw JobCancelled();
  if (!request.pdf_doc) return result;
  const PDFDocument& doc = *request.pdf_doc;
  const int count = doc.get_page_count();
  if (request.page_index < 0 || request.page_index >= count) return result;
  // The last page of a dual view may stand alone: with 5 pages, index 4 gives 5 < 5, so there is
  // no right page although r.pair stays true.
  result.has_right_page = dual && request.page_index + 1 < count;

  PageRenderRequest r;
  r.document = request.pdf_doc;
  r.first_page = request.page_index;
  r.pair = dual;
  r.rotation = request.rotation;
  r.zoom = request.target_zoom;
  r.caps = RenderCaps{static_cast<int>(request.edge_cap_px), request.area_cap_px};
  r.cancel = token;
  r.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  if (request.visible_band) {
    const auto left_pt = doc.page_size(request.page_index);
    const auto right_pt = result.has_right_page ? doc.page_size(request.page_index + 1) : std::nullopt;
    // A band cuts both pages at the same rows only when they are equally tall.
    const bool same_height = !result.has_right_page ||
                             (left_pt && right_pt && std::abs(left_pt->height() - right_pt->height()) <= 1e-6);
    // Without a crop the whole page or pair is rendered, even though a band was requested.
    if (left_pt && same_height) r.crop_pt = hq_band_crop_pt(request.visible_band, *left_pt, request.rotation);
  }
  PageRenderResult rendered = render_pages(r);
  // Cancellation is tested before other errors, so a cancelled job is not reported as a failure.
  // The second token check discards an image that was finished after the request was cancelled.
  if (rendered.error == PageRenderError::Cancelled || token.cancelled()) throw JobCancelled();
  if (!rendered.ok()) throw JobError(prefix + rendered.message, static_cast<int>(rendered.error));
  const RenderedPageInfo& left = rendered.pages.front();
  if (left.size_readable) result.page_pt = left.size_pt;
  result.bbox = left.bbox;
  result.render_zoom = rendered.capped_zoom;
  result.image = std::move(rendered.image);
  // Follows what the renderer did, not what was asked, since a requested band may have ended as a
  // full render.
  result.strip_mode = rendered.cropped;
  // The dereference relies on crop_pt being set only when visible_band holds a value.
  result.strip_v0 = rendered.cropped ? request.visible_band->top : 0;
  result.strip_v1 = rendered.cropped ? request.visible_band->bottom : 0;
  if (dual) {
    result.left_cell = rendered.layout.left;
    result.right_cell = rendered.layout.right;
  }
  // Comes last because compose_band reads the image, both zooms and strip_v0 from the result, then
  // replaces the image with the whole label.
  if (result.strip_mode) compose_band(request, result);
  return result;
}

}  // namespace

void register_hq_render_metatypes() {
  // The static initialiser runs once, so repeated calls register nothing again.
  static const int id = qRegisterMetaType<HQRenderResult>("HQRenderResult");
  Q_UNUSED(id);
}

double hq_safe_render_zoom(std::optional<QSizeF> page_pt, double target_zoom, int rotation, double edge_cap_px,
                           double area_cap_px) {
  // The cast drops any fraction of the edge cap, as run_hq does, so both work with the same
  // integer limit.
  return safe_single_render_zoom(page_pt, target_zoom, rotation, static_cast<int>(edge_cap_px), area_cap_px);
}

double hq_safe_render_zoom_dual(std::optional<QSizeF> left_pt, std::optional<QSizeF> right_pt, bool has_right,
                                double target_zoom, int rotation, double edge_cap_px, double area_cap_px) {
  return safe_dual_render_zoom(left_pt, right_pt, has_right, target_zoom, rotation, static_cast<int>(edge_cap_px),
                               area_cap_px);
}

std::optional<QRectF> hq_band_crop_pt(const std::optional<VisibleBand>& band, QSizeF page_pt, int rotation) {
  if (!band || rotation != 0) return std::nullopt;
  const auto trims = hq_band_trims(*band, page_pt.height());
  if (!trims) return std::nullopt;
  // The trims are points cut from the top and bottom: a 600 by 800 page with trims 100 and 200
  // gives a crop at y 100, 600 wide and 500 high.
  return QRectF(0, trims->top, page_pt.width(), page_pt.height() - trims->top - trims->bottom);
}

std::optional<QRect> hq_band_crop_px(const std::optional<VisibleBand>& band, QSizeF page_pt, double scale,
                                     int rotation) {
  const auto crop = hq_band_crop_pt(band, page_pt, rotation);
  if (!crop) return std::nullopt;
  // The full render size at this scale is needed first, because the crop in points is converted to
  // pixels against it.
  const auto full = pdf_render_full_size(page_pt.width(), page_pt.height(), scale, rotation);
  if (!full) return std::nullopt;
  return crop_points_to_pixels(*crop, *full, scale);
}

HQRenderResult SinglePageHQRenderWorker::run(const HQRenderRequest& request, const CancelToken& token) {
  return run_hq(request, token, false);
}

HQRenderResult DualPageHQRenderWorker::run(const HQRenderRequest& request, const CancelToken& token) {
  return run_hq(request, token, true);
}
