// The page view's scroll area: routes the wheel to page turning or zoom and pans the page by
// dragging with the left button.
#pragma once

#include <QPoint>
#include <QScrollArea>

#include <optional>

class PageViewHost;
class PDFPageWidget;
class QWheelEvent;

class CustomScrollArea : public QScrollArea {
  Q_OBJECT
 public:
  // The wheel and dragging act on `page_widget`, the page view that owns this area: it is
  // the current tab's whenever it receives input.
  CustomScrollArea(PageViewHost* host, PDFPageWidget* page_widget, QWidget* parent = nullptr);

  PageViewHost* host = nullptr;
  PDFPageWidget* page_widget = nullptr;
  bool dragging = false;
  std::optional<QPoint> last_pan_point;

  // The toolkit's own wheel handling (plain scrolling), for the page widget's wheel rules.
  void base_wheel_event(QWheelEvent* event);
  // Whether a left press starts panning: the page is larger than the viewport.
  bool should_enable_drag() const;

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};
