// A test without a tool that set-up installs: skipped on a developer's machine, failed in CI.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/missing_tool.h"

namespace {

// Sets the flag only when control gets past the macro. It is a function of its own so that an
// early return leaves this helper and not the test, which can then look at the flag and at what
// was reported.
void needs_a_tool_that_is_not_there(bool* went_on) {
  SKIP_FOR_MISSING() << "frobnicate is not installed";
  *went_on = true;
}

}  // namespace

TEST(MissingTools, OnlyCiTrueTurnsTheSkipIntoAFailureAndNeitherRunsOn) {
  // qgetenv gives an empty array both for an unset variable and for one set to nothing, so the
  // second value is kept to restore the right state of the two.
  const QByteArray saved = qgetenv("CI");
  const bool had = qEnvironmentVariableIsSet("CI");
  const struct {
    const char* ci;  // nullptr: not set
    ::testing::TestPartResult::Type outcome;
  } cases[] = {
      {nullptr, ::testing::TestPartResult::kSkip},
      {"", ::testing::TestPartResult::kSkip},
      {"false", ::testing::TestPartResult::kSkip},
      {"0", ::testing::TestPartResult::kSkip},
      {"true", ::testing::TestPartResult::kFatalFailure},
      {"TRUE", ::testing::TestPartResult::kFatalFailure},
      {"1", ::testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ci ? c.ci : "(unset)");
    if (c.ci) {
      qputenv("CI", c.ci);
    } else {
      qunsetenv("CI");
    }
    ::testing::TestPartResultArray results;
    bool went_on = false;
    {
      ::testing::ScopedFakeTestPartResultReporter catcher(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      needs_a_tool_that_is_not_there(&went_on);
    }
    // Checked after the catcher's scope has closed; inside it, a failing expectation would be
    // collected into the results instead of failing this test.
    EXPECT_FALSE(went_on);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.outcome);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("frobnicate is not installed"),
              std::string::npos);
  }
  if (had) {
    qputenv("CI", saved);
  } else {
    qunsetenv("CI");
  }
}
