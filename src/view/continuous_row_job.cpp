// The continuous strip's row job: render, back off while memory runs short, fit to the cell.
#include "view/continuous_row_job.h"

#include <new>
#include <optional>

#include "core/page_renderer.h"

namespace {

// One try at one scale: the image on success, else why not.
struct RowTry {
  PageRenderError error = PageRenderError::None;
  QImage image;
  bool scaled_contents = false;
  int pdfium_renders = 0;
};

RowTry try_row(const ContinuousRowRequest& request, double scale, const CancelToken& token) {
  RowTry out;
  if (request.try_hook && request.try_hook(request.row, scale)) {
    out.error = PageRenderError::OutOfMemory;
    return out;
  }
  PageRenderRequest r;
  r.document = request.document;
  r.first_page = request.first_page;
  r.pair = request.dual;
  r.rotation = request.rotation;
  r.zoom = scale;
  // The row's own caps lower the scale before anything is allocated, so a huge zoom never
  // gets a row the process cannot hold; a failed allocation halves the scale.
  r.caps = RenderCaps{CONTINUOUS_RENDER_MAX_EDGE_PX, static_cast<double>(CONTINUOUS_RENDER_MAX_AREA_PX)};
  r.pair_gap_px = CONTINUOUS_PAIR_GAP;
  r.cancel = token;
  r.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  PageRenderResult rendered = render_pages(r);
  out.pdfium_renders = rendered.pdfium_renders;
  if (rendered.error == PageRenderError::Cancelled || token.cancelled()) throw JobCancelled();
  if (rendered.error == PageRenderError::OutOfMemory || rendered.error == PageRenderError::TooLarge) {
    out.error = rendered.error;
    return out;
  }
  if (!rendered.ok()) throw JobError(rendered.message, static_cast<int>(rendered.error));
  QImage image = std::move(rendered.image);
  if (continuous_pixmap_fit_cell(image.size(), request.cell) == CellFit::ScaleToCell) {
    const QSize target = image.size().scaled(request.cell, Qt::KeepAspectRatio);
    if (continuous_render_fits_caps(target)) {
      QImage fitted = image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      if (fitted.isNull()) {
        out.error = PageRenderError::OutOfMemory;
        return out;
      }
      image = std::move(fitted);
    } else {
      // A cell beyond the caps is never allocated: the label stretches the image as it paints.
      out.scaled_contents = true;
    }
  }
  out.image = std::move(image);
  return out;
}

}  // namespace

ContinuousRowResult render_continuous_row_job(const ContinuousRowRequest& request, const CancelToken& token) {
  ContinuousRowResult result;
  result.row = request.row;
  result.layout_key = request.layout_key;
  double scale = request.start_scale;
  bool allocation_failed = false;
  for (int tries = 0; tries < CONTINUOUS_MAX_RENDER_TRIES; ++tries) {
    if (token.cancelled()) throw JobCancelled();
    RowTry attempt;
    try {
      attempt = try_row(request, scale, token);
    } catch (const std::bad_alloc&) {
      attempt.error = PageRenderError::OutOfMemory;
    }
    result.pdfium_renders += attempt.pdfium_renders;
    if (attempt.error == PageRenderError::None) {
      result.outcome = ContinuousRowOutcome::Image;
      result.image = std::move(attempt.image);
      result.scaled_contents = attempt.scaled_contents;
      result.reduced = allocation_failed;
      return result;
    }
    if (attempt.error == PageRenderError::OutOfMemory) allocation_failed = true;
    const std::optional<double> next = continuous_backoff_next_scale(scale);
    if (!next) {
      result.outcome = ContinuousRowOutcome::Placeholder;
      result.reduced = allocation_failed;
      return result;
    }
    scale = *next;
  }
  result.outcome = ContinuousRowOutcome::Unchanged;
  result.reduced = allocation_failed;
  return result;
}
