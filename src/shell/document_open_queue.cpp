// The in-turn opening of several documents.
#include "shell/document_open_queue.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <memory>

// Opens documents one at a time: enqueue() appends paths, _schedule_next() arms a timer,
// _open_next() starts the first path, and its `finished` callback arms the timer for the next.
// This constructor makes a plain opening fit that chain by reporting it finished on return.
DocumentOpenQueue::DocumentOpenQueue(std::function<void(const QString&)> open, int min_interval_ms, QObject* parent)
    : DocumentOpenQueue(
          AsyncOpen([open = std::move(open)](const QString& path, std::function<void()> finished) {
            open(path);
            finished();
          }),
          min_interval_ms, parent) {}

DocumentOpenQueue::DocumentOpenQueue(AsyncOpen open, int min_interval_ms, QObject* parent)
    : QObject(parent), open_(std::move(open)), min_interval_ms_(min_interval_ms) {}

void DocumentOpenQueue::enqueue(const QStringList& paths) {
  pending_ += paths;
  if (!running_) _schedule_next(0);
}

void DocumentOpenQueue::_schedule_next(int delay_ms) {
  // One timer at most is pending, however often enqueue() is called.
  if (scheduled_ || pending_.isEmpty()) return;
  scheduled_ = true;
  QTimer::singleShot(delay_ms, this, [this] {
    scheduled_ = false;
    _open_next();
  });
}

void DocumentOpenQueue::_open_next() {
  if (running_ || pending_.isEmpty()) return;
  running_ = true;
  const QString path = pending_.takeFirst();
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  auto called = std::make_shared<bool>(false);
  QPointer<DocumentOpenQueue> self(this);
  auto finished = [self, started, called] {
    // A second call, as when the opening throws after finishing, does nothing, nor does a call
    // after the queue is deleted.
    if (*called || !self) return;
    *called = true;
    self->running_ = false;
    // With an interval of 500 ms, an opening that took 180 ms leaves 320 to wait; one of 700 ms
    // leaves 0.
    const qint64 left = std::max<qint64>(0, self->min_interval_ms_ - started->elapsed());
    self->_schedule_next(static_cast<int>(left));
  };
  try {
    open_(path, finished);
  } catch (...) {
    // The opening reports its own failures; the queue goes on with the next document.
    finished();
  }
}
