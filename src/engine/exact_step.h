#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>

#include "mersenne_twister.h"
#include "stoichiometry.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// The next firing of an exact step: after `wait`, reaction `reaction`; -1
// when none comes before the step's horizon, kNoFiringYet when the selection
// gave up before finding one (see BracketedRejection).
struct Firing {
  double wait = 0.0;
  Eigen::Index reaction = -1;
};
// No firing within `wait`, after which the caller takes the state up afresh.
inline constexpr Eigen::Index kNoFiringYet = -2;

// The rate at which an exact step fires `reaction` with propensity
// `propensity` at the amounts `state`: the propensity, counted as zero when
// not above zero (or NaN) or when a species the reaction consumes has too few
// molecules for one firing. Every exact selection and the leap condition read
// the rates of this one function.
inline double FiringRate(double propensity, const Stoichiometry& stoichiometry,
                         Eigen::Index reaction, const double* state) {
  const RealVector& stoich_data = stoichiometry.Data();
  const IndexVector& stoich_indices = stoichiometry.Indices();
  const IndexVector& stoich_indptr = stoichiometry.Indptr();
  double rate = propensity > 0.0 ? propensity : 0.0;
  for (Eigen::Index entry = stoich_indptr[reaction];
       entry < stoich_indptr[reaction + 1] && rate > 0.0; ++entry) {
    if (state[stoich_indices[entry]] + stoich_data[entry] < 0.0) {
      rate = 0.0;  // too few reactants to fire
    }
  }
  return rate;
}

// The interface every exact selection implements (the direct method,
// composition-rejection and the bracketed rejection; ChooseExactSelection
// says which a network uses), over the rates of a run of exact steps (one per
// reaction, FiringRate's) at the trajectory's values `point`:
//
// - Start(rates, point): takes up the start of a run; false when the
//   selection cannot serve it (the run then uses another).
// - Total(rates): the sum whose exponential wait the next firing draws
//   (the rates' sum, or the sum of bounds above them); no firing when it is
//   not above zero.
// - Next(horizon, total, rates, point, rng): the next firing, for `total` =
//   Total(rates) finite and above zero; reaction -1 when its wait is not below
//   `horizon`.
// - AfterFiring(reaction, rates, changed, point): takes up a firing of
//   `reaction` applied to point.state, where the rates of `changed` have been
//   taken up (empty for a selection that evaluates the propensities it needs
//   itself); false when the next step must take the state up afresh.
template <typename Method>
concept ExactSelectionMethod =
    requires(Method& method, const Method& held, const RealVector& rates,
             const TrajectoryPoint& point, std::span<const std::int32_t> changed,
             Eigen::Index reaction, double horizon, double total, Mt19937& rng) {
      { method.Start(rates, point) } -> std::same_as<bool>;
      { held.Total(rates) } -> std::same_as<double>;
      { method.Next(horizon, total, rates, point, rng) } -> std::same_as<Firing>;
      { method.AfterFiring(reaction, rates, changed, point) } -> std::same_as<bool>;
    };

}  // namespace kavrel
