// Geometry and scheduling rules of the continuous strip: row sizes, the keep range, which
// rows a fill renders, the page at the viewport centre, scroll targets and the row render's
// scale back-off. Pure: page sizes come in through a function.
#pragma once

#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "view/page_view_math.h"

constexpr int CONTINUOUS_ROW_GAP = 2;
constexpr int CONTINUOUS_PAIR_GAP = 2;
constexpr int CONTINUOUS_OVERSCAN_PX = 240;
constexpr int CONTINUOUS_NEIGHBOR_ROWS = 1;
constexpr int CONTINUOUS_MAX_NEW_RENDERS_PER_UPDATE = 3;
constexpr int CONTINUOUS_MAX_BOOSTED_RENDERS = 32;
constexpr int CONTINUOUS_MAX_RENDER_TRIES = 10;
constexpr double CONTINUOUS_MIN_RENDER_SCALE = 0.015;
constexpr int CONTINUOUS_RENDER_DEBOUNCE_MS = 60;
constexpr int CONTINUOUS_HQ_UPGRADE_INTERVAL_MS = 45;
// Qt's largest widget side: the canvas must stay within it.
constexpr int QT_WIDGET_MAX_SIDE_PX = 16777215;

// (zoom rounded to 9 decimals, rotation, page count, dual flag).
struct ContinuousLayoutKey {
  double zoom = 1.0;
  int rotation = 0;
  int page_count = 0;
  bool dual = false;
  bool operator==(const ContinuousLayoutKey& o) const {
    return zoom == o.zoom && rotation == o.rotation && page_count == o.page_count && dual == o.dual;
  }
  bool operator!=(const ContinuousLayoutKey& o) const { return !(*this == o); }
};
ContinuousLayoutKey make_continuous_layout_key(double zoom, int rotation, int page_count, bool dual);

// Page size in points (unrotated), for a valid page index.
using PageSizePt = std::function<std::optional<std::pair<double, double>>(int page)>;

// A page's pixel size: points (swapped at 90/270) × zoom, truncated; (0,0) when unknown.
QSize continuous_page_size_px(const PageSizePt& size_pt, int page_count, int page, double zoom, int rotation);

int continuous_row_count(int page_count, bool dual);
inline int continuous_row_of_page(int page, bool dual) { return dual ? page / 2 : page; }

// Row sizes: three sampled pages decide whether every row shares page 0's size.
std::vector<QSize> continuous_row_geometries(const PageSizePt& size_pt, int page_count, double zoom, int rotation,
                                             bool dual);

struct ContinuousRows {
  std::vector<int> widths, heights, tops;
  std::vector<double> centers;
  int canvas_width = 1;
  int canvas_height = 1;
};
// Tops, centres and the canvas size (widest row; heights + gaps; each at least 1).
ContinuousRows continuous_rows_from_sizes(const std::vector<QSize>& sizes);

// Row sizes after a zoom-only change: each side max(1, round(old × ratio)).
std::vector<QSize> continuous_relayout_sizes(const std::vector<QSize>& old_sizes, double old_zoom, double new_zoom);

// The largest zoom at which the strip's canvas stays within Qt's widget size limit, given the
// canvas height at `zoom` (the gaps do not scale); `zoom` itself when it already fits.
double continuous_zoom_limited_for_canvas(double zoom, long long canvas_height_at_zoom, int rows);

// The first and last row (inclusive) that keep images; {-1,-1} when there are no rows.
std::pair<int, int> continuous_keep_rows(const ContinuousRows& rows, int scroll_value, int viewport_height,
                                         int focus_row);

// Rows of the keep range not yet rendered, nearest the viewport centre first (ties keep
// row order), cut to the limit (boost: up to 32 at once, clearing the flag).
std::vector<int> continuous_fill_candidates(const ContinuousRows& rows, std::pair<int, int> keep,
                                            const std::vector<bool>& rendered, int scroll_value, int viewport_height,
                                            std::optional<int> max_new_renders, bool* boost);
std::vector<int> continuous_fill_candidates(const ContinuousRows& rows, std::pair<int, int> keep,
                                            const std::function<bool(int)>& is_rendered, int scroll_value,
                                            int viewport_height, std::optional<int> max_new_renders, bool* boost);

// The rows of the upgrade queue: the keep range (or the focus row), nearest first.
std::vector<int> continuous_upgrade_queue(const ContinuousRows& rows, std::pair<int, int> keep, int scroll_value,
                                          int viewport_height, int focus_row);

// The current page from the scroll position (the row under the viewport centre).
int continuous_page_at_scroll(const ContinuousRows& rows, int scroll_value, int viewport_height, int page_count,
                              bool dual);

// The scroll value that shows a page's row one fiftieth of the viewport below its top.
int continuous_scroll_value_for_page(const ContinuousRows& rows, int page, int page_count, int viewport_height,
                                     bool dual);

// Where the pages of a row are drawn in its cell (pixels from the cell's top-left), left page
// first: the row image (one page; a pair left + gap + right, each centred vertically; a lone
// last page centred on a canvas two pages wide) fitted into the cell with its aspect kept and
// centred, as the row label shows it. The gap stays `gap` pixels at any zoom. Sizes in points
// as shown (rotation applied); empty when a size is unusable.
std::vector<QRectF> continuous_row_page_rects(QSizeF cell, QSizeF left_pt, bool dual, bool has_right,
                                              QSizeF right_pt, int gap = CONTINUOUS_PAIR_GAP);

// How a rendered row image is fitted into its cell.
enum class CellFit { AsIs, ScaleToCell };
int continuous_cell_tolerance(QSize cell);
CellFit continuous_pixmap_fit_cell(QSize image, QSize cell);

// Largest single render the strip allocates (same caps as the paged view); beyond them a
// render counts as a lack of memory and the scale is halved before anything is allocated.
constexpr int CONTINUOUS_RENDER_MAX_EDGE_PX = 8192;
constexpr long long CONTINUOUS_RENDER_MAX_AREA_PX = 40000000;
bool continuous_render_fits_caps(QSize render_size);

// After a try at `scale` failed for lack of memory: the halved scale, or nullopt when it
// falls below 0.015 and the row gets its placeholder.
std::optional<double> continuous_backoff_next_scale(double scale);
// The scales a row render tries when every try fails for lack of memory: s, s/2, ... while
// at least 0.015, at most 10 tries (the first always).
std::vector<double> continuous_backoff_scales(double scale);
// Whether those failures end with the placeholder (else the label keeps what it showed).
bool continuous_backoff_ends_in_placeholder(double scale);

// Where a page sits on the strip's canvas, as the metric of a page shown there (canvas
// pixels): its row's cell centred on the canvas, the page (or pair, or lone last page of a
// pair row) centred in the cell. nullopt for a page without a row or a readable size.
std::optional<PageRenderMetric> continuous_page_metric(const ContinuousRows& rows, const PageSizePt& size_pt,
                                                       int page_count, int page, double zoom, int rotation,
                                                       bool dual);
