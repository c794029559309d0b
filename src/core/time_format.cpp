// Local time stamps of the program's state files.
#include "core/time_format.h"

#include <ctime>

QString format_local_iso_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // The cast to seconds cuts towards zero, so times before 1970 leave a negative rest: -0.25 s
  // gives second 0 and -250000, turned here into second -1 and 750000.
  if (micros < 0) {
    micros += 1000000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  QString out = QString::fromLatin1(buf);
  // Padded to six digits, so 42 microseconds read ".000042".
  if (micros != 0) out += QStringLiteral(".%1").arg(micros, 6, 10, QLatin1Char('0'));
  return out;
}
