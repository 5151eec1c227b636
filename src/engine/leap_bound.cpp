#include "leap_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kavrel {
namespace {

// The tolerance at which the least bound on the change of an amount is one molecule.
constexpr double kFloorTolerance = 0.01;

// The leaps' bound on the fraction of a species' molecules that its consuming
// reactions take in expectation in one leap, over the tolerance (see LeapBound).
constexpr double kRelaxation = 10.0;
// ... tightened as (kReference / x)^(1/4) above kReference molecules.
constexpr double kReference = 1e4;

// g_i of Cao, Gillespie and Petzold (2006), eq. (27): for the highest order
// `order` of the reactions consuming species i, with `copies` of it consumed
// by such a reaction, (order / copies) * sum over m < copies of x / (x - m).
// This gives their 1, 2, 2 + 1/(x-1), 3, 3/2 (2 + 1/(x-1)) and
// 3 + 1/(x-1) + 2/(x-2), and extends to any order. A reaction cannot consume
// more copies than there are: where x - m is below 1 (or x is NaN) the term
// is taken at x - m = 1, so every term is finite and at least 1.
double RelativeChangeFactor(const ReactantOrder& reactant, double amount) {
  double sum = 0.0;
  for (std::int32_t m = 0; m < reactant.copies; ++m) {
    const auto removed = static_cast<double>(m);
    sum += amount - removed >= 1.0 ? amount / (amount - removed) : removed + 1.0;
  }
  return static_cast<double>(reactant.order) / static_cast<double>(reactant.copies) * sum;
}

}  // namespace

LeapBound::LeapBound(const LoadedModel& model)
    : step_(&model.Step()),
      orders_(&model.Data().reactant_orders),
      drift_(RealVector::Zero(model.Data().initial_state.size())),
      spread_(RealVector::Zero(model.Data().initial_state.size())),
      consumption_(RealVector::Zero(model.Data().initial_state.size())) {}

double LeapBound::Tau(const RealVector& state, const RealVector& propensities, double tolerance) {
  const RealVector& data = step_->StoichData();
  const IndexVector& indices = step_->StoichIndices();
  const IndexVector& indptr = step_->StoichIndptr();
  drift_.setZero();
  spread_.setZero();
  consumption_.setZero();
  for (Eigen::Index reaction = 0; reaction < propensities.size(); ++reaction) {
    const double propensity = propensities[reaction] > 0.0 ? propensities[reaction] : 0.0;
    for (Eigen::Index entry = indptr[reaction]; entry < indptr[reaction + 1]; ++entry) {
      const double change = data[entry];
      drift_[indices[entry]] += change * propensity;
      spread_[indices[entry]] += change * change * propensity;
      if (change < 0.0) {
        consumption_[indices[entry]] -= change * propensity;
      }
    }
  }
  const double floor = tolerance / kFloorTolerance;
  double tau = std::numeric_limits<double>::infinity();
  for (Eigen::Index species = 0; species < state.size(); ++species) {
    const ReactantOrder& reactant = (*orders_)[static_cast<std::size_t>(species)];
    if (reactant.order == 0) {
      continue;
    }
    const double amount = state[species];
    // The floor first: std::max then gives the floor for a NaN amount.
    const double bound =
        std::max(floor, tolerance * amount / RelativeChangeFactor(reactant, amount));
    const double by_mean = bound / std::fabs(drift_[species]);
    const double by_variance = bound * bound / spread_[species];
    // std::min keeps tau when the other value is NaN.
    tau = std::min(tau, by_mean);
    if (by_variance > 0.0) {
      tau = std::min(tau, by_variance);
    }
    const double per_molecule = consumption_[species] / std::max(amount, 1.0);
    if (per_molecule > 0.0) {
      const double scale = amount > kReference ? std::sqrt(std::sqrt(kReference / amount)) : 1.0;
      tau = std::min(tau, kRelaxation * tolerance * scale / per_molecule);
    }
  }
  return tau;
}

}  // namespace kavrel
