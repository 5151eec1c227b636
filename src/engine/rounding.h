#pragma once

#include <cmath>
#include <cstdint>

namespace kavrel {

// std::round (nearest whole number, halves away from zero; NaN, infinities and
// signed zeros kept) without a call into the maths library, so that the step's
// element-wise rounding inlines. Below 2^52 in magnitude the truncation is
// exact, and so is the fraction magnitude - truncated; from 2^52 on every
// float64 is already whole.
inline double RoundHalfAwayFromZero(double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude < 0x1p52)) {
    return value;
  }
  const auto truncated = static_cast<double>(static_cast<std::int64_t>(magnitude));
  const double rounded = magnitude - truncated >= 0.5 ? truncated + 1.0 : truncated;
  return std::copysign(rounded, value);
}

}  // namespace kavrel
