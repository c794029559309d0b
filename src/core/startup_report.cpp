// Start-up milestones.
#include "core/startup_report.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <utility>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

// CLOCK_BOOTTIME goes on counting through a suspend, as the start record in /proc/self/stat does,
// so one can be subtracted from the other.
qint64 boottime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The kernel's record of the process's start, in clock ticks since boot.
std::optional<qint64> read_start_ticks() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return std::nullopt;
  char buf[2048];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // fread adds no terminator; the byte held back from the read leaves room for this one.
  buf[n] = '\0';
  // The command name may hold spaces: the fields are counted after its closing parenthesis.
  const char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  unsigned long long start_ticks = 0;
  // The parenthesis closes field 2, so the first space after it leads to field 3 and the twentieth
  // to field 22, the start time. A line that ends sooner gives no value.
  int field = 2;
  for (const char* c = p + 1; *c; ++c) {
    if (*c != ' ') continue;
    if (++field == 22) {
      if (std::sscanf(c + 1, "%llu", &start_ticks) != 1) return std::nullopt;
      return qint64(start_ticks);
    }
  }
  return std::nullopt;
}

std::optional<qint64> read_on_cpu_or_queued_ns() {
  std::FILE* f = std::fopen("/proc/self/schedstat", "r");
  if (!f) return std::nullopt;
  unsigned long long on_cpu = 0, queued = 0;
  // The first two numbers of schedstat are the nanoseconds spent running and those spent waiting
  // on a run queue; both must parse, or the sum would understate the time.
  const bool ok = std::fscanf(f, "%llu %llu", &on_cpu, &queued) == 2;
  std::fclose(f);
  if (!ok) return std::nullopt;
  return qint64(on_cpu + queued);
}

// The start on the kernel's own clock, the one its record counts on: a thread preempted
// anywhere in here still finds the same start, within the record's tick.
qint64 process_start_boottime_ns() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second a tick is 10,000,000 ns, which is also the value taken when sysconf
  // gives no rate.
  const qint64 tick_ns = hz > 0 ? 1000000000 / hz : 10000000;
  const std::optional<qint64> start_ticks = read_start_ticks();
  const std::optional<qint64> on_cpu_or_queued = read_on_cpu_or_queued_ns();
  // Read after both records: time that passes between the reads can only leave the schedule figure
  // short of the true age, and process_age_ns takes that figure as a lower bound.
  const qint64 now = boottime_ns();
  std::optional<qint64> ticks_elapsed;
  if (start_ticks) ticks_elapsed = now - *start_ticks * tick_ns;
  return now - process_age_ns(ticks_elapsed, tick_ns, on_cpu_or_queued);
}

// Taken at static initialisation, before any thread: the main thread's schedule is the process's.
const qint64 g_process_start_ns = process_start_boottime_ns();

struct Waiter {
  QPointer<QObject> context;
  std::function<void()> fn;
};

// A function-local static is built on first use, so a call from another file's static initialiser
// finds it ready. It has no lock, like waiters() below, hence the GUI thread rule.
QSet<QByteArray>& reached() {
  static QSet<QByteArray> done;
  return done;
}

QHash<QByteArray, std::vector<Waiter>>& waiters() {
  static QHash<QByteArray, std::vector<Waiter>> all;
  return all;
}

// A context that was null from the start and one destroyed since look the same here: the function
// is dropped. Passing the context to the timer also drops the call when the object dies before the
// timer fires.
void run_later(const Waiter& w) {
  if (!w.context) return;
  QTimer::singleShot(0, w.context.data(), w.fn);
}

}  // namespace

qint64 process_cpu_ms() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return -1;
  // Each part is cut to whole milliseconds before the sum, so the total can be almost 2 ms low.
  const auto ms = [](const timeval& t) { return qint64(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// With a 10 ms tick, 57 ms since the record and 20 ms of schedule time, the age is 47 ms; with 52
// ms of schedule time it is 52 ms, as the process cannot be younger than the time it has run or
// queued.
qint64 process_age_ns(std::optional<qint64> ticks_elapsed_ns, qint64 tick_ns, std::optional<qint64> on_cpu_or_queued_ns) {
  qint64 age = std::max<qint64>(0, on_cpu_or_queued_ns.value_or(0));
  // A negative figure puts the start in the future, so it is ignored and the schedule time alone
  // decides.
  if (ticks_elapsed_ns && *ticks_elapsed_ns >= 0) {
    age = std::max(age, *ticks_elapsed_ns - std::max<qint64>(0, tick_ns));
    // The record is rounded down to a tick, so the age cannot exceed the time since it; a larger
    // schedule figure is cut to that.
    age = std::min(age, *ticks_elapsed_ns);
  }
  return std::max<qint64>(0, age);
}

qint64 process_uptime_ms() { return (boottime_ns() - g_process_start_ns) / 1000000; }

void startup_report(const char* milestone) {
  static const bool enabled = std::getenv("OLVEN_STARTUP_REPORT") != nullptr;
  const QByteArray name(milestone);
  // A milestone counts once: a repeat neither prints nor looks for waiters.
  if (reached().contains(name)) return;
  reached().insert(name);
  if (enabled) {
    std::printf("OLVEN_STARTUP %s %lld cpu_ms=%lld\n", milestone, static_cast<long long>(process_uptime_ms()),
                static_cast<long long>(process_cpu_ms()));
    std::fflush(stdout);
  }
  // Taking the list out of the table frees the entry, and run_later only queues, so no waiting
  // function runs inside this loop or changes the table under it.
  const std::vector<Waiter> ready = waiters().take(name);
  for (const Waiter& w : ready) run_later(w);
}

bool startup_milestone_reached(const char* milestone) { return reached().contains(QByteArray(milestone)); }

void after_startup_milestone(const char* milestone, QObject* context, std::function<void()> fn) {
  Waiter w{QPointer<QObject>(context), std::move(fn)};
  // A reached milestone never empties its waiting list again, so a function added to it now would
  // stay there unrun; it is queued directly instead.
  if (startup_milestone_reached(milestone)) {
    run_later(w);
    return;
  }
  waiters()[QByteArray(milestone)].push_back(std::move(w));
}
