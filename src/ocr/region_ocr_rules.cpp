// Region recognition's arithmetic and the scratch file names.
#include "ocr/region_ocr_rules.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "core/render_scale.h"
#include "ocr/ocr_config.h"

// Works out the numbers for recognising a dragged region: a resolution, a render scale in pixels
// per point, and the matching crop in points of the rotated page. The functions keep no state and
// do not call one another. The cap on a crop's size takes a crop in points and a scale, the values
// two of the others return. The rest stacks crops into one picture and turns a document path into
// a scratch file name.
int _ocr_dpi_for_crop(const OcrConfig& config) {
  const int dpi = config.ocr_dpi > 0 ? config.ocr_dpi : REGION_OCR_DEFAULT_DPI;
  return std::clamp(dpi, REGION_OCR_MIN_DPI, REGION_OCR_MAX_DPI);
}

double _ocr_render_scale_for_page(std::optional<QSizeF> page_pt, int rotation, double zoom_level, int dpi,
                                  double displayed_page_width, double fragment_w, double fragment_h,
                                  std::optional<int> local_max_dimension) {
  const double zoom = std::isfinite(zoom_level) && zoom_level > 0 ? std::max(zoom_level, 1e-6) : 1.0;
  // Without a usable page size none of the limits below can be worked out, so the view's zoom is
  // returned as it is.
  if (!page_pt || !std::isfinite(page_pt->width()) || !std::isfinite(page_pt->height()) || page_pt->width() <= 0 ||
      page_pt->height() <= 0)
    return zoom;
  double s = std::max({dpi / 72.0, zoom, REGION_OCR_MIN_SCALE});
  // The double modulo brings negative turns into 0..359: -90 becomes 270 and still swaps the
  // sides.
  const int rot = ((rotation % 360) + 360) % 360;
  const bool quarter = rot == 90 || rot == 270;
  const double w_pt = quarter ? page_pt->height() : page_pt->width();
  const double h_pt = quarter ? page_pt->width() : page_pt->height();
  const double sd = displayed_page_width / w_pt;
  if (std::isfinite(sd) && sd > 1e-9) {
    // The fragment divided by `sd` is its size in points, so `m` is its longer side in rendered
    // pixels. With sd = 1, s = 3.06 and a 50-pixel fragment, m is about 153 and s grows to 4.4,
    // which gives 220 pixels.
    const double m = std::max(fragment_w, fragment_h) * s / sd;
    if (m < REGION_OCR_SMALL_FRAGMENT_PX) s *= std::max(1.0, REGION_OCR_SMALL_FRAGMENT_PX / std::max(m, 1.0));
  }
  s = clamp_render_scale_for_size(page_pt, s, rot);
  // Applied last, so the engine's limit wins over the enlargement and even over the minimum scale.
  if (local_max_dimension && *local_max_dimension > 0)
    s = std::min(s, REGION_OCR_LOCAL_LIMIT_SHARE * *local_max_dimension / std::max(w_pt, h_pt));
  return std::isfinite(s) ? std::max(s, 1e-6) : zoom;
}

double _ocr_crop_scale_within_caps(QSizeF crop_pt, double scale) {
  const double w = crop_pt.width(), h = crop_pt.height();
  if (!std::isfinite(scale) || scale <= 0 || !(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h))
    return scale;
  double s = scale;
  // One pixel of headroom per side: the renderer rounds a crop's edges outward.
  s = std::min(s, (REGION_OCR_CROP_MAX_EDGE_PX - 2) / std::max(w, h));
  const double area = (w * s + 2) * (h * s + 2);
  // Area grows with the square of the scale, hence the root. The 2-pixel margins do not shrink
  // with it, and 0.999 makes up for that.
  if (area > REGION_OCR_CROP_MAX_AREA_PX) s *= std::sqrt(REGION_OCR_CROP_MAX_AREA_PX / area) * 0.999;
  return std::max(s, 1e-6);
}

std::optional<QRectF> _fragment_crop_points(const QRect& page_box, const QRect& fragment, QSizeF rotated_page_pt) {
  const QRect box = page_box.normalized();
  const QRect frag = fragment.normalized().intersected(box);
  if (frag.isEmpty() || box.width() < 1 || box.height() < 1) return std::nullopt;
  if (!(rotated_page_pt.width() > 0) || !(rotated_page_pt.height() > 0)) return std::nullopt;
  // Points per pixmap pixel: a 600-pixel box showing 300 points gives 0.5, so a fragment starting
  // 100 pixels into the box starts at 50 points.
  const double kx = rotated_page_pt.width() / box.width();
  const double ky = rotated_page_pt.height() / box.height();
  return QRectF((frag.x() - box.x()) * kx, (frag.y() - box.y()) * ky, frag.width() * kx, frag.height() * ky);
}

QImage _concat_images_vertical(const std::vector<QImage>& crops) {
  std::vector<QImage> kept;
  for (const QImage& c : crops)
    if (!c.isNull()) kept.push_back(c.convertToFormat(QImage::Format_RGB32));
  if (kept.empty()) return QImage();
  if (kept.size() == 1) return kept.front();
  int width = 0;
  long long height = 0;
  for (const QImage& c : kept) {
    width = std::max(width, c.width());
    height += c.height();
  }
  height += static_cast<long long>(REGION_OCR_STACK_GAP_PX) * (kept.size() - 1);
  // The sum is kept in 64 bits and bounded before narrowing, so a tall stack cannot wrap to a
  // negative height.
  QImage canvas(width, static_cast<int>(std::min<long long>(height, 1 << 30)), QImage::Format_RGB32);
  if (canvas.isNull()) return kept.front();
  canvas.fill(Qt::white);
  QPainter painter(&canvas);
  int y = 0;
  for (const QImage& c : kept) {
    painter.drawImage((width - c.width()) / 2, y, c);
    y += c.height() + REGION_OCR_STACK_GAP_PX;
  }
  return canvas;
}

QString _extracted_page_text_file_name(const QString& pdf_filepath, int page_num) {
  QString name = pdf_filepath;
  const int sep = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  if (sep >= 0) name = name.mid(sep + 1);
  // Only the last extension goes: "a.tar.gz" becomes "a.tar".
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  // A leading dot names a hidden file, not an extension.
  bool only_dots_before = true;
  for (int i = 0; i < dot; ++i) only_dots_before = only_dots_before && name[i] == QLatin1Char('.');
  if (dot > 0 && !only_dots_before) name = name.left(dot);
  for (QChar& c : name) {
    if (QStringLiteral("<>:\"/\\|?*").contains(c)) c = QLatin1Char('_');
  }
  return QStringLiteral("%1_第%2页.txt").arg(name).arg(page_num + 1);
}
