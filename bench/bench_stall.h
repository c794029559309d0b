// The GUI-stall probe of the benchmarks: a 1 ms timer on the GUI thread and its worst lateness.
// Each gap between two ticks is split into the GUI thread's own CPU time, its wait for a CPU
// (runnable but not running: the machine's other work), the virtual machine's own pauses and
// the rest (blocked on a lock or a file, or asleep), so a stall the scheduler or the host
// caused is told from one the program caused. On
// X11 the GUI thread also waits for the display server's replies; the part of such a wait
// that the server itself spent waiting for a CPU is told apart too.
#pragma once

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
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

// The local X server this process draws on (Xvfb, Xorg), found by its display argument; 0
// when the program does not draw through X11 or the server is not found.
inline long display_server_pid() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return 0;
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return 0;
  const std::string wanted = ":" + std::string(display + 1).substr(0, std::string(display + 1).find('.'));
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  long found = 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != 0) continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char buf[4096];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* argv0 = std::strrchr(buf, '/') ? std::strrchr(buf, '/') + 1 : buf;
    if (std::strcmp(argv0, "Xvfb") != 0 && std::strcmp(argv0, "Xorg") != 0 && std::strcmp(argv0, "X") != 0) continue;
    for (size_t at = std::strlen(buf) + 1; at < n; at += std::strlen(buf + at) + 1) {
      if (wanted == buf + at) found = pid;
    }
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

class StallProbe {
 public:
  struct Gap {
    double wall_ms = 0;      // beyond the timer's own period
    double working_ms = 0;   // the GUI thread on a CPU
    double cpu_wait_ms = 0;  // runnable, waiting for a CPU
    long preemptions = 0;    // involuntary context switches
    long blocks = 0;         // voluntary context switches: the thread slept or waited
    double display_cpu_wait_ms = 0;  // the display server runnable, waiting for a CPU
    double other_ms() const { return std::max(0.0, wall_ms + 1.0 - working_ms - cpu_wait_ms); }
    // A gap in which the system never took the thread off its processor, yet it ran for a
    // fraction of it: the virtual machine itself was paused by its host (a loop that takes no
    // lock and makes no system call shows the same gaps on a loaded host).
    double machine_paused_ms() const { return blocks == 0 && preemptions == 0 ? other_ms() : 0.0; }
    // The part of the stall that was not a wait for a CPU, nor the machine's pause.
    double own_ms() const { return std::max(0.0, wall_ms - cpu_wait_ms - machine_paused_ms()); }
    // Less, besides, what of the time blocked the display server spent waiting for a CPU.
    double own_beside_display_ms() const {
      return std::max(0.0, own_ms() - std::min(display_cpu_wait_ms, other_ms()));
    }
  };

  StallProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    if (const long pid = display_server_pid()) {
      const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
      display_schedstat_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  ~StallProbe() {
    if (schedstat_ >= 0) ::close(schedstat_);
    if (display_schedstat_ >= 0) ::close(display_schedstat_);
  }
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;

  // On the GUI thread.
  void start() {
    if (schedstat_ < 0) schedstat_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    worst_ = worst_own_ = worst_own_beside_display_ = Gap{};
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
  // The gap with the longest part that neither this thread nor the display server spent
  // waiting for a CPU (the same as worst_own without a display server).
  const Gap& worst_own_beside_display() const { return worst_own_beside_display_; }
  bool splits_cpu_wait() const { return schedstat_ >= 0; }
  bool splits_display_wait() const { return display_schedstat_ >= 0; }

  static QString describe(const Gap& g) {
    if (g.machine_paused_ms() > 0) {
      return QString::asprintf("%.1f ms = working %.1f + waiting for a CPU %.1f + the machine paused %.1f ms, "
                               "no context switch", g.wall_ms, g.working_ms, g.cpu_wait_ms, g.machine_paused_ms());
    }
    return QString::asprintf("%.1f ms = working %.1f + waiting for a CPU %.1f + other %.1f ms, %ld preemptions, %ld blocks",
                             g.wall_ms, g.working_ms, g.cpu_wait_ms, g.other_ms(), g.preemptions, g.blocks);
  }
  // One line: the longest stall and its parts, and the longest stall the program caused.
  QString summary() const {
    if (!splits_cpu_wait()) return QString::asprintf("longest GUI stall %.1f ms (no scheduler figures)", worst_.wall_ms);
    QString text = QStringLiteral("longest GUI stall %1; longest stall not waiting for a CPU %2 ms (that gap: %3)")
                       .arg(describe(worst_))
                       .arg(worst_own_.own_ms(), 0, 'f', 1)
                       .arg(describe(worst_own_));
    if (splits_display_wait()) {
      text += QStringLiteral("; the display server waited for a CPU %1 ms of that gap; longest stall with neither "
                             "waiting for a CPU %2 ms (%3, the display server waiting %4 ms)")
                  .arg(worst_own_.display_cpu_wait_ms, 0, 'f', 1)
                  .arg(worst_own_beside_display_.own_beside_display_ms(), 0, 'f', 1)
                  .arg(describe(worst_own_beside_display_))
                  .arg(worst_own_beside_display_.display_cpu_wait_ms, 0, 'f', 1);
    }
    return text;
  }

 private:
  struct Sample {
    qint64 wall_ns = 0;
    qint64 cpu_ns = 0;
    qint64 wait_ns = 0;
    long involuntary = 0;
    long voluntary = 0;
    qint64 display_wait_ns = 0;
  };

  // The second field of a schedstat line ("time on a CPU, time waiting on a run queue, time
  // slices", in ns), or 0.
  static qint64 run_queue_wait_ns(int fd) {
    char buf[96] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    unsigned long long run = 0, wait = 0;
    if (n > 0 && std::sscanf(buf, "%llu %llu", &run, &wait) == 2) return static_cast<qint64>(wait);
    return 0;
  }

  Sample sample() const {
    Sample s;
    s.wall_ns = clock_.nsecsElapsed();
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    s.cpu_ns = ts.tv_sec * 1000000000LL + ts.tv_nsec;
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    s.involuntary = u.ru_nivcsw;
    s.voluntary = u.ru_nvcsw;
    if (schedstat_ >= 0) s.wait_ns = run_queue_wait_ns(schedstat_);
    if (display_schedstat_ >= 0) s.display_wait_ns = run_queue_wait_ns(display_schedstat_);
    return s;
  }

  void tick() {
    const Sample now = sample();
    Gap g;
    g.wall_ms = std::max(0.0, (now.wall_ns - last_.wall_ns) / 1e6 - 1.0);
    g.working_ms = (now.cpu_ns - last_.cpu_ns) / 1e6;
    g.cpu_wait_ms = (now.wait_ns - last_.wait_ns) / 1e6;
    g.preemptions = now.involuntary - last_.involuntary;
    g.blocks = now.voluntary - last_.voluntary;
    g.display_cpu_wait_ms = (now.display_wait_ns - last_.display_wait_ns) / 1e6;
    if (g.wall_ms > worst_.wall_ms) worst_ = g;
    if (g.own_ms() > worst_own_.own_ms()) worst_own_ = g;
    if (g.own_beside_display_ms() > worst_own_beside_display_.own_beside_display_ms()) worst_own_beside_display_ = g;
    last_ = now;
  }

  QTimer timer_;
  QElapsedTimer clock_;
  int schedstat_ = -1;
  int display_schedstat_ = -1;
  Sample last_;
  Gap worst_;
  Gap worst_own_;
  Gap worst_own_beside_display_;
};
