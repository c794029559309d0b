// The in-turn opening of several documents.
#include "shell/document_open_queue.h"

#include <QTimer>

#include <algorithm>

DocumentOpenQueue::DocumentOpenQueue(std::function<void(const QString&)> open, int min_interval_ms, QObject* parent)
    : QObject(parent), open_(std::move(open)), min_interval_ms_(min_interval_ms) {}

void DocumentOpenQueue::enqueue(const QStringList& paths) {
  pending_ += paths;
  if (!running_) _schedule_next(0);
}

void DocumentOpenQueue::_schedule_next(int delay_ms) {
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
  QElapsedTimer started;
  started.start();
  try {
    open_(path);
  } catch (...) {
    // The opening reports its own failures; the queue goes on with the next document.
  }
  running_ = false;
  const qint64 left = std::max<qint64>(0, min_interval_ms_ - started.elapsed());
  _schedule_next(static_cast<int>(left));
}
