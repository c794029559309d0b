// Rounding and integer division helpers.
#include "core/rounding.h"

#include <limits>

// Rounds to integers and corrects C++ truncation to floor results; the integer divisions need a
// nonzero divisor.
int64_t round_half_even_int(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::nearbyint(x);
  // This bound is 2^63 as a double, one past the int64_t maximum, so the cast would overflow.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // For -7 and 2, q is -3 with remainder -1, so it drops to -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

double floor_div(double a, double b) { return std::floor(a / b); }

int64_t py_mod(int64_t a, int64_t b) {
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

double py_mod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}
