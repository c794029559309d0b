// Start-up milestones.
#include "core/startup_report.h"

#include <QByteArray>
#include <QSet>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
const auto g_process_start = std::chrono::steady_clock::now();
}

qint64 process_uptime_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_process_start)
      .count();
}

void startup_report(const char* milestone) {
  static const bool enabled = std::getenv("OLVEN_STARTUP_REPORT") != nullptr;
  if (!enabled) return;
  static QSet<QByteArray> done;
  const QByteArray name(milestone);
  if (done.contains(name)) return;
  done.insert(name);
  std::printf("OLVEN_STARTUP %s %lld\n", milestone, static_cast<long long>(process_uptime_ms()));
  std::fflush(stdout);
}
