// How much of a late tick of the GUI thread was its own stall (it ran, or was blocked on a
// lock or a file) and how much it only waited for a CPU, from the kernel's scheduler
// statistics of the thread; and a fine-grained monitor that records such stalls to a file.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The variable that names the file the monitor appends its stalls to; unset: no monitor.
constexpr const char* STALL_REPORT_ENV = "OLVEN_STALL_REPORT";
// The monitor's tick; a stall is measured to within it.
constexpr int STALL_MONITOR_INTERVAL_MS = 50;
// Own stalls from this long on are written to the report.
constexpr double STALL_REPORT_FLOOR_SEC = 0.2;
// A stall that lasts this long gets a picture of the GUI thread's stack in the report, and a
// few more as it goes on.
constexpr int STALL_STACK_SAMPLE_AFTER_MS = 400;
constexpr int STALL_STACK_PICTURES = 4;

// Time on a CPU and time waiting in the run queue for one, in ns, since the thread began.
struct ThreadSchedStat {
  qint64 run_ns = 0;
  qint64 wait_ns = 0;
};

// Parses a schedstat line ("run_ns wait_ns timeslices"); false when it is not one.
bool parse_schedstat(const QByteArray& text, ThreadSchedStat* out);
// The calling thread's statistics; false when the kernel gives none.
bool read_own_schedstat(ThreadSchedStat* out);

// One late tick: its gap, how late it came, and how that lateness splits.
struct StallShare {
  bool known = false;      // the scheduler statistics were read at both ends
  double gap_sec = 0;      // from the tick before
  double late_sec = 0;     // gap minus the tick's interval
  double own_sec = 0;      // the part of the lateness not spent waiting for a CPU
  double ran_sec = 0;      // of own: on a CPU
  double blocked_sec = 0;  // of own: asleep on a lock, a file or a child
  double cpu_wait_sec = 0;  // waiting for a CPU over the gap
};

// The lateness is at least the stall; all the run-queue wait of the gap is counted against
// it, so own is what no busy machine explains. Without statistics the whole lateness is own.
StallShare stall_share(double gap_sec, double interval_sec, const ThreadSchedStat* before,
                       const ThreadSchedStat* after);
// "own=1.20s (ran 1.10s, blocked 0.10s), cpu_wait=0.30s", or "own=unknown".
QString stall_share_text(const StallShare& share);
// The report's line for one stall, at `at_sec` after the start of the process.
QString stall_report_line(const StallShare& share, double at_sec, qint64 pid);

// The futex address a thread sleeps on, from its "/proc/.../syscall" line ("202 0xADDR ...");
// nullopt when it is in no futex wait.
std::optional<quint64> futex_wait_address(const QByteArray& syscall_line);

// A lock of the program's own, by where it lies.
struct KnownLock {
  quint64 addr = 0;
  quint64 size = 0;
  const char* name = "";
};
// The program's locks the GUI thread might meet (PDFium's global lock).
std::vector<KnownLock> program_known_locks();
// Which lock lies at `addr`: one of `known`, else what holds that memory by `maps` (the text
// of /proc/self/maps): the dynamic loader's locks, glibc's own, a library's globals, the heap.
QString lock_at_address(quint64 addr, const QByteArray& maps, const std::vector<KnownLock>& known);
// The thread of this process that holds the lock whose futex is at `addr`, as a glibc mutex
// records its owner (std::mutex, std::recursive_mutex, the loader's locks); 0 when the word
// there is no held mutex of a live thread of ours.
long lock_holder(quint64 addr);
// For thread `tid` asleep on a futex: "waits on futex 0xADDR: WHAT, held by thread T (NAME)";
// `holder` gets T (0 when unknown). Empty when the thread is in no futex wait.
QString futex_wait_text(long tid, long* holder);

// Ticks every STALL_MONITOR_INTERVAL_MS on the thread it lives on (the GUI thread) and appends
// each own stall of at least STALL_REPORT_FLOOR_SEC to the report file. A helper thread
// writes one picture of the GUI thread's stack to the report while a stall goes on.
class GuiStallMonitor : public QObject {
 public:
  GuiStallMonitor(QString report_path, QObject* parent = nullptr);
  ~GuiStallMonitor() override;
  // A monitor when the environment asks for one, else nullptr.
  static GuiStallMonitor* from_environment(QObject* parent);

  void start();
  void stop();
  double longest_own_sec() const { return _longest_own_sec; }

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void _tick();
  void _append(const QByteArray& text);
  void _sampler_loop();
  void _sample_stack();
  void _write_kernel_view(int fd, long tid) const;

  QString _path;
  int _timer_id = 0;
  double _last_tick_sec = 0;
  ThreadSchedStat _last_stat;
  bool _last_stat_ok = false;
  double _longest_own_sec = 0;
  long _gui_tid = 0;
  // Shared with the sampler thread.
  std::atomic<qint64> _last_tick_ms{0};
  std::atomic<quint64> _tick_count{0};
  std::thread _sampler;
  std::mutex _stop_lock;
  std::condition_variable _stop_cv;
  bool _stopping = false;
};
