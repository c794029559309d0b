// Rounding and integer division as the program's arithmetic assumes them.
#pragma once

#include <cmath>
#include <cstdint>

// Halves to even (12.5 -> 12, 13.5 -> 14), as std::nearbyint under the default mode.
inline double round_half_even(double x) { return std::nearbyint(x); }

// Halves to even, to an integer; values beyond the 64-bit range are clamped.
int64_t round_half_even_int(double x);

// Division rounding towards minus infinity (-7 // 2 == -4).
int64_t floor_div(int64_t a, int64_t b);
double floor_div(double a, double b);

// Modulo with the sign of the divisor (-1 % 4 == 3).
int64_t py_mod(int64_t a, int64_t b);
double py_mod(double a, double b);
