// The one page renderer: every picture of a page or a facing pair (paged view, continuous
// rows, wheel preview, sharp renders, OCR, search, export, print) comes from
// render_pages. A request value in, a result value out; the locks are taken inside. No widget
// dependency: callable from any thread.
#pragma once

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QRgb>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/job_runner.h"
#include "core/page_render_math.h"
#include "core/pdfium.h"

class PDFDocument;

// The grey behind a facing pair's pages (the viewport's colour).
constexpr QRgb PAGE_PAIR_BACKGROUND = 0xFF404040u;
// Longest a worker holds the render locks at once, in wall time (a preempted worker still
// gives them back on time); between slices the GUI and other workers get their turn.
constexpr int WORKER_RENDER_LOCK_SLICE_MS = 12;

// Memory caps of one render, in pixels of the whole image (a pair: both pages).
struct RenderCaps {
  int max_edge_px = SAFE_RENDER_MAX_EDGE_PX;
  double max_area_px = SAFE_RENDER_MAX_AREA_PX;
};

// What happens to a render beyond the caps.
enum class CapsPolicy {
  LowerZoom,  // the zoom is lowered until the image fits (the paged view stretches it)
  Refuse,     // nothing is allocated and the result is TooLarge (the strip backs off)
};

enum class PageRenderError {
  None,
  Cancelled,       // the cancel token was set
  OutOfMemory,     // an image or bitmap could not be allocated
  TooLarge,        // beyond the caps (Refuse) or PDFium's bitmap limits
  PageLoadFailed,  // a page index outside the document or a page PDFium cannot load
  RenderFailed,    // any other failure (an unrepresentable size, a crop outside the page)
  NoDocument,      // no document is loaded
};

struct PageRenderRequest {
  // The document: its lock is taken around every PDFium step and its handle is used...
  std::shared_ptr<PDFDocument> document;
  // ...unless a private handle is given (a worker's own), which takes no document lock.
  std::shared_ptr<PdfiumDocument> handle;
  int first_page = 0;
  bool pair = false;  // first_page and the next page, when there is one, side by side
  int rotation = 0;   // degrees
  double zoom = 1.0;  // pixels per point asked for
  // The full size in pixels of a single page, replacing the zoom.
  std::optional<QSize> size;
  // The part of each page kept, in points of the rotated page from its top-left corner.
  std::optional<QRectF> crop_pt;
  std::optional<RenderCaps> caps;  // none: only PDFium's bitmap limits
  CapsPolicy over_caps = CapsPolicy::LowerZoom;
  int pair_gap_px = DUAL_PAGE_GAP_PX;
  CancelToken cancel;
  // Called once the capped zoom is known (on the calling thread, locks held): the zoom to
  // draw at, or nullopt to describe the pages without drawing (a cache hit).
  std::function<std::optional<double>(double capped_zoom)> choose_zoom;
  // Draw as for a printer (PDFium's print mode: print-only annotations, no screen tweaks).
  bool printing = false;
  // Longest hold of the locks at once in ms of wall time; 0 draws each page in one PDFium call.
  int lock_slice_ms = 0;
};

// One page of a result.
struct RenderedPageInfo {
  int index = 0;
  QSizeF size_pt;               // unrotated points as PDFium gives them
  bool size_readable = false;   // both sides finite
  std::optional<PdfRect> bbox;  // nullopt when not finite
};

struct PageRenderResult {
  PageRenderError error = PageRenderError::None;
  QString message;  // for people
  QImage image;     // Format_RGB32; null when described only or failed
  double capped_zoom = 0;  // the zoom after the caps
  double render_zoom = 0;  // the zoom drawn at (the capped one unless chosen otherwise)
  double scale = 0;        // the scale PDFium drew at, after the overflow clamp
  bool cropped = false;    // the crop kept less than the whole page
  QRect crop_px;           // the kept part of the (left) page in pixels of its full render
  bool has_right_page = false;
  DualPairLayout layout;  // a pair: where the pages sit in the image
  std::vector<RenderedPageInfo> pages;  // the left page first
  int pdfium_renders = 0;               // pages PDFium drew
  int lock_holds = 0;                   // times the locks were taken to draw (a worker's slices)
  double longest_lock_hold_ms = 0;      // the longest of those slices, wall time under the locks
  bool ok() const { return error == PageRenderError::None; }
};

PageRenderResult render_pages(const PageRenderRequest& request);

// The capped zoom of one page or a pair (sizes unrotated, in points; nullopt: unreadable).
double capped_render_zoom(std::optional<QSizeF> left_pt, std::optional<QSizeF> right_pt, bool pair, bool has_right,
                          double zoom, int rotation, const RenderCaps& caps);
// A crop in points of the rotated page (top-left origin) as whole pixels of a full render of
// `full` pixels at `scale`: the top and left rounded down, the bottom and right up, inside the
// image; nullopt when it keeps the whole image or nothing.
std::optional<QRect> crop_points_to_pixels(const QRectF& crop_pt, QSize full, double scale);
