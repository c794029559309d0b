// Runs a function after the window's next repaint (Qt repaints on a low-priority request,
// after the events already queued), or, given the page's picture view, after the view next
// paints a picture; then goes. It also goes with that view: a view closed before it ever
// painted (a tab closed as it opened) takes it along, and it does not run the function.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class FastPixmapView;

class AfterNextRepaint : public QObject {
 public:
  AfterNextRepaint(QWidget* window, std::function<void()> fn, FastPixmapView* picture = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  std::function<void()> fn_;
  bool watches_picture_ = false;
};
