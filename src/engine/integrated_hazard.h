#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace kavrel {

// The integrated hazard of an exact step whose total propensity a0(s) changes
// with the time s while the amounts stay as they are (rate laws that read the
// time). The next firing comes at the time t* where
//
//   integral from t to t* of a0(s) ds = E,   E = -log(1 - U),
//
// U uniform: the time-change form of an inhomogeneous Poisson process's first
// point (as in the next reaction method for time-dependent propensities,
// Anderson 2007, "A modified next reaction method for simulating chemical
// systems with time dependent propensities and delays", J. Chem. Phys. 127,
// 214107, and the hybrid methods of Salis and Kaznessis 2005, J. Chem. Phys.
// 122, 054103). The integral is computed by adaptive Simpson quadrature
// (Lyness 1969, "Notes on the adaptive Simpson quadrature routine",
// J. ACM 16(3), 483-495) to an absolute error of kHazardTolerance * E per
// piece, and t* by solving for the integral of a0's linear interpolant within
// the bracket the quadrature found, safeguarded by halving (HazardRoot).

// The quadrature's error per piece, relative to the threshold E: it moves a
// firing by at most this fraction of the integrated hazard E.
inline constexpr double kHazardTolerance = 1e-7;
// Halvings of a piece at most: a jump of a0 (a rate law with `piecewise` in
// time) is resolved to 2^-40 of the piece.
inline constexpr int kHazardDepth = 40;
// Halvings at least of a piece that starts where a0 is zero, so that a rate
// that is zero at the piece's ends and middle is still seen (at 33 points).
inline constexpr int kZeroStartDepth = 4;
// Pieces that one search integrates before it gives up for this step.
inline constexpr int kHazardPieces = 64;
inline constexpr int kRootIterations = 100;

// Where the search ended: `reached` when the integral met the threshold at
// `time`; otherwise no firing comes up to `time` (the limit, or where the
// search stopped after kHazardPieces pieces).
struct HazardCrossing {
  double time = 0.0;
  bool reached = false;
};

// Whether x lies strictly between lo and hi (false for NaN).
inline bool Inside(double x, double lo, double hi) { return x > lo && x < hi; }

// The integral of rate (a callable double(double), never negative) over
// [a, b] (a > b gives the negative), fa and fb its values at the ends,
// halving each piece at least `min_depth` times and until Simpson's rule on
// it and on its halves agree within 15 times its share of `tolerance`.
// The same with the rate fm at the middle m = (a + b) / 2 given.
template <typename Rate>
double IntegrateRate(Rate& rate, double a, double fa, double m, double fm, double b, double fb,
                     double tolerance, int min_depth) {
  struct Piece {
    double a, fa, m, fm, b, fb, whole, tolerance;
    int depth;
  };
  // Depth first, the right half below the left: at most one piece per level waits.
  // Left unset (a few kilobytes): only pieces written below are read.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
  std::array<Piece, static_cast<std::size_t>(kHazardDepth) + 2> stack;
  std::size_t waiting = 0;
  stack.at(waiting++) = {a, fa, m, fm, b, fb, (b - a) / 6.0 * (fa + 4.0 * fm + fb), tolerance, 0};
  double sum = 0.0;
  while (waiting > 0) {
    const Piece piece = stack.at(--waiting);
    const double left_middle = 0.5 * (piece.a + piece.m);
    const double right_middle = 0.5 * (piece.m + piece.b);
    const double f_left = rate(left_middle);
    const double f_right = rate(right_middle);
    const double left = (piece.m - piece.a) / 6.0 * (piece.fa + 4.0 * f_left + piece.fm);
    const double right = (piece.b - piece.m) / 6.0 * (piece.fm + 4.0 * f_right + piece.fb);
    const double difference = left + right - piece.whole;
    const bool converged =
        piece.depth >= min_depth && std::abs(difference) <= 15.0 * piece.tolerance;
    // Halves that rounding no longer separates cannot be halved again.
    const bool unsplittable =
        !(left_middle > std::min(piece.a, piece.m) && left_middle < std::max(piece.a, piece.m) &&
          right_middle > std::min(piece.m, piece.b) && right_middle < std::max(piece.m, piece.b));
    if (converged || piece.depth >= kHazardDepth || unsplittable) {
      // Richardson's correction, kept from making a rate's integral change sign.
      const double value = left + right + difference / 15.0;
      sum += (value >= 0.0) == (piece.b >= piece.a) ? value : 0.0;
      continue;
    }
    const double half = 0.5 * piece.tolerance;
    stack.at(waiting++) = {
        piece.m, piece.fm, right_middle, f_right, piece.b, piece.fb, right, half, piece.depth + 1,
    };
    stack.at(waiting++) = {
        piece.a, piece.fa, left_middle, f_left, piece.m, piece.fm, left, half, piece.depth + 1,
    };
  }
  return sum;
}

template <typename Rate>
double IntegrateRate(Rate& rate, double a, double fa, double b, double fb, double tolerance,
                     int min_depth) {
  const double m = 0.5 * (a + b);
  return IntegrateRate(rate, a, fa, m, rate(m), b, fb, tolerance, min_depth);
}

// Where the integral over [lo, lo + u] of the quadratic through the rates at
// lo, the middle and hi meets `rest`: a few Newton steps on that cubic from
// the linear interpolant's answer `guess`, kept inside (lo, hi).
inline double QuadraticGuess(double lo, double f_lo, double f_mid, double hi, double f_hi,
                             double rest, double guess) {
  const double h = hi - lo;
  const double c = 2.0 * (f_hi - 2.0 * f_mid + f_lo) / (h * h);
  const double b = (f_hi - f_lo) / h - c * h;
  double u = guess - lo;
  for (int step = 0; step < 4; ++step) {
    const double value = u * (f_lo + u * (0.5 * b + u * c / 3.0)) - rest;
    const double slope = f_lo + u * (b + u * c);
    if (!(slope > 0.0)) {
      return guess;
    }
    u -= value / slope;
    if (!Inside(u, 0.0, h)) {
      return guess;
    }
  }
  return lo + u;
}

// The time in (lo, hi] where the integral from lo, `integral` there (below
// `threshold`) and at least `threshold` at hi, meets `threshold` within
// `tolerance`, f_lo, f_mid and f_hi the rate at the ends and the middle.
// Each trial solves the integral of the rate's linear interpolant between the
// bracket's ends (Newton's step where the rate is flat; exact for a rate
// linear in time), the first one that of the quadratic through the middle
// too, and every fourth trial halves the bracket, so that it shrinks whatever
// the rate's shape.
template <typename Rate>
double HazardRoot(Rate& rate, double lo, double f_lo, double f_mid, double integral, double hi,
                  double f_hi, double threshold, double tolerance) {
  for (int iteration = 0; iteration < kRootIterations; ++iteration) {
    const double rest = threshold - integral;
    const double slope = (f_hi - f_lo) / (hi - lo);
    // f_lo d + slope d^2 / 2 = rest, in the form that does not cancel.
    const double discriminant = f_lo * f_lo + 2.0 * slope * rest;
    double next = discriminant >= 0.0 && iteration % 4 != 3
                      ? lo + 2.0 * rest / (f_lo + std::sqrt(discriminant))
                      : 0.5 * (lo + hi);
    if (iteration == 0 && Inside(next, lo, hi)) {
      next = QuadraticGuess(lo, f_lo, f_mid, hi, f_hi, rest, next);
    }
    if (!Inside(next, lo, hi)) {
      next = 0.5 * (lo + hi);
    }
    if (!Inside(next, lo, hi)) {
      return hi;  // lo and hi are neighbouring doubles
    }
    const double f_next = rate(next);
    const double at_next = integral + IntegrateRate(rate, lo, f_lo, next, f_next, tolerance, 0);
    if (std::abs(at_next - threshold) <= tolerance) {
      return next;
    }
    if (at_next < threshold) {
      lo = next;
      f_lo = f_next;
      integral = at_next;
    } else {
      hi = next;
      f_hi = f_next;
    }
  }
  return hi;
}

// Searches from `start` (where the rate is `start_rate`) towards `limit` for
// the time where the rate's integral reaches `threshold` (above zero). Each
// piece reaches as far as the rate at its start would need to meet the rest
// of the threshold (Newton's step), or, from a rate of zero, twice the piece
// before (the first: the rest of the way to the limit, or max(1, |start|)
// towards an infinite one). Stopping after kHazardPieces pieces with no
// crossing leaves the caller to draw afresh from there, which is exact, as
// at a sample time.
template <typename Rate>
HazardCrossing CrossThreshold(Rate& rate, double start, double start_rate, double limit,
                              double threshold) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  constexpr double kLargest = std::numeric_limits<double>::max();
  const double tolerance = kHazardTolerance * threshold;
  double x = start;
  double f_x = start_rate;
  double integral = 0.0;
  double before = 0.0;  // the length of the piece before
  for (int piece = 0; piece < kHazardPieces; ++piece) {
    if (!Inside(x, -std::numeric_limits<double>::max(), std::min(limit, kLargest))) {
      return {.time = limit, .reached = false};
    }
    double length = 0.0;
    if (f_x > 0.0) {
      length = (threshold - integral) / f_x;
    } else if (before > 0.0) {
      length = 2.0 * before;
    } else {
      length = limit < kInfinity ? limit - x : std::max(1.0, std::abs(x));
    }
    double end = x + length;
    if (!(end < limit)) {
      end = limit;
    }
    end = std::min(end, kLargest);
    if (!(end > x)) {
      end = std::nextafter(x, kInfinity);
    }
    const double f_end = rate(end);
    const double middle = 0.5 * (x + end);
    const double f_middle = rate(middle);
    const double added = IntegrateRate(rate, x, f_x, middle, f_middle, end, f_end, tolerance,
                                       f_x > 0.0 ? 0 : kZeroStartDepth);
    if (integral + added >= threshold) {
      return {
          .time = HazardRoot(rate, x, f_x, f_middle, integral, end, f_end, threshold, tolerance),
          .reached = true,
      };
    }
    integral += added;
    before = end - x;
    x = end;
    f_x = f_end;
  }
  return {.time = std::min(x, limit), .reached = false};
}

}  // namespace kavrel
