#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "mersenne_twister.h"
#include "poisson_sampler.h"
#include "vectors.h"

namespace kavrel {

// Within each half of a leap the intensities are held constant, so given the
// firing counts K_j of a half, the firing times are independent and uniform
// over it and their order is a uniformly random arrangement of the counts.
// ReplayLeap replays `firings` (whole counts, one per reaction) in that order
// over [from, to], with the times drawn as ascending uniform order statistics
// (after a firing at fraction f of the interval, with n firings left, the next
// is at 1 - (1 - f) V^(1/n), the smallest of n uniforms on [f, 1]). Each
// firing is applied to `state` through its reaction's stoichiometry entries
// (compressed sparse columns), and after(time) is called once it is applied;
// the replay stops, returning true, at the first call that returns true.
// Returns false when every firing was replayed without that, or when there
// are fewer than one or 10^9 or more firings (which are not replayed). Two
// uniforms from `rng` per replayed firing.
template <typename After>
bool ReplayLeap(const RealVector& firings, double from, double to, const RealVector& stoich_data,
                const IndexVector& stoich_indices, const IndexVector& stoich_indptr,
                RealVector& state, Mt19937& rng, After after) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  double left = firings.sum();
  if (!(left >= 1.0) || !(left < 1e9)) {
    return false;
  }
  RealVector remaining = firings;  // firings not yet replayed
  double fraction = 0.0;           // of the interval, at the firing
  while (left >= 1.0) {
    fraction = 1.0 - (1.0 - fraction) * std::pow(UniformSource(rng), 1.0 / left);
    double chosen = UniformSource(rng) * left;
    Eigen::Index reaction = 0;
    for (; reaction < remaining.size() - 1; ++reaction) {
      if (chosen < remaining[reaction]) {
        break;
      }
      chosen -= remaining[reaction];
    }
    while (remaining[reaction] < 1.0) {
      --reaction;  // rounding left `chosen` past the last reaction with firings
    }
    remaining[reaction] -= 1.0;
    left -= 1.0;
    for (Eigen::Index entry = stoich_indptr[reaction]; entry < stoich_indptr[reaction + 1];
         ++entry) {
      state[stoich_indices[entry]] += stoich_data[entry];
    }
    if (after(std::min(to,
                       std::max(from + fraction * (to - from), std::nextafter(from, kInfinity))))) {
      return true;
    }
  }
  return false;
}

}  // namespace kavrel
