// The translucent, mouse-transparent overlay over a shown page: one layer per kind of
// highlight, each filled from PDF-point rectangles of one page. It knows no feature.
#pragma once

#include <QColor>
#include <QRect>
#include <QVector>
#include <QWidget>

#include <array>
#include <optional>

#include "core/pdfium.h"
#include "view/page_view_math.h"

enum class HighlightLayer { ReadAloud, SearchHits };
constexpr int HIGHLIGHT_LAYER_COUNT = 2;

// How a layer is drawn.
struct HighlightStyle {
  QColor fill;
};

// How a page's points land on overlay pixels: x = (pt − box left) × zoom_x + x offset,
// y = (top reference − pt) × zoom_y + y offset, the top reference being the box's top (or its
// bottom plus the page height when the box is degenerate).
struct HighlightMapping {
  double page_height_pdf = 0;
  double zoom_x = 1.0;
  double zoom_y = 1.0;
  int x_offset_pixels = 0;
  int y_offset_pixels = 0;
  PdfRect bbox;  // (0, 0, 0, page height) when none is known
};

// The pixel rectangles of `rects_pdf` (malformed entries skipped, values cut toward zero);
// empty when the mapping has no page height or a zoom that is not positive.
QVector<QRect> map_highlight_rects(const QVector<PdfRect>& rects_pdf, const HighlightMapping& mapping);
// The mapping of a page shown with `metric` in label pixels.
HighlightMapping highlight_mapping_for(const PageRenderMetric& metric);
// Whether an overlay last placed at `last` moves to `target`: when more than 1 pixel off in
// position or 2 in size (a smaller drift is left, so a scroll does not move it every step).
bool overlay_needs_move(const QRect& last, const QRect& target);

class HighlightOverlay : public QWidget {
  Q_OBJECT
 public:
  static QColor default_fill_color() { return QColor(255, 235, 100, 140); }
  static QColor layer_fill_color(HighlightLayer layer);

  // `fill_color` replaces the read-aloud layer's colour.
  explicit HighlightOverlay(QWidget* parent = nullptr, std::optional<QColor> fill_color = std::nullopt);

  // The pages shown under the overlay, in its pixels; layers set by page follow them.
  void set_page_metrics(const PageRenderMetrics& metrics);
  // A layer's rectangles on one page, placed by that page's metrics (nothing is painted while
  // the page is not shown). Never shows or hides the widget.
  void set_layer(HighlightLayer layer, int page, const QVector<PdfRect>& rects_pdf);
  void clear_layer(HighlightLayer layer);
  // A layer's rectangles placed by an explicit mapping (a page shown without metrics).
  void set_layer_mapping(HighlightLayer layer, const QVector<PdfRect>& rects_pdf, const HighlightMapping& mapping);
  void set_layer_style(HighlightLayer layer, const HighlightStyle& style);
  HighlightStyle layer_style(HighlightLayer layer) const;
  // The pixel rectangles a layer paints now.
  QVector<QRect> layer_rects(HighlightLayer layer) const;

  // The read-aloud layer with an explicit mapping. Never shows or hides the widget. zoom_y
  // defaults to zoom; page_bbox (left, bottom, right, top) to (0, 0, 0, page_height_pdf);
  // y_offset_pixels moves everything down (a continuous-view row below the overlay's top).
  // Non-finite zooms count as 1.0. Setting what is already set repaints nothing.
  void set_highlight(const QVector<PdfRect>& rects_pdf, double page_height_pdf, double zoom,
                     int x_offset_pixels = 0, std::optional<double> zoom_y = std::nullopt,
                     std::optional<PdfRect> page_bbox = std::nullopt, int y_offset_pixels = 0);
  // The bounding box of what would be painted, in overlay pixels; nullopt when nothing would be.
  std::optional<QRect> highlight_bounding_rect_local() const;
  std::optional<QRect> layer_bounding_rect(HighlightLayer layer) const;
  // Every pixel rectangle painted, layer by layer in list order (malformed entries skipped).
  QVector<QRect> mapped_rects() const;


 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _fill_color;  // the read-aloud layer's
  struct Layer {
    QVector<PdfRect> rects;
    std::optional<int> page;  // placed by the page metrics; else by `mapping`
    HighlightMapping mapping;
    QColor color;
  };
  std::optional<HighlightMapping> _mapping_of(const Layer& layer) const;
  std::array<Layer, HIGHLIGHT_LAYER_COUNT> layers_;
  PageRenderMetrics metrics_;
};
