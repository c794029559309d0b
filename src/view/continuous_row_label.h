// One row cell of the continuous strip: a fixed-size white cell that shows its row image
// centred, or stretched into the cell without ever allocating a cell-sized copy.
#pragma once

#include <QPalette>
#include <QPixmap>
#include <QWidget>

// White as window and base colour: the rows' placeholder background.
QPalette continuous_row_palette(QPalette base);

class ContinuousRowLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ContinuousRowLabel(QWidget* parent = nullptr);

  void setPixmap(const QPixmap& pixmap);
  QPixmap pixmap() const { return pixmap_; }
  // Drawn scaled into the cell (aspect kept, centred) at paint time instead of as is.
  void setScaledContents(bool enabled);
  bool hasScaledContents() const { return scaled_contents_; }
  // Back to the white placeholder: no image, no content scaling.
  void clear();
  bool hasImage() const { return !pixmap_.isNull(); }

  // Where the image sits in the cell, in the cell's pixels (empty without an image).
  QRect imageRect() const;

  QSize sizeHint() const override { return size(); }
  QSize minimumSizeHint() const override { return QSize(1, 1); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap pixmap_;
  bool scaled_contents_ = false;
};
