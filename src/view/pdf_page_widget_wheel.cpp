// The page widget's side of the wheel zoom: the stretched preview, its metrics, the zoom
// anchor and the visible band.
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "core/console.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/render_bounds.h"
#include "core/rounding.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/highlight_overlay.h"
#include "view/pdf_page_widget.h"

// Carries the widget's half of a wheel zoom: the event goes to a controller, while the functions
// here record the zoom, draw a preview and move the scroll bars. A preview stretches a picture
// already at hand, or makes a quick one, then rewrites the page metrics to fit the stretched size.
// An anchor ties a viewport position to a document point. It is captured under the old layout and
// applied after the preview, because its new position is looked up in the strip's rows or in those
// rewritten metrics.
void PDFPageWidget::handle_zoom_wheel(QWheelEvent* event) {
  event->accept();
  zoom_wheel_controller()->handle_zoom_wheel(this, event);
}

// The host's controller wins whenever it gives one. Otherwise the widget makes its own on first
// use and keeps it, so the result is never null, and the caller must not delete it.
ZoomWheelController* PDFPageWidget::zoom_wheel_controller() {
  if (_host) {
    if (ZoomWheelController* c = _host->zoom_wheel_controller()) return c;
  }
  if (!_own_zoom_wheel) _own_zoom_wheel = std::make_unique<ZoomWheelController>();
  return _own_zoom_wheel.get();
}

// Only records the zoom; nothing is drawn here. Both fit flags are dropped with it, so the view
// state does not claim a fit while holding a freely chosen zoom.
void PDFPageWidget::set_wheel_zoom(double zoom) {
  if (!_pdf_doc) return;
  _view.is_fit_to_width = false;
  _view.is_fit_to_height = false;
  _view.user_has_changed_zoom = true;
  _view.zoom_level = zoom;
}

// The order matters: applying the anchor reads page placements and scroll ranges, and these must
// already belong to the new zoom.
void PDFPageWidget::show_zoom_preview(double zoom, const std::optional<ZoomAnchor>& anchor) {
  render_paged_zoom_preview(zoom);
  apply_zoom_anchor(anchor, zoom);
}

// ---- preview ----

void PDFPageWidget::render_paged_zoom_preview(double target_zoom, double quality_factor) {
  if (!has_document()) return;
  // Stored before any drawing, because the metrics built for the preview take their zoom from the
  // view state and not from a parameter.
  _view.zoom_level = target_zoom;
  const bool dual = _view.is_dual_page_mode;
  const int page = _view.current_page;
  const int rot = _view.rotation;

  QPixmap source;
  int64_t base_pct = 0;
  std::optional<DualRenderCacheMeta> source_meta;
  const std::optional<RenderCacheKey>& key = dual ? _dual_render_cache_key : _single_render_cache_key;
  const QPixmap& cached = dual ? _dual_render_cache_pixmap : _single_render_cache_pixmap;
  // A cached picture serves if page and rotation match. Its zoom may differ, since the stretch
  // makes up for that, and key->percent tells by how much.
  if (key && key->page == page && key->rotation == rot && !cached.isNull()) {
    source = cached;
    base_pct = key->percent;
    if (dual) source_meta = _dual_render_cache_meta;
  } else if (_pdf_label && !_pdf_label->pixmap().isNull()) {
    source = _pdf_label->pixmap();
    // The label's picture comes without a recorded zoom, so the target itself is taken as its
    // base: a target of 1.25 gives 125, and the ratio below becomes 1. The floor of 1 keeps the
    // later division away from zero.
    base_pct = std::max<int64_t>(1, round_half_even_int(target_zoom * 100.0));
  }

  if (source.isNull()) {
    // Nothing to stretch: a quick render at a fraction of the zoom, not cached, made on the
    // job runner; one that misses the frame leaves the picture to the paged road below.
    try {
      PageRenderRequest request = _render_request(page, dual, target_zoom);
      // Captures the factor by value, because the request is copied into a job that can still be
      // running after this function has returned.
      request.choose_zoom = [quality_factor](double capped) -> std::optional<double> {
        return zoom_preview_quick_zoom(capped, quality_factor);
      };
      request.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
      // Shared between the job and this function, so a job that finishes late still has a live
      // mailbox to write to.
      auto mailbox = std::make_shared<PagedRenderMailbox>();
      const JobId job = JobRunner::instance().start<int>(
          JobKind::PageRender, this,
          [request, mailbox](JobContext& ctx) {
            // The captured request is const inside the lambda, so the cancel token goes into a
            // copy.
            PageRenderRequest r = request;
            r.cancel = ctx.token();
            PagedRenderOutcome outcome;
            outcome.rendered = render_pages(r);
            mailbox->put(std::move(outcome));
            return 0;
          },
          JobHandlers<int>{});
      // The GUI thread waits here for the worker's outcome. If none arrives in time the job is
      // cancelled and an empty result takes its place; source then stays null and render_page
      // takes over.
      std::optional<PagedRenderOutcome> quick = mailbox->wait_take(paged_render_same_turn_ms());
      if (!quick) JobRunner::instance().cancel(job);
      PageRenderResult rendered = quick ? std::move(quick->rendered) : PageRenderResult{};
      _pdfium_render_count += rendered.pdfium_renders;
      // Boxes are kept even when the picture turns out unusable; the metrics step falls back on
      // them for pages it has no metrics for.
      for (const RenderedPageInfo& info : rendered.pages) _page_boxes[info.index] = info.bbox;
      if (quick && rendered.ok() && !rendered.image.isNull()) {
        if (dual) {
          source_meta = composed_pair_meta(rendered.layout.left.size(), rendered.has_right_page,
                                               rendered.layout.right.size());
        }
        source = image_to_qpixmap(std::move(rendered.image));
        // The base is the zoom really rendered, not the one asked for: a picture made at 0.6 for a
        // target of 1.2 gives base 60 and a stretch of 2.
        base_pct = std::max<int64_t>(1, round_half_even_int(rendered.render_zoom * 100.0));
      }
    } catch (const std::exception& e) {
      console_print(QStringLiteral("缩放预览渲染失败: ") + QString::fromUtf8(e.what()));
      source = QPixmap();
    }
  }
  // Reached when no picture could be found or made in time, or when the quick render threw. The
  // metrics and overlay steps below are skipped on this road.
  if (source.isNull()) {
    render_page(QStringLiteral("zoom_preview"));
    return;
  }

  // A picture cached at 150 percent and shown at a target of 1.8 is stretched by 1.8 / 1.5 = 1.2.
  const double ratio = target_zoom / (static_cast<double>(base_pct) / 100.0);
  const auto shown = stretched_size(source.size(), ratio);
  if (!shown) return;
  _apply_pdf_label_frame(source, shown->width(), shown->height(), ratio_needs_stretch(ratio));
  _sync_render_page_metrics_for_zoom_preview(page, rot, shown->width(), shown->height(), source, ratio,
                                             source_meta);
  _update_tts_overlay_geometry_if_needed();
  _raise_overlays();
  _note_view_drawn();
}

void PDFPageWidget::_sync_render_page_metrics_for_zoom_preview(int page_idx, int rot, int target_w, int target_h,
                                                               const QPixmap& src_pixmap, double ratio,
                                                               std::optional<DualRenderCacheMeta> src_meta) {
  try {
    if (!_pdf_doc || !_pdf_doc->handle()) return;
    const bool dual = _view.is_dual_page_mode;
    // The last page of an odd count has no partner: with 5 pages, index 4 stands alone.
    const bool has_right = dual && page_idx + 1 < page_count();
    // Sizes from the session; the box from the last metrics of the page, else from the boxes
    // PDFium gave with earlier pictures, else the whole page: the GUI thread asks PDFium
    // nothing here.
    auto page_info = [&](int index) -> std::pair<std::optional<QSizeF>, std::optional<PdfRect>> {
      const auto size = _pdf_doc->page_size(index);
      std::optional<PdfRect> box;
      const auto known = _render_page_metrics.find(index);
      const auto given = _page_boxes.find(index);
      if (known != _render_page_metrics.end()) {
        box = known->second.bbox;
      } else if (given != _page_boxes.end()) {
        box = given->second;
      }
      return {size, box};
    };
    // Built aside and moved in at the end, so a missing page size or an exception cannot leave
    // half a pair behind. Meanwhile page_info still reads the boxes from the old map.
    PageRenderMetrics metrics;
    const auto [left_pt, left_box] = page_info(page_idx);
    if (!left_pt) return;
    if (!dual) {
      metrics[page_idx] = make_page_metric(QRect(0, 0, target_w, target_h), *left_pt, rot, left_box, _view.zoom_level);
    } else {
      // The layout that came with the picture takes precedence. The cached one stands in only if
      // it belongs to the same page and rotation.
      std::optional<DualRenderCacheMeta> meta = src_meta;
      if (!meta && _dual_render_cache_key && _dual_render_cache_key->page == page_idx &&
          _dual_render_cache_key->rotation == rot)
        meta = _dual_render_cache_meta;
      std::optional<QSize> meta_page, meta_right;
      std::optional<int> meta_gap;
      if (meta) {
        // Sizes that are not positive count as unknown and are left out, while the gap is passed
        // on as it is.
        if (meta->page_width > 0 && meta->page_height > 0) meta_page = QSize(meta->page_width, meta->page_height);
        if (meta->right_width > 0 && meta->right_height > 0) meta_right = QSize(meta->right_width, meta->right_height);
        meta_gap = meta->gap_width;
      }
      const DualPreviewCells cells = dual_preview_cells(src_pixmap.size(), meta_page, meta_gap, ratio,
                                                        QSize(target_w, target_h), has_right, meta_right);
      metrics[page_idx] = make_page_metric(QRect(cells.left_x, cells.left_y, cells.page_w, cells.page_h), *left_pt,
                                           rot, left_box, _view.zoom_level);
      if (has_right) {
        const auto [right_pt, right_box] = page_info(page_idx + 1);
        if (!right_pt) return;
        metrics[page_idx + 1] = make_page_metric(QRect(cells.right_x, cells.right_y, cells.right_w, cells.right_h),
                                                 *right_pt, rot, right_box, _view.zoom_level);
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
  if (!_scroll_area) return std::nullopt;
  const QWidget* content = _scroll_area->widget();
  const QWidget* port = _scroll_area->viewport();
  if (!content || !port) return std::nullopt;
  // The content's origin seen from the viewport, negative once scrolled. Subtracting it turns a
  // viewport position into a content position: 200 with an offset of -500 becomes 700.
  const QPoint offset = content->mapTo(port, QPoint(0, 0));
  auto anchor = capture_zoom_anchor_values(viewport_pos, port->size(), offset, content->size(), old_zoom, new_zoom);
  if (!anchor) return std::nullopt;
  // The cursor's own point, also beside a page, so it stays under the cursor.
  const QPointF at(anchor->vx - offset.x(), anchor->vy - offset.y());
  anchor->point = document_point_at(at, _page_placements_near(at));
  return anchor;
}

// Call it once the content has its new size. An anchor whose zoom does not change leaves the
// scroll bars untouched.
void PDFPageWidget::apply_zoom_anchor(const std::optional<ZoomAnchor>& anchor, std::optional<double> target_zoom) {
  if (!anchor || !_scroll_area) return;
  QScrollBar* h = _scroll_area->horizontalScrollBar();
  QScrollBar* v = _scroll_area->verticalScrollBar();
  if (!h || !v) return;
  if (!zoom_anchor_changes_zoom(*anchor, target_zoom)) return;
  const ScrollRange hr{h->minimum(), h->maximum()};
  const ScrollRange vr{v->minimum(), v->maximum()};
  // Through the document point where the page is placed now; the linear rule otherwise.
  std::optional<QPoint> values;
  if (anchor->point) {
    // The page may have no placement in the current layout; values then stays empty and the linear
    // rule decides.
    if (const auto at = content_point_of(*anchor->point, _page_placement_of(anchor->point->page)))
      values = scroll_values_for_content_point(*at, anchor->vx, anchor->vy, hr, vr);
  }
  if (!values) values = zoom_anchor_scroll_values(*anchor, target_zoom, hr, vr);
  if (!values) return;
  h->setValue(values->x());
  v->setValue(values->y());
}

namespace {
// The placements of one strip row (content pixels).
void add_row_placements(const PDFPageWidget& w, int row, PagePlacements& out) {
  const ContinuousRows& rows = w.continuous_strip().rows();
  // Rows out of range add nothing, which lets callers ask for the row before the first or after
  // the last.
  if (row < 0 || static_cast<size_t>(row) >= rows.tops.size()) return;
  const PDFDocument& doc = *w.document();
  const int count = w.page_count();
  const bool dual = w.view().is_dual_page_mode;
  // In dual mode row 3 holds pages 6 and 7.
  const int left = dual ? 2 * row : row;
  if (left >= count) return;
  const bool has_right = dual && left + 1 < count;
  const auto left_pt = doc.page_size(left);
  const auto right_pt = has_right ? doc.page_size(left + 1) : std::nullopt;
  // A row with an unknown page size is left out whole. The loop below dereferences the same sizes
  // again and relies on this check.
  if (!left_pt || (has_right && !right_pt)) return;
  const size_t r = static_cast<size_t>(row);
  // Rows are centred on the canvas: a row 800 wide on a canvas of 1000 starts at x = 100. The page
  // rectangles are relative to the row, so they are shifted by this point.
  const QPointF cell_at((rows.canvas_width - rows.widths[r]) / 2, rows.tops[r]);
  const auto rects = continuous_row_page_rects(
      QSizeF(rows.widths[r], rows.heights[r]), rotated_page_size(*left_pt, w.view().rotation), dual, has_right,
      has_right ? rotated_page_size(*right_pt, w.view().rotation) : QSizeF());
  for (size_t i = 0; i < rects.size(); ++i) {
    const int page = left + static_cast<int>(i);
    out.push_back(PagePlacement{page, rects[i].translated(cell_at),
                                rotated_page_size(*doc.page_size(page), w.view().rotation)});
  }
}
}  // namespace

PagePlacements PDFPageWidget::_page_placements_near(QPointF content_pos) const {
  PagePlacements out;
  if (!_pdf_doc || !_scroll_area || !has_document()) return out;
  const QWidget* content = _scroll_area->widget();
  // The widget inside the scroll area decides where placements come from: the strip's rows, or the
  // metrics of the single label. Any other content yields an empty list.
  if (content && content == _strip->canvas()) {
    const std::vector<int>& tops = _strip->rows().tops;
    if (tops.empty()) return out;
    // Clamped so that the cast to int below stays in range.
    const double y = std::clamp(content_pos.y(), -1e9, 1e9);
    // Finds the first row starting below the point; the row before it is the one wanted. With tops
    // 0, 500, 1000 and y = 620 that gives index 2, so row 1, and rows 0 to 2 are added. A point
    // above the first row falls to row 0.
    const auto it = std::upper_bound(tops.begin(), tops.end(), static_cast<int>(std::floor(y)));
    const int row = std::max(0, static_cast<int>(it - tops.begin()) - 1);
    for (int r = row - 1; r <= row + 1; ++r) add_row_placements(*this, r, out);
  } else if (content && content == _pdf_label) {
    for (const auto& [page, m] : _render_page_metrics) {
      const auto size = _pdf_doc->page_size(page);
      if (!size) continue;
      out.push_back(PagePlacement{page, QRectF(m.x, m.y, m.w, m.h), rotated_page_size(*size, _view.rotation)});
    }
  }
  return out;
}

PagePlacements PDFPageWidget::_page_placement_of(int page) const {
  PagePlacements out;
  if (!_pdf_doc || !_scroll_area || !has_document()) return out;
  const QWidget* content = _scroll_area->widget();
  if (content && content == _strip->canvas()) {
    add_row_placements(*this, continuous_row_of_page(page, _view.is_dual_page_mode), out);
  } else if (content && content == _pdf_label) {
    // The point does not matter here, because the label branch lists the pages in the metrics
    // whatever the position.
    out = _page_placements_near(QPointF());
  }
  // Drops the partner page of a pair, leaving at most one placement.
  out.erase(std::remove_if(out.begin(), out.end(), [page](const PagePlacement& p) { return p.page != page; }),
            out.end());
  return out;
}

std::optional<QRect> PDFPageWidget::visible_rect_in_label() const {
  if (!_pdf_label || !_scroll_area) return std::nullopt;
  const QWidget* port = _scroll_area->viewport();
  // mapTo needs the viewport to be an ancestor of the label, so this is checked before mapping.
  if (!port || !_widget_is_descendant_of(_pdf_label, port)) return std::nullopt;
  // The leading :: picks the free function; without it the name would resolve to this member,
  // which takes no arguments.
  return ::visible_rect_in_label(_pdf_label->mapTo(port, QPoint(0, 0)), _pdf_label->size(), port->size());
}

