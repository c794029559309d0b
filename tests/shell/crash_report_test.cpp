// The all-thread stack dump behind SIGTERM, SIGINT, fatal signals and the watchdog.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <dlfcn.h>
#include <link.h>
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

namespace {

int _hold_inside_the_loader(dl_phdr_info*, size_t, void* data) {
  auto* held = static_cast<std::atomic<int>*>(data);
  held->store(1);
  while (held->load() == 1) {
    struct timespec ts = {0, 1000000};
    ::nanosleep(&ts, nullptr);
  }
  return 1;
}

}  // namespace

// Before, the signalled thread named its frames itself (backtrace_symbols_fd, so dladdr, so the
// dynamic loader's lock). A thread inside dl_iterate_phdr while another's dlopen held that lock
// and waited for it then never answered, and stayed stuck in its handler for good: a SIGTERM
// that came during a library load left the reader running.
TEST(StackDump, AThreadInterruptedInsideTheLoaderAnswersWhileALoadWaitsForIt) {
  const char* library = nullptr;
  for (const char* name : {"libxml2.so.2", "libgstapp-1.0.so.0", "libmp3lame.so.0", "libmpg123.so.0"}) {
    if (!::dlopen(name, RTLD_LAZY | RTLD_NOLOAD) && QFileInfo::exists(QStringLiteral("/usr/lib/x86_64-linux-gnu/") + name)) {
      library = name;
      break;
    }
  }
  ASSERT_NE(library, nullptr) << "no library here that this process has not loaded";
  prepare_stack_dumps();  // the unwinder's own load, as the program does at its start
  const QString path = make_test_dir("stack_in_loader") + "/stack.txt";
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  char loader_syscall[64];
  std::atomic<int> held{0};
  std::atomic<long> holder_tid{0}, loader_tid{0};
  std::atomic<bool> holder_done{false}, loader_done{false};
  // While the holder is inside the loader, this thread calls nothing that might load or walk
  // the libraries (no event loop, no Qt): only plain system calls and sleeps.
  const auto wait_for = [](const std::function<bool()>& what, int ms) {
    for (int waited = 0; !what(); waited += 2) {
      if (waited >= ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  const auto in_futex_wait = [&](long tid) {
    std::snprintf(loader_syscall, sizeof loader_syscall, "/proc/self/task/%ld/syscall", tid);
    const int f = ::open(loader_syscall, O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    char text[8] = {0};
    const ssize_t n = ::read(f, text, sizeof text - 1);
    ::close(f);
    return n >= 4 && std::strncmp(text, "202 ", 4) == 0;
  };
  std::thread holder([&] {
    holder_tid.store(static_cast<long>(::syscall(SYS_gettid)));
    ::dl_iterate_phdr(&_hold_inside_the_loader, &held);
    holder_done.store(true);
  });
  void* loaded = nullptr;
  std::thread loader;
  bool waiting = false, written = false;
  qint64 took = -1;
  if (wait_for([&] { return held.load() == 1; }, 20000)) {
    loader = std::thread([&] {
      loader_tid.store(static_cast<long>(::syscall(SYS_gettid)));
      loaded = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
      loader_done.store(true);
    });
    // The load holds the loader's lock and waits for the list the holder is walking.
    waiting = wait_for([&] { return loader_tid.load() && in_futex_wait(loader_tid.load()); }, 20000);
    timespec t0{}, t1{};
    ::clock_gettime(CLOCK_MONOTONIC, &t0);
    written = write_thread_stack(holder_tid.load(), fd);
    ::clock_gettime(CLOCK_MONOTONIC, &t1);
    took = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  }
  held.store(2);
  // On the old code the holder never leaves its handler: end the test rather than hang in it.
  if (!wait_for([&] { return holder_done.load() && (!loader.joinable() || loader_done.load()); }, 30000)) {
    std::fprintf(stderr, "FAILED: the interrupted thread stayed stuck in its stack handler (written=%d)\n", written);
    ::_exit(1);
  }
  holder.join();
  if (loader.joinable()) loader.join();
  if (loaded) ::dlclose(loaded);
  ::close(fd);

  EXPECT_TRUE(waiting) << "the load never waited for the loader's list";
  EXPECT_TRUE(written);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, 2000);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString stack = QString::fromUtf8(f.readAll());
  EXPECT_TRUE(stack.contains(QStringLiteral("--- Thread %1 (").arg(holder_tid.load()))) << stack.toStdString();
  // Raw frames with the module and offset each lies at: libc's dl_iterate_phdr among them.
  static const QRegularExpression frame(QStringLiteral("^#\\d+ 0x[0-9a-f]+ (/\\S+)\\+0x[0-9a-f]+$"),
                                        QRegularExpression::MultilineOption);
  QStringList modules;
  for (auto it = frame.globalMatch(stack); it.hasNext();) modules << it.next().captured(1);
  EXPECT_GE(modules.size(), 3) << stack.toStdString();
  EXPECT_TRUE(modules.filter(QStringLiteral("libc.so.6")).size() > 0) << stack.toStdString();
  EXPECT_TRUE(modules.filter(QStringLiteral("test_shell")).size() > 0) << stack.toStdString();
}
