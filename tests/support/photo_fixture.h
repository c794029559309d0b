// Phone photographs of real pages: a part of a page drawn as a card lying on a darker table,
// seen at a slant, under light that falls off across it, with sensor noise, saved as JPEG.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPolygonF>
#include <QRadialGradient>
#include <QRectF>
#include <QString>
#include <QTransform>

#include <algorithm>
#include <random>

#include "convert/convert_image.h"
#include "core/page_renderer.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"

struct PhotoShot {
  QRectF crop;            // the part of the page in points, top left origin; empty: the whole page
  double dpi = 200;       // how finely the page is drawn before it is photographed
  QSize size{1600, 1100};  // the photo's pixels
  double slant = 0.06;    // how much narrower the far edge of the card is, as a share of its width
  double shade = 0.7;     // the light at the darkest corner (1: even light)
  double noise = 6;       // sensor noise, standard deviation in grey levels
  int quality = 80;       // JPEG quality
  double blur = 1;        // how many times finer the page is drawn than the lens resolves (1: sharp)
  unsigned seed = 1;
};

struct PagePhoto {
  QByteArray jpeg;  // empty when the page could not be drawn
  QString text;     // the page's own text inside the crop, in its order
};

// The page text of the characters whose centre lies in `crop` (points, top left origin).
inline QString page_text_inside(const std::shared_ptr<PdfiumDocument>& handle, int page, const QRectF& crop,
                                double page_height) {
  const PageText layer = page_text(handle, page);
  const QString raw = layer.raw_text();
  if (crop.isEmpty()) return layer.text();
  QString out;
  for (int i = 0; i < layer.char_count() && i < raw.size(); ++i) {
    const std::optional<PdfRect> box = layer.char_box(i);
    const QChar c = raw[i];
    if (!box) {
      if (c.isSpace() && !out.isEmpty()) out += c;
      continue;
    }
    const QPointF centre((box->l + box->r) / 2, page_height - (box->b + box->t) / 2);
    if (crop.contains(centre)) out += c;
  }
  return out;
}

inline PagePhoto photograph_pdf_page(const QString& pdf, int page, const PhotoShot& shot) {
  PagePhoto photo;
  const PdfiumOpenResult opened = open_pdfium_document_safe(pdf, 1);
  if (!opened.doc) return photo;
  PageRenderRequest r;
  r.handle = opened.doc;
  r.first_page = page;
  r.zoom = shot.dpi / 72;
  const PageRenderResult drawn = render_pages(r);
  if (!drawn.ok()) return photo;
  const std::optional<QSizeF> points = opened.doc->page_size(page);
  if (!points) return photo;
  const double k = shot.dpi / 72;
  const QRect part = shot.crop.isEmpty() ? drawn.image.rect()
                                         : QRectF(shot.crop.x() * k, shot.crop.y() * k, shot.crop.width() * k,
                                                  shot.crop.height() * k).toRect().intersected(drawn.image.rect());
  QImage card = drawn.image.copy(part).convertToFormat(QImage::Format_RGB32);
  if (shot.blur > 1) {
    const QSize full = card.size();
    card = card.scaled(full / shot.blur, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
               .scaled(full, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }

  // The card fills most of the frame, its far (top) edge narrower, a little turned.
  const double W = shot.size.width(), H = shot.size.height();
  const double mx = W * 0.04, my = H * 0.05, inset = W * shot.slant / 2;
  QPolygonF to, from;
  to << QPointF(mx + inset, my) << QPointF(W - mx - inset * 0.6, my + H * 0.01) << QPointF(W - mx, H - my)
     << QPointF(mx * 0.8, H - my - H * 0.015);
  from << QPointF(0, 0) << QPointF(card.width(), 0) << QPointF(card.width(), card.height())
       << QPointF(0, card.height());
  QTransform map;
  if (!QTransform::quadToQuad(from, to, map)) return photo;

  QImage out(shot.size, QImage::Format_RGB32);
  out.fill(QColor(96, 84, 72));  // the table
  {
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    p.setTransform(map);
    p.drawImage(0, 0, card);
    p.resetTransform();
    // Light from the top left, falling off towards the bottom right, warmer than daylight.
    p.setCompositionMode(QPainter::CompositionMode_Multiply);
    QLinearGradient fall(0, 0, W, H);
    const int dark = std::clamp(static_cast<int>(255 * shot.shade), 0, 255);
    fall.setColorAt(0, QColor(255, 250, 240));
    fall.setColorAt(1, QColor(dark, dark * 95 / 100, dark * 88 / 100));
    p.fillRect(out.rect(), fall);
    QRadialGradient spot(W * 0.35, H * 0.3, std::max(W, H) * 0.9);
    spot.setColorAt(0, QColor(255, 255, 255));
    spot.setColorAt(1, QColor(215, 215, 215));
    p.fillRect(out.rect(), spot);
  }
  std::mt19937 rng(shot.seed);
  std::normal_distribution<double> grain(0, shot.noise);
  for (int y = 0; y < out.height(); ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const int n = static_cast<int>(grain(rng));
      auto add = [n](int v) { return std::clamp(v + n, 0, 255); };
      row[x] = qRgb(add(qRed(row[x])), add(qGreen(row[x])), add(qBlue(row[x])));
    }
  }
  QBuffer buffer(&photo.jpeg);
  buffer.open(QIODevice::WriteOnly);
  if (!out.save(&buffer, "JPEG", shot.quality)) photo.jpeg.clear();
  photo.text = page_text_inside(opened.doc, page, shot.crop, points->height());
  return photo;
}

// Three photographs of one manual page: a notice-sized part of it in large print, soft and in
// dim light (its letters about 100 pixels high), the whole page seen at a slant, and a part in
// uneven light with grain.
inline std::vector<PhotoShot> standard_photo_shots() {
  std::vector<PhotoShot> shots(3);
  shots[0].crop = QRectF(40, 150, 160, 110);
  shots[0].dpi = 720;
  shots[0].shade = 0.45;
  shots[0].noise = 9;
  shots[0].blur = 3;
  shots[0].seed = 11;
  shots[1].dpi = 200;
  shots[1].size = QSize(1500, 2000);
  shots[1].slant = 0.08;
  shots[1].shade = 0.6;
  shots[1].seed = 12;
  shots[2].crop = QRectF(30, 420, 360, 240);
  shots[2].dpi = 330;
  shots[2].size = QSize(1800, 1200);
  shots[2].shade = 0.62;
  shots[2].noise = 8;
  shots[2].quality = 70;
  shots[2].seed = 13;
  return shots;
}

// The photo opened as the reader opens an image file: the path of the PDF made of it, empty
// (with the reason in `error`) when that failed.
inline QString open_photo_as_reader_does(const QString& jpeg, QString* error) {
  const ConversionResult converted = convert_image_to_pdf(jpeg);
  if (!converted.ok && error) *error = converted.error;
  return converted.ok ? converted.pdf_path : QString();
}
