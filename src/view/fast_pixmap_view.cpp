// The light page label.
#include "view/fast_pixmap_view.h"

#include <QPaintEvent>
#include <QPainter>

#include "core/startup_report.h"

// Shows the pixmap when one is set and the text otherwise, so the text acts as a placeholder.
// Setters only store a value and request a repaint with update(); paintEvent reads that state when
// Qt delivers the paint. The scaling flag also decides what sizeHint answers.
FastPixmapView::FastPixmapView(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {}

void FastPixmapView::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void FastPixmapView::setText(const QString& text) {
  text_ = text.isNull() ? QString(QLatin1String("")) : text;
  update();
}

void FastPixmapView::setTextColor(const QColor& colour) {
  if (colour == text_colour_) return;
  text_colour_ = colour;
  update();
}

void FastPixmapView::setPixmap(const QPixmap& pixmap) {
  pixmap_ = pixmap;
  update();
}

void FastPixmapView::setScaledContents(bool enabled) {
  scaled_contents_ = enabled;
  update();
}

QSize FastPixmapView::sizeHint() const {
  // When stretched, the pixmap takes the widget's size, so the hint repeats the current size
  // instead of asking for the pixmap's.
  if (scaled_contents_) return size();
  if (!pixmap_.isNull()) return pixmap_.size();
  return QSize(320, 120);
}

QSize FastPixmapView::minimumSizeHint() const { return QSize(1, 1); }

void FastPixmapView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (!pixmap_.isNull()) {
    if (scaled_contents_) {
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawPixmap(rect(), pixmap_);
    } else {
      // Only the exposed part: a page far larger than the viewport repaints cheaply.
      const QRect area = event->rect().intersected(QRect(QPoint(0, 0), pixmap_.size()));
      // One rectangle gives both the target position and the source, so pixels land 1:1 from the
      // top left corner. An exposed area wholly beyond the pixmap draws nothing.
      if (!area.isEmpty()) painter.drawPixmap(area.topLeft(), pixmap_, area);
    }
    // Reached on each pixmap paint, but not while only the text shows.
    startup_report("first_page");
    return;
  }
  if (!text_.isEmpty()) {
    painter.setPen(text_colour_);
    painter.drawText(rect(), static_cast<int>(alignment_), text_);
  }
}

QPixmap pixmap_from_image(QImage image) {
  switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGB888:
    case QImage::Format_Grayscale8:
      break;
    default:
      // RGB888 has no alpha channel, so transparency in these other formats is dropped.
      image = image.convertToFormat(QImage::Format_RGB888);
      break;
  }
  // The rvalue form lets Qt adopt the image's pixels when it needs no conversion.
  return QPixmap::fromImage(std::move(image));
}
