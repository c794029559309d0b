// Shared test entry: a private HOME and TMPDIR per test process, the offscreen platform,
// one QApplication for widget tests.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cstdio>
#include <optional>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#if defined(OLVEN_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/job_runner.h"
#include "core/render_bounds.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

#if defined(OLVEN_SANITIZE_BUILD)
// A report of this process ends it (UBSan would go on, and a passing test hide it).
extern "C" __attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}
#endif

namespace {

// The programs a test starts (the reader, its helpers) report into files of `dir`: their
// standard error is often read or dropped by the test, and a report must fail it all the same.
void route_child_sanitizer_reports(const std::string& dir) {
  QDir().mkpath(QString::fromStdString(dir));
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* given = std::getenv(name);
    std::string options = given ? given : "";
    if (std::string(name) == "UBSAN_OPTIONS") options += ":print_stacktrace=1";
    // Later options win over earlier ones.
    options += ":log_path=" + dir + "/" + name;
    ::setenv(name, options.c_str(), 1);
  }
}

// Prints what the started programs reported; the count of reports.
int print_child_sanitizer_reports(const std::string& dir) {
  int reports = 0;
  QDirIterator it(QString::fromStdString(dir), QDir::Files);
  while (it.hasNext()) {
    QFile log(it.next());
    if (!log.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = log.readAll();
    if (text.trimmed().isEmpty()) continue;
    ++reports;
    std::fprintf(stderr, "\n=== sanitizer report of a started program (%s) ===\n%s\n",
                 qPrintable(it.fileName()), text.constData());
  }
  return reports;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR")) base = t;
  std::string tmpl = base + "/olven-test-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  const std::string root = made ? made : base;
  const std::string home = root + "/home";
  const std::string tmp = root + "/tmp";
  QDir().mkpath(QString::fromStdString(home));
  QDir().mkpath(QString::fromStdString(tmp));
  const std::string runtime = root + "/runtime";
  QDir().mkpath(QString::fromStdString(runtime));
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  test_support_set_root(QString::fromStdString(root));
#if defined(OLVEN_SANITIZE_BUILD)
  const std::string sanitizer_dir = root + "/sanitizer";
  route_child_sanitizer_reports(sanitizer_dir);
#endif

  // Checks written for a picture drawn in the same turn keep their meaning; the checks of the
  // asynchronous road set their own bound.
  set_paged_render_same_turn_ms(PAGED_RENDER_TEST_SAME_TURN_MS);
  ::testing::InitGoogleTest(&argc, argv);
  install_whole_program_stall_check();
#if defined(OLVEN_SANITIZE_ADDRESS)
  // Qt's offscreen platform leaves its screen objects behind when the application goes: what
  // it makes as the application starts is not counted as a leak of the tests.
  std::optional<__lsan::ScopedDisabler> qt_start{std::in_place};
#endif
  QApplication app(argc, argv);
#if defined(OLVEN_SANITIZE_ADDRESS)
  qt_start.reset();
#endif
  int rc = RUN_ALL_TESTS();
  // Jobs a test left behind end before their folders and the program's statics go.
  JobRunner::instance().shutdown_and_join(EXIT_JOB_REPORT_AFTER_MS);
#if defined(OLVEN_SANITIZE_BUILD)
  if (print_child_sanitizer_reports(sanitizer_dir) > 0) rc = 1;
#endif
  if (made && !std::getenv("OLVEN_KEEP_TEST_DIR")) QDir(QString::fromStdString(root)).removeRecursively();
  return rc;
}
