#include "shell/after_next_repaint.h"

#include <QEvent>
#include <QTimer>

#include "view/fast_pixmap_view.h"

AfterNextRepaint::AfterNextRepaint(QWidget* window, std::function<void()> fn, FastPixmapView* picture)
    : QObject(picture ? static_cast<QObject*>(picture) : window),
      window_(window),
      fn_(std::move(fn)),
      watches_picture_(picture != nullptr) {
  parent()->installEventFilter(this);
}

bool AfterNextRepaint::eventFilter(QObject* watched, QEvent* event) {
  // The event's type first: a view being destroyed still sends events, and by then it is no
  // picture view any more.
  bool painted = false;
  if (watches_picture_) {
    if (event->type() == QEvent::Paint) {
      const auto* view = qobject_cast<FastPixmapView*>(watched);
      painted = view && !view->pixmap().isNull();
    }
  } else {
    painted = event->type() == QEvent::UpdateRequest;
  }
  if (painted) {
    watched->removeEventFilter(this);
    if (window_) QTimer::singleShot(0, window_.data(), fn_);
    deleteLater();
  }
  return false;
}
