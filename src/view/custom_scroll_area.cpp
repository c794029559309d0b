// The page view's scroll area.
#include "view/custom_scroll_area.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include "view/pdf_page_widget.h"

// Sorts wheel input into plain scrolling, zoom or page turning, and turns a left drag into scroll
// bar movement. With no document loaded, input falls through to QScrollArea. A press sets dragging
// and last_pan_point together, moves pan while both are set, and the release clears both.
CustomScrollArea::CustomScrollArea(PageViewHost* view_host, PDFPageWidget* owner, QWidget* parent)
    : QScrollArea(parent), host(view_host), page_widget(owner) {}

void CustomScrollArea::base_wheel_event(QWheelEvent* event) { QScrollArea::wheelEvent(event); }

void CustomScrollArea::wheelEvent(QWheelEvent* event) {
  if (!page_widget || !page_widget->has_document()) {
    QScrollArea::wheelEvent(event);
    return;
  }
  if (event->modifiers() & Qt::ControlModifier) {
    page_widget->handle_zoom_wheel(event);
    return;
  }
  page_widget->handle_page_wheel_with_scroll(event);
}

bool CustomScrollArea::should_enable_drag() const {
  if (!page_widget || !page_widget->has_document()) return false;
  const QWidget* content = widget();
  if (!content) return false;
  const QWidget* port = viewport();
  // Overflow on one axis is enough, and a page exactly as large as the viewport does not drag.
  return content->width() > port->width() || content->height() > port->height();
}

void CustomScrollArea::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && should_enable_drag()) {
    dragging = true;
    last_pan_point = event->pos();
    viewport()->setCursor(Qt::ClosedHandCursor);
    event->accept();
    return;
  }
  QScrollArea::mousePressEvent(event);
}

void CustomScrollArea::mouseMoveEvent(QMouseEvent* event) {
  if (dragging && last_pan_point) {
    const QPoint delta = event->pos() - *last_pan_point;
    // Subtracting makes the page follow the cursor: moving 10 pixels right lowers the bar's value
    // by 10. QScrollBar clamps the value at its ends.
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
    verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
    // Each delta is measured from the previous move; keeping the press point would add the whole
    // distance again on every event.
    last_pan_point = event->pos();
    event->accept();
    return;
  }
  QScrollArea::mouseMoveEvent(event);
}

void CustomScrollArea::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && dragging) {
    dragging = false;
    last_pan_point.reset();
    viewport()->setCursor(Qt::ArrowCursor);
    event->accept();
    return;
  }
  QScrollArea::mouseReleaseEvent(event);
}
