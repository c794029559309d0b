// A light page label: draws a pixmap at its own size or stretched, or a placeholder text;
// unlike QLabel it accepts very large pixmaps cheaply.
#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

// A pixmap that adopts the image's pixels where Qt needs no conversion (formats it cannot
// show directly are converted to RGB888 first).
QPixmap pixmap_from_image(QImage image);

class FastPixmapView : public QWidget {
  Q_OBJECT
 public:
  explicit FastPixmapView(const QString& text = QString(), QWidget* parent = nullptr);

  void setAlignment(Qt::Alignment alignment);
  Qt::Alignment alignment() const { return alignment_; }
  void setText(const QString& text);
  QString text() const { return text_; }
  // The colour of the text (white unless set).
  void setTextColor(const QColor& colour);
  void setPixmap(const QPixmap& pixmap);
  QPixmap pixmap() const { return pixmap_; }
  void setScaledContents(bool enabled);
  bool hasScaledContents() const { return scaled_contents_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap pixmap_;
  bool scaled_contents_ = false;
  QString text_;
  QColor text_colour_ = Qt::white;
  Qt::Alignment alignment_ = Qt::AlignCenter;
};
