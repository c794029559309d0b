// The translucent, mouse-transparent overlay that fills PDF-point rectangles over a shown
// page (read-aloud words and search hits).
#pragma once

#include <QColor>
#include <QRect>
#include <QVector>
#include <QWidget>

#include <optional>

#include "core/pdfium.h"

class TTSHighlightOverlay : public QWidget {
  Q_OBJECT
 public:
  static QColor default_fill_color() { return QColor(255, 235, 100, 140); }

  explicit TTSHighlightOverlay(QWidget* parent = nullptr, std::optional<QColor> fill_color = std::nullopt);

  // Stores the rectangles of one page and the mapping to overlay pixels, then repaints.
  // Never shows or hides the widget. zoom_y defaults to zoom; page_bbox (left, bottom, right,
  // top) to (0, 0, 0, page_height_pdf). Non-finite zooms count as 1.0.
  void set_highlight(const QVector<PdfRect>& rects_pdf, double page_height_pdf, double zoom,
                     int x_offset_pixels = 0, std::optional<double> zoom_y = std::nullopt,
                     std::optional<PdfRect> page_bbox = std::nullopt);
  // The bounding box of what would be painted, in overlay pixels; nullopt when nothing would be.
  std::optional<QRect> highlight_bounding_rect_local() const;
  // The pixel rectangles painted, in list order (malformed entries skipped).
  QVector<QRect> mapped_rects() const;

  QVector<PdfRect> _rects;
  double _page_height_pdf = 0;
  double _zoom_x = 1.0;
  double _zoom_y = 1.0;
  int _x_offset_pixels = 0;
  double _bbox_left = 0.0;
  double _bbox_bottom = 0.0;
  double _bbox_right = 0.0;
  double _bbox_top = 0.0;
  QColor _fill_color;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _paints_nothing() const;
};
