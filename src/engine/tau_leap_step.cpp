// The constrained tau-leap step: Poisson firings for every reaction, applied
// through the stoichiometry and rounded; when that would leave an amount below
// zero, the firings are lowered by a per-reaction cap, then by a budget that
// walks the reactions in index order, and the result is clamped at zero.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "poisson_sampler.h"
#include "simulator/stochastic_module.h"

namespace kavrel {
namespace {

// Whether some element is strictly below zero; NaN never counts, nor does an
// empty vector.
bool HasNegative(const RealVector& amounts) { return (amounts.array() < 0.0).any(); }

}  // namespace

RealVector StochasticModule::advance(double dt) {
  const UseScope use(in_use);
  if (dt <= 0.0) {
    throw std::invalid_argument("advance dt must be positive");
  }
  tau = dt;
  TauLeapStep();
  return state;
}

void StochasticModule::TauLeapStep() {
  library.propensity_entry()(state.data(), parameter_values.data(), compartment_sizes.data(),
                             propensities.data());
  for (Eigen::Index reaction = 0; reaction < firings.size(); ++reaction) {
    firings[reaction] = static_cast<double>(PoissonSampler(propensities[reaction] * tau, rng));
  }
  BuildCandidate(state);
  if (HasNegative(candidate)) {
    ReactionCapPass(state);
    BuildCandidate(state);
    if (HasNegative(candidate)) {
      SequentialReactantPass(state);
      BuildCandidate(state);
    }
  }
  // Only values strictly below zero are replaced: -0 and NaN are kept.
  state.array() = (candidate.array() < 0.0).select(0.0, candidate.array());
}

// candidate = round(amounts + stoichiometry * firings), halves away from zero.
void StochasticModule::BuildCandidate(const RealVector& amounts) {
  candidate = amounts;
  for (Eigen::Index reaction = 0; reaction < firings.size(); ++reaction) {
    const double count = firings[reaction];
    if (count == 0.0) {
      continue;
    }
    for (Eigen::Index entry = stoich_indptr[reaction]; entry < stoich_indptr[reaction + 1];
         ++entry) {
      candidate[stoich_indices[entry]] += count * stoich_data[entry];
    }
  }
  candidate.array() = candidate.array().round();
}

// Caps each reaction's count at the smallest nonzero |amount * coefficient| over
// all of its entries, produced species included. Reactions are independent.
void StochasticModule::ReactionCapPass(const RealVector& amounts) {
  for (Eigen::Index reaction = 0; reaction < firings.size(); ++reaction) {
    double cap = cap_start;
    for (Eigen::Index entry = stoich_indptr[reaction]; entry < stoich_indptr[reaction + 1];
         ++entry) {
      const double bound = std::fabs(amounts[stoich_indices[entry]] * stoich_data[entry]);
      if (bound > 0.0 && bound < cap) {  // zero and NaN bounds are passed over
        cap = bound;
      }
    }
    if (std::isfinite(cap) && cap < firings[reaction]) {
      firings[reaction] = cap;
    }
  }
}

// Walks the reactions in index order; each takes the whole number of firings
// that the working amounts of its consumed species allow, and those amounts are
// lowered for the reactions after it. Products are not credited within a step.
void StochasticModule::SequentialReactantPass(const RealVector& amounts) {
  work_amounts = amounts;
  for (Eigen::Index reaction = 0; reaction < firings.size(); ++reaction) {
    double budget = firings[reaction];
    if (budget <= 0.0) {
      continue;
    }
    const Eigen::Index first = stoich_indptr[reaction];
    const Eigen::Index last = stoich_indptr[reaction + 1];
    for (Eigen::Index entry = first; entry < last; ++entry) {
      if (stoich_data[entry] < 0.0) {
        // std::min keeps `budget` unless `limit` is below it, so a NaN limit is ignored.
        budget = std::min(budget, work_amounts[stoich_indices[entry]] / -stoich_data[entry]);
      }
    }
    // The tolerance lets a budget a hair below a whole number count as that number.
    double count = std::floor(budget + 1e-12);
    if (!(count > 0.0)) {
      count = 0.0;
    }
    firings[reaction] = count;
    for (Eigen::Index entry = first; entry < last; ++entry) {
      if (stoich_data[entry] < 0.0) {
        double& amount = work_amounts[stoich_indices[entry]];
        amount = std::max(amount - -stoich_data[entry] * count, 0.0);
      }
    }
  }
}

}  // namespace kavrel
