// Background high-quality renders of the current page or facing pair after a wheel zoom:
// the request and result values and the two jobs that run on the job runner.
#pragma once

#include <QImage>
#include <QMetaType>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>

#include "core/job_runner.h"
#include "core/pdfium.h"
#include "view/page_view_math.h"
#include "view/wheel_zoom_rules.h"

class PDFDocument;

// What a job is built with. It holds the document, so closing the tab mid-render never
// frees what the job still uses.
struct HQRenderRequest {
  std::shared_ptr<PDFDocument> pdf_doc;
  int page_index = 0;  // dual view: the left page of the pair
  int rotation = 0;
  double target_zoom = 1.0;
  int request_id = 0;
  double edge_cap_px = SAFE_RENDER_MAX_EDGE_PX;
  double area_cap_px = SAFE_RENDER_MAX_AREA_PX;
  std::optional<VisibleBand> visible_band;  // label pixels; none for the whole page
  // For a band: the label's image as shown when asked, so the job pastes the band over it
  // and the GUI thread only shows the result; null when the GUI pastes it itself.
  QImage backdrop;
  QSize label_size;
  bool backdrop_stretched = false;  // drawn stretched over the whole label
};

// A null image means nothing was rendered (the page is no longer in the document).
struct HQRenderResult {
  int page_index = 0;
  int rotation = 0;
  double target_zoom = 1.0;
  double render_zoom = 1.0;
  QImage image;
  bool strip_mode = false;
  int strip_v0 = 0;
  int strip_v1 = 0;  // the band's bottom row in the label (exclusive)
  // The band already pasted over the backdrop: `image` is the whole label.
  bool band_composed = false;
  QSize label_size;
  int request_id = 0;
  // What the landing writes into the metrics and caches without touching PDFium again.
  std::optional<QSizeF> page_pt;  // unrotated size of the (left) page
  std::optional<PdfRect> bbox;
  bool has_right_page = false;
  QRect left_cell;   // dual: page cells in the composite's pixels
  QRect right_cell;
};
Q_DECLARE_METATYPE(HQRenderResult)

// Registers HQRenderResult for queued connections (idempotent).
void register_hq_render_metatypes();

// The render zoom within the caps, from page sizes in points (unrotated).
double hq_safe_render_zoom(std::optional<QSizeF> page_pt, double target_zoom, int rotation, double edge_cap_px,
                           double area_cap_px);
double hq_safe_render_zoom_dual(std::optional<QSizeF> left_pt, std::optional<QSizeF> right_pt, bool has_right,
                                double target_zoom, int rotation, double edge_cap_px, double area_cap_px);
// The crop, in pixels of the full rotated render at `scale`, that keeps a band of a page;
// nullopt for the whole page (no band, rotation other than 0, nothing to trim).
std::optional<QRect> hq_band_crop_px(const std::optional<VisibleBand>& band, QSizeF page_pt, double scale,
                                     int rotation);
// The same band as a crop in points of the page (for the renderer); nullopt as above.
std::optional<QRectF> hq_band_crop_pt(const std::optional<VisibleBand>& band, QSizeF page_pt, int rotation);

// The two jobs (worker thread; they touch no widget). A failure throws JobError with the
// message the console shows; a set token ends them with JobCancelled.
struct SinglePageHQRenderWorker {
  static HQRenderResult run(const HQRenderRequest& request, const CancelToken& token = CancelToken());
};
struct DualPageHQRenderWorker {
  static HQRenderResult run(const HQRenderRequest& request, const CancelToken& token = CancelToken());
};
