// Stack dumps with backtrace() from signal handlers, a self-pipe for termination signals.
// A signalled thread only takes its raw return addresses; whoever asked writes them with the
// module and offset each lies at, from /proc/self/maps. Nothing in a handler names a symbol:
// dladdr() takes the dynamic loader's lock, which the interrupted thread, or one that waits
// for it, may hold (a dlopen beside a dl_iterate_phdr), so a dump could hang the process.
// The names come later, from the modules' files (addr2line MODULE OFFSET).
#include "shell/crash_report.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <typeinfo>
#include <unistd.h>

#include <cxxabi.h>

#include "core/console.h"

namespace {

constexpr int MAX_FRAMES = 128;

int _dump_signal() { return SIGRTMIN + 3; }

// The answer of the thread being asked now.
DumpAnswerSlot g_dump_answer;
std::atomic<int> g_dump_answer_wait_ms{500};
// How long a thread that has begun to write its answer is given to end it.
constexpr int DUMP_ANSWER_WRITE_BOUND_MS = 2000;
// One dump at a time (signal thread, watchdog, fatal handler).
std::atomic<bool> g_dump_busy{false};
int g_signal_pipe[2] = {-1, -1};
std::mutex g_termination_mutex;
std::function<void()> g_termination_request;
// A signal that came while no request was set (the window was still being built): the
// request set next answers it at once.
bool g_termination_pending = false;
std::thread g_signal_thread;
// The byte that tells the signal thread to end (a signal writes 1).
constexpr char SIGNAL_THREAD_STOP = 0;

// Where the dump writes: standard error, or the file of a single-thread picture.
std::atomic<int> g_dump_fd{2};

void _write_all(const char* s, size_t n) {
  const int fd = g_dump_fd.load();
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void _write_str(const char* s) { _write_all(s, std::strlen(s)); }

// Decimal without allocation.
void _write_num(long v) {
  char buf[24];
  int i = sizeof buf;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  _write_all(buf + i, sizeof buf - static_cast<size_t>(i));
}

// "/proc/self/task/<tid>/<leaf>" into `path` (at least 64 bytes), without allocation.
void _task_file_path(char* path, long tid, const char* leaf) {
  const char head[] = "/proc/self/task/";
  std::memcpy(path, head, sizeof head);
  char num[24];
  int n = 0;
  long t = tid;
  do {
    num[n++] = static_cast<char>('0' + t % 10);
    t /= 10;
  } while (t && n < 23);
  size_t len = sizeof head - 1;
  while (n > 0) path[len++] = num[--n];
  path[len++] = '/';
  const size_t leaf_len = std::strlen(leaf);
  std::memcpy(path + len, leaf, leaf_len + 1);
}

// Whether thread `tid` blocks `sig` ("SigBlk:" of its status file). Such a thread never runs
// the dump handler (Mesa's llvmpipe workers, which the web panel's GL brings, block every
// signal): waiting for its answer only delays what the dump was for.
bool _thread_blocks_signal(long tid, int sig) {
  char path[64];
  _task_file_path(path, tid, "status");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - 1 - static_cast<size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
    if (static_cast<size_t>(got) >= sizeof buf - 1) break;
  }
  ::close(fd);
  buf[got] = 0;
  const char* line = std::strstr(buf, "\nSigBlk:");
  if (!line) return false;
  const char* c = line + 8;
  while (*c == ' ' || *c == '\t') ++c;
  unsigned long long mask = 0;
  for (; *c; ++c) {
    int digit;
    if (*c >= '0' && *c <= '9') digit = *c - '0';
    else if (*c >= 'a' && *c <= 'f') digit = *c - 'a' + 10;
    else if (*c >= 'A' && *c <= 'F') digit = *c - 'A' + 10;
    else break;
    mask = (mask << 4) | static_cast<unsigned long long>(digit);
  }
  return sig >= 1 && sig <= 64 && ((mask >> (sig - 1)) & 1ULL) != 0;
}

void _write_thread_header(long tid) {
  char path[64];
  _task_file_path(path, tid, "comm");
  char comm[32] = {0};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  ssize_t got = 0;
  if (fd >= 0) {
    got = ::read(fd, comm, sizeof comm - 1);
    ::close(fd);
  }
  if (got > 0 && comm[got - 1] == '\n') comm[got - 1] = 0;
  _write_str("\n--- Thread ");
  _write_num(tid);
  _write_str(" (");
  _write_str(got > 0 ? comm : "?");
  _write_str(") ---\n");
}

void _write_hex(unsigned long long v) {
  char buf[20];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v && i > 2);
  buf[--i] = 'x';
  buf[--i] = '0';
  _write_all(buf + i, sizeof buf - static_cast<size_t>(i));
}

// /proc/self/maps, read once per stack into a buffer of its own (one dump at a time).
char g_maps[512 * 1024];
size_t g_maps_len = 0;

void _read_maps() {
  g_maps_len = 0;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    const ssize_t n = ::read(fd, g_maps + g_maps_len, sizeof g_maps - 1 - g_maps_len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_maps_len += static_cast<size_t>(n);
    if (g_maps_len >= sizeof g_maps - 1) break;
  }
  ::close(fd);
  g_maps[g_maps_len] = 0;
}

unsigned long long _parse_hex(const char*& c) {
  unsigned long long v = 0;
  for (;; ++c) {
    int d;
    if (*c >= '0' && *c <= '9') d = *c - '0';
    else if (*c >= 'a' && *c <= 'f') d = *c - 'a' + 10;
    else break;
    v = (v << 4) | static_cast<unsigned long long>(d);
  }
  return v;
}

// " MODULE+0xOFFSET" of the mapping that holds `addr` (offset into the module's file), or
// nothing when no file maps it.
void _write_module_of(unsigned long long addr) {
  const char* line = g_maps;
  const char* end = g_maps + g_maps_len;
  while (line < end) {
    const char* eol = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!eol) eol = end;
    const char* c = line;
    const unsigned long long from = _parse_hex(c);
    if (*c == '-') ++c;
    const unsigned long long to = _parse_hex(c);
    if (addr >= from && addr < to) {
      while (c < eol && *c == ' ') ++c;
      while (c < eol && *c != ' ') ++c;  // permissions
      while (c < eol && *c == ' ') ++c;
      const unsigned long long offset = _parse_hex(c);
      for (int field = 0; field < 3 && c < eol; ++field) {  // device, inode, then the path
        while (c < eol && *c == ' ') ++c;
        if (field < 2)
          while (c < eol && *c != ' ') ++c;
      }
      if (c < eol && *c == '/') {
        _write_str(" ");
        _write_all(c, static_cast<size_t>(eol - c));
        _write_str("+");
        _write_hex(addr - from + offset);
      }
      return;
    }
    line = eol + 1;
  }
}

// One line per frame: "#N 0xADDRESS MODULE+0xOFFSET". Async-signal-safe.
void _write_frames(void* const* frames, int n) {
  _read_maps();
  for (int i = 0; i < n; ++i) {
    _write_str("#");
    _write_num(i);
    _write_str(" ");
    const auto addr = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]));
    _write_hex(addr);
    _write_module_of(addr);
    _write_str("\n");
  }
}

void _write_own_stack() {
  void* frames[MAX_FRAMES];
  const int n = ::backtrace(frames, MAX_FRAMES);
  _write_frames(frames, n);
}

// The answering thread's return addresses, handed to the dump that asked for them.
void* g_answer_frames[MAX_FRAMES];
std::atomic<int> g_answer_frame_count{0};

void _on_dump_signal(int, siginfo_t* info, void*) {
  // Only a request of the dump carries a sequence number.
  if (!info || info->si_code != SI_QUEUE) return;
  const int saved = errno;
  const unsigned seq = static_cast<unsigned>(info->si_value.sival_int);
  if (g_dump_answer.claim(seq)) {
    g_answer_frame_count.store(::backtrace(g_answer_frames, MAX_FRAMES));
    g_dump_answer.finish(seq);
  }
  errno = saved;
}

// Request `seq` of thread `tid` is answered: its stack, under its header.
void _write_answer(long tid) {
  _write_thread_header(tid);
  _write_frames(g_answer_frames, g_answer_frame_count.load());
}

// Signals thread `tid` with request `seq`; false when it could not be sent.
bool _send_dump_request(long tid, unsigned seq) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = _dump_signal();
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = static_cast<int>(seq);
  return ::syscall(SYS_rt_tgsigqueueinfo, static_cast<long>(::getpid()), tid, _dump_signal(), &info) == 0;
}

// Waits, 1 ms at a time, up to `ms` for request `seq` to be answered.
bool _wait_for_answer(unsigned seq, int ms) {
  for (int waited = 0; !g_dump_answer.answered(seq); ++waited) {
    if (waited >= ms) return false;
    struct timespec ts = {0, 1000000};
    ::nanosleep(&ts, nullptr);
  }
  return true;
}

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Async-signal-safe: only syscalls and stack buffers.
void _dump_all_threads_signal_safe() {
  bool expected = false;
  if (!g_dump_busy.compare_exchange_strong(expected, true)) return;
  const long self = static_cast<long>(::syscall(SYS_gettid));
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool stuck = false;
  if (dir >= 0) {
    alignas(8) char buf[4096];
    while (!stuck) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
        off += d->d_reclen;
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        long tid = 0;
        for (const char* c = d->d_name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
        if (tid == self) continue;
        if (_thread_blocks_signal(tid, _dump_signal())) {
          _write_thread_header(tid);
          _write_str("(blocks the dump signal)\n");
          continue;
        }
        const unsigned seq = g_dump_answer.open();
        if (!_send_dump_request(tid, seq)) {
          g_dump_answer.give_up(seq);
          continue;
        }
        // A thread that has not begun its answer in time gets a note, and its late answer
        // takes nothing; one that has begun is let finish, so no two answers share the frames.
        if (_wait_for_answer(seq, g_dump_answer_wait_ms.load())) {
          _write_answer(tid);
          continue;
        }
        if (g_dump_answer.give_up(seq)) {
          _write_thread_header(tid);
          _write_str("(no answer)\n");
        } else if (_wait_for_answer(seq, DUMP_ANSWER_WRITE_BOUND_MS)) {
          _write_answer(tid);
        } else {
          _write_thread_header(tid);
          _write_str("(its answer did not end; the dump stops here)\n");
          stuck = true;
          break;
        }
      }
    }
    ::close(dir);
  }
  _write_thread_header(self);
  _write_own_stack();
  g_dump_busy.store(false);
}

void _on_fatal_signal(int sig) {
  _write_str("\nFatal signal ");
  _write_num(sig);
  _write_str(", stacks of all threads:\n");
  _dump_all_threads_signal_safe();
  // SA_RESETHAND restored the default action: re-raise to end as the signal says.
  ::raise(sig);
}

void _on_termination_signal(int) {
  const int saved = errno;
  if (g_signal_pipe[1] >= 0) {
    const char b = 1;
    ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
    (void)ignored;
  }
  errno = saved;
}

std::terminate_handler g_previous_terminate = nullptr;

void _on_terminate() {
  QString type = QStringLiteral("unknown");
  QString message;
  try {
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        type = QString::fromUtf8(demangled ? demangled : typeid(e).name());
        std::free(demangled);
        message = QString::fromUtf8(e.what());
      } catch (...) {
        const std::type_info* ti = abi::__cxa_current_exception_type();
        if (ti) type = QString::fromUtf8(ti->name());
      }
    }
  } catch (...) {
  }
  const QString sep = separator_line();
  console_error(QString());
  console_error(sep);
  console_error(QStringLiteral("❌ 程序发生未捕获的异常（闪退原因）:"));
  console_error(sep);
  console_error(QStringLiteral("%1: %2").arg(type, message));
  console_flush();
  _write_own_stack();
  console_error(sep);
  console_flush();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

unsigned DumpAnswerSlot::open() noexcept {
  // Sequence numbers travel as an int and 0 is never used; they wrap long after any stale one.
  unsigned seq = (next_seq_.fetch_add(1) + 1) & 0x3fffffffu;
  if (seq == 0) seq = 1;
  value_.store(_pack(seq, OPEN));
  return seq;
}

bool DumpAnswerSlot::claim(unsigned seq) noexcept {
  unsigned long long expected = _pack(seq, OPEN);
  return value_.compare_exchange_strong(expected, _pack(seq, WRITING));
}

void DumpAnswerSlot::finish(unsigned seq) noexcept {
  unsigned long long expected = _pack(seq, WRITING);
  value_.compare_exchange_strong(expected, _pack(seq, DONE));
}

bool DumpAnswerSlot::answered(unsigned seq) const noexcept { return value_.load() == _pack(seq, DONE); }

bool DumpAnswerSlot::give_up(unsigned seq) noexcept {
  unsigned long long expected = _pack(seq, OPEN);
  return value_.compare_exchange_strong(expected, _pack(seq, CLOSED));
}

bool write_thread_stack(long tid, int fd) {
  prepare_stack_dumps();
  bool expected = false;
  if (!g_dump_busy.compare_exchange_strong(expected, true)) return false;
  g_dump_fd.store(fd);
  bool written = false;
  const unsigned seq = g_dump_answer.open();
  if (_send_dump_request(tid, seq)) {
    written = _wait_for_answer(seq, g_dump_answer_wait_ms.load());
    if (!written && !g_dump_answer.give_up(seq)) written = _wait_for_answer(seq, DUMP_ANSWER_WRITE_BOUND_MS);
    if (written) _write_answer(tid);
  } else {
    g_dump_answer.give_up(seq);
  }
  g_dump_fd.store(2);
  g_dump_busy.store(false);
  return written;
}

void set_stack_dump_answer_wait_ms(int ms) { g_dump_answer_wait_ms.store(ms < 0 ? 0 : ms); }

QString separator_line() { return QString(60, QLatin1Char('=')); }

bool has_error_stream() { return ::fcntl(2, F_GETFD) != -1; }

void prepare_stack_dumps() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* frames[4];
    ::backtrace(frames, 4);  // loads libgcc's unwinder now, not inside a handler
    struct sigaction sa {};
    sa.sa_sigaction = &_on_dump_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    ::sigaction(_dump_signal(), &sa, nullptr);
  });
}

void dump_all_thread_stacks() {
  prepare_stack_dumps();
  console_flush();
  _dump_all_threads_signal_safe();
}

void install_crash_hook() {
  prepare_stack_dumps();
  g_previous_terminate = std::set_terminate(&_on_terminate);
}

void enable_fatal_fault_dump() {
  prepare_stack_dumps();
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS}) {
    struct sigaction sa {};
    sa.sa_handler = &_on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
  }
}

void _safe_flush_stdio() noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
}

void end_process_now(int rc) noexcept {
  console_flush();
  _safe_flush_stdio();
  ::_exit(rc);
}

void install_termination_signal_handlers() {
  prepare_stack_dumps();
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      g_signal_pipe[0] = g_signal_pipe[1] = -1;
      return;
    }
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    // Blocked in read() until a signal or end_termination_signal_handling().
    g_signal_thread = std::thread([] {
      char b = 0;
      for (;;) {
        const ssize_t n = ::read(g_signal_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == SIGNAL_THREAD_STOP) return;
        if (has_error_stream()) {
          const QString sep = separator_line();
          console_error(sep);
          console_error(sep);
          dump_all_thread_stacks();
          console_error(sep);
          _safe_flush_stdio();
        }
        std::lock_guard<std::mutex> guard(g_termination_mutex);
        if (g_termination_request) {
          g_termination_request();
        } else {
          g_termination_pending = true;
        }
      }
    });
  });
  const struct {
    int sig;
    const char* name;
  } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
  for (const auto& s : signals) {
    struct sigaction sa {};
    sa.sa_handler = &_on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (g_signal_pipe[1] < 0 || ::sigaction(s.sig, &sa, nullptr) != 0) {
      console_print(QStringLiteral("⚠️ 注册信号处理失败 %1: %2")
                        .arg(QString::fromLatin1(s.name), QString::fromLocal8Bit(std::strerror(errno))));
    }
  }
}

void set_termination_request(std::function<void()> request) {
  std::lock_guard<std::mutex> guard(g_termination_mutex);
  g_termination_request = std::move(request);
  if (g_termination_request && g_termination_pending) {
    g_termination_pending = false;
    g_termination_request();
  }
}

void end_termination_signal_handling() {
  if (!g_signal_thread.joinable()) return;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  const char stop = SIGNAL_THREAD_STOP;
  while (::write(g_signal_pipe[1], &stop, 1) < 0 && errno == EINTR) {
  }
  g_signal_thread.join();
}
