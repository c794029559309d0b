// The all-thread stack dump behind SIGTERM, SIGINT, fatal signals and the watchdog.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QString>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shell/crash_report.h"
#include "support/test_support.h"

namespace {

// What the dump writes to standard error, caught in a file.
QString capture_stderr(const std::function<void()>& work) {
  const QString path = make_test_dir("stack_dump") + "/stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  work();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

// Before: the dump waited 500 ms for each thread that blocks every signal (Mesa's llvmpipe
// workers under the AI panel's web engine are such threads), so SIGTERM closed the window
// about 9 s late on an 8-core machine.
TEST(StackDump, ThreadsThatBlockTheDumpSignalAreNotedWithoutWaitingForThem) {
  constexpr int BLOCKING_THREADS = 8;
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  int ready = 0;
  std::vector<long> tids(BLOCKING_THREADS, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < BLOCKING_THREADS; ++i) {
    threads.emplace_back([&, i] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      std::unique_lock<std::mutex> guard(lock);
      tids[i] = static_cast<long>(::syscall(SYS_gettid));
      ++ready;
      cv.notify_all();
      cv.wait(guard, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> guard(lock);
    cv.wait(guard, [&] { return ready == BLOCKING_THREADS; });
  }

  QElapsedTimer t;
  t.start();
  const QString dump = capture_stderr([] { dump_all_thread_stacks(); });
  const qint64 elapsed = t.elapsed();
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  cv.notify_all();
  for (std::thread& th : threads) th.join();

  // Waiting for them would take 8 × 500 ms.
  EXPECT_LT(elapsed, 2000) << dump.toStdString();
  for (long tid : tids) {
    const int at = dump.indexOf(QStringLiteral("--- Thread %1 (").arg(tid));
    ASSERT_GE(at, 0) << "thread " << tid << " is missing from the dump";
    const int line_end = dump.indexOf('\n', at);
    EXPECT_TRUE(dump.mid(line_end + 1).startsWith("(blocks the dump signal)")) << dump.mid(at, 200).toStdString();
  }
  // The calling thread's own stack closes the dump.
  EXPECT_TRUE(dump.contains(QStringLiteral("--- Thread %1 (").arg(static_cast<long>(::syscall(SYS_gettid)))));
}

TEST(StackDump, AnAnswerIsTakenOnlyForTheRequestItWasSentFor) {
  DumpAnswerSlot slot;
  struct Step {
    const char* what;
    std::function<bool()> act;
    bool expected;
  };
  unsigned first = 0, second = 0;
  const Step steps[] = {
      {"the first thread is asked", [&] { return (first = slot.open()) != 0; }, true},
      {"it does not answer in time", [&] { return slot.give_up(first); }, true},
      {"the second thread is asked", [&] { return (second = slot.open()) != first; }, true},
      {"the first thread's late answer finds its request closed", [&] { return slot.claim(first); }, false},
      {"and is not the second's", [&] { return slot.answered(second); }, false},
      {"the second thread answers its own", [&] { return slot.claim(second); }, true},
      {"a claimed request cannot be given up", [&] { return slot.give_up(second); }, false},
      {"nor answered twice", [&] { return slot.claim(second); }, false},
      {"it is answered once written", [&] { return slot.finish(second), slot.answered(second); }, true},
      {"the old one stays unanswered", [&] { return slot.answered(first); }, false},
  };
  for (const Step& s : steps) EXPECT_EQ(s.act(), s.expected) << s.what;
}

// Before, one flag served every thread: an answer that came after the wait for it was taken
// for the next thread's, whose note then went missing, and the late stack was written into
// the middle of the others (the GUI thread's stack under the X connection thread's name).
TEST(StackDump, ThreadsThatAnswerLateAreNotedOnceAndWriteNothingAfterwards) {
  constexpr int THREADS = 8;
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  int ready = 0;
  std::vector<long> tids(THREADS, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      std::unique_lock<std::mutex> guard(lock);
      tids[i] = static_cast<long>(::syscall(SYS_gettid));
      ++ready;
      cv.notify_all();
      cv.wait(guard, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> guard(lock);
    cv.wait(guard, [&] { return ready == THREADS; });
  }
  // No wait at all: nearly every answer comes after the dump has moved on.
  set_stack_dump_answer_wait_ms(0);
  const QString dump = capture_stderr([] {
    dump_all_thread_stacks();
    QThread::msleep(300);  // late answers would land here
  });
  set_stack_dump_answer_wait_ms(500);
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  cv.notify_all();
  for (std::thread& th : threads) th.join();

  const long self = static_cast<long>(::syscall(SYS_gettid));
  for (long tid : tids) {
    const QString header = QStringLiteral("--- Thread %1 (").arg(tid);
    EXPECT_EQ(dump.count(header), 1) << "thread " << tid << "\n" << dump.toStdString();
  }
  // Nothing follows the calling thread's own stack, which closes the dump.
  const int own = dump.indexOf(QStringLiteral("--- Thread %1 (").arg(self));
  ASSERT_GE(own, 0) << dump.toStdString();
  EXPECT_EQ(dump.indexOf(QStringLiteral("--- Thread "), own + 1), -1) << dump.toStdString();
}
