#pragma once

#include <cmath>

namespace kavrel {

// std::round's result bit for bit (nearest whole number, halves away from
// zero; signed zeros, infinities and NaN kept, a signalling NaN quieted),
// without a call into the maths library and without branches, so that the
// step's element-wise rounding inlines and vectorises. Below 2^52 in magnitude,
// adding and subtracting 2^52 rounds to the nearest whole number with ties to
// even, exactly; a tie that went down is then moved up. From 2^52 on every
// float64 is whole, and adding 0.0 only quiets a NaN.
inline double RoundHalfAwayFromZero(double value) {
  constexpr double kTwoToThe52 = 0x1p52;
  const double magnitude = std::fabs(value);
  const double even = (magnitude + kTwoToThe52) - kTwoToThe52;
  const double away = magnitude - even == 0.5 ? even + 1.0 : even;
  return magnitude < kTwoToThe52 ? std::copysign(away, value) : value + 0.0;
}

}  // namespace kavrel
