// Click and selection geometry of the page view.
#include "view/viewport_geometry.h"

#include <algorithm>
#include <cmath>

// Translates between the pixels of the view and the pages or picture beneath them, using plain
// sizes and no widgets. Two functions turn a click into a page index, one for a facing pair and
// one for the continuous strip. The others map a label rectangle onto its pixmap, split a row's
// picture into page boxes and shrink a dragged selection to the area inside its border.
int clicked_page_in_dual_pair(QPointF label_point, QSize label, QSize image, int current_page, int page_count) {
  QPointF p = label_point;
  const double iw = image.width(), ih = image.height();
  if (label.width() > 0 && iw > 0) {
    double scale = label.width() / iw;
    // The smaller scale wins, as the picture keeps its proportions and is centred. A 500 x 500
    // image in a 1000 x 800 label gets scale 1.6 and a left margin of 100, so a click at x = 500
    // lands on image x = 250.
    if (ih > 0) scale = std::min(scale, label.height() / ih);
    if (scale > 0) {
      const double ox = (label.width() - iw * scale) / 2.0;
      const double oy = (label.height() - ih * scale) / 2.0;
      p = QPointF((p.x() - ox) / scale, (p.y() - oy) / scale);
    }
  }
  if (p.x() < 0 || p.x() > iw || p.y() < 0 || p.y() > ih) return current_page;
  const double page_w = (iw - CLICK_PAIR_GAP_PX) / 2.0;
  if (p.x() < page_w) return current_page;
  // The gap counts as the current page, and so does the right half when no next page exists.
  if (p.x() >= page_w + CLICK_PAIR_GAP_PX) return current_page + 1 < page_count ? current_page + 1 : current_page;
  return current_page;
}

int clicked_page_in_continuous_rows(QPoint strip_point, const QVector<int>& row_heights,
                                    const QVector<int>& row_widths, bool dual, int current_page, int page_count) {
  if (row_heights.isEmpty()) return current_page;
  int widest = 0;
  for (int w : row_widths) widest = std::max(widest, w);
  const int y = strip_point.y();
  int top = 0;
  for (int i = 0; i < row_heights.size(); ++i) {
    const int h = row_heights[i];
    // Tops add up row by row; a click between two rows matches neither and returns the current
    // page.
    if (top <= y && y < top + h) {
      int page = i;
      if (dual) {
        // Rows are centred on the widest one: with widest 1000 and a row of 600 the row starts at
        // 200. A missing width counts as the widest.
        const int w = i < row_widths.size() && row_widths[i] > 0 ? row_widths[i] : widest;
        const double left_edge = (widest - w) / 2.0;
        const double x = strip_point.x() - left_edge;
        // Here a click in the gap goes to the right page.
        page = x < (w - CLICK_PAIR_GAP_PX) / 2.0 ? 2 * i : 2 * i + 1;
      }
      // Clamping covers the lone last page: with 5 pages, the right half of row 2 gives 5, which
      // becomes 4.
      return std::max(0, std::min(page, page_count - 1));
    }
    top += h + CLICK_ROW_GAP_PX;
  }
  return current_page;
}

QRect _label_rect_to_pixmap_rect(const QRect& rect, int label_w, int label_h, int pixmap_w, int pixmap_h,
                                 bool scaled_contents) {
  if (rect.isNull() || label_w < 1 || label_h < 1 || pixmap_w < 1 || pixmap_h < 1) return QRect();
  const QRect lr = rect.normalized().intersected(QRect(0, 0, label_w, label_h));
  if (lr.isEmpty()) return QRect();
  const double xs[] = {static_cast<double>(lr.left()), static_cast<double>(lr.left() + lr.width() - 1)};
  const double ys[] = {static_cast<double>(lr.top()), static_cast<double>(lr.top() + lr.height() - 1)};
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  bool first = true;
  for (double x : xs) {
    for (double y : ys) {
      double px, py;
      if (scaled_contents) {
        px = x * pixmap_w / label_w;
        py = y * pixmap_h / label_h;
      } else {
        // Without scaled contents both axes share one scale and the picture is centred; the floor
        // keeps the divisions below from reaching zero.
        const double s = std::max(1e-9, std::min(static_cast<double>(label_w) / pixmap_w,
                                                 static_cast<double>(label_h) / pixmap_h));
        const double ox = (label_w - pixmap_w * s) / 2.0;
        const double oy = (label_h - pixmap_h * s) / 2.0;
        px = (x - ox) / s;
        py = (y - oy) / s;
      }
      if (first) {
        min_x = max_x = px;
        min_y = max_y = py;
        first = false;
      } else {
        min_x = std::min(min_x, px);
        max_x = std::max(max_x, px);
        min_y = std::min(min_y, py);
        max_y = std::max(max_y, py);
      }
    }
  }
  if (!std::isfinite(min_x) || !std::isfinite(max_x) || !std::isfinite(min_y) || !std::isfinite(max_y)) return QRect();
  // Rounds outward and clips to the pixmap, so partly covered pixels are included.
  const int x0 = std::max(0, static_cast<int>(std::floor(min_x)));
  const int y0 = std::max(0, static_cast<int>(std::floor(min_y)));
  const int x1 = std::min(pixmap_w, static_cast<int>(std::ceil(max_x)));
  const int y1 = std::min(pixmap_h, static_cast<int>(std::ceil(max_y)));
  if (x1 <= x0 || y1 <= y0) return QRect();
  return QRect(x0, y0, x1 - x0, y1 - y0);
}

std::vector<RowPageBox> _continuous_row_page_boxes_pixmap(int row, int pixmap_w, int pixmap_h, bool dual,
                                                          int page_count) {
  if (!dual) return {{row, QRect(0, 0, pixmap_w, pixmap_h)}};
  const int left = 2 * row;
  const int w1 = std::max(1, (pixmap_w - CLICK_PAIR_GAP_PX) / 2);
  if (left + 1 < page_count) {
    // The right page takes the remainder, so an odd width loses no pixel: 101 pixels beside the
    // gap split into 50 and 51.
    const int w2 = std::max(1, pixmap_w - CLICK_PAIR_GAP_PX - w1);
    return {{left, QRect(0, 0, w1, pixmap_h)}, {left + 1, QRect(w1 + CLICK_PAIR_GAP_PX, 0, w2, pixmap_h)}};
  }
  // A last page without a partner keeps the width of one page and is centred.
  const int x = std::max(0, (pixmap_w - w1) / 2);
  return {{left, QRect(x, 0, w1, pixmap_h)}};
}

std::optional<QRect> viewport_selection_inner_rect(QPoint a, QPoint b) {
  const int x = std::min(a.x(), b.x()), y = std::min(a.y(), b.y());
  const int w = std::abs(a.x() - b.x()), h = std::abs(a.y() - b.y());
  const QRect inner(x + SELECTION_BORDER_WIDTH, y + SELECTION_BORDER_WIDTH, std::max(0, w - 2 * SELECTION_BORDER_WIDTH),
                    std::max(0, h - 2 * SELECTION_BORDER_WIDTH));
  // A drag whose inside is 2 pixels or less either way gives no selection, which covers a plain
  // click.
  if (inner.width() > 2 && inner.height() > 2) return inner;
  return std::nullopt;
}
