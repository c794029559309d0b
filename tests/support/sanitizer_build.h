// How many times slower this build runs the same code: bounds on CPU or wall time that catch a
// slow algorithm in the plain build are this much wider in a sanitizer build, whose run looks
// for the sanitizer's reports.
#pragma once

#include <cstdlib>
#include <cstring>

#include "core/build_slowdown.h"

constexpr int SANITIZER_SLOWDOWN = BUILD_SLOWDOWN;

// How many times more resident memory the same work takes in this build (the sanitizer's
// shadow of what the work touches, and memory it holds back after a free).
#if defined(OLVEN_SANITIZE_THREAD)
constexpr int SANITIZER_RESIDENT_FACTOR = 3;
#elif defined(OLVEN_SANITIZE_BUILD)
constexpr int SANITIZER_RESIDENT_FACTOR = 2;
#else
constexpr int SANITIZER_RESIDENT_FACTOR = 1;
#endif

// AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB unless
// `quarantine_size_mb` says otherwise) before it reuses them: a peak of resident memory in
// that build is up to this much higher than the memory the work holds at once.
inline long long sanitizer_quarantine_bytes() {
#if defined(OLVEN_SANITIZE_ADDRESS)
  long long mb = 256;
  if (const char* options = std::getenv("ASAN_OPTIONS")) {
    // The last setting wins, as in the sanitizer's own parsing.
    for (const char* at = std::strstr(options, "quarantine_size_mb="); at; at = std::strstr(at + 1, "quarantine_size_mb="))
      mb = std::atoll(at + std::strlen("quarantine_size_mb="));
  }
  return mb < 0 ? 256LL << 20 : mb << 20;
#else
  return 0;
#endif
}
