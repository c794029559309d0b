// A test that needs what set-up installs (a tool, a library, a real document) and does not
// find it: skipped on a developer's machine, failed under CI=true, so CI cannot pass with a
// part untested.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>

// Whether the environment's CI value asks for every tool to be there.
inline bool ci_requires_every_tool(const QByteArray& ci) {
  const QByteArray v = ci.trimmed().toLower();
  return v == "true" || v == "1";
}

inline ::testing::TestPartResult::Type missing_tool_outcome() {
  return ci_requires_every_tool(qgetenv("CI")) ? ::testing::TestPartResult::kFatalFailure
                                               : ::testing::TestPartResult::kSkip;
}

// Used as GTEST_SKIP(): `SKIP_FOR_MISSING() << "xmllint is not installed";` returns from the test.
#define SKIP_FOR_MISSING()                                                                       \
  return ::testing::internal::AssertHelper(missing_tool_outcome(), __FILE__, __LINE__,           \
                                           missing_tool_outcome() == ::testing::TestPartResult::kSkip \
                                               ? ""                                              \
                                               : "missing under CI=true (set-up installs it):") = \
             ::testing::Message()
