#pragma once

#include "exact_selection.h"
#include "mersenne_twister.h"
#include "vectors.h"

namespace kavrel {

// The next firing of an exact step: after `wait`, reaction `reaction`.
struct Firing {
  double wait = 0.0;
  Eigen::Index reaction = -1;
};

// The rate at which an exact step fires `reaction` with propensity
// `propensity` at the amounts `state`: the propensity, counted as zero when
// not above zero (or NaN) or when a species the reaction consumes has too few
// molecules for one firing. Its stoichiometry in compressed sparse columns.
inline double FiringRate(double propensity, const RealVector& stoich_data,
                         const IndexVector& stoich_indices, const IndexVector& stoich_indptr,
                         Eigen::Index reaction, const double* state) {
  double rate = propensity > 0.0 ? propensity : 0.0;
  for (Eigen::Index entry = stoich_indptr[reaction];
       entry < stoich_indptr[reaction + 1] && rate > 0.0; ++entry) {
    if (state[stoich_indices[entry]] + stoich_data[entry] < 0.0) {
      rate = 0.0;  // too few reactants to fire
    }
  }
  return rate;
}

// An exact step over given rates (Gillespie, 1977). Uniforms from the
// trajectory's stream, in this order: U1 for the wait, -log1p(-U1) / total,
// then what `selection` draws for the reaction: on networks of at most
// ExactSelection::kLinearLimit reactions U2 alone, the first j whose running
// sum of the positive rates passes U2 * total (the direct method); on larger
// ones U2 for the group of composition-rejection and one more per trial within
// it. Only U1 is drawn when the wait passes `horizon`: the firing is then not
// needed (see Next).
class ExactStep {
 public:
  // The next firing from `rates` (n_reactions values; those not above zero
  // never fire), `total` their positive sum, finite and above zero, as
  // `selection` holds them. When the wait is not below `horizon` the reaction
  // is not chosen and is -1.
  static Firing Next(const ExactSelection& selection, const RealVector& rates, double total,
                     double horizon, Mt19937& rng);
};

}  // namespace kavrel
