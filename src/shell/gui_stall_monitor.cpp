// Own stalls of the GUI thread, from /proc/thread-self/schedstat.
#include "shell/gui_stall_monitor.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QTimerEvent>

#include <QFileInfo>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/pdfium.h"
#include "core/startup_report.h"
#include "shell/crash_report.h"
#include "shell/ui_watchdog.h"

// Measures how long the GUI thread itself was stuck and records it in a file. Each timer tick
// compares two scheduler snapshots, stall_share() splits the lateness, and own stalls from the
// floor up are appended as one line. Meanwhile a sampler thread watches the tick count and tick
// time through atomics; when ticks stay away it appends the futex waited on and the stacks to the
// same file. start() must run on the thread to be watched, because it stores that thread's id, and
// stop() joins the sampler before the members go.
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
  // A missing snapshot or a counter that went backwards makes the split unknown; the whole
  // lateness then counts as own, so the stall is still reported.
  s.known = before && after && after->run_ns >= before->run_ns && after->wait_ns >= before->wait_ns;
  if (!s.known) {
    s.own_sec = s.late_sec;
    return s;
  }
  const double ran = static_cast<double>(after->run_ns - before->run_ns) / 1e9;
  s.cpu_wait_sec = static_cast<double>(after->wait_ns - before->wait_ns) / 1e9;
  // Example: a gap of 1.25 s at an interval of 0.05 s is 1.2 s late. With 0.3 s of CPU wait and
  // 0.7 s run, own is 0.9, ran 0.7 and blocked 0.2.
  s.own_sec = std::max(0.0, s.late_sec - s.cpu_wait_sec);
  // The CPU time covers the whole gap, including the normal interval, so it can exceed own. The
  // cap keeps blocked from going negative and makes ran plus blocked equal own.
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
  // Adding 0.5 before the cut rounds to the nearest millisecond, which holds because no share is
  // negative: 0.2346 s gives 235.
  auto ms = [](double sec) { return QString::number(static_cast<qint64>(sec * 1000 + 0.5)); };
  return QStringLiteral("stall own_ms=%1 wall_ms=%2 ran_ms=%3 blocked_ms=%4 cpu_wait_ms=%5 known=%6 ended_at_s=%7 pid=%8")
      .arg(ms(share.own_sec), ms(share.gap_sec), ms(share.ran_sec), ms(share.blocked_sec), ms(share.cpu_wait_sec),
           share.known ? QStringLiteral("1") : QStringLiteral("0"), QString::number(at_sec, 'f', 2),
           QString::number(pid));
}

std::optional<quint64> futex_wait_address(const QByteArray& syscall_line) {
  const QList<QByteArray> fields = syscall_line.simplified().split(' ');
  // A thread outside any system call reads "running", a single field, and gives nullopt here. So
  // does an empty line from a file that could not be read.
  if (fields.size() < 2 || fields[0] != "202") return std::nullopt;  // SYS_futex on x86-64
  bool ok = false;
  // Without the 0x prefix `ok` stays false, so the next line rejects the field.
  const quint64 addr = fields[1].startsWith("0x") ? fields[1].mid(2).toULongLong(&ok, 16) : 0;
  if (!ok || addr == 0) return std::nullopt;
  return addr;
}

std::vector<KnownLock> program_known_locks() {
  return {{reinterpret_cast<quintptr>(&_PDFIUM_GLOBAL_LOCK), sizeof _PDFIUM_GLOBAL_LOCK, "PDFium's global lock"}};
}

namespace {

// A sanitizer build allocates from ranges of its own, which the maps show without a name
// (the x86-64 layouts of GCC 12's ThreadSanitizer and AddressSanitizer).
bool in_sanitizer_heap([[maybe_unused]] quint64 addr) {
#if defined(OLVEN_SANITIZE_THREAD)
  return addr >= 0x7b0000000000ULL && addr < 0x7c0000000000ULL;
#elif defined(OLVEN_SANITIZE_ADDRESS)
  return addr >= 0x600000000000ULL && addr < 0x640000000000ULL;
#else
  return false;
#endif
}

}  // namespace

QString lock_at_address(quint64 addr, const QByteArray& maps, const std::vector<KnownLock>& known) {
  // Known locks are tried before the maps, which could only name the file or memory area around
  // them.
  for (const KnownLock& k : known)
    if (addr >= k.addr && addr < k.addr + k.size) return QString::fromUtf8(k.name);
  for (const QByteArray& line : maps.split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    // A maps line has five fields before the path, and anonymous memory has no path at all.
    if (f.size() < 5) continue;
    const int dash = f[0].indexOf('-');
    if (dash < 0) continue;
    bool ok_from = false, ok_to = false;
    const quint64 from = f[0].left(dash).toULongLong(&ok_from, 16), to = f[0].mid(dash + 1).toULongLong(&ok_to, 16);
    // The end of a range is exclusive: in 7f00-7f10 the address 0x7f0f matches and 0x7f10 does
    // not.
    if (!ok_from || !ok_to || addr < from || addr >= to) continue;
    // A path with spaces was split into several fields, so the rest of the line is joined again.
    const QString path = f.size() > 5 ? QString::fromUtf8(f.mid(5).join(' ')) : QString();
    const QString file = QFileInfo(path).fileName();
    // The loader and libc are absolute paths too, so they must be tested before the general case
    // for a path starting with '/'.
    if (file.startsWith(QLatin1String("ld-linux")))
      return QStringLiteral("the dynamic loader's lock (dlopen, a thread's start, dl_iterate_phdr, dladdr)");
    if (file.startsWith(QLatin1String("libc.so")))
      return QStringLiteral("a lock of glibc's own (the allocator's arenas, stdio, the environment)");
    if (path == QLatin1String("[heap]") || in_sanitizer_heap(addr)) return QStringLiteral("a lock on the heap");
    if (path.startsWith(QLatin1String("[stack"))) return QStringLiteral("a lock on a thread's stack");
    if (path.startsWith('/')) return QStringLiteral("a lock among the globals of %1").arg(file);
    return QStringLiteral("a lock in anonymous memory (a thread's stack or a large allocation)");
  }
  return QStringLiteral("an address nothing maps");
}

long lock_holder(quint64 addr) {
  // glibc's mutex begins with its futex word, then the count and the owner's thread id.
  int words[3] = {0, 0, 0};
  iovec local{words, sizeof words};
  iovec remote{reinterpret_cast<void*>(static_cast<quintptr>(addr)), sizeof words};
  // Read through the kernel: the memory may be gone by now, and that is no fault of ours.
  if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof words)) return 0;
  const long owner = words[2];
  // A zero futex word means the mutex is not locked, so an owner value beside it says nothing.
  if (words[0] == 0 || owner <= 0) return 0;
  // The address need not hold a glibc mutex, so the number counts as an owner only if this process
  // has a thread with that id.
  return QFileInfo::exists(QStringLiteral("/proc/self/task/%1").arg(owner)) ? owner : 0;
}

namespace {

QByteArray _read_task_file(long tid, const char* name) {
  QFile f(QStringLiteral("/proc/self/task/%1/%2").arg(tid).arg(QLatin1String(name)));
  // A thread that has ended has no such file; callers get empty bytes and treat them as nothing
  // known.
  return f.open(QIODevice::ReadOnly) ? f.read(65536) : QByteArray();
}

}  // namespace

QString futex_wait_text(long tid, long* holder) {
  if (holder) *holder = 0;
  const std::optional<quint64> addr = futex_wait_address(_read_task_file(tid, "syscall"));
  if (!addr) return QString();
  QFile maps(QStringLiteral("/proc/self/maps"));
  const QByteArray map_text = maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
  QString text = QStringLiteral("waits on futex 0x%1: %2").arg(*addr, 0, 16).arg(lock_at_address(*addr, map_text, program_known_locks()));
  const long owner = lock_holder(*addr);
  // A thread recorded as owner of the lock it waits on is not named as holder, so its stack is not
  // written twice.
  if (owner > 0 && owner != tid) {
    text += QStringLiteral(", held by thread %1 (%2)").arg(owner).arg(QString::fromUtf8(_read_task_file(owner, "comm").trimmed()));
    if (holder) *holder = owner;
  }
  return text;
}

namespace {

qint64 _monotonic_ms() {
  using namespace std::chrono;
  // The steady clock ignores changes to the system time, which would otherwise look like a stall.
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
  // While the timer runs a second start() does nothing, so the stored thread id and baselines stay
  // as they are.
  if (_timer_id) return;
  _gui_tid = static_cast<long>(::syscall(SYS_gettid));
  _last_tick_sec = monotonic_seconds();
  _last_stat_ok = read_own_schedstat(&_last_stat);
  // Set before the sampler starts; from the initial 0 it would compute a huge delay and take a
  // picture at once.
  _last_tick_ms.store(_monotonic_ms());
  _timer_id = startTimer(STALL_MONITOR_INTERVAL_MS, Qt::PreciseTimer);
  {
    std::lock_guard<std::mutex> g(_stop_lock);
    // After an earlier stop() the flag is still true, and a new sampler would leave at its first
    // wait.
    _stopping = false;
  }
  if (!_sampler.joinable()) _sampler = std::thread([this] { _sampler_loop(); });
}

void GuiStallMonitor::stop() {
  if (_timer_id) killTimer(_timer_id);
  _timer_id = 0;
  {
    std::lock_guard<std::mutex> g(_stop_lock);
    // Set under the lock, so the sampler cannot check the flag, miss the notification and then go
    // to sleep.
    _stopping = true;
  }
  _stop_cv.notify_all();
  // A picture in progress is finished first, so this call can take as long as that picture.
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
  // A failed read leaves zeros in the snapshot; this flag keeps the next tick from using them as a
  // baseline.
  _last_stat_ok = ok;
  // The time is stored before the count, and the sampler reads the count before the time. A new
  // count is therefore never paired with the old time, which would charge the ended stall to the
  // new tick.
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
  // The wait doubles as the polling interval and returns true only once stop() has set the flag.
  while (!_stop_cv.wait_for(lk, std::chrono::milliseconds(STALL_MONITOR_INTERVAL_MS), [this] { return _stopping; })) {
    const quint64 tick = _tick_count.load();
    if (tick != stall_tick) {
      stall_tick = tick;
      pictures = 0;
    }
    const qint64 into = _monotonic_ms() - _last_tick_ms.load();
    // The threshold is 400 ms times the square of the next picture's number: with two taken, the
    // third waits for 400 * 3 * 3 = 3600 ms. After the fourth there are no more until a tick
    // changes the count.
    if (pictures >= STALL_STACK_PICTURES || into < STALL_STACK_SAMPLE_AFTER_MS * (pictures + 1) * (pictures + 1))
      continue;
    ++pictures;
    // stop() takes the same lock to set its flag, so the lock is not held through the file work
    // and the stack signals.
    lk.unlock();
    _sample_stack();
    lk.lock();
  }
}

void GuiStallMonitor::_sample_stack() {
  // The picture is written into memory first and appended in one write: the GUI thread's own
  // stall line, written as soon as the signal lets it go, then never lands inside it.
  const int report = ::open(QFile::encodeName(_path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (report < 0) return;
  // The memory file has no name on disk and is gone once its descriptor is closed.
  const int fd = ::memfd_create("olven-stall-sample", MFD_CLOEXEC);
  if (fd < 0) {
    ::close(report);
    return;
  }
  {
    const QByteArray head = QStringLiteral("stack of the GUI thread %1 ms into a stall (pid %2, at %3 s):\n")
                                .arg(_monotonic_ms() - _last_tick_ms.load())
                                .arg(QCoreApplication::applicationPid())
                                .arg(process_uptime_ms() / 1000.0, 0, 'f', 2)
                                .toUtf8();
    ssize_t ignored = ::write(fd, head.constData(), static_cast<size_t>(head.size()));
    (void)ignored;
    // Read before the stack signal, which ends the wait it would name.
    long holder = 0;
    const QByteArray waits = futex_wait_text(_gui_tid, &holder).toUtf8();
    if (!waits.isEmpty()) {
      const QByteArray line = waits + '\n';
      ignored = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    }
    if (!write_thread_stack(_gui_tid, fd)) _write_kernel_view(fd, _gui_tid);
    // The waiting thread's stack shows where it is stuck, the holder's why the lock is not
    // released. The holder is positive only when another live thread was found.
    if (holder > 0) {
      const QByteArray line = "the holder's stack, thread " + QByteArray::number(static_cast<qlonglong>(holder)) + ":\n";
      ignored = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
      if (!write_thread_stack(holder, fd)) _write_kernel_view(fd, holder);
    }
  }
  QByteArray picture;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // A picture of 16 MiB or more is dropped whole, which bounds the buffer.
  if (size > 0 && size < (16 << 20)) {
    picture.resize(static_cast<int>(size));
    // The writes left the file position at the end, so the read names offset 0 itself. A short
    // read drops the picture, so no half of one reaches the report.
    if (::pread(fd, picture.data(), static_cast<size_t>(size), 0) != size) picture.clear();
  }
  ::close(fd);
  if (!picture.isEmpty()) {
    ssize_t ignored = ::write(report, picture.constData(), static_cast<size_t>(picture.size()));
    (void)ignored;
  }
  ::close(report);
}

void GuiStallMonitor::_write_kernel_view(int fd, long tid) const {
  // A thread that does not answer the stack signal is asleep in the kernel where signals wait
  // (a page fault, a disk or memory-map lock, a vfork): say where, as far as the kernel tells us.
  const QByteArray task = "/proc/self/task/" + QByteArray::number(static_cast<qlonglong>(tid)) + '/';
  for (const char* name : {"wchan", "syscall", "stack"}) {
    QFile f(QString::fromLatin1(task + name));
    // Each of the three files is tried on its own; one that is unreadable or empty does not keep
    // the others out.
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = f.read(8192).trimmed();
    if (text.isEmpty()) continue;
    const QByteArray line = QByteArray("kernel ") + name + ": " + text + '\n';
    ssize_t ignored = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    (void)ignored;
  }
}
