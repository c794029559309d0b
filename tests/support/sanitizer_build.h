// How many times slower this build runs the same code: bounds on CPU or wall time that catch a
// slow algorithm in the plain build are this much wider in a sanitizer build, whose run looks
// for the sanitizer's reports.
#pragma once

#if defined(OLVEN_SANITIZE_THREAD)
constexpr int SANITIZER_SLOWDOWN = 10;
#elif defined(OLVEN_SANITIZE_BUILD)
constexpr int SANITIZER_SLOWDOWN = 3;
#else
constexpr int SANITIZER_SLOWDOWN = 1;
#endif

// How many times more resident memory the same work takes in this build (the sanitizer's
// shadow of what the work touches, and memory it holds back after a free).
#if defined(OLVEN_SANITIZE_THREAD)
constexpr int SANITIZER_RESIDENT_FACTOR = 3;
#elif defined(OLVEN_SANITIZE_BUILD)
constexpr int SANITIZER_RESIDENT_FACTOR = 2;
#else
constexpr int SANITIZER_RESIDENT_FACTOR = 1;
#endif
