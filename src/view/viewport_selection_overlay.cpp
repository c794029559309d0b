// The viewport's rectangle selection.
#include "view/viewport_selection_overlay.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPointer>

// Lays a translucent child widget over the viewport and turns one left drag into a rectangle.
// Press, move and release fill the start and end points and repaint; release passes them through
// viewport_selection_inner_rect, while a right press or Escape passes no rectangle. These paths
// all end in _finish, where _done makes the first result the only one. An event filter on the
// viewport keeps the overlay at the viewport's size.
PdfViewportSelectionOverlay::PdfViewportSelectionOverlay(QWidget* viewport) : QWidget(viewport) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  if (viewport) {
    setGeometry(viewport->rect());
    viewport->installEventFilter(this);
  }
  raise();
  show();
  setFocus(Qt::OtherFocusReason);
}

void PdfViewportSelectionOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (parentWidget() && geometry() != parentWidget()->rect()) setGeometry(parentWidget()->rect());
}

bool PdfViewportSelectionOverlay::eventFilter(QObject* watched, QEvent* event) {
  // Qt does not resize a child along with its parent, so the overlay follows the viewport's own
  // Resize events.
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void PdfViewportSelectionOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (is_drawing && start_x && start_y && end_x && end_y) {
    // Only the frame while dragging: the page stays undimmed under it.
    const QRect r(QPoint(std::min(*start_x, *end_x), std::min(*start_y, *end_y)),
                  QPoint(std::max(*start_x, *end_x), std::max(*start_y, *end_y)));
    painter.setPen(QPen(QColor(255, 0, 0), border_width));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r);
    return;
  }
  painter.fillRect(rect(), QColor(0, 0, 0, DIM_ALPHA));
}

void PdfViewportSelectionOverlay::mousePressEvent(QMouseEvent* event) {
  if (_done) return;
  if (event->button() == Qt::LeftButton) {
    start_x = event->pos().x();
    start_y = event->pos().y();
    end_x = start_x;
    end_y = start_y;
    is_drawing = true;
    _pressed = true;
    update();
  } else if (event->button() == Qt::RightButton) {
    _finish(std::nullopt);
  }
}

void PdfViewportSelectionOverlay::mouseMoveEvent(QMouseEvent* event) {
  if (_done || !is_drawing) return;
  end_x = event->pos().x();
  end_y = event->pos().y();
  update();
}

void PdfViewportSelectionOverlay::mouseReleaseEvent(QMouseEvent* event) {
  // _pressed proves that a press filled start_x and start_y, which are dereferenced below.
  if (_done || event->button() != Qt::LeftButton || !_pressed) return;
  _pressed = false;
  is_drawing = false;
  end_x = event->pos().x();
  end_y = event->pos().y();
  // A plain click leaves no inner rectangle, so it ends like a cancel.
  _finish(viewport_selection_inner_rect(QPoint(*start_x, *start_y), QPoint(*end_x, *end_y)));
}

void PdfViewportSelectionOverlay::keyPressEvent(QKeyEvent* event) {
  if (!_done && event->key() == Qt::Key_Escape) {
    _finish(std::nullopt);
    return;
  }
  QWidget::keyPressEvent(event);
}

void PdfViewportSelectionOverlay::_finish(std::optional<QRect> rect) {
  if (_done) return;
  // Set before the hook runs, so a nested call returns at once.
  _done = true;
  QPointer<PdfViewportSelectionOverlay> self(this);
  _on_selection(rect);
  // The virtual hook may destroy the overlay; from then on no member may be touched.
  if (!self) return;
  emit finished(rect.value_or(QRect()));
  hide();
  // Deferred because the event handler that led here is still on the stack.
  deleteLater();
}
