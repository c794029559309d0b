// The page widget's side of the wheel zoom: the stretched preview, its metrics, the zoom
// anchor, the visible band, and the slots of the background renders.
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/console.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/rounding.h"
#include "view/tts_highlight_overlay.h"
#include "shell/pdf_viewer.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/hq_render_workers.h"
#include "view/pdf_page_widget.h"
#include "core/render_scale.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const QColor PAIR_BACKGROUND(0x40, 0x40, 0x40);

std::optional<QSizeF> readable(std::optional<QSizeF> s) {
  if (!s || !std::isfinite(s->width()) || !std::isfinite(s->height())) return std::nullopt;
  return s;
}

std::optional<PdfRect> readable_box(const PdfRect& r) {
  if (!std::isfinite(r.l) || !std::isfinite(r.b) || !std::isfinite(r.r) || !std::isfinite(r.t)) return std::nullopt;
  return r;
}

}  // namespace

void PDFPageWidget::handle_zoom_wheel(QWheelEvent* event) {
  event->accept();
  if (parent_viewer) {
    parent_viewer->handle_zoom_wheel(event);
    return;
  }
  _zoom_wheel_controller()->handle_zoom_wheel(this, event);
}

ZoomWheelController* PDFPageWidget::_zoom_wheel_controller() {
  if (parent_viewer) {
    ZoomWheelController* c = parent_viewer->_zoom_wheel_controller();
    _zoom_wheel_host = c;
    return c;
  }
  if (!_own_zoom_wheel) _own_zoom_wheel = std::make_unique<ZoomWheelController>(nullptr);
  return _own_zoom_wheel.get();
}

// ---- preview ----

void PDFPageWidget::render_paged_zoom_preview(double target_zoom, double quality_factor) {
  if (!_has_document()) return;
  pdf_doc->zoom_level = target_zoom;
  const bool dual = pdf_doc->is_dual_page_mode;
  const int page = pdf_doc->current_page;
  const int rot = pdf_doc->rotation;

  QPixmap source;
  int64_t base_pct = 0;
  std::optional<DualRenderCacheMeta> source_meta;
  const std::optional<RenderCacheKey>& key = dual ? _dual_render_cache_key : _single_render_cache_key;
  const QPixmap& cached = dual ? _dual_render_cache_pixmap : _single_render_cache_pixmap;
  if (key && key->page == page && key->rotation == rot && !cached.isNull()) {
    source = cached;
    base_pct = key->percent;
    if (dual) source_meta = _dual_render_cache_meta;
  } else if (pdf_label && !pdf_label->pixmap().isNull()) {
    source = pdf_label->pixmap();
    base_pct = std::max<int64_t>(1, round_half_even_int(target_zoom * 100.0));
  }

  if (source.isNull()) {
    // Nothing to stretch: a quick render at a fraction of the zoom, not cached.
    try {
      auto handle = _handle();
      if (!handle) return;
      QImage image;
      double preview_zoom = 0;
      {
        Lock doc_guard(pdf_doc->pdf_access_lock);
        Lock pdfium_guard(_PDFIUM_GLOBAL_LOCK);
        QString error;
        auto left = handle->load_page(page, &error);
        std::unique_ptr<PdfiumPage> right;
        const bool has_right = dual && page + 1 < page_count();
        if (left && has_right) right = handle->load_page(page + 1, &error);
        if (left && (!has_right || right)) {
          const double capped = dual ? _safe_dual_render_zoom(left.get(), right.get(), target_zoom, rot)
                                     : _safe_single_render_zoom(left.get(), target_zoom, rot);
          preview_zoom = zoom_preview_quick_zoom(capped, quality_factor);
          double scale = clamp_pdfium_render_scale(left.get(), preview_zoom, rot);
          if (right) scale = std::min(scale, clamp_pdfium_render_scale(right.get(), preview_zoom, rot));
          PdfRenderOptions options;
          options.scale = scale;
          options.rotation = rot;
          QImage left_image = render_pdf_page(*left, options, &error);
          ++_pdfium_render_count;
          QImage right_image;
          if (right && !left_image.isNull()) {
            right_image = render_pdf_page(*right, options, &error);
            ++_pdfium_render_count;
          }
          if (!dual) {
            image = std::move(left_image);
          } else if (!left_image.isNull() && (!right || !right_image.isNull())) {
            const std::optional<QSize> right_size =
                right ? std::optional<QSize>(right_image.size()) : std::nullopt;
            const DualPairLayout layout = dual_pair_layout(left_image.size(), right_size);
            QImage composite(layout.composite, QImage::Format_RGB32);
            if (!composite.isNull()) {
              composite.fill(PAIR_BACKGROUND);
              QPainter painter(&composite);
              painter.setCompositionMode(QPainter::CompositionMode_Source);
              painter.drawImage(layout.left.topLeft(), left_image);
              if (right) painter.drawImage(layout.right.topLeft(), right_image);
              painter.end();
              image = std::move(composite);
              DualRenderCacheMeta meta;
              meta.page_width = layout.left.width();
              meta.page_height = layout.left.height();
              meta.has_right_page = has_right;
              meta.right_width = layout.right.width();
              meta.right_height = layout.right.height();
              source_meta = meta;
            }
          }
        }
      }
      if (!image.isNull()) {
        source = image_to_qpixmap(std::move(image));
        base_pct = std::max<int64_t>(1, round_half_even_int(preview_zoom * 100.0));
      }
    } catch (const std::exception& e) {
      console_print(QStringLiteral("缩放预览渲染失败: ") + QString::fromUtf8(e.what()));
      source = QPixmap();
    }
  }
  if (source.isNull()) {
    render_page(QStringLiteral("zoom_preview"));
    return;
  }

  const double ratio = target_zoom / (static_cast<double>(base_pct) / 100.0);
  const auto shown = stretched_size(source.size(), ratio);
  if (!shown) return;
  _apply_pdf_label_frame(source, shown->width(), shown->height(), ratio_needs_stretch(ratio));
  _sync_render_page_metrics_for_zoom_preview(page, rot, shown->width(), shown->height(), source, ratio,
                                             source_meta);
  _update_tts_overlay_geometry_if_needed();
  _raise_overlays();
  _refresh_search_highlight_for_current_view();
}

void PDFPageWidget::_sync_render_page_metrics_for_zoom_preview(int page_idx, int rot, int target_w, int target_h,
                                                               const QPixmap& src_pixmap, double ratio,
                                                               std::optional<DualRenderCacheMeta> src_meta) {
  try {
    auto handle = _handle();
    if (!handle) return;
    const bool dual = pdf_doc->is_dual_page_mode;
    const bool has_right = dual && page_idx + 1 < page_count();
    // Sizes without loading pages; the box from the last metrics of the page when known.
    auto page_info = [&](int index) -> std::pair<std::optional<QSizeF>, std::optional<PdfRect>> {
      Lock doc_guard(pdf_doc->pdf_access_lock);
      Lock pdfium_guard(_PDFIUM_GLOBAL_LOCK);
      const auto size = readable(handle->page_size(index));
      std::optional<PdfRect> box;
      const auto known = _render_page_metrics.find(index);
      if (known != _render_page_metrics.end()) {
        box = known->second.bbox;
      } else if (auto p = handle->load_page(index)) {
        box = readable_box(p->bounding_box());
      }
      return {size, box};
    };
    PageRenderMetrics metrics;
    const auto [left_pt, left_box] = page_info(page_idx);
    if (!left_pt) return;
    if (!dual) {
      metrics[page_idx] = make_page_metric(QRect(0, 0, target_w, target_h), *left_pt, rot, left_box, pdf_doc->zoom_level);
    } else {
      std::optional<DualRenderCacheMeta> meta = src_meta;
      if (!meta && _dual_render_cache_key && _dual_render_cache_key->page == page_idx &&
          _dual_render_cache_key->rotation == rot)
        meta = _dual_render_cache_meta;
      std::optional<QSize> meta_page, meta_right;
      std::optional<int> meta_gap;
      if (meta) {
        if (meta->page_width > 0 && meta->page_height > 0) meta_page = QSize(meta->page_width, meta->page_height);
        if (meta->right_width > 0 && meta->right_height > 0) meta_right = QSize(meta->right_width, meta->right_height);
        meta_gap = meta->gap_width;
      }
      const DualPreviewCells cells = dual_preview_cells(src_pixmap.size(), meta_page, meta_gap, ratio,
                                                        QSize(target_w, target_h), has_right, meta_right);
      metrics[page_idx] = make_page_metric(QRect(cells.left_x, cells.left_y, cells.page_w, cells.page_h), *left_pt,
                                           rot, left_box, pdf_doc->zoom_level);
      if (has_right) {
        const auto [right_pt, right_box] = page_info(page_idx + 1);
        if (!right_pt) return;
        metrics[page_idx + 1] = make_page_metric(QRect(cells.right_x, cells.right_y, cells.right_w, cells.right_h),
                                                 *right_pt, rot, right_box, pdf_doc->zoom_level);
      }
    }
    _render_page_metrics = std::move(metrics);
  } catch (...) {
    // The metrics stay as they were.
  }
}

// ---- anchor and visible band ----

std::optional<ZoomAnchor> PDFPageWidget::capture_zoom_anchor(QPoint viewport_pos, std::optional<double> old_zoom,
                                                             std::optional<double> new_zoom) const {
  if (!scroll_area) return std::nullopt;
  const QWidget* content = scroll_area->widget();
  const QWidget* port = scroll_area->viewport();
  if (!content || !port) return std::nullopt;
  return capture_zoom_anchor_values(viewport_pos, port->size(), content->mapTo(port, QPoint(0, 0)), content->size(),
                                    old_zoom, new_zoom);
}

void PDFPageWidget::apply_zoom_anchor(const std::optional<ZoomAnchor>& anchor, std::optional<double> target_zoom) {
  if (!anchor || !scroll_area) return;
  QScrollBar* h = scroll_area->horizontalScrollBar();
  QScrollBar* v = scroll_area->verticalScrollBar();
  if (!h || !v) return;
  const auto values =
      zoom_anchor_scroll_values(*anchor, target_zoom, {h->minimum(), h->maximum()}, {v->minimum(), v->maximum()});
  if (!values) return;
  h->setValue(values->x());
  v->setValue(values->y());
}

std::optional<QRect> PDFPageWidget::_visible_rect_in_label() const {
  if (!pdf_label || !scroll_area) return std::nullopt;
  const QWidget* port = scroll_area->viewport();
  if (!port || !_widget_is_descendant_of(pdf_label, port)) return std::nullopt;
  return visible_rect_in_label(pdf_label->mapTo(port, QPoint(0, 0)), pdf_label->size(), port->size());
}

// ---- background render slots ----

void PDFPageWidget::_invalidate_hq_request(bool dual) {
  int& id = dual ? _dual_hq_active_req_id : _single_hq_active_req_id;
  ++id;
  HQRenderWorkerBase* worker = dual ? _dual_hq_worker : _single_hq_worker;
  if (worker && worker->isRunning()) worker->requestInterruption();
}

void PDFPageWidget::_invalidate_hq_requests() {
  _invalidate_hq_request(false);
  _invalidate_hq_request(true);
}

void PDFPageWidget::_clear_hq_slot(bool dual) {
  HQRenderWorkerBase*& worker = dual ? _dual_hq_worker : _single_hq_worker;
  _retire_hq_worker(worker);
  worker = nullptr;
  (dual ? _dual_hq_anchor : _single_hq_anchor).reset();
  (dual ? _dual_hq_event_id : _single_hq_event_id).reset();
  (dual ? _dual_hq_scroll_snapshot : _single_hq_scroll_snapshot).reset();
}

void PDFPageWidget::_retire_hq_worker(QThread* worker) {
  if (!worker || _hq_retired_workers.contains(worker)) return;
  // Cut the landings; the thread's own end is what releases it.
  disconnect(worker, nullptr, this, nullptr);
  if (!worker->isRunning()) {
    worker->wait();
    worker->deleteLater();
    return;
  }
  _hq_retired_workers.insert(worker);
  connect(worker, &QThread::finished, this, [this, worker] {
    if (!_hq_retired_workers.remove(worker)) return;
    worker->wait();
    worker->deleteLater();
  });
}

PDFPageWidget::HQWorkerGuard::~HQWorkerGuard() {
  QSet<QThread*> workers = owner->_hq_retired_workers;
  if (owner->_single_hq_worker) workers.insert(owner->_single_hq_worker);
  if (owner->_dual_hq_worker) workers.insert(owner->_dual_hq_worker);
  owner->_single_hq_worker = owner->_dual_hq_worker = nullptr;
  owner->_hq_retired_workers.clear();
  // The widget's own controller dies with it; only an outside one can keep the threads.
  ZoomWheelController* host = owner->_zoom_wheel_host.data();
  if (host == owner->_own_zoom_wheel.get()) host = nullptr;
  for (QThread* w : workers) {
    QObject::disconnect(w, nullptr, owner, nullptr);
    w->requestInterruption();
    if (host) {
      // The worker holds the document; the controller keeps the thread object until it ends.
      host->adopt_worker(w);
    } else {
      w->wait();
      delete w;
    }
  }
}
