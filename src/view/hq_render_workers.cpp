// Background high-quality render workers (run on their own threads).
#include "view/hq_render_workers.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "core/pdf_document.h"
#include "core/render_scale.h"

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

const QColor PAIR_BACKGROUND(0x40, 0x40, 0x40);

std::optional<QSizeF> readable_size(const PdfiumPage& page) {
  const QSizeF s(page.width(), page.height());
  if (!std::isfinite(s.width()) || !std::isfinite(s.height())) return std::nullopt;
  return s;
}

std::optional<PdfRect> readable_box(const PdfRect& r) {
  if (!std::isfinite(r.l) || !std::isfinite(r.b) || !std::isfinite(r.r) || !std::isfinite(r.t)) return std::nullopt;
  return r;
}

// Holds the document's lock, then the PDFium lock, in that order.
struct RenderLocks {
  explicit RenderLocks(PDFDocument& doc) : doc_lock(doc.pdf_access_lock), pdfium_lock(_PDFIUM_GLOBAL_LOCK) {}
  void release() {
    pdfium_lock.unlock();
    doc_lock.unlock();
  }
  Lock doc_lock;
  Lock pdfium_lock;
};

QImage render_band(const PdfiumPage& page, std::optional<QSizeF> size, double scale, int rotation,
                   const std::optional<VisibleBand>& band, bool* strip, QString* error) {
  PdfRenderOptions options;
  options.scale = scale;
  options.rotation = rotation;
  *strip = false;
  if (band && size) {
    try {
      options.crop = hq_band_crop_px(band, *size, scale, rotation);
      *strip = options.crop.has_value();
    } catch (...) {
      options.crop.reset();  // an unworkable band gives the whole page
    }
  }
  return render_pdf_page(page, options, error);
}

}  // namespace

void register_hq_render_metatypes() {
  static const int id = qRegisterMetaType<HQRenderResult>("HQRenderResult");
  Q_UNUSED(id);
}

double hq_safe_render_zoom(std::optional<QSizeF> page_pt, double target_zoom, int rotation, double edge_cap_px,
                           double area_cap_px) {
  return safe_single_render_zoom(page_pt, target_zoom, rotation, static_cast<int>(edge_cap_px), area_cap_px);
}

double hq_safe_render_zoom_dual(std::optional<QSizeF> left_pt, std::optional<QSizeF> right_pt, bool has_right,
                                double target_zoom, int rotation, double edge_cap_px, double area_cap_px) {
  return safe_dual_render_zoom(left_pt, right_pt, has_right, target_zoom, rotation, static_cast<int>(edge_cap_px),
                               area_cap_px);
}

std::optional<QRect> hq_band_crop_px(const std::optional<VisibleBand>& band, QSizeF page_pt, double scale,
                                     int rotation) {
  if (!band || rotation != 0) return std::nullopt;
  const auto trims = hq_band_trims(*band, page_pt.height());
  if (!trims) return std::nullopt;
  const auto full = pdf_render_full_size(page_pt.width(), page_pt.height(), scale, rotation);
  if (!full) return std::nullopt;
  // Whole pixels that cover the band: round the top down and the bottom up.
  const int top = std::clamp(static_cast<int>(std::floor(trims->top * scale)), 0, full->height() - 1);
  const int bottom =
      std::clamp(static_cast<int>(std::ceil((page_pt.height() - trims->bottom) * scale)), top + 1, full->height());
  if (top == 0 && bottom == full->height()) return std::nullopt;
  return QRect(0, top, full->width(), bottom - top);
}

HQRenderWorkerBase::HQRenderWorkerBase(HQRenderRequest request, QObject* parent)
    : QThread(parent), request_(std::move(request)) {
  register_hq_render_metatypes();
}

// ---- single page ----

double SinglePageHQRenderWorker::_safe_render_zoom(const PdfiumPage* page, double target_zoom, int rotation) const {
  std::optional<QSizeF> size;
  if (page) size = readable_size(*page);
  return hq_safe_render_zoom(size, target_zoom, rotation, request_.edge_cap_px, request_.area_cap_px);
}

void SinglePageHQRenderWorker::run() {
  try {
    if (isInterruptionRequested() || !request_.pdf_doc) return;
    HQRenderResult result;
    result.page_index = request_.page_index;
    result.rotation = request_.rotation;
    result.target_zoom = request_.target_zoom;
    result.request_id = request_.request_id;
    QString render_error;
    {
      RenderLocks locks(*request_.pdf_doc);
      const auto handle = request_.pdf_doc->handle();
      if (!handle || request_.page_index < 0 || request_.page_index >= handle->page_count()) return;
      auto page = handle->load_page(request_.page_index, &render_error);
      if (!page) {
        emit error(QStringLiteral("单页HQ后台渲染失败: ") + render_error);
        return;
      }
      result.page_pt = readable_size(*page);
      result.bbox = readable_box(page->bounding_box());
      result.render_zoom = _safe_render_zoom(page.get(), request_.target_zoom, request_.rotation);
      const double scale = clamp_pdfium_render_scale(page.get(), result.render_zoom, request_.rotation);
      result.image = render_band(*page, result.page_pt, scale, request_.rotation, request_.visible_band,
                                 &result.strip_mode, &render_error);
    }
    if (isInterruptionRequested()) return;
    if (result.image.isNull()) {
      emit error(QStringLiteral("单页HQ后台渲染失败: ") + render_error);
      return;
    }
    if (result.image.format() != QImage::Format_RGB32 && result.image.format() != QImage::Format_ARGB32)
      result.image = result.image.convertToFormat(QImage::Format_RGB32);
    if (isInterruptionRequested()) return;
    result.strip_v0 = result.strip_mode ? request_.visible_band->top : 0;
    emit finished(result);
  } catch (const std::exception& e) {
    emit error(QStringLiteral("单页HQ后台渲染失败: ") + QString::fromUtf8(e.what()));
  } catch (...) {
    emit error(QStringLiteral("单页HQ后台渲染失败: 未知错误"));
  }
}

// ---- facing pair ----

double DualPageHQRenderWorker::_safe_render_zoom_dual(const PdfiumPage* page1, const PdfiumPage* page2,
                                                      double target_zoom, int rotation) const {
  std::optional<QSizeF> left, right;
  if (page1) left = readable_size(*page1);
  if (page2) right = readable_size(*page2);
  return hq_safe_render_zoom_dual(left, right, page2 != nullptr, target_zoom, rotation, request_.edge_cap_px,
                                  request_.area_cap_px);
}

void DualPageHQRenderWorker::run() {
  try {
    if (isInterruptionRequested() || !request_.pdf_doc) return;
    PDFDocument& doc = *request_.pdf_doc;
    HQRenderResult result;
    result.page_index = request_.page_index;
    result.rotation = request_.rotation;
    result.target_zoom = request_.target_zoom;
    result.request_id = request_.request_id;
    QString render_error;
    QImage left_image, right_image;
    std::optional<QSizeF> right_pt;
    double scale = 1.0;
    bool left_strip = false;
    std::optional<VisibleBand> band = request_.visible_band;
    {
      RenderLocks locks(doc);
      const auto handle = doc.handle();
      if (!handle) return;
      const int count = handle->page_count();
      if (request_.page_index < 0 || request_.page_index >= count) return;
      result.has_right_page = request_.page_index + 1 < count;
      auto left = handle->load_page(request_.page_index, &render_error);
      std::unique_ptr<PdfiumPage> right;
      if (left && result.has_right_page) right = handle->load_page(request_.page_index + 1, &render_error);
      if (!left || (result.has_right_page && !right)) {
        emit error(QStringLiteral("双页HQ后台渲染失败: ") + render_error);
        return;
      }
      result.page_pt = readable_size(*left);
      result.bbox = readable_box(left->bounding_box());
      if (right) right_pt = readable_size(*right);
      result.render_zoom = _safe_render_zoom_dual(left.get(), right.get(), request_.target_zoom, request_.rotation);
      scale = clamp_pdfium_render_scale(left.get(), result.render_zoom, request_.rotation);
      if (right) scale = std::min(scale, clamp_pdfium_render_scale(right.get(), result.render_zoom, request_.rotation));
      // A band cuts both pages at the same rows only when they are equally tall.
      if (right && (!result.page_pt || !right_pt || std::abs(result.page_pt->height() - right_pt->height()) > 1e-6))
        band.reset();
      left_image = render_band(*left, result.page_pt, scale, request_.rotation, band, &left_strip, &render_error);
      if (left_image.isNull()) {
        emit error(QStringLiteral("双页HQ后台渲染失败: ") + render_error);
        return;
      }
      locks.release();
    }
    // The GUI thread may use the document between the two pages.
    if (isInterruptionRequested()) return;
    if (left_image.format() != QImage::Format_RGB32) left_image = left_image.convertToFormat(QImage::Format_RGB32);
    if (result.has_right_page) {
      RenderLocks locks(doc);
      const auto handle = doc.handle();
      if (!handle || isInterruptionRequested()) return;
      auto right = handle->load_page(request_.page_index + 1, &render_error);
      if (!right) {
        emit error(QStringLiteral("双页HQ后台渲染失败: ") + render_error);
        return;
      }
      bool right_strip = false;
      right_image = render_band(*right, right_pt, scale, request_.rotation, left_strip ? band : std::nullopt,
                                &right_strip, &render_error);
      if (right_image.isNull()) {
        emit error(QStringLiteral("双页HQ后台渲染失败: ") + render_error);
        return;
      }
      if (right_strip != left_strip) {
        emit error(QStringLiteral("双页HQ后台渲染失败: 左右页裁剪不一致"));
        return;
      }
    }
    if (isInterruptionRequested()) return;
    const std::optional<QSize> right_size =
        result.has_right_page ? std::optional<QSize>(right_image.size()) : std::nullopt;
    const DualPairLayout layout = dual_pair_layout(left_image.size(), right_size);
    QImage composite(layout.composite, QImage::Format_RGB32);
    if (composite.isNull()) {
      emit error(QStringLiteral("双页HQ后台渲染失败: 内存不足"));
      return;
    }
    composite.fill(PAIR_BACKGROUND);
    {
      QPainter painter(&composite);
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.drawImage(layout.left.topLeft(), left_image);
      if (result.has_right_page) painter.drawImage(layout.right.topLeft(), right_image);
    }
    if (isInterruptionRequested()) return;
    result.image = std::move(composite);
    result.left_cell = layout.left;
    result.right_cell = layout.right;
    result.strip_mode = left_strip;
    result.strip_v0 = left_strip ? band->top : 0;
    emit finished(result);
  } catch (const std::exception& e) {
    emit error(QStringLiteral("双页HQ后台渲染失败: ") + QString::fromUtf8(e.what()));
  } catch (...) {
    emit error(QStringLiteral("双页HQ后台渲染失败: 未知错误"));
  }
}
