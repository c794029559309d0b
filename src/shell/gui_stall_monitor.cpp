// Own stalls of the GUI thread, from /proc/thread-self/schedstat.
#include "shell/gui_stall_monitor.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QTimerEvent>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/startup_report.h"
#include "shell/crash_report.h"
#include "shell/ui_watchdog.h"

bool parse_schedstat(const QByteArray& text, ThreadSchedStat* out) {
  const QList<QByteArray> fields = text.simplified().split(' ');
  if (fields.size() < 2) return false;
  bool ok_run = false, ok_wait = false;
  const qint64 run = fields[0].toLongLong(&ok_run);
  const qint64 wait = fields[1].toLongLong(&ok_wait);
  if (!ok_run || !ok_wait || run < 0 || wait < 0) return false;
  if (out) *out = ThreadSchedStat{run, wait};
  return true;
}

bool read_own_schedstat(ThreadSchedStat* out) {
  // Plain system calls: this runs twenty times a second.
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  return parse_schedstat(QByteArray(buf, static_cast<int>(n)), out);
}

StallShare stall_share(double gap_sec, double interval_sec, const ThreadSchedStat* before,
                       const ThreadSchedStat* after) {
  StallShare s;
  s.gap_sec = gap_sec;
  s.late_sec = std::max(0.0, gap_sec - interval_sec);
  s.known = before && after && after->run_ns >= before->run_ns && after->wait_ns >= before->wait_ns;
  if (!s.known) {
    s.own_sec = s.late_sec;
    return s;
  }
  const double ran = static_cast<double>(after->run_ns - before->run_ns) / 1e9;
  s.cpu_wait_sec = static_cast<double>(after->wait_ns - before->wait_ns) / 1e9;
  s.own_sec = std::max(0.0, s.late_sec - s.cpu_wait_sec);
  s.ran_sec = std::min(s.own_sec, ran);
  s.blocked_sec = s.own_sec - s.ran_sec;
  return s;
}

QString stall_share_text(const StallShare& share) {
  if (!share.known) return QStringLiteral("own=unknown");
  return QStringLiteral("own=%1s (ran %2s, blocked %3s), cpu_wait=%4s")
      .arg(share.own_sec, 0, 'f', 2)
      .arg(share.ran_sec, 0, 'f', 2)
      .arg(share.blocked_sec, 0, 'f', 2)
      .arg(share.cpu_wait_sec, 0, 'f', 2);
}

QString stall_report_line(const StallShare& share, double at_sec, qint64 pid) {
  auto ms = [](double sec) { return QString::number(static_cast<qint64>(sec * 1000 + 0.5)); };
  return QStringLiteral("stall own_ms=%1 wall_ms=%2 ran_ms=%3 blocked_ms=%4 cpu_wait_ms=%5 known=%6 ended_at_s=%7 pid=%8")
      .arg(ms(share.own_sec), ms(share.gap_sec), ms(share.ran_sec), ms(share.blocked_sec), ms(share.cpu_wait_sec),
           share.known ? QStringLiteral("1") : QStringLiteral("0"), QString::number(at_sec, 'f', 2),
           QString::number(pid));
}

namespace {

qint64 _monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

GuiStallMonitor::GuiStallMonitor(QString report_path, QObject* parent) : QObject(parent), _path(std::move(report_path)) {}

GuiStallMonitor::~GuiStallMonitor() { stop(); }

GuiStallMonitor* GuiStallMonitor::from_environment(QObject* parent) {
  const QString path = qEnvironmentVariable(STALL_REPORT_ENV);
  return path.isEmpty() ? nullptr : new GuiStallMonitor(path, parent);
}

void GuiStallMonitor::start() {
  if (_timer_id) return;
  _gui_tid = static_cast<long>(::syscall(SYS_gettid));
  _last_tick_sec = monotonic_seconds();
  _last_stat_ok = read_own_schedstat(&_last_stat);
  _last_tick_ms.store(_monotonic_ms());
  _timer_id = startTimer(STALL_MONITOR_INTERVAL_MS, Qt::PreciseTimer);
  {
    std::lock_guard<std::mutex> g(_stop_lock);
    _stopping = false;
  }
  if (!_sampler.joinable()) _sampler = std::thread([this] { _sampler_loop(); });
}

void GuiStallMonitor::stop() {
  if (_timer_id) killTimer(_timer_id);
  _timer_id = 0;
  {
    std::lock_guard<std::mutex> g(_stop_lock);
    _stopping = true;
  }
  _stop_cv.notify_all();
  if (_sampler.joinable()) _sampler.join();
}

void GuiStallMonitor::timerEvent(QTimerEvent* event) {
  if (event->timerId() == _timer_id) _tick();
}

void GuiStallMonitor::_tick() {
  const double now = monotonic_seconds();
  ThreadSchedStat stat;
  const bool ok = read_own_schedstat(&stat);
  const StallShare share = stall_share(now - _last_tick_sec, STALL_MONITOR_INTERVAL_MS / 1000.0,
                                       _last_stat_ok ? &_last_stat : nullptr, ok ? &stat : nullptr);
  _last_tick_sec = now;
  _last_stat = stat;
  _last_stat_ok = ok;
  _last_tick_ms.store(_monotonic_ms());
  _tick_count.fetch_add(1);
  if (share.own_sec < STALL_REPORT_FLOOR_SEC) return;
  _longest_own_sec = std::max(_longest_own_sec, share.own_sec);
  _append(stall_report_line(share, process_uptime_ms() / 1000.0, QCoreApplication::applicationPid()).toUtf8() + '\n');
}

void GuiStallMonitor::_append(const QByteArray& text) {
  // One write per line with O_APPEND: the lines of several processes never mix.
  const int fd = ::open(QFile::encodeName(_path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.constData(), static_cast<size_t>(text.size()));
  (void)ignored;
  ::close(fd);
}

void GuiStallMonitor::_sampler_loop() {
  // Pictures of one stall at 0.4, 1.6, 3.6 and 6.4 s into it: a long stall may go through
  // several causes.
  quint64 stall_tick = ~quint64(0);
  int pictures = 0;
  std::unique_lock<std::mutex> lk(_stop_lock);
  while (!_stop_cv.wait_for(lk, std::chrono::milliseconds(STALL_MONITOR_INTERVAL_MS), [this] { return _stopping; })) {
    const quint64 tick = _tick_count.load();
    if (tick != stall_tick) {
      stall_tick = tick;
      pictures = 0;
    }
    const qint64 into = _monotonic_ms() - _last_tick_ms.load();
    if (pictures >= STALL_STACK_PICTURES || into < STALL_STACK_SAMPLE_AFTER_MS * (pictures + 1) * (pictures + 1))
      continue;
    ++pictures;
    lk.unlock();
    _sample_stack();
    lk.lock();
  }
}

void GuiStallMonitor::_sample_stack() {
  {
    const int fd = ::open(QFile::encodeName(_path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const QByteArray head = QStringLiteral("stack of the GUI thread %1 ms into a stall (pid %2, at %3 s):\n")
                                .arg(_monotonic_ms() - _last_tick_ms.load())
                                .arg(QCoreApplication::applicationPid())
                                .arg(process_uptime_ms() / 1000.0, 0, 'f', 2)
                                .toUtf8();
    ssize_t ignored = ::write(fd, head.constData(), static_cast<size_t>(head.size()));
    (void)ignored;
    if (!write_thread_stack(_gui_tid, fd)) _write_kernel_view(fd);
    ::close(fd);
  }
}

void GuiStallMonitor::_write_kernel_view(int fd) const {
  // A thread that does not answer the stack signal is asleep in the kernel where signals wait
  // (a page fault, a disk or memory-map lock, a vfork): say where, as far as the kernel tells us.
  const QByteArray task = "/proc/self/task/" + QByteArray::number(static_cast<qlonglong>(_gui_tid)) + '/';
  for (const char* name : {"wchan", "syscall", "stack"}) {
    QFile f(QString::fromLatin1(task + name));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = f.read(8192).trimmed();
    if (text.isEmpty()) continue;
    const QByteArray line = QByteArray("kernel ") + name + ": " + text + '\n';
    ssize_t ignored = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    (void)ignored;
  }
}
