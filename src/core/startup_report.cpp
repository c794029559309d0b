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

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace {
const auto g_process_start = std::chrono::steady_clock::now();

struct Waiter {
  QPointer<QObject> context;
  std::function<void()> fn;
};

QSet<QByteArray>& reached() {
  static QSet<QByteArray> done;
  return done;
}

QHash<QByteArray, std::vector<Waiter>>& waiters() {
  static QHash<QByteArray, std::vector<Waiter>> all;
  return all;
}

void run_later(const Waiter& w) {
  if (!w.context) return;
  QTimer::singleShot(0, w.context.data(), w.fn);
}

}  // namespace

qint64 process_cpu_ms() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return -1;
  const auto ms = [](const timeval& t) { return qint64(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

qint64 process_uptime_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_process_start)
      .count();
}

void startup_report(const char* milestone) {
  static const bool enabled = std::getenv("OLVEN_STARTUP_REPORT") != nullptr;
  const QByteArray name(milestone);
  if (reached().contains(name)) return;
  reached().insert(name);
  if (enabled) {
    std::printf("OLVEN_STARTUP %s %lld cpu_ms=%lld\n", milestone, static_cast<long long>(process_uptime_ms()),
                static_cast<long long>(process_cpu_ms()));
    std::fflush(stdout);
  }
  const std::vector<Waiter> ready = waiters().take(name);
  for (const Waiter& w : ready) run_later(w);
}

bool startup_milestone_reached(const char* milestone) { return reached().contains(QByteArray(milestone)); }

void after_startup_milestone(const char* milestone, QObject* context, std::function<void()> fn) {
  Waiter w{QPointer<QObject>(context), std::move(fn)};
  if (startup_milestone_reached(milestone)) {
    run_later(w);
    return;
  }
  waiters()[QByteArray(milestone)].push_back(std::move(w));
}
