// The constrained tau-leap step: Poisson firings for every reaction, applied
// through the stoichiometry and rounded; when that would leave an amount below
// zero, the firings are lowered by a per-reaction cap, then by a budget that
// walks the reactions in index order, and the result is clamped at zero.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "poisson_sampler.h"
#include "rounding.h"
#include "simulator/stochastic_module.h"

namespace kavrel {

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
  {
    Mt19937::Cursor draws(rng);
    for (Eigen::Index reaction = 0; reaction < firings.size(); ++reaction) {
      firings[reaction] = static_cast<double>(PoissonSampler(propensities[reaction] * tau, draws));
    }
  }
  if (BuildCandidate(state)) {
    ReactionCapPass(state);
    if (BuildCandidate(state)) {
      SequentialReactantPass(state);
      BuildCandidate(state);
    }
  }
  // Only values strictly below zero are replaced: -0 and NaN are kept.
  state.array() = (candidate.array() < 0.0).select(0.0, candidate.array());
}

// Construction checked that stoich_indptr starts at 0, ends at the number of
// entries and never decreases, so every stored entry belongs to exactly one
// reaction, in reaction order.
void StochasticModule::IndexEntries() {
  entry_reactions.resize(stoich_data.size());
  finite_coefficients = stoich_data.array().isFinite().all();
  for (Eigen::Index reaction = 0; reaction + 1 < stoich_indptr.size(); ++reaction) {
    for (Eigen::Index entry = stoich_indptr[reaction]; entry < stoich_indptr[reaction + 1];
         ++entry) {
      entry_reactions[entry] = static_cast<std::int32_t>(reaction);
    }
  }
}

namespace {

// Whether some element is -0.0.
bool HasNegativeZero(const RealVector& amounts) {
  bool found = false;
  for (const double amount : amounts) {
    found |= amount == 0.0 && std::signbit(amount);
  }
  return found;
}

}  // namespace

// candidate = round(amounts + stoichiometry * firings), halves away from zero.
//
// One loop over the entries, in reaction order and storage order within a
// reaction, so the sums are formed in exactly the order of a loop over
// reactions, without a branch on the number of entries per reaction or on the
// random counts for the processor to mispredict. A reaction that did not fire
// is skipped in effect, not in control flow:
// - Plainly adding its 0 * coefficient (+-0.0) changes nothing as long as the
//   coefficients are finite and no element starts as -0.0: x + +-0.0 is x for
//   every other x, and sums from such a start never become -0.0.
// - Otherwise it adds -0.0, chosen with bit masks (a plain conditional may be
//   compiled back into the branch): x + -0.0 is x for every x but a
//   signalling NaN, which it quiets, as the rounding below does anyway.
// Returns whether an element of the candidate is below zero (NaN never is).
bool StochasticModule::BuildCandidate(const RealVector& amounts) {
  candidate = amounts;
  if (finite_coefficients && !HasNegativeZero(amounts)) {
    for (Eigen::Index entry = 0; entry < entry_reactions.size(); ++entry) {
      candidate[stoich_indices[entry]] += firings[entry_reactions[entry]] * stoich_data[entry];
    }
  } else {
    constexpr auto kNegativeZero = std::bit_cast<std::uint64_t>(-0.0);
    for (Eigen::Index entry = 0; entry < entry_reactions.size(); ++entry) {
      const double count = firings[entry_reactions[entry]];
      const std::uint64_t keep = 0U - static_cast<std::uint64_t>(count != 0.0);
      const auto change = std::bit_cast<std::uint64_t>(count * stoich_data[entry]);
      candidate[stoich_indices[entry]] +=
          std::bit_cast<double>((change & keep) | (kNegativeZero & ~keep));
    }
  }
  bool negative = false;
  for (double& amount : candidate) {
    amount = RoundHalfAwayFromZero(amount);
    negative |= amount < 0.0;
  }
  return negative;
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
