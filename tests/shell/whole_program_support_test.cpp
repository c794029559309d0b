// The whole-program tests' own X server set-up.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include "support/missing_tool.h"
#include "support/whole_program_support.h"

// Before: Xvfb reset itself each time its last client left, and a client connecting meanwhile
// was refused; the program, started right after one of our look-ups, then could not reach its
// display ("could not connect to display") under parallel tests.
TEST(WholeProgramXvfb, TakesAClientRightAfterItsLastClientLeft) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
  QProcess xvfb;
  const QString display = start_xvfb(xvfb);
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  int refused = 0;
  constexpr int CLIENTS = 200;
  for (int i = 0; i < CLIENTS; ++i)
    if (!x_display_reachable(display)) ++refused;
  EXPECT_EQ(refused, 0) << "of " << CLIENTS << " clients";
  xvfb.terminate();
  xvfb.waitForFinished(5000);
}
