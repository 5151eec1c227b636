#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace kavrel {

// Anything that yields 32-bit outputs one call at a time: Mt19937
// (mersenne_twister.h) in the engine, and in the test module that generator
// wrapped to count its outputs, or a source of two given outputs.
template <typename Engine>
concept Uint32Engine = requires(Engine& engine) {
  { engine() } -> std::convertible_to<std::uint64_t>;
};

// Uniform float64 in [0, 1) from two outputs a, b (in that order): the 53-bit
// integer b * 2^21 + (a >> 11) times 2^-53. The second output gives the high
// bits; the low 11 bits of the first are dropped. The product is exact.
template <Uint32Engine Engine>
double UniformSource(Engine& rng) {
  const auto first = static_cast<std::uint64_t>(static_cast<std::uint32_t>(rng()));
  const auto second = static_cast<std::uint64_t>(static_cast<std::uint32_t>(rng()));
  const std::uint64_t mantissa = (second << 21U) | (first >> 11U);
  return static_cast<double>(mantissa) * 0x1p-53;
}

// ln(Gamma(x)) without glibc's process-wide sign variable (std::lgamma writes
// it), so that simulators may sample in parallel threads.
inline double LogGamma(double x) {
#if defined(__GLIBC__) || defined(__APPLE__)
  int sign = 0;
  return ::lgamma_r(x, &sign);
#else
  return std::lgamma(x);
#endif
}

namespace poisson_detail {

// values[i] = function(i) for i = 0 .. size - 1, the arguments as float64
// (exact: whole numbers this small).
template <std::size_t size, typename Function>
std::array<double, size> Tabulate(Function function) {
  std::array<double, size> values{};
  double whole = 0.0;
  for (double& value : values) {
    value = function(whole);
    whole += 1.0;
  }
  return values;
}

// ln(k!) = LogGamma(k + 1) for whole k, from a table below kLogFactorialTableSize.
// The table holds LogGamma's own results for the same arguments, so a lookup
// gives exactly what the call would; it spares the rejection regime one
// log-gamma per trial, since nearly every candidate lies far below the bound.
inline constexpr std::int32_t kLogFactorialTableSize = 1024;

inline const std::array<double, kLogFactorialTableSize>& LogFactorialTable() {
  static const auto table =
      Tabulate<kLogFactorialTableSize>([](double whole) { return LogGamma(whole + 1.0); });
  return table;
}

inline double LogFactorial(std::int32_t count) {
  if (count >= 0 && count < kLogFactorialTableSize) {
    const double* const table = LogFactorialTable().data();
    return table[count];  // 0 <= count < the table's size
  }
  return LogGamma(static_cast<double>(count) + 1.0);
}

inline constexpr std::int32_t kMaxCount = std::numeric_limits<std::int32_t>::max();
inline constexpr double kTwoToThe31 = 2147483648.0;
inline constexpr double kTwoLn2 = 1.3862943611198906;

// Cheap stand-ins for two library calls of the rejection regime, each with a
// proven error bound far inside the band the acceptance test allows for it
// (see RejectionRegime); they decide the test only when the answer cannot
// differ from that of the library functions.

// exp(z) for |z| < 700 within a relative 1e-12 (the error is below 2e-13):
// z = (64 n + j) ln2 / 64 + r with |r| <= ln2 / 128, so exp(z) = 2^n 2^(j/64)
// e^r, with 2^(j/64) from a table of std::exp2's values and e^r from its Taylor
// polynomial of degree 5 (truncation below 4e-17).
inline constexpr std::int32_t kExp2TableSize = 64;

inline const std::array<double, kExp2TableSize>& Exp2Table() {
  static const auto table =
      Tabulate<kExp2TableSize>([](double whole) { return std::exp2(whole / 64.0); });
  return table;
}

inline double ApproximateExp(double z) {
  constexpr double kSixtyFourOverLn2 = 64.0 / std::numbers::ln2;
  constexpr double kLn2OverSixtyFour = std::numbers::ln2 / 64.0;
  constexpr double kRoundingShift = 0x1.8p52;  // adding and subtracting it rounds to a whole number
  const double whole = (z * kSixtyFourOverLn2 + kRoundingShift) - kRoundingShift;
  const double rest = z - whole * kLn2OverSixtyFour;
  // |whole| < 64700: offset by 64 * 1100 it is a positive count of 64ths.
  constexpr std::int64_t kOffsetPowers = 1100;
  const auto sixty_fourths =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(whole) + 64 * kOffsetPowers);
  const auto fraction = static_cast<std::size_t>(sixty_fourths & 63U);
  const auto power = static_cast<std::int64_t>(sixty_fourths >> 6U) - kOffsetPowers;  // +-1011
  const auto scale = std::bit_cast<double>(static_cast<std::uint64_t>(power + 1023) << 52U);
  const double rest2 = rest * rest;
  const double series = (1.0 + rest) + rest2 * ((0.5 + rest * (1.0 / 6.0)) +
                                                rest2 * ((1.0 / 24.0) + rest * (1.0 / 120.0)));
  const double* const table = Exp2Table().data();
  return table[fraction] * series * scale;
}

// Bounds on the product regime's limit std::exp(-mean), 0 <= mean < 12, from
// a table of std::exp(-j / 64): with k = floor(64 mean), exp(-mean) lies
// between exp(-(k + 1) / 64) and exp(-k / 64), 1.6% apart. Widened by a
// relative 1e-12, the bounds also hold for std::exp's results, which lie
// within a unit in the last place of the exact values.
inline constexpr std::int32_t kProductMeanSixtyFourths = 12 * 64;

inline const std::array<double, kProductMeanSixtyFourths + 1>& NegativeExpTable() {
  static const auto table = Tabulate<kProductMeanSixtyFourths + 1>(
      [](double whole) { return std::exp(-(whole / 64.0)); });
  return table;
}

struct LimitBounds {
  double lower;
  double upper;
};

inline LimitBounds NegativeExpBounds(double mean) {
  constexpr double kWidening = 1e-12;
  // 0 <= mean * 64 < 768, exact: the conversion gives its floor k.
  const auto sixty_fourths = static_cast<std::int32_t>(mean * 64.0);
  const double* const table = NegativeExpTable().data();
  return {
      .lower = table[sixty_fourths + 1] * (1.0 - kWidening),  // k + 1 <= 768
      .upper = table[sixty_fourths] * (1.0 + kWidening),
  };
}

// Product of uniforms (Knuth): k is the number of uniforms drawn minus one.
// Consumes 2 * (k + 1) outputs.
//
// The test limit >= product, with limit = std::exp(-mean), is decided by the
// bounds above for a product outside them; only a product between them (a few
// in a hundred draws) takes std::exp. Every count is unchanged.
template <Uint32Engine Engine>
std::int32_t ProductRegime(double mean, Engine& rng) {
  const LimitBounds bounds = NegativeExpBounds(mean);
  std::int32_t count = 0;
  double product = 1.0;
  while (true) {
    product *= UniformSource(rng);
    const bool reached =
        product <= bounds.lower || (product <= bounds.upper && std::exp(-mean) >= product);
    if (reached || count == kMaxCount) {
      return count;
    }
    ++count;
  }
}

// ln Gamma(mean + 1) for 12 <= mean < 50, from ln(mean) = log_mean, within an
// absolute 5e-13: ln Gamma(mean) by Stirling's series to the term in
// mean^-9 (the next term is below 3e-15 from 12 on), plus ln(mean).
inline double ApproximateLogGammaOfNext(double mean, double log_mean) {
  constexpr double kHalfLogTwoPi = 0.91893853320467274;
  const double inverse = 1.0 / mean;
  const double inverse2 = inverse * inverse;
  const double series =
      inverse * ((1.0 / 12.0) -
                 inverse2 * ((1.0 / 360.0) -
                             inverse2 * ((1.0 / 1260.0) -
                                         inverse2 * ((1.0 / 1680.0) - inverse2 * (1.0 / 1188.0)))));
  return ((mean - 0.5) * log_mean - mean + kHalfLogTwoPi + series) + log_mean;
}

// Rejection from a Lorentzian envelope (Press et al., Numerical Recipes,
// "poidev"). A trial whose candidate falls outside [0, 2^31) consumes two
// outputs; one that reaches the acceptance test consumes four.
//
// The acceptance test u <= exp(exponent - normaliser) * weight, with the
// normaliser from LogGamma and the exponential from std::exp, is first decided
// with the approximations above: their combined relative error in the bound is
// below 1e-12, so a uniform outside the bound widened by a relative 1e-9 is
// accepted or rejected exactly as the library functions would have it. Only a
// uniform inside that band (or an exponent beyond +-700) takes the library
// path, computing the normaliser once per draw. Every count is unchanged.
template <Uint32Engine Engine>
std::int32_t RejectionRegime(double mean, Engine& rng) {
  constexpr double kBand = 1e-9;
  const double spread = std::sqrt(2.0 * mean);
  const double log_mean = std::log(mean);
  const double approximate_normaliser = mean * log_mean - ApproximateLogGammaOfNext(mean, log_mean);
  double normaliser = std::numeric_limits<double>::quiet_NaN();  // once needed
  while (true) {
    const double lorentz = std::tan(std::numbers::pi * UniformSource(rng));
    const double candidate = spread * lorentz + mean;
    // Below zero, or near the tangent's pole; the negated form rejects a NaN as well.
    // NOLINTNEXTLINE(readability-simplify-boolean-expr)
    if (!(0.0 <= candidate && candidate < kTwoToThe31)) {
      continue;
    }
    const auto count = static_cast<std::int32_t>(candidate);  // candidate >= 0: its floor
    const double uniform = UniformSource(rng);
    const auto as_double = static_cast<double>(count);
    const double exponent = as_double * log_mean - LogFactorial(count);
    const double weight = (lorentz * lorentz + 1.0) * 0.9;
    const double approximate_exponent = exponent - approximate_normaliser;
    if (approximate_exponent > -700.0 && approximate_exponent < 700.0) {
      const double bound = ApproximateExp(approximate_exponent) * weight;
      if (uniform <= bound * (1.0 - kBand)) {
        return count;
      }
      if (uniform > bound * (1.0 + kBand)) {
        continue;
      }
    }
    if (std::isnan(normaliser)) {
      normaliser = mean * log_mean - LogGamma(mean + 1.0);
    }
    if (uniform <= std::exp(exponent - normaliser) * weight) {
      return count;
    }
  }
}

// The normal approximation's value by the polar method (Marsaglia and Bray):
// mean + sqrt(mean) z, before any rounding. Four outputs per trial; only x1 is
// used and nothing is cached.
template <Uint32Engine Engine>
double NormalValue(double mean, Engine& rng) {
  double x1 = 0.0;
  double x2 = 0.0;
  double radius_squared = 0.0;
  while (true) {
    x1 = 2.0 * UniformSource(rng) - 1.0;
    x2 = 2.0 * UniformSource(rng) - 1.0;
    radius_squared = x1 * x1 + x2 * x2;
    if (radius_squared < 1.0 && x1 != 0.0 && x2 != 0.0) {
      break;
    }
  }

  double log_radius_squared = 0.0;
  if (radius_squared > 0.0001) {
    log_radius_squared = std::log(radius_squared);
  } else {
    // Tiny radii lose precision in the log: scale both coordinates by a power of two first.
    const int exponent = std::ilogb(std::max(std::fabs(x1), std::fabs(x2)));
    x1 = std::scalbn(x1, -exponent);
    x2 = std::scalbn(x2, -exponent);
    radius_squared = x1 * x1 + x2 * x2;
    log_radius_squared = std::log(radius_squared) + static_cast<double>(exponent) * kTwoLn2;
  }
  const double factor = (log_radius_squared * -2.0) / radius_squared;
  const double normal = std::sqrt(factor) * x1;
  return normal * std::sqrt(mean) + mean;
}

// The normal approximation rounded halves away from zero and held to
// [0, kMaxCount].
template <Uint32Engine Engine>
std::int32_t NormalRegime(double mean, Engine& rng) {
  // The count is std::round(value) held to [0, kMaxCount], found without the
  // call: std::round(value) >= 1 exactly when value >= 0.5, which a NaN (from
  // a NaN or infinite mean) is not, and std::round(value) >= kMaxCount exactly
  // when value >= kMaxCount - 0.5. In between, with n = std::round(value), the
  // exact sum value + 0.5 lies in [n, n + 1). It is representable while it
  // stays in value's binade; when it crosses into the next, that power of two
  // is n itself and the sum is below n + 0.5, so its rounding stays below
  // n + 1. Truncation gives n either way, and the conversion is defined.
  const double value = NormalValue(mean, rng);
  if (!(value >= 0.5)) {
    return 0;
  }
  if (value >= static_cast<double>(kMaxCount) - 0.5) {
    return kMaxCount;
  }
  // Shown above to round exactly in this range.
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  return static_cast<std::int32_t>(value + 0.5);
}

}  // namespace poisson_detail

// Poisson count with the given mean: product regime below 12, rejection regime
// from 12 below 50, normal regime from 50 (and for NaN). A mean of 0 or less
// draws nothing and gives 0. Never throws, never allocates.
template <Uint32Engine Engine>
std::int32_t PoissonSampler(double mean, Engine& rng) {
  if (mean <= 0.0) {
    return 0;
  }
  if (mean < 12.0) {
    return poisson_detail::ProductRegime(mean, rng);
  }
  if (mean < 50.0) {
    return poisson_detail::RejectionRegime(mean, rng);
  }
  return poisson_detail::NormalRegime(mean, rng);
}

// The largest mean whose counts float64 still holds exactly: every whole
// number up to 2^53 is a float64, and a count lies within a few standard
// deviations (a few times 2^26.5) of its mean.
inline constexpr double kMaxCountMean = 9007199254740992.0;  // 2^53

// A Poisson count of any mean up to kMaxCountMean, as float64: PoissonSampler's
// draw, output for output, and its count wherever that lies below 2^31 - 1.
// Where PoissonSampler holds its result at 2^31 - 1, this is the same normal
// value rounded in full, so the count keeps the distribution of the normal
// regime (whose relative error shrinks as 1 / sqrt(mean)) at the cost of one
// draw whatever the mean. A NaN mean gives 0, as in PoissonSampler. Throws
// std::overflow_error for a mean above kMaxCountMean, infinity included.
template <Uint32Engine Engine>
double PoissonCount(double mean, Engine& rng) {
  if (!(mean >= 50.0)) {
    return static_cast<double>(PoissonSampler(mean, rng));
  }
  if (mean > kMaxCountMean) {
    throw std::overflow_error("an expected count is above 2^53, where counts are no longer exact");
  }
  const double value = poisson_detail::NormalValue(mean, rng);
  return value >= 0.5 ? std::round(value) : 0.0;
}

}  // namespace kavrel
