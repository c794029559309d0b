// The GUI-stall probe of the benchmarks: a 1 ms timer on the GUI thread and its worst lateness.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

class StallProbe {
 public:
  StallProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      worst_ = std::max(worst_, now - last_);
      last_ = now;
    });
  }
  void start() {
    clock_.start();
    last_ = clock_.nsecsElapsed();
    worst_ = 0;
    timer_.start();
  }
  // The longest stall in milliseconds beyond the timer's own period.
  double stop() {
    timer_.stop();
    return std::max(0.0, worst_ / 1e6 - 1.0);
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 worst_ = 0;
};
