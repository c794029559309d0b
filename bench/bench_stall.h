// The GUI-stall probe of the benchmarks: a 1 ms timer on the GUI thread and its worst lateness.
// Each gap between two ticks is split into the GUI thread's own CPU time, its wait for a CPU
// (runnable but not running: the machine's other work) and the rest (blocked on a lock or a
// file, or asleep), so a stall the scheduler caused is told from one the program caused.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

// The machine's load average over 1, 5 and 15 minutes, for the figures beside it.
inline QString load_average() {
  char buf[64] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return QStringLiteral("?");
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return QString::fromLatin1(buf, static_cast<int>(n)).section(QLatin1Char(' '), 0, 2);
}

class StallProbe {
 public:
  struct Gap {
    double wall_ms = 0;      // beyond the timer's own period
    double working_ms = 0;   // the GUI thread on a CPU
    double cpu_wait_ms = 0;  // runnable, waiting for a CPU
    long preemptions = 0;    // involuntary context switches
    double other_ms() const { return std::max(0.0, wall_ms + 1.0 - working_ms - cpu_wait_ms); }
    // The part of the stall that was not a wait for a CPU.
    double own_ms() const { return std::max(0.0, wall_ms - cpu_wait_ms); }
  };

  StallProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }
  ~StallProbe() {
    if (schedstat_ >= 0) ::close(schedstat_);
  }
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;

  // On the GUI thread.
  void start() {
    if (schedstat_ < 0) schedstat_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    worst_ = worst_own_ = Gap{};
    clock_.start();
    last_ = sample();
    timer_.start();
  }
  // The longest stall in milliseconds beyond the timer's own period.
  double stop() {
    timer_.stop();
    return worst_.wall_ms;
  }
  const Gap& worst() const { return worst_; }
  // The gap with the longest part not spent waiting for a CPU.
  const Gap& worst_own() const { return worst_own_; }
  bool splits_cpu_wait() const { return schedstat_ >= 0; }

  static QString describe(const Gap& g) {
    return QString::asprintf("%.1f ms = working %.1f + waiting for a CPU %.1f + other %.1f ms, %ld preemptions",
                             g.wall_ms, g.working_ms, g.cpu_wait_ms, g.other_ms(), g.preemptions);
  }
  // One line: the longest stall and its parts, and the longest stall the program caused.
  QString summary() const {
    if (!splits_cpu_wait()) return QString::asprintf("longest GUI stall %.1f ms (no scheduler figures)", worst_.wall_ms);
    return QStringLiteral("longest GUI stall %1; longest stall not waiting for a CPU %2 ms (that gap: %3)")
        .arg(describe(worst_))
        .arg(worst_own_.own_ms(), 0, 'f', 1)
        .arg(describe(worst_own_));
  }

 private:
  struct Sample {
    qint64 wall_ns = 0;
    qint64 cpu_ns = 0;
    qint64 wait_ns = 0;
    long involuntary = 0;
  };

  Sample sample() const {
    Sample s;
    s.wall_ns = clock_.nsecsElapsed();
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    s.cpu_ns = ts.tv_sec * 1000000000LL + ts.tv_nsec;
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    s.involuntary = u.ru_nivcsw;
    if (schedstat_ >= 0) {
      // "time on a CPU, time waiting on a run queue, time slices", in ns
      char buf[96] = {};
      const ssize_t n = ::pread(schedstat_, buf, sizeof buf - 1, 0);
      unsigned long long run = 0, wait = 0;
      if (n > 0 && std::sscanf(buf, "%llu %llu", &run, &wait) == 2) s.wait_ns = static_cast<qint64>(wait);
    }
    return s;
  }

  void tick() {
    const Sample now = sample();
    Gap g;
    g.wall_ms = std::max(0.0, (now.wall_ns - last_.wall_ns) / 1e6 - 1.0);
    g.working_ms = (now.cpu_ns - last_.cpu_ns) / 1e6;
    g.cpu_wait_ms = (now.wait_ns - last_.wait_ns) / 1e6;
    g.preemptions = now.involuntary - last_.involuntary;
    if (g.wall_ms > worst_.wall_ms) worst_ = g;
    if (g.own_ms() > worst_own_.own_ms()) worst_own_ = g;
    last_ = now;
  }

  QTimer timer_;
  QElapsedTimer clock_;
  int schedstat_ = -1;
  Sample last_;
  Gap worst_;
  Gap worst_own_;
};
