// The child-process layer: what each kind of end looks like, what the child starts with, that
// it ends with the thread that started it when asked, and that a start copies no memory.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <csignal>
#include <memory>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/child_process.h"
#include "support/address_space_probe.h"
#include "support/test_support.h"

namespace {

// Runs the script through /bin/sh -c and leaves the other fields at their defaults, so a test sets
// just the field it is about.
ChildProcessSpec shell(const QString& script) {
  ChildProcessSpec spec;
  spec.program = QStringLiteral("/bin/sh");
  spec.arguments = QStringList{QStringLiteral("-c"), script};
  return spec;
}

}  // namespace

TEST(ChildProcess, EveryKindOfEndIsReportedAsWhatItWas) {
  const QString dir = make_test_dir("child_process_ends");
  // A valid script, so the start can fail only because the file may not be executed.
  const QString not_executable = write_test_file(dir + "/plain.sh", "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    ChildProcessSpec spec;
    int timeout_ms;
    int cancel_after_ms;  // -1: never
    ChildOutcome outcome;
    // Expected to be -1 for every end but a normal exit, so that 0 cannot be mistaken for success.
    int exit_code;
    // Stays 0 for a child stopped by the timeout or by the cancel. A signal number is expected
    // only where the outcome is Signalled.
    int term_signal;
    QByteArray out;
    QByteArray err;
  };
  ChildProcessSpec missing;
  missing.program = dir + "/no-such-program";
  ChildProcessSpec not_on_path;
  not_on_path.program = QStringLiteral("olven-no-such-program-anywhere");
  ChildProcessSpec no_x;
  no_x.program = not_executable;
  // The shell exists and the script would succeed, so the missing folder is the only cause of
  // failure.
  ChildProcessSpec bad_dir = shell("exit 0");
  bad_dir.work_dir = dir + "/no-such-folder";
  // The sleeping rows use exec so that sleep takes over the shell's own process. Without it,
  // ending the shell could leave a sleep behind that still holds the output pipe open for 30
  // seconds. Their "before" shows that output written ahead of a forced end is kept.
  const std::vector<Case> cases = {
      {"ran", shell("printf out; printf err >&2"), 10000, -1, ChildOutcome::Exited, 0, 0, "out", "err"},
      {"exit code", shell("printf partial; exit 3"), 10000, -1, ChildOutcome::Exited, 3, 0, "partial", ""},
      {"signal", shell("kill -SEGV $$"), 10000, -1, ChildOutcome::Signalled, -1, SIGSEGV, "", ""},
      {"missing program", missing, 10000, -1, ChildOutcome::FailedToStart, -1, 0, "", ""},
      {"not on PATH", not_on_path, 10000, -1, ChildOutcome::FailedToStart, -1, 0, "", ""},
      {"not executable", no_x, 10000, -1, ChildOutcome::FailedToStart, -1, 0, "", ""},
      {"missing folder", bad_dir, 10000, -1, ChildOutcome::FailedToStart, -1, 0, "", ""},
      {"timed out", shell("printf before; exec sleep 30"), 300, -1, ChildOutcome::TimedOut, -1, 0, "before", ""},
      {"cancelled", shell("printf before; exec sleep 30"), 20000, 200, ChildOutcome::Cancelled, -1, 0, "before", ""},
      // A child that writes more than a pipe holds is read while it runs, not only at its end.
      {"large output", shell("head -c 1048576 /dev/zero | tr '\\0' x"), 20000, -1, ChildOutcome::Exited, 0, 0,
       QByteArray(1048576, 'x'), ""},
  };
  for (const Case& c : cases) {
    QElapsedTimer clock;
    clock.start();
    // Returning true asks for the cancel. With -1 it stays false; the cancelled row turns true
    // after 200 ms, long before its 20000 ms timeout.
    const ChildRunResult r = run_child_process(c.spec, c.timeout_ms, [&] {
      return c.cancel_after_ms >= 0 && clock.elapsed() >= c.cancel_after_ms;
    });
    EXPECT_EQ(r.outcome, c.outcome) << c.name << ": " << child_outcome_name(r.outcome) << " " << r.error.toStdString();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.term_signal, c.term_signal) << c.name;
    EXPECT_EQ(r.standard_output, c.out) << c.name;
    EXPECT_EQ(r.standard_error, c.err) << c.name;
    // An error text belongs to a failed start alone: exit code 3, a signal, a timeout and a cancel
    // are all expected to leave it empty.
    EXPECT_EQ(r.error.isEmpty(), c.outcome != ChildOutcome::FailedToStart) << c.name << ": " << r.error.toStdString();
    EXPECT_LT(clock.elapsed(), 10000) << c.name;  // the sleepers end at their bound, not after 30 s
  }
}

TEST(ChildProcess, TheChildStartsInItsFolderWithItsEnvironmentNoInputAndDefaultSignals) {
  // The path is resolved first because it is compared with what pwd prints, which could differ if
  // the temporary folder were reached through a link.
  const QString dir = QDir(make_test_dir("child_process_start")).canonicalPath();
  // What the reader ignores or blocks is not the child's business.
  struct sigaction ignore {}, saved {};
  // Ignored signals and the blocked mask both survive exec, so the child would inherit these two
  // settings unless they were reset on the way.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old);
  // A is set only in the parent and must be passed on; B is set in both places and the value from
  // the spec must win.
  qputenv("OLVEN_CHILD_TEST_A", "from the parent");
  qputenv("OLVEN_CHILD_TEST_B", "replaced");
  // wc -c counts what standard input delivers, so it prints 0 only when that input is at its end.
  // grep reads the signal state of its own process, which it inherits from the shell.
  ChildProcessSpec spec = shell(
      "pwd; printf '%s|%s\\n' \"$OLVEN_CHILD_TEST_A\" \"$OLVEN_CHILD_TEST_B\"; wc -c; "
      "grep -E '^Sig(Ign|Blk)' /proc/self/status");
  spec.work_dir = dir;
  spec.environment = QStringList{QStringLiteral("OLVEN_CHILD_TEST_B=ours")};
  const ChildRunResult r = run_child_process(spec, 10000);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &saved, nullptr);
  // Everything changed in this process is put back before the first ASSERT, because a failing
  // ASSERT leaves the function at once and would carry the changes into later tests.
  qunsetenv("OLVEN_CHILD_TEST_A");
  qunsetenv("OLVEN_CHILD_TEST_B");
  ASSERT_TRUE(r.succeeded()) << child_outcome_name(r.outcome) << " " << r.error.toStdString();
  const QStringList lines = QString::fromUtf8(r.standard_output).split('\n', Qt::SkipEmptyParts);
  // One line each for the folder, the two variables, the byte count, SigBlk and SigIgn. The
  // indexes below depend on all five being there.
  ASSERT_EQ(lines.size(), 5) << r.standard_output.toStdString();
  EXPECT_EQ(lines[0], dir);
  EXPECT_EQ(lines[1], QStringLiteral("from the parent|ours"));
  EXPECT_EQ(lines[2].trimmed(), QStringLiteral("0"));  // standard input is empty, not the reader's
  // The kernel lists SigBlk before SigIgn, whatever the order in the grep pattern. simplified()
  // turns the tab after the colon into a space.
  EXPECT_EQ(lines[3].simplified(), QStringLiteral("SigBlk: 0000000000000000"));
  EXPECT_EQ(lines[4].simplified(), QStringLiteral("SigIgn: 0000000000000000"));
}

TEST(ChildProcess, AChildReadsTheInputItIsGivenAndTheParentKeepsItsEnd) {
  int fds[2] = {-1, -1};
  // Close-on-exec is set on both ends, so the child can read only if it is given a copy of the
  // descriptor without that flag.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Seven bytes fit in the pipe's buffer, so the write does not wait for a reader. The write end
  // is closed before the start; otherwise cat would never see the end of its input.
  ASSERT_EQ(::write(fds[1], "one two", 7), 7);
  ::close(fds[1]);
  ChildProcessSpec spec = shell("cat");
  spec.standard_input_fd = fds[0];
  const ChildRunResult r = run_child_process(spec, 10000);
  EXPECT_TRUE(r.succeeded()) << child_outcome_name(r.outcome) << " " << r.error.toStdString();
  EXPECT_EQ(r.standard_output, QByteArray("one two"));
  // The parent's descriptor is still its own, open and close-on-exec.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), FD_CLOEXEC);
  ::close(fds[0]);
  // A descriptor that is not open: the child does not start.
  ChildProcessSpec closed = shell("cat");
  closed.standard_input_fd = 999999;
  EXPECT_EQ(run_child_process(closed, 10000).outcome, ChildOutcome::FailedToStart);
}

TEST(ChildProcess, AChildBoundToItsThreadEndsWithItAndAnUnboundOneDoesNot) {
  for (const bool bound : {true, false}) {
    // Declared outside the thread so that the object outlives it: what ends the child must be the
    // end of the thread, not the destruction of ChildProcess. The join makes child, started and
    // error readable here.
    std::unique_ptr<ChildProcess> child;
    QString error;
    bool started = false;
    std::thread starter([&] {
      child = std::make_unique<ChildProcess>();
      ChildProcessSpec spec = shell("exec sleep 30");
      spec.end_with_starting_thread = bound;
      started = child->start(spec, &error);
    });
    starter.join();
    ASSERT_TRUE(started) << error.toStdString();
    if (bound) {
      ASSERT_TRUE(child->wait_for_end(10000)) << "the child outlived the thread that started it";
      // The shell was replaced by sleep, which would exit by itself only after 30 seconds; a
      // SIGKILL shows that it was ended from outside.
      EXPECT_FALSE(child->exited());
      EXPECT_EQ(child->term_signal(), SIGKILL);
    } else {
      // Still running half a second after its thread has gone. It is then killed and waited for,
      // so no sleeper is left over from the test.
      EXPECT_FALSE(child->wait_for_end(500));
      child->kill();
      EXPECT_TRUE(child->wait_for_end(10000));
    }
  }
}

TEST(ChildProcess, StartingAChildCopiesNoneOfThisProcesssMemory) {
  // Page faults are the measure because a fork shares the parent's pages copy-on-write, and
  // writing to them afterwards costs a fault per page. Three starts are made, so a copy made by
  // each would add up.
  const long faults = page_faults_after([] {
    for (int i = 0; i < 3; ++i) {
      const ChildRunResult r = run_child_process(shell("exit 0"), 10000);
      ASSERT_TRUE(r.succeeded()) << r.error.toStdString();
    }
  });
  // The count can come out below zero, so it is bounded on both sides; a wildly negative one must
  // not pass as "nothing copied".
  EXPECT_GE(faults, -ADDRESS_SPACE_COPY_FAULTS);
  EXPECT_LT(faults, ADDRESS_SPACE_COPY_FAULTS);
}

TEST(ChildProcess, TheProbeSeesAFork) {
  // The check above is only worth something if a fork is seen.
  const long faults = page_faults_after([] {
    const pid_t pid = ::fork();
    // _exit ends the copy at once, without running exit handlers or flushing the output buffers it
    // shares in content with the test program.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
  });
  EXPECT_GT(faults, ADDRESS_SPACE_COPY_FAULTS);
}
