// The page widget's sharp renders: after a wheel gesture settles, the current page or pair is
// rendered again at full quality on the job runner and lands here (GUI thread).
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/console.h"
#include "core/pdf_document.h"
#include "core/rounding.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/highlight_overlay.h"
#include "view/hq_render_workers.h"
#include "view/pdf_page_widget.h"

namespace {

// Largest shown image handed to a band job as its backdrop (a copy of it is made here).
constexpr double BAND_BACKDROP_MAX_AREA_PX = 4000000.0;

std::optional<QPoint> scroll_values(const PDFPageWidget* w) {
  if (!w->scroll_area()) return std::nullopt;
  const QScrollBar* h = w->scroll_area()->horizontalScrollBar();
  const QScrollBar* v = w->scroll_area()->verticalScrollBar();
  if (!h || !v) return std::nullopt;
  return QPoint(h->value(), v->value());
}

// Whether the view was scrolled by hand since the snapshot (more than 2 px on either bar).
bool scrolled_since(const std::optional<QPoint>& snapshot, const std::optional<QPoint>& now) {
  if (!snapshot) return false;
  if (!now) return true;
  return std::abs(now->x() - snapshot->x()) > 2 || std::abs(now->y() - snapshot->y()) > 2;
}

}  // namespace

void PDFPageWidget::invalidate_sharp_render(bool dual) { _sharp->invalidate(dual); }

void PDFPageWidget::_invalidate_hq_requests() {
  invalidate_sharp_render(false);
  invalidate_sharp_render(true);
}

bool PDFPageWidget::sharp_render_running() const { return _sharp->running(); }

void PDFPageWidget::request_sharp_render(const std::optional<ZoomAnchor>& anchor, std::optional<int> event_id) {
  if (!_pdf_doc || !has_document() || _view.is_continuous_page_mode) return;
  const bool dual = _view.is_dual_page_mode;
  bool started = false;
  try {
    invalidate_sharp_render(dual);
    const auto band = hq_visible_band(visible_rect_in_label(), _pdf_label ? _pdf_label->height() : 0);
    started = start_sharp_render(dual, _sharp->request_id(dual), anchor, event_id, band);
  } catch (const std::exception& e) {
    console_print((dual ? QStringLiteral("双页HQ后台任务启动失败，回退同步渲染: ")
                        : QStringLiteral("单页HQ后台任务启动失败，回退同步渲染: ")) +
                  QString::fromUtf8(e.what()));
  }
  if (started) return;
  _sharp->set_anchor(dual, anchor);
  _sharp_render_fallback(dual);
}

void PDFPageWidget::render_first_page() {
  if (!_pdf_doc || !has_document()) return;
  // The paged picture comes from the job runner like every other; the bars are synced at once.
  render_page(QStringLiteral("open"));
}

void PDFPageWidget::_sharp_render_fallback(bool dual) {
  const std::optional<ZoomAnchor> anchor = _sharp->anchor(dual);
  _sharp->clear(dual);
  try {
    const auto before = scroll_values(this);
    render_page(QStringLiteral("zoom_wheel_hq_fallback"));
    if (!scrolled_since(before, scroll_values(this))) apply_zoom_anchor(anchor, _view.zoom_level);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("缩放高清收敛渲染失败: ") + QString::fromUtf8(e.what()));
  }
}

bool PDFPageWidget::start_sharp_render(bool dual, int request_id, const std::optional<ZoomAnchor>& anchor,
                                        std::optional<int> event_id, std::optional<VisibleBand> visible_band) {
  if (!_pdf_doc || !has_document()) return false;
  HQRenderRequest request;
  request.pdf_doc = _pdf_doc;
  request.page_index = _view.current_page;
  request.rotation = _view.rotation;
  request.target_zoom = _view.zoom_level;
  request.request_id = request_id;
  request.edge_cap_px = SAFE_RENDER_MAX_EDGE_PX;
  request.area_cap_px = SAFE_RENDER_MAX_AREA_PX;
  request.visible_band = visible_band;
  if (visible_band && _pdf_label) {
    // A small shown image (the stretched preview) goes along, so the band is pasted over it
    // off the GUI thread.
    const QPixmap shown = _pdf_label->pixmap();
    if (!shown.isNull() && static_cast<double>(shown.width()) * shown.height() <= BAND_BACKDROP_MAX_AREA_PX) {
      request.backdrop = shown.toImage();
      request.label_size = _pdf_label->size();
      request.backdrop_stretched = _pdf_label->hasScaledContents();
    }
  }

  _sharp->start(dual, request, anchor, event_id, scroll_values(this));
  return true;
}

void PDFPageWidget::_land_sharp_render(bool dual, HQRenderResult& result) {
  if (!_pdf_doc || !has_document() || result.image.isNull()) return;
  PDFDocument& doc = *_pdf_doc;
  // Only into the view it was made for: never a single page into a pair, never into the strip.
  if (_view.is_continuous_page_mode || _view.is_dual_page_mode != dual) return;
  if (result.page_index != _view.current_page || result.rotation != _view.rotation ||
      std::abs(result.target_zoom - _view.zoom_level) > 1e-6)
    return;

  if (result.band_composed && result.label_size != _pdf_label->size()) return;
  // The image is handed over, not copied: a copy of a large page would stall the GUI thread.
  QPixmap pixmap = image_to_qpixmap(std::move(result.image));
  if (pixmap.isNull()) throw std::runtime_error("无法创建页面图像");
  const double ratio = stretch_ratio(result.target_zoom, result.render_zoom);
  bool landed = true;

  if (result.band_composed) {
    _apply_pdf_label_frame(pixmap, result.label_size.width(), result.label_size.height(), false);
  } else if (result.strip_mode) {
    // The label as it shows now, at its size, with the sharp band pasted over it. Only the band
    // is on screen, so the rest is copied without smoothing (a smooth copy of a large label
    // would stall the GUI thread); the whole page follows in the background.
    const QSize label = _pdf_label->size();
    const QPixmap shown = _pdf_label->pixmap();
    const double area = static_cast<double>(label.width()) * label.height();
    // A label beyond the render caps is not copied whole; the full render follows anyway.
    if (!label.isEmpty() && !shown.isNull() && area <= SAFE_RENDER_MAX_AREA_PX) {
      const auto strip_size = stretched_size(pixmap.size(), ratio);
      if (!strip_size) throw std::runtime_error("条带尺寸过大");
      if (pixmap.size() != *strip_size)
        pixmap = pixmap.scaled(*strip_size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      const int y0 = std::clamp(result.strip_v0, 0, label.height() - 1);
      QImage canvas(label, QImage::Format_ARGB32_Premultiplied);
      if (canvas.isNull()) throw std::runtime_error("内存不足");
      canvas.fill(Qt::transparent);
      {
        QPainter painter(&canvas);
        if (_pdf_label->hasScaledContents()) {
          painter.drawPixmap(QRect(QPoint(0, 0), label), shown);
        } else {
          painter.drawPixmap(0, 0, shown);
        }
        painter.drawPixmap(0, y0, pixmap);
      }
      _apply_pdf_label_frame(QPixmap::fromImage(std::move(canvas)), label.width(), label.height(), false);
    } else {
      landed = false;
    }
  } else {
    const auto shown = stretched_size(pixmap.size(), ratio);
    if (!shown) throw std::runtime_error("页面显示尺寸过大");
    _apply_pdf_label_frame(pixmap, shown->width(), shown->height(), ratio_needs_stretch(ratio));
    const RenderCacheKey key = make_render_cache_key(result.page_index, result.rotation, result.render_zoom);
    if (dual) {
      _dual_render_cache_key = key;
      _dual_render_cache_pixmap = pixmap;
      _dual_render_cache_meta = composed_pair_meta(result.left_cell.size().expandedTo(QSize(1, 1)),
                                                       result.has_right_page, result.right_cell.size());
      // Where the sharp pair's pages sit: its gap is back to its own width, not the preview's
      // stretched one, and the zoom anchor maps through these cells.
      PageRenderMetrics metrics;
      auto shown_rect = [ratio](QRect cell) {
        return QRect(static_cast<int>(round_half_even(cell.x() * ratio)),
                     static_cast<int>(round_half_even(cell.y() * ratio)), stretched_length(cell.width(), ratio),
                     stretched_length(cell.height(), ratio));
      };
      auto add = [&](int index, QRect cell) {
        const auto size = doc.page_size(index);
        if (!size) return false;
        std::optional<PdfRect> box;
        const auto known = _render_page_metrics.find(index);
        if (known != _render_page_metrics.end()) box = known->second.bbox;
        if (index == result.page_index && result.bbox) box = result.bbox;
        metrics[index] = make_page_metric(shown_rect(cell), *size, result.rotation, box, result.target_zoom);
        return true;
      };
      if (add(result.page_index, result.left_cell) &&
          (!result.has_right_page || add(result.page_index + 1, result.right_cell)))
        _render_page_metrics = std::move(metrics);
    } else {
      _single_render_cache_key = key;
      _single_render_cache_pixmap = pixmap;
      _render_page_metrics.clear();
      if (result.page_pt) {
        _render_page_metrics[result.page_index] = make_page_metric(
            QRect(QPoint(0, 0), *shown), *result.page_pt, result.rotation, result.bbox, result.target_zoom);
      }
    }
  }
  _update_tts_overlay_geometry_if_needed();
  _raise_overlays();
  const bool band = result.band_composed || result.strip_mode;
  if (landed)
    emit sharp_render_landed(band, band ? QRect(0, result.strip_v0, _pdf_label->width(), result.strip_v1 - result.strip_v0)
                                        : QRect(QPoint(0, 0), _pdf_label->size()));

  const std::optional<ZoomAnchor> anchor = _sharp->anchor(dual);
  const std::optional<int> event_id = _sharp->event_id(dual);
  const auto now_values = scroll_values(this);
  if (now_values && !scrolled_since(_sharp->scroll_snapshot(dual), now_values))
    apply_zoom_anchor(anchor, _view.zoom_level);
  _publish_view();

  if (result.strip_mode && result.request_id == _sharp->request_id(dual) &&
      !zoom_wheel_controller()->gesture_pending())
    start_sharp_render(dual, result.request_id, anchor, event_id, std::nullopt);
}
