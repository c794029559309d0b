// Pure geometry of what the page view shows under a point or a dragged rectangle: the page
// of a facing pair or a continuous row under a click, label rectangles in pixmap pixels, the
// page boxes of a continuous row, and the inner rectangle of a selection drag. No widgets.
#pragma once

#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QVector>

#include <optional>
#include <vector>

// Pixels between the two pages of a facing pair and between continuous rows.
constexpr int CLICK_PAIR_GAP_PX = 2;
constexpr int CLICK_ROW_GAP_PX = 2;
// The selection frame's width, also taken off each side of a dragged rectangle.
constexpr int SELECTION_BORDER_WIDTH = 2;

// The page of a facing pair under a point of the page label. `image` is the pair's picture
// shown in a label of `label` pixels (taken as centred in it); a point outside the picture or
// in the gap gives the left page, a point on the right page gives current_page + 1 when the
// document has it.
int clicked_page_in_dual_pair(QPointF label_point, QSize label, QSize image, int current_page, int page_count);

// The page of the continuous strip under a point in the strip's own pixels. Rows are stacked
// from the top with CLICK_ROW_GAP_PX between them and centred in a strip as wide as the widest
// row; a point in a gap or below the last row gives current_page.
int clicked_page_in_continuous_rows(QPoint strip_point, const QVector<int>& row_heights,
                                    const QVector<int>& row_widths, bool dual, int current_page, int page_count);

// A rectangle of a label's pixels as pixels of the pixmap it shows: stretched over the whole
// label (scaled_contents) or fitted with its aspect kept and centred. Corners are taken as
// inclusive pixels; the result is cut to the pixmap. Empty when nothing maps.
QRect _label_rect_to_pixmap_rect(const QRect& rect, int label_w, int label_h, int pixmap_w, int pixmap_h,
                                 bool scaled_contents);

// One page's box in the pixmap of a continuous row.
struct RowPageBox {
  int page = 0;
  QRect box;
  bool operator==(const RowPageBox& o) const { return page == o.page && box == o.box; }
};
// The boxes of row `row`: the whole pixmap in single-page rows; in facing rows the left page
// 2r and, when the document has it, the right page 2r + 1 beside it after the gap; a lone last
// page centred.
std::vector<RowPageBox> _continuous_row_page_boxes_pixmap(int row, int pixmap_w, int pixmap_h, bool dual,
                                                          int page_count);

// The rectangle a selection drag from `a` to `b` keeps: the spanned rectangle with
// SELECTION_BORDER_WIDTH taken off each side; nothing unless both sides of what is left
// exceed 2 pixels.
std::optional<QRect> viewport_selection_inner_rect(QPoint a, QPoint b);
