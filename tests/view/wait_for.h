// Waiting in the view tests: runs the event loop until a condition holds, so that a gtest
// assertion fails on the timeout (Qt's QTRY macros report to QTest's log, which a gtest run
// never reads, and then return from the test as if it had passed).
#pragma once

#include <QElapsedTimer>
#include <QTest>

#include <functional>

inline bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QTest::qWait(2);
  }
  return true;
}
