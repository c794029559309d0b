// A rectangle selection over the page view's viewport: dims the view until a left drag
// starts, then shows only a red frame; a right press or Escape cancels. It reports the inner
// rectangle and knows nothing of what is done with it.
#pragma once

#include <QRect>
#include <QWidget>

#include <optional>

#include "view/viewport_geometry.h"

class PdfViewportSelectionOverlay : public QWidget {
  Q_OBJECT
 public:
  // A child of the viewport covering it whole; shown, raised and focused at once.
  explicit PdfViewportSelectionOverlay(QWidget* viewport);

  std::optional<int> start_x, start_y, end_x, end_y;  // viewport pixels
  bool is_drawing = false;
  static constexpr int border_width = SELECTION_BORDER_WIDTH;

  // The black veil's alpha shown while no drag is under way.
  static constexpr int DIM_ALPHA = 128;

 signals:
  // Once, before the overlay closes: the inner rectangle, or a null rectangle for a cancel.
  void finished(QRect rect);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // With a rectangle or none (cancel): once; _on_selection acts on it, then the overlay
  // reports it, closes and is disposed of.
  void _finish(std::optional<QRect> rect);
  // What a subclass does with the selection while the overlay still shows. Nothing here.
  virtual void _on_selection(const std::optional<QRect>& rect) { (void)rect; }

 private:
  bool _pressed = false;
  bool _done = false;
};
