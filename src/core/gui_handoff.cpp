// Hand-overs through Qt's event queue, told to ThreadSanitizer.
#include "core/gui_handoff.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace {

class HandoffEvent : public QEvent {
 public:
  static QEvent::Type kind() {
    static const QEvent::Type t = QEvent::Type(QEvent::registerEventType());
    return t;
  }
  explicit HandoffEvent(std::function<void()> fn) : QEvent(kind()), fn_(std::move(fn)) {}
  // Also when the event is dropped undelivered, on whichever thread drops it.
  ~HandoffEvent() override { handoff_acquire(this); }
  void run() {
    handoff_acquire(this);
    fn_();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

bool HandoffReceiver::event(QEvent* e) {
  if (e->type() != HandoffEvent::kind()) return QObject::event(e);
  static_cast<HandoffEvent*>(e)->run();
  return true;
}

void post_handoff(HandoffReceiver* receiver, std::function<void()> fn) {
  auto* e = new HandoffEvent(std::move(fn));
  handoff_release(e);
  QCoreApplication::postEvent(receiver, e);
}

void post_to_gui(QPointer<QObject> context, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Never destroyed: a thread may post to it while the program ends.
  static HandoffReceiver* const gui = [app] {
    auto* r = new HandoffReceiver();
    r->moveToThread(app->thread());
    return r;
  }();
  post_handoff(gui, [context = std::move(context), fn = std::move(fn)] {
    if (context) fn();
  });
}
