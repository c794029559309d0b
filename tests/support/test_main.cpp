// Shared test entry: a private HOME and TMPDIR per test process, the offscreen platform,
// one QApplication for widget tests.
#include <QApplication>
#include <QDir>

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/job_runner.h"
#include "core/render_bounds.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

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

  // Checks written for a picture drawn in the same turn keep their meaning; the checks of the
  // asynchronous road set their own bound.
  set_paged_render_same_turn_ms(PAGED_RENDER_TEST_SAME_TURN_MS);
  ::testing::InitGoogleTest(&argc, argv);
  install_whole_program_stall_check();
  QApplication app(argc, argv);
  const int rc = RUN_ALL_TESTS();
  // Jobs a test left behind end before their folders and the program's statics go.
  JobRunner::instance().shutdown_and_join(EXIT_JOB_REPORT_AFTER_MS);
  if (made && !std::getenv("OLVEN_KEEP_TEST_DIR")) QDir(QString::fromStdString(root)).removeRecursively();
  return rc;
}
