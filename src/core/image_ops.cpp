// Lanczos resampling and the contrast step.
#include "core/image_ops.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Resizes images with a separable Lanczos filter, stretches contrast around the mean grey and
// flattens transparency onto white. Resizing computes one weight list per output column and row
// with make_contribs, then runs a horizontal pass into floats and a vertical pass back to bytes.
// The functions convert their input to 32-bit pixels first, which the byte and QRgb access relies
// on, and work on copies, so the caller's image is unchanged.
constexpr double kLanczosA = 3.0;

double sinc(double x) {
  // The limit at 0, where the division below would be 0/0.
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

double lanczos(double x) {
  if (x <= -kLanczosA || x >= kLanczosA) return 0.0;
  return sinc(x) * sinc(x / kLanczosA);
}

// The source pixels that feed one output pixel: weights[k] belongs to source index first + k.
struct Contrib {
  int first = 0;
  std::vector<float> weights;
};

// Filter weights for one axis (as in the usual separable resampler: support widened by
// the shrink factor, weights normalised).
std::vector<Contrib> make_contribs(int in_size, int out_size) {
  std::vector<Contrib> out(static_cast<size_t>(out_size));
  const double scale = static_cast<double>(in_size) / out_size;
  // Shrinking widens the filter, while enlarging keeps it at its natural width. From 600 to 200
  // pixels scale is 3 and support 9; output 0 has its centre at 1.5, so the window -8 to 11 is cut
  // to 0 to 11.
  const double filter_scale = std::max(1.0, scale);
  const double support = kLanczosA * filter_scale;
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    int lo = static_cast<int>(std::floor(center - support));
    int hi = static_cast<int>(std::ceil(center + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, in_size);
    Contrib& c = out[static_cast<size_t>(i)];
    c.first = lo;
    double total = 0;
    for (int j = lo; j < hi; ++j) {
      const double w = lanczos((j + 0.5 - center) / filter_scale);
      c.weights.push_back(static_cast<float>(w));
      total += w;
    }
    // Windows cut at the border lose part of their weight; dividing by the sum keeps a flat colour
    // flat right up to the edge.
    if (total != 0) {
      for (float& w : c.weights) w = static_cast<float>(w / total);
    }
  }
  return out;
}

// The filter has negative lobes, so sums can fall below 0 or rise above 255 near sharp edges. They
// are limited before the cast, which could not represent them; 127.6 rounds to 128.
inline uchar clamp_byte(float v) {
  if (v <= 0.f) return 0;
  if (v >= 255.f) return 255;
  return static_cast<uchar>(v + 0.5f);
}

}  // namespace

QImage lanczos_resize(const QImage& src_in, int width, int height) {
  if (src_in.isNull() || width <= 0 || height <= 0) return QImage();
  const bool alpha = src_in.hasAlphaChannel();
  const QImage src = src_in.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  // Even at equal size the result is the converted copy, so the format does not depend on the
  // dimensions.
  if (src.size() == QSize(width, height)) return src;
  const int sw = src.width(), sh = src.height();
  const auto hx = make_contribs(sw, width);
  const auto vy = make_contribs(sh, height);

  // Horizontal pass into a float buffer of sh rows × width, 4 channels.
  std::vector<float> mid(static_cast<size_t>(sh) * width * 4);
  for (int y = 0; y < sh; ++y) {
    const uchar* row = src.constScanLine(y);
    float* out = &mid[static_cast<size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x) {
      const Contrib& c = hx[static_cast<size_t>(x)];
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < c.weights.size(); ++k) {
        const uchar* p = row + (c.first + static_cast<int>(k)) * 4;
        const float w = c.weights[k];
        acc[0] += p[0] * w;
        acc[1] += p[1] * w;
        acc[2] += p[2] * w;
        acc[3] += p[3] * w;
      }
      std::copy(acc, acc + 4, out + x * 4);
    }
  }
  // The intermediate values stay unrounded floats until this pass, so rounding happens once per
  // channel.
  QImage dst(width, height, src.format());
  if (dst.isNull()) return QImage();
  for (int y = 0; y < height; ++y) {
    const Contrib& c = vy[static_cast<size_t>(y)];
    uchar* out = dst.scanLine(y);
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < c.weights.size(); ++k) {
        const float* p = &mid[(static_cast<size_t>(c.first + static_cast<int>(k)) * width + x) * 4];
        const float w = c.weights[k];
        acc[0] += p[0] * w;
        acc[1] += p[1] * w;
        acc[2] += p[2] * w;
        acc[3] += p[3] * w;
      }
      out[x * 4 + 0] = clamp_byte(acc[0]);
      out[x * 4 + 1] = clamp_byte(acc[1]);
      out[x * 4 + 2] = clamp_byte(acc[2]);
      // RGB32 expects its fourth byte to be 255.
      out[x * 4 + 3] = alpha ? clamp_byte(acc[3]) : 255;
    }
  }
  return dst;
}

// Truncates the luma of each pixel and rounds only the mean: (200, 100, 50) gives 124200 / 1000 =
// 124. Alpha is ignored, and a null image gives 0.
int mean_grey_level(const QImage& image_in) {
  if (image_in.isNull()) return 0;
  const QImage image = image_in.convertToFormat(QImage::Format_RGB32);
  double total = 0;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // Integer luma per pixel, as a grey conversion gives it.
      const int l = (qRed(row[x]) * 299 + qGreen(row[x]) * 587 + qBlue(row[x]) * 114) / 1000;
      total += l;
    }
  }
  const double mean = total / (static_cast<double>(image.width()) * image.height());
  return static_cast<int>(mean + 0.5);
}

QImage enhance_contrast(const QImage& image_in, double factor) {
  if (image_in.isNull()) return image_in;
  const bool alpha = image_in.hasAlphaChannel();
  QImage image = image_in.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  const int m = mean_grey_level(image);
  uchar table[256];
  for (int v = 0; v < 256; ++v) {
    // With m = 100 and factor 1.5, 200 becomes 250, 220 becomes 280 and is cut to 255, and 20
    // becomes -20 and is cut to 0. Factor 1 changes nothing.
    const double out = m + factor * (v - m);
    table[v] = static_cast<uchar>(std::clamp(static_cast<int>(std::lround(out)), 0, 255));
  }
  for (int y = 0; y < image.height(); ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = row[x];
      row[x] = qRgba(table[qRed(p)], table[qGreen(p)], table[qBlue(p)], qAlpha(p));
    }
  }
  return image;
}

QImage flatten_to_rgb(const QImage& image) {
  if (image.isNull()) return image;
  if (!image.hasAlphaChannel()) return image.convertToFormat(QImage::Format_RGB32);
  QImage out(image.size(), QImage::Format_RGB32);
  if (out.isNull()) return image.convertToFormat(QImage::Format_RGB32);
  // A new QImage starts with undefined pixels, so the white must be laid down before drawing.
  out.fill(Qt::white);
  QPainter p(&out);
  p.drawImage(0, 0, image);
  p.end();
  return out;
}
