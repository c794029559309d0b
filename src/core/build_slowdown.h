// How many times slower a sanitizer build runs the same code. The program's own limits that
// stop work taking too long (a page's render, a conversion child) are that much longer there,
// so that what the product finishes also finishes in that build.
#pragma once

#if defined(OLVEN_SANITIZE_THREAD)
constexpr int BUILD_SLOWDOWN = 10;
#elif defined(OLVEN_SANITIZE_BUILD)
constexpr int BUILD_SLOWDOWN = 3;
#else
constexpr int BUILD_SLOWDOWN = 1;
#endif
