// Calls handed to the GUI thread: they run there, see what the posting thread wrote before the
// post (a ThreadSanitizer build reports a hand-over it cannot see), and never outlive their
// context.
#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <future>
#include <memory>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "core/gui_handoff.h"
#include "support/test_support.h"

TEST(GuiHandoff, ACallFromAWorkerRunsOnTheGuiThreadAndSeesWhatTheWorkerWroteBeforeIt) {
  // Plain memory, written only by the worker: nothing but the hand-over orders the reads.
  struct Written {
    int value = 0;
    std::vector<int> list;
  };
  QObject context;
  bool ran = false, on_gui = false;
  int sum = 0;
  std::promise<void> seen;
  std::future<void> seen_there = seen.get_future();
  // The worker is still running when the call runs, so no join orders its writes.
  std::thread worker([&context, &ran, &on_gui, &sum, &seen, &seen_there] {
    auto* written = new Written;
    written->value = 7;
    written->list = {1, 2, 3};
    post_to_gui(&context, [written, &ran, &on_gui, &sum, &seen] {
      on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
      sum = written->value + int(written->list.size());
      delete written;
      ran = true;
      seen.set_value();
    });
    seen_there.wait();
  });
  EXPECT_TRUE(pump_until([&] { return ran; }));
  if (!ran) seen.set_value();
  worker.join();
  EXPECT_TRUE(on_gui);
  EXPECT_EQ(sum, 10);
}

TEST(GuiHandoff, ACallWhoseContextIsGoneByThenDoesNotRun) {
  auto gone = std::make_unique<QObject>();
  QObject kept;
  bool gone_ran = false, kept_ran = false;
  std::thread worker([&] {
    post_to_gui(gone.get(), [&gone_ran] { gone_ran = true; });
    post_to_gui(&kept, [&kept_ran] { kept_ran = true; });
  });
  worker.join();
  gone.reset();
  EXPECT_TRUE(pump_until([&] { return kept_ran; }));
  EXPECT_FALSE(gone_ran);
}
