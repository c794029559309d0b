// The child-process layer: a vfork-style start (clone with CLONE_VM | CLONE_VFORK) that runs
// only system calls in the child before its exec, and the parent's watch over the child.
#include "core/child_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The kernel's own sigaction record (rt_sigaction), which the child hands over as it is.
struct KernelSigaction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  unsigned long long mask = 0;
};

// What the child needs, all made by the parent before the clone: the child shares the parent's
// memory and must not allocate, lock or touch anything another thread may hold.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* work_dir = nullptr;
  int fds[3] = {-1, -1, -1};  // onto 0, 1, 2; -1 keeps the parent's; all >= 3
  bool end_with_parent = false;
  pid_t parent = 0;
  KernelSigaction default_action;
  unsigned long long no_signals = 0;
  volatile int error = 0;  // the child's errno when it could not exec
};

// The child runs in the reader's memory on a stack no sanitizer knows: its code is left
// uninstrumented and calls the kernel directly, never a libc wrapper that a sanitizer
// intercepts (its hooks would run as the reader's thread and change the reader's state).
#define OLVEN_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

OLVEN_CHILD_CODE long child_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long r = ::syscall(number, a, b, c, d);
  return r < 0 ? -errno : r;
}

[[noreturn]] OLVEN_CHILD_CODE void child_fail(SpawnPlan* plan, long error) {
  plan->error = error < 0 ? static_cast<int>(-error) : ECHILD;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

OLVEN_CHILD_CODE int child_main(void* arg) {
  SpawnPlan* plan = static_cast<SpawnPlan*>(arg);
  // Signals as a fresh program has them: no handler of the reader may run in this shared
  // memory, and nothing the reader ignores (SIGPIPE) stays ignored.
  for (long s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP)
      child_syscall(SYS_rt_sigaction, s, reinterpret_cast<long>(&plan->default_action), 0, sizeof plan->no_signals);
  long r = 0;
  if (plan->end_with_parent) {
    if ((r = child_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0) child_fail(plan, r);
    // The reader died before the line above: its child wants nothing any more.
    if (child_syscall(SYS_getppid) != plan->parent) child_fail(plan, -ESRCH);
  }
  for (long i = 0; i < 3; ++i)
    if (plan->fds[i] >= 0 && (r = child_syscall(SYS_dup3, plan->fds[i], i, 0)) < 0) child_fail(plan, r);
  if (plan->work_dir && (r = child_syscall(SYS_chdir, reinterpret_cast<long>(plan->work_dir))) < 0) child_fail(plan, r);
  child_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&plan->no_signals), 0, sizeof plan->no_signals);
  r = child_syscall(SYS_execve, reinterpret_cast<long>(plan->path), reinterpret_cast<long>(plan->argv),
                    reinterpret_cast<long>(plan->envp));
  child_fail(plan, r);
}

// The C library's clone, past any sanitizer's hook of it: ThreadSanitizer's treats every clone
// as a fork and, run by this child in the shared memory, marked the reader itself forked.
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFunction libc_clone() {
#if defined(OLVEN_SANITIZE_THREAD)
  static const CloneFunction real = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* f = libc ? ::dlsym(libc, "clone") : nullptr;
    return f ? reinterpret_cast<CloneFunction>(f) : &::clone;
  }();
  return real;
#else
  return &::clone;
#endif
}

// A copy of `fd` at 3 or above, close-on-exec, so that the child's dup2 onto 0-2 never
// overwrites another of its sources. Closes `fd`.
int high_fd(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

QString errno_text(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

}  // namespace

const char* child_outcome_name(ChildOutcome outcome) {
  switch (outcome) {
    case ChildOutcome::Exited: return "exited";
    case ChildOutcome::Signalled: return "signalled";
    case ChildOutcome::FailedToStart: return "failed to start";
    case ChildOutcome::TimedOut: return "timed out";
    case ChildOutcome::Cancelled: return "cancelled";
  }
  return "?";
}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill();
    wait_for_end(-1);  // SIGKILL: the end is a moment away
  }
  close_fds();
}

void ChildProcess::close_fds() {
  close_fd(&_out);
  close_fd(&_err);
  close_fd(&_pidfd);
}

bool ChildProcess::start(const ChildProcessSpec& spec, QString* error) {
  const auto fail = [&](int e, const QString& what) {
    if (error) *error = what.isEmpty() ? errno_text(e) : errno_text(e) + QStringLiteral(": ") + what;
    return false;
  };
  if (_pid > 0) return fail(EBUSY, QString());
  QString program = spec.program;
  if (program.isEmpty()) return fail(ENOENT, QString());
  if (!program.contains(QLatin1Char('/'))) {
    const QString found = QStandardPaths::findExecutable(program);
    if (found.isEmpty()) return fail(ENOENT, program);
    program = found;
  }

  // Everything the child reads is made here, before the clone.
  const QByteArray path = QFile::encodeName(program);
  std::vector<QByteArray> args{path};
  for (const QString& a : spec.arguments) args.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<QByteArray> env;
  for (char** e = environ; e && *e; ++e) {
    const QByteArray entry(*e);
    const int eq = entry.indexOf('=');
    bool replaced = false;
    for (const QString& ours : spec.environment)
      replaced = replaced || (eq > 0 && ours.toLocal8Bit().startsWith(entry.left(eq + 1)));
    if (!replaced) env.push_back(entry);
  }
  for (const QString& ours : spec.environment) env.push_back(ours.toLocal8Bit());
  std::vector<char*> envp;
  for (QByteArray& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const QByteArray work_dir = QFile::encodeName(spec.work_dir);

  int null_fd = high_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd < 0) return fail(errno, QStringLiteral("/dev/null"));
  // The caller's descriptor copied to 3 or above, so the child's dup onto 0 never takes one
  // of its other sources.
  int input_fd = spec.standard_input_fd >= 0 ? ::fcntl(spec.standard_input_fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (spec.standard_input_fd >= 0 && input_fd < 0) {
    const int e = errno;
    close_fd(&null_fd);
    return fail(e, QString());
  }
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  const ChildOutput modes[2] = {spec.standard_output, spec.standard_error};
  const auto close_all = [&] {
    close_fd(&null_fd);
    close_fd(&input_fd);
    for (auto& p : pipes) {
      close_fd(&p[0]);
      close_fd(&p[1]);
    }
  };
  for (int i = 0; i < 2; ++i) {
    if (modes[i] != ChildOutput::Capture) continue;
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return fail(e, QString());
    }
    pipes[i][0] = high_fd(pipes[i][0]);
    pipes[i][1] = high_fd(pipes[i][1]);
    if (pipes[i][0] < 0 || pipes[i][1] < 0) {
      const int e = errno;
      close_all();
      return fail(e, QString());
    }
  }

  SpawnPlan plan;
  plan.path = path.constData();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.work_dir = spec.work_dir.isEmpty() ? nullptr : work_dir.constData();
  plan.fds[0] = input_fd >= 0 ? input_fd : null_fd;
  for (int i = 0; i < 2; ++i)
    plan.fds[i + 1] = modes[i] == ChildOutput::Capture ? pipes[i][1] : modes[i] == ChildOutput::Discard ? null_fd : -1;
  plan.end_with_parent = spec.end_with_starting_thread;
  plan.parent = ::getpid();

  // The child's own stack: it runs while this thread is suspended, but must not write below
  // this frame, which the clone call itself uses.
  constexpr size_t kStackBytes = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int e = errno;
    close_all();
    return fail(e, QString());
  }
  // No signal may reach a handler of ours in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid = libc_clone()(child_main, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackBytes);
  // The child has exec'd or ended by now (CLONE_VFORK): its ends of the pipes go.
  close_fd(&null_fd);
  close_fd(&input_fd);
  for (auto& p : pipes) close_fd(&p[1]);
  if (pid < 0) {
    close_all();
    return fail(clone_errno, QString());
  }
  if (plan.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return fail(plan.error, program);
  }
  _pid = pid;
  _ended = false;
  _out = pipes[0][0];
  _err = pipes[1][0];
  for (int fd : {_out, _err})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  _pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return true;
}

bool ChildProcess::read_available(int fd, QByteArray* to) {
  if (fd < 0) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      to->append(buffer, static_cast<int>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // End of file or a broken pipe: nothing more comes.
    if (fd == _out) close_fd(&_out);
    if (fd == _err) close_fd(&_err);
    return false;
  }
}

bool ChildProcess::try_reap() {
  if (_pid <= 0) return false;
  if (_ended) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(_pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  _ended = true;
  if (r < 0) return true;  // reaped by someone else: its status is lost
  _exited = WIFEXITED(status);
  _exit_code = _exited ? WEXITSTATUS(status) : -1;
  _signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return true;
}

bool ChildProcess::wait_for_end(int timeout_ms) {
  if (_pid <= 0) return false;
  QElapsedTimer clock;
  clock.start();
  while (!try_reap()) {
    const qint64 left = timeout_ms < 0 ? 50 : timeout_ms - clock.elapsed();
    if (left <= 0) return false;
    if (_pidfd >= 0) {
      pollfd p{_pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<qint64>(left, 1000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<qint64>(left, 5)) * 1000);
    }
  }
  return true;
}

void ChildProcess::kill() {
  if (running()) ::kill(_pid, SIGKILL);
}

ChildRunResult run_child_process(const ChildProcessSpec& spec, int timeout_ms, const std::function<bool()>& cancelled) {
  ChildRunResult r;
  ChildProcess child;
  if (!child.start(spec, &r.error)) {
    r.outcome = ChildOutcome::FailedToStart;
    return r;
  }
  QElapsedTimer clock;
  clock.start();
  // The streams are read while it runs: a child that fills a pipe would wait for us forever.
  const auto drain = [&] {
    child.read_available(child.stdout_fd(), &r.standard_output);
    child.read_available(child.stderr_fd(), &r.standard_error);
  };
  bool timed_out = false;
  bool was_cancelled = false;
  while (!child.try_reap()) {
    if (cancelled && cancelled()) {
      was_cancelled = true;
      break;
    }
    const qint64 left = timeout_ms < 0 ? 20 : timeout_ms - clock.elapsed();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {child.stdout_fd(), child.stderr_fd(), child.exit_fd()})
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    // Short slices: the cancel is asked between them, and without a pidfd the end is seen so.
    ::poll(fds, n, static_cast<int>(std::min<qint64>(left, cancelled || child.exit_fd() < 0 ? 20 : 1000)));
    drain();
  }
  if (timed_out || was_cancelled) {
    child.kill();
    child.wait_for_end(5000);
    drain();
    r.outcome = timed_out ? ChildOutcome::TimedOut : ChildOutcome::Cancelled;
    return r;
  }
  drain();
  r.exit_code = child.exit_code();
  r.term_signal = child.term_signal();
  r.outcome = child.exited() ? ChildOutcome::Exited : ChildOutcome::Signalled;
  return r;
}
