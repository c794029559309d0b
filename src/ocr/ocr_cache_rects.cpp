// OCR box conversions: scaling between image spaces and pixels to PDF points.
#include "ocr/ocr_cache_rects.h"

#include <algorithm>
#include <cmath>

#include "ocr/ocr_cache_keys.h"

namespace {
bool finite_box(const OcrPixelRect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.width) && std::isfinite(r.height);
}
}  // namespace

std::vector<OcrPdfRect> word_rects_pixels_to_pdf_rects(const std::vector<OcrPixelRect>& word_rects_pixels,
                                                       int img_h, std::optional<double> coord_dpi) {
  double dpi = coord_dpi.value_or(0.0);
  // A NaN or infinite resolution is treated like a missing one. Any other value below 1, negative
  // ones included, is raised to 1 on the next line, so the division cannot blow up or flip the
  // sign.
  if (!std::isfinite(dpi) || dpi == 0.0) dpi = OCR_CACHE_DEFAULT_DPI;
  const double s = 72.0 / std::max(dpi, 1.0);
  const double h = img_h;
  std::vector<OcrPdfRect> out;
  out.reserve(word_rects_pixels.size());
  for (const OcrPixelRect& r : word_rects_pixels) {
    if (!finite_box(r)) continue;
    OcrPdfRect p;
    p.text = r.has_text ? r.text : QString();
    p.l = r.left * s;
    // Image y grows downward and PDF y upward, so the box's lower edge is measured from the image
    // bottom. At 200 dpi s is 0.36: with img_h 2000, top 100 and height 50, b is 1850 * 0.36 = 666
    // and t is 666 + 18 = 684.
    p.b = (h - r.top - r.height) * s;
    p.r = (r.left + r.width) * s;
    p.t = p.b + r.height * s;
    out.push_back(p);
  }
  return out;
}

std::vector<OcrPixelRect> _scale_ocr_rects_pixels(const std::vector<OcrPixelRect>& rects, double sx, double sy) {
  std::vector<OcrPixelRect> out;
  out.reserve(rects.size());
  for (const OcrPixelRect& r : rects) {
    if (!finite_box(r)) continue;
    OcrPixelRect s = r;
    s.left = r.left * sx;
    s.width = r.width * sx;
    s.top = r.top * sy;
    s.height = r.height * sy;
    out.push_back(s);
  }
  return out;
}

QSize _cloud_ocr_upload_size(const QSize& size) {
  const int w = size.width();
  const int h = size.height();
  const int longer = std::max(w, h);
  if (longer <= OCR_CACHE_CLOUD_UPLOAD_EDGE_PX) return size;
  // A 2400 x 3000 image gets ratio 0.4 and becomes 960 x 1200. A very thin side can truncate to 0,
  // which is why the callers' divisions use at least 1.
  const double ratio = static_cast<double>(OCR_CACHE_CLOUD_UPLOAD_EDGE_PX) / longer;
  return QSize(static_cast<int>(w * ratio), static_cast<int>(h * ratio));
}

std::vector<OcrPixelRect> cloud_ocr_rects_to_page_image_space(const std::vector<OcrPixelRect>& word_rects_pixels,
                                                              const QSize& orig_size) {
  if (word_rects_pixels.empty() || orig_size.width() <= 0 || orig_size.height() <= 0) return word_rects_pixels;
  const QSize upload = _cloud_ocr_upload_size(orig_size);
  if (upload == orig_size) return word_rects_pixels;
  // Each axis needs its own factor because the sides are truncated separately: a width of 1700
  // beside a height of 2200 uploads as 927, giving about 1.834 where the plain ratio gives 1.833.
  const double sx = static_cast<double>(orig_size.width()) / std::max(upload.width(), 1);
  const double sy = static_cast<double>(orig_size.height()) / std::max(upload.height(), 1);
  return _scale_ocr_rects_pixels(word_rects_pixels, sx, sy);
}

std::vector<OcrPixelRect> cloud_ocr_rects_to_page_image_space(const std::vector<OcrPixelRect>& word_rects_pixels,
                                                              const QImage& orig_img) {
  if (orig_img.isNull()) return word_rects_pixels;
  return cloud_ocr_rects_to_page_image_space(word_rects_pixels, orig_img.size());
}
