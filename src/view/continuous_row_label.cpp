// The continuous strip's row cell.
#include "view/continuous_row_label.h"

#include <QPaintEvent>
#include <QPainter>

#include "core/startup_report.h"

// The white window colour and auto fill paint the whole cell before paintEvent runs, so a cell
// without an image needs no drawing of its own.
ContinuousRowLabel::ContinuousRowLabel(QWidget* parent) : QWidget(parent) {
  setPalette(continuous_row_palette(palette()));
  setAutoFillBackground(true);
  setAttribute(Qt::WA_StyledBackground, true);
  setContentsMargins(0, 0, 0, 0);
}

QPalette continuous_row_palette(QPalette base) {
  base.setColor(QPalette::Window, Qt::white);
  base.setColor(QPalette::Base, Qt::white);
  return base;
}

void ContinuousRowLabel::setPixmap(const QPixmap& pixmap) {
  pixmap_ = pixmap;
  update();
}

void ContinuousRowLabel::setScaledContents(bool enabled) {
  if (scaled_contents_ == enabled) return;
  scaled_contents_ = enabled;
  update();
}

// Repaints only if there was an image or a stretch flag to drop, so clearing a blank cell costs
// nothing.
void ContinuousRowLabel::clear() {
  const bool had = !pixmap_.isNull() || scaled_contents_;
  pixmap_ = QPixmap();
  scaled_contents_ = false;
  if (had) update();
}

// An unstretched image larger than the cell gets a negative offset and is cropped evenly on both
// sides. Stretched, a 100x200 image in a 300x300 cell becomes 150x300 at x = 75.
QRect ContinuousRowLabel::imageRect() const {
  if (pixmap_.isNull()) return QRect();
  QSize shown = pixmap_.size();
  if (scaled_contents_) shown = shown.scaled(size(), Qt::KeepAspectRatio);
  return QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

void ContinuousRowLabel::paintEvent(QPaintEvent* event) {
  if (pixmap_.isNull()) return;  // the white background is the placeholder
  startup_report("first_page");
  QPainter painter(this);
  const QRect target = imageRect();
  if (scaled_contents_) {
    // The painter clips to the exposed area, so only visible pixels are ever scaled.
    painter.setClipRect(event->rect());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, pixmap_);
    return;
  }
  // Copies only the exposed part; subtracting the target's corner turns cell coordinates into
  // image coordinates.
  const QRect area = event->rect().intersected(target);
  if (!area.isEmpty()) painter.drawPixmap(area.topLeft(), pixmap_, area.translated(-target.topLeft()));
}
