// Crash and signal reporting: the uncaught-failure hook, all-thread stack dumps, and
// SIGINT/SIGTERM handlers that dump stacks and then ask the program to end in order.
#pragma once

#include <QString>

#include <atomic>
#include <functional>

// Whether the process has an error stream (file descriptor 2 is open).
bool has_error_stream();

// Loads the unwinder once so later dumps inside signal handlers do not allocate, and
// installs the per-thread dump handler. Safe to call more than once.
void prepare_stack_dumps();

// Writes the call stack of every thread of the process to standard error: each other thread
// is signalled and hands over its return addresses, written one a line as "#N 0xADDRESS
// MODULE+0xOFFSET" (no symbol names: naming would take the dynamic loader's lock; name them
// with addr2line -f -C -e MODULE OFFSET). Callable from any normal thread.
void dump_all_thread_stacks();

// Writes one thread's stack to `fd` (from any other thread); false when it did not answer
// in time or another dump is under way.
bool write_thread_stack(long tid, int fd);

// How long the dump waits for each thread's answer (500 ms; tests shorten it).
void set_stack_dump_answer_wait_ms(int ms);

// One thread's answer to one dump request. Each request has a sequence number that its
// signal carries; the thread writes its stack only while that request is still open, so an
// answer that comes after the dump gave up on it is neither written nor taken for the next
// thread's. Lock-free: its calls are safe in a signal handler.
class DumpAnswerSlot {
 public:
  // A new request, replacing the one before; its sequence number.
  unsigned open() noexcept;
  // The answering thread: true when request `seq` is still open and the thread may write now.
  bool claim(unsigned seq) noexcept;
  // The answering thread, once written.
  void finish(unsigned seq) noexcept;
  bool answered(unsigned seq) const noexcept;
  // The dump, when its wait is over: true when the request is closed unanswered; false when
  // the thread has claimed it (its answer is being written, or written).
  bool give_up(unsigned seq) noexcept;

 private:
  enum : unsigned { OPEN = 0, WRITING = 1, DONE = 2, CLOSED = 3 };
  static unsigned long long _pack(unsigned seq, unsigned state) noexcept {
    return (static_cast<unsigned long long>(seq) << 2) | state;
  }
  std::atomic<unsigned long long> value_{_pack(0, CLOSED)};
  std::atomic<unsigned> next_seq_{0};
};

// The hook for failures nothing else handles (std::terminate): prints the framed report,
// then lets the default handling run.
void install_crash_hook();

// On SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGBUS: writes all threads' stacks, then the
// default action runs.
void enable_fatal_fault_dump();

// SIGINT and SIGTERM: the handler only writes a byte to a pipe; a helper thread prints the
// framed dump, flushes the console and then calls the termination request (below), which
// asks the program to end as a user's close would. Failures print
// "⚠️ 注册信号处理失败 {name}: {e}".
void install_termination_signal_handlers();

// What a SIGINT or SIGTERM asks for after its dump. It runs on the signal helper thread, so it
// may only hand work to the GUI thread (a queued call); an empty function clears it, and once
// that returns the previous one is no longer running or called. A signal that came while none
// was set is answered by the next one set, at once.
void set_termination_request(std::function<void()> request);

// The end of the program: SIGINT and SIGTERM get their default action back and the helper
// thread ends, so nothing of the handling runs into the program's teardown.
void end_termination_signal_handling();

// Flushes standard output and standard error, ignoring failures.
void _safe_flush_stdio() noexcept;

// Ends the process at once with `rc` once the console is flushed: no destructor runs, so a
// thread left running (one that cannot be stopped) never meets freed state.
[[noreturn]] void end_process_now(int rc) noexcept;

// The framing line of 60 "=".
QString separator_line();
