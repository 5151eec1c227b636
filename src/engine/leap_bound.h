#pragma once

#include <vector>

#include "loaded_model.h"
#include "vectors.h"

namespace kavrel {

// The leap condition of Cao, Gillespie and Petzold (2006), "Efficient step size
// selection for the tau-leaping simulation method", J. Chem. Phys. 124,
// 044109, eqs. (32)-(33), with epsilon = tolerance: over the species that
// bound the leap (ReactantOrder above (0, 0)), the smallest of b_i / |mu_i| and
// b_i^2 / sigma_i^2, where mu_i and sigma_i^2 are the expected change of x_i
// per unit time and its variance, and b_i = max(eps x_i / g_i, floor) bounds
// the change of x_i in one leap.
//
// Departure from the paper: their floor is one molecule; here it is
// tolerance / 0.01 molecules, one molecule at tolerance 0.01. With a fixed
// floor, leaps for small populations (eps x_i / g_i < 1) do not depend on the
// tolerance at all, and their bias stays whatever the tolerance (immigration
// and death from X = 0: means two standard errors high at 10,000 trajectories).
//
// A third bound, not in the paper: the reactions consuming a species take at
// most 10 * tolerance of its molecules in expectation per leap (tau <=
// 10 eps x_i / c_i, c_i their expected consumption per unit time), times
// (10^4 / x_i)^(1/4) above 10^4 molecules. Near a steady state the drift
// vanishes and the variance bound grows with the population (eps^2 x_i / (2 d)
// for linear death), so without it a leap over a million molecules spans
// several relaxation times, and even the second-order leap's bias in the late
// transient shows at 10^5 trajectories. That bias is of second order in
// d * tau while the standard error of a mean falls as x^(-1/2), hence the
// fourth root. Up to 10^4 molecules it is no tighter than the variance bound
// for linear death.
class LeapBound {
 public:
  explicit LeapBound(const LoadedModel& model);

  // The leap length at `state` with `propensities` (finite); infinite when
  // nothing bounds it.
  [[nodiscard]] double Tau(const RealVector& state, const RealVector& propensities,
                           double tolerance);

 private:
  const TauLeapStep* step_;
  const std::vector<ReactantOrder>* orders_;
  RealVector drift_;
  RealVector spread_;
  RealVector consumption_;
};

}  // namespace kavrel
