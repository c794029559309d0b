// Child processes started without copying the reader: the child shares the reader's memory
// until it has exec'd its program (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does), so
// no page table is copied and the address-space lock is never held for the copy, which a
// fork of a large program holds long enough to stall every thread that takes a page fault.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

enum class ChildOutput {
  Inherit,  // this process's stream
  Capture,  // a pipe the parent reads
  Discard,  // /dev/null
};

struct ChildProcessSpec {
  QString program;  // a path, or a name looked up on PATH
  QStringList arguments;
  QString work_dir;  // empty: this process's
  // "NAME=value" entries over this process's environment.
  QStringList environment;
  ChildOutput standard_output = ChildOutput::Capture;
  ChildOutput standard_error = ChildOutput::Capture;
  // A descriptor the child reads as its standard input (the parent's stays open and its own);
  // -1: /dev/null.
  int standard_input_fd = -1;
  // The kernel kills the child (SIGKILL) when the thread that started it ends, also after a
  // kill -9 of the reader; a child whose reader died before that was set does not run at all.
  bool end_with_starting_thread = false;
};

enum class ChildOutcome {
  Exited,         // exit_code holds its status
  Signalled,      // term_signal holds the signal
  FailedToStart,  // error says why
  TimedOut,       // killed at the bound
  Cancelled,      // killed because it was cancelled
};

const char* child_outcome_name(ChildOutcome outcome);

// One child. Destroying a running one kills it and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False with *error (strerror text, for the log and messages) when it could not start.
  bool start(const ChildProcessSpec& spec, QString* error);
  pid_t pid() const { return _pid; }
  bool running() const { return _pid > 0 && !_ended; }
  // The parent's non-blocking ends of the captured streams; -1 when not captured or closed.
  int stdout_fd() const { return _out; }
  int stderr_fd() const { return _err; }
  // Readable once the child has ended (a pidfd); -1 when the kernel gives none.
  int exit_fd() const { return _pidfd; }
  // Reads what a captured stream holds now into *to; false once it is closed (end of file).
  bool read_available(int fd, QByteArray* to);
  // Reaps the child if it has ended; true once it has.
  bool try_reap();
  // Waits up to `timeout_ms` (negative: no bound) for its end.
  bool wait_for_end(int timeout_ms);
  void kill();

  bool exited() const { return _ended && _exited; }
  int exit_code() const { return _exit_code; }
  int term_signal() const { return _signal; }

 private:
  void close_fds();
  pid_t _pid = -1;
  int _pidfd = -1;
  int _out = -1;
  int _err = -1;
  bool _ended = false;
  bool _exited = false;
  int _exit_code = -1;
  int _signal = 0;
};

struct ChildRunResult {
  ChildOutcome outcome = ChildOutcome::FailedToStart;
  int exit_code = -1;
  int term_signal = 0;
  QByteArray standard_output;  // when captured, also from a child timed out or cancelled
  QByteArray standard_error;
  QString error;  // why it did not start
  bool succeeded() const { return outcome == ChildOutcome::Exited && exit_code == 0; }
};

// Runs the child to its end, blocking the calling thread up to `timeout_ms` (negative: no
// bound); `cancelled`, asked every few milliseconds, ends it at once.
ChildRunResult run_child_process(const ChildProcessSpec& spec, int timeout_ms,
                                 const std::function<bool()>& cancelled = {});
