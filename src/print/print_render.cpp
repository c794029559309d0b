// Page pictures for printing (see print_render.h): through the one page renderer.
#include "print/print_render.h"

#include "core/page_renderer.h"
#include "core/pdf_document.h"

// Fills in one request for the shared page renderer, with the printing flag set, and translates
// its outcome into printing's own image, error kind and message. The image is filled in only on
// success and the message only on failure.
PrintPageImage _render_page_for_print(const PrintRenderSource& source, int page_index, double scale, int rotation,
                                      const CancelToken& cancel) {
  PageRenderRequest request;
  request.document = source.document;
  request.handle = source.handle;
  request.first_page = page_index;
  request.rotation = rotation;
  request.zoom = scale;
  request.printing = true;
  request.cancel = cancel;
  request.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  const PageRenderResult rendered = render_pages(request);
  PrintPageImage result;
  switch (rendered.error) {
    case PageRenderError::None:
      result.image = rendered.image;
      return result;
    case PageRenderError::NoDocument:
      result.error = PrintRenderErrorKind::NoDocument;
      break;
    case PageRenderError::PageLoadFailed:
      result.error = PrintRenderErrorKind::PageUnavailable;
      break;
    case PageRenderError::Cancelled:
      result.error = PrintRenderErrorKind::Cancelled;
      break;
    // Catches the renderer errors printing does not tell apart; without it, such a failure would
    // leave `error` at None and ok() would report a null image as a success.
    default:
      result.error = PrintRenderErrorKind::RenderFailed;
      break;
  }
  result.message = rendered.message;
  return result;
}
