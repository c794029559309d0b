// Pure arithmetic of the paged view.
#include "view/page_view_math.h"

#include <QVector>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/rounding.h"

// Turns zoom input, page sizes and viewport sizes into percentages, fit stops, cache keys,
// displayed sizes and target pages. The functions work from their arguments alone and keep no
// state, so the caller applies the answer. For a zoom step, the result of _step_zoom_by_factor
// goes to next_fit_mode_on_path together with the percentages from fit_zoom_percent, to see
// whether a fit stop takes its place. The paged navigation functions answer nullopt when the page
// would not change, so that the caller can skip the redraw.
QString fit_height_text() { return QStringLiteral("适应高度"); }
QString fit_width_text() { return QStringLiteral("适应宽度"); }

// ---- zoom steps and fit stops ----

double _clamp_zoom_percent(double pct) {
  // std::clamp would hand NaN back, since comparisons with it are false, so it is replaced first.
  // Infinities land on a limit.
  if (std::isnan(pct)) pct = 100.0;
  return std::clamp(pct, static_cast<double>(ZOOM_MIN_PERCENT), static_cast<double>(ZOOM_MAX_PERCENT));
}

// The running value stays fractional and only the result is rounded. From 100, two steps in give
// 125 and then 156.25, so 156; two steps out give 80 and then 64.
int _step_zoom_by_factor(double current_pct, int direction, int steps) {
  double pct = _clamp_zoom_percent(current_pct);
  const double factor = direction >= 0 ? ZOOM_STEP_FACTOR : 1.0 / ZOOM_STEP_FACTOR;
  const int n = std::max(1, steps);
  for (int i = 0; i < n; ++i) {
    pct *= factor;
    // Past either limit more steps cannot bring it back inside.
    if (pct > ZOOM_MAX_PERCENT || pct < ZOOM_MIN_PERCENT) break;
  }
  return static_cast<int>(round_half_even(_clamp_zoom_percent(pct)));
}

std::optional<int> fit_zoom_percent(std::optional<double> fit_zoom) {
  // An infinite or NaN fit is no stop at all, while _clamp_zoom_percent would have turned it into
  // a limit or 100.
  if (!fit_zoom || !std::isfinite(*fit_zoom)) return std::nullopt;
  return static_cast<int>(round_half_even(_clamp_zoom_percent(*fit_zoom * 100.0)));
}

// Looks first for a stop close to the target, then for one passed on the way. Stepping in from 100
// to 125 with fit width at 127 and fit height at 110 gives width, because 127 is within 3 of the
// target. With fit width at 140 instead, only 110 was crossed, so height is the answer.
std::optional<FitMode> next_fit_mode_on_path(int direction, int cur_pct, int target_pct,
                                             std::optional<int> fit_width_pct,
                                             std::optional<int> fit_height_pct) {
  struct Candidate {
    FitMode mode;
    int pct;
  };
  QVector<Candidate> candidates;
  if (fit_width_pct) candidates.push_back({FitMode::Width, *fit_width_pct});
  if (fit_height_pct) candidates.push_back({FitMode::Height, *fit_height_pct});
  if (candidates.isEmpty()) return std::nullopt;
  const int snap = std::max(1, ZOOM_FIT_SNAP_DELTA_PERCENT);
  const bool zoom_in = direction >= 0;

  // Landing near the target: the nearest wins, the earlier candidate on a tie.
  std::optional<Candidate> best;
  for (const Candidate& c : candidates) {
    const bool on_side = zoom_in ? c.pct >= cur_pct : c.pct <= cur_pct;
    if (!on_side || std::abs(c.pct - target_pct) > snap) continue;
    if (!best || std::abs(c.pct - target_pct) < std::abs(best->pct - target_pct)) best = c;
  }
  if (best) return best->mode;

  // Crossing a stop on the way: the first one met wins.
  for (const Candidate& c : candidates) {
    const bool crossed = zoom_in ? (c.pct > cur_pct && c.pct <= target_pct) : (c.pct >= target_pct && c.pct < cur_pct);
    if (!crossed) continue;
    // Stepping in, the lowest stop is met first; stepping out, the highest. From 125 down to 100
    // with stops at 105 and 115, the answer is 115.
    if (!best || (zoom_in ? c.pct < best->pct : c.pct > best->pct)) best = c;
  }
  if (best) return best->mode;
  return std::nullopt;
}

// ---- zoom box text ----

std::optional<double> parse_whole_number_any_script(const QString& text) {
  // Works on code points, because the decimal digits of some scripts lie outside the 16-bit range
  // and would arrive as surrogate pairs.
  const QVector<uint> cps = text.toUcs4();
  int i = 0;
  int end = cps.size();
  while (i < end && QChar::isSpace(cps[i])) ++i;
  while (end > i && QChar::isSpace(cps[end - 1])) --end;
  if (i >= end) return std::nullopt;
  bool negative = false;
  if (cps[i] == '+' || cps[i] == '-') {
    negative = cps[i] == '-';
    ++i;
  }
  if (i >= end) return std::nullopt;
  double value = 0;
  for (; i < end; ++i) {
    // A decimal point, a separator or a superscript digit ends the reading, so "12.5" gives
    // nothing rather than 125.
    if (QChar::category(cps[i]) != QChar::Number_DecimalDigit) return std::nullopt;
    const int digit = QChar::digitValue(cps[i]);
    if (digit < 0) return std::nullopt;
    // Saturate far beyond any zoom limit rather than overflow to infinity.
    value = std::min(value * 10 + digit, 1e300);
  }
  return negative ? -value : value;
}

ZoomTextCommand parse_zoom_text(const QString& text) {
  ZoomTextCommand cmd;
  const QString t = text.trimmed();
  if (t == fit_height_text()) {
    cmd.kind = ZoomTextCommand::FitHeight;
    return cmd;
  }
  if (t == fit_width_text()) {
    cmd.kind = ZoomTextCommand::FitWidth;
    return cmd;
  }
  // The percent sign may stand anywhere: "1%50" reads as 150. Text that still does not parse
  // leaves the kind at Ignore, and a number such as -20 is passed on for the caller to clamp.
  QString digits = t;
  digits.remove(QLatin1Char('%'));
  if (auto n = parse_whole_number_any_script(digits)) {
    cmd.kind = ZoomTextCommand::Percent;
    cmd.percent = *n;
  }
  return cmd;
}

QString zoom_display_text(double zoom_level, bool fit_width, bool fit_height, bool user_has_changed_zoom) {
  if (fit_width && !user_has_changed_zoom) return fit_width_text();
  if (fit_height && !user_has_changed_zoom) return fit_height_text();
  double pct = std::isfinite(zoom_level) ? round_half_even(zoom_level * 100.0) : 100.0;
  // The lower bound is 1 and not ZOOM_MIN_PERCENT, because a fit may go below the latter: a fit of
  // 0.03 shows as 3%.
  pct = std::clamp(pct, 1.0, static_cast<double>(ZOOM_MAX_PERCENT));
  return QString::number(static_cast<int>(pct)) + QLatin1Char('%');
}

// ---- fit ----

namespace {
double clamp_fit(double z) {
  if (std::isnan(z)) return FIT_ZOOM_MIN;
  return std::clamp(z, FIT_ZOOM_MIN, FIT_ZOOM_MAX);
}
double viewport_side(int v) { return std::max(1, v); }
}  // namespace

double fit_width_zoom(QSizeF page_pt, QSize viewport, bool dual) {
  const double w = std::max(page_pt.width(), MIN_RENDER_ZOOM);
  const double span = dual ? 2.0 * w + DUAL_PAGE_GAP_PX : w;
  return clamp_fit(viewport_side(viewport.width()) / std::max(1.0, span));
}

double fit_height_zoom(QSizeF page_pt, QSize viewport) {
  const double h = std::max(page_pt.height(), MIN_RENDER_ZOOM);
  // In a viewport of 4 pixels or less the margin leaves zero or a negative number, which clamp_fit
  // raises to FIT_ZOOM_MIN.
  return clamp_fit((viewport_side(viewport.height()) - FIT_HEIGHT_MARGIN_PX) / std::max(1.0, h));
}

// Fit width is asked first and so wins when both flags are set. With neither set in dual view the
// smaller zoom keeps the whole pair in sight: 1.2 by width and 0.9 by height give 0.9.
double auto_fit_zoom(QSizeF page_pt, QSize viewport, bool dual, bool fit_width, bool fit_height) {
  if (fit_width) return fit_width_zoom(page_pt, viewport, dual);
  if (fit_height || !dual) return fit_height_zoom(page_pt, viewport);
  return std::min(fit_width_zoom(page_pt, viewport, true), fit_height_zoom(page_pt, viewport));
}

// ---- cache keys ----

RenderCacheKey make_render_cache_key(int page, int rotation, double render_zoom) {
  return RenderCacheKey{page, rotation, round_half_even_int(render_zoom * 100.0)};
}

double stretch_ratio(double target_zoom, double render_zoom) {
  return target_zoom / std::max(render_zoom, MIN_RENDER_ZOOM);
}

bool ratio_needs_stretch(double ratio) { return std::abs(ratio - 1.0) > 1e-6; }

int stretched_length(int length, double ratio) {
  const double v = round_half_even(static_cast<double>(length) * ratio);
  // Written as a negation so that NaN also gives 1.
  if (!(v >= 1.0)) return 1;
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

std::optional<QSize> stretched_size(QSize size, double ratio, int max_side) {
  const double w = round_half_even(static_cast<double>(size.width()) * ratio);
  const double h = round_half_even(static_cast<double>(size.height()) * ratio);
  // Checked before the casts, since converting a double beyond the range of int is undefined.
  if (!std::isfinite(w) || !std::isfinite(h) || w > max_side || h > max_side) return std::nullopt;
  return QSize(std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h)));
}

// ---- page metrics ----

PageRenderMetric make_page_metric(QRect displayed, QSizeF page_pt, int rotation, std::optional<PdfRect> bbox,
                                  double fallback_zoom) {
  PageRenderMetric m;
  m.x = displayed.x();
  m.y = displayed.y();
  m.w = displayed.width();
  m.h = displayed.height();
  const QSizeF shown = rotated_page_size(page_pt, rotation);
  // The displayed width belongs to the turned page: a 600 by 800 point page at 90 degrees, shown
  // 800 pixels wide, has an sx of 1. page_h_pdf below stays the unturned height, 800.
  m.sx = shown.width() > 0 ? m.w / shown.width() : fallback_zoom;
  m.sy = shown.height() > 0 ? m.h / shown.height() : fallback_zoom;
  m.page_h_pdf = page_pt.height();
  m.bbox = bbox ? *bbox : PdfRect{0, 0, page_pt.width(), page_pt.height()};
  return m;
}

// ---- navigation ----

std::optional<int> paged_prev_page(int current, bool dual) {
  const int target = dual ? (current < 2 ? 0 : current - 2) : std::max(0, current - 1);
  if (target == current) return std::nullopt;
  return target;
}

std::optional<int> paged_next_page(int current, int page_count, bool dual) {
  const int last = page_count - 1;
  if (dual) {
    if (current >= last) return std::nullopt;
    // With 5 pages, page 2 leads to 4, which stands alone. With 6 pages, page 4 begins the last
    // pair and nothing follows.
    if (current < page_count - 2) return current + 2;
    if (page_count % 2 == 1) return last;
    return std::nullopt;
  }
  if (current < last) return current + 1;
  return std::nullopt;
}

std::optional<int> paged_prev_pages(int current, int count) {
  const int target = std::max(0, current - std::max(0, count));
  if (target == current) return std::nullopt;
  return target;
}

std::optional<int> paged_next_pages(int current, int count, int page_count, bool dual) {
  const int last = page_count - 1;
  int target;
  if (dual) {
    if (current >= last) return std::nullopt;
    target = current + std::max(0, count);
    // A jump past the end lands on the last pair or on the lone last page: from 0 by 10 pages,
    // both a 5 page and a 6 page document give 4.
    if (target >= page_count - 2) target = page_count % 2 == 1 ? last : page_count - 2;
    target = std::max(target, current);
  } else {
    target = std::min(last, current + std::max(0, count));
  }
  if (target == current) return std::nullopt;
  return target;
}

int dual_left_page(int page, int page_count) {
  if (page == page_count - 1 && page_count % 2 == 1) return page;
  return page - page % 2;
}

int goto_page_target(int64_t page_num, int page_count, bool dual) {
  if (page_count <= 0) return 0;
  // Clamped in 64 bits before the cast, so a number too big for int gives the last page instead of
  // wrapping.
  const int target = static_cast<int>(std::clamp<int64_t>(page_num - 1, 0, page_count - 1));
  return dual ? dual_left_page(target, page_count) : target;
}

int doc_scrollbar_target(int value, int page_count, bool dual) {
  const int v = std::clamp(value, 0, std::max(0, page_count - 1));
  return dual ? dual_left_page(v, page_count) : v;
}

int continuous_prev_target(int current, int count) { return std::max(0, current - count); }

int continuous_next_target(int current, int count, int page_count) {
  return std::min(std::max(0, page_count - 1), current + count);
}

// A page taller than the viewport scrolls until its bar reaches the end in the wheel's direction;
// the next wheel event that way turns the page.
WheelAction page_wheel_action(int delta, bool page_fits, int bar_value, int bar_min, int bar_max) {
  if (delta == 0) return WheelAction::None;
  if (page_fits) return delta > 0 ? WheelAction::TurnUp : WheelAction::TurnDown;
  if (delta > 0) return bar_value > bar_min ? WheelAction::Scroll : WheelAction::TurnUp;
  return bar_value < bar_max ? WheelAction::Scroll : WheelAction::TurnDown;
}

// py_mod keeps the result from going negative: 0 turned left gives 270.
int rotated_left(int rotation) { return static_cast<int>(py_mod(static_cast<int64_t>(rotation) - 90, 360)); }
int rotated_right(int rotation) { return static_cast<int>(py_mod(static_cast<int64_t>(rotation) + 90, 360)); }

DualRenderCacheMeta composed_pair_meta(QSize left, bool has_right_page, QSize right) {
  DualRenderCacheMeta meta;
  meta.page_width = left.width();
  meta.page_height = left.height();
  meta.gap_width = DUAL_PAGE_GAP_PX;
  meta.has_right_page = has_right_page;
  meta.right_width = has_right_page ? right.width() : 0;
  meta.right_height = has_right_page ? right.height() : 0;
  return meta;
}
