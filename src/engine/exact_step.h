#pragma once

#include "mersenne_twister.h"
#include "vectors.h"

namespace kavrel {

// The next firing of an exact step: after `wait`, reaction `reaction`.
struct Firing {
  double wait = 0.0;
  Eigen::Index reaction = -1;
};

// Gillespie's direct method (Gillespie, 1977) over given rates. Two uniforms
// per firing from the trajectory's stream, in this order: U1 for the wait,
// -log1p(-U1) / total, then U2 for the reaction, the first j whose running sum
// of the positive rates passes U2 * total. Only U1 is drawn when the wait
// passes `horizon`: the firing is then not needed (see Next).
class ExactStep {
 public:
  // The next firing from `rates` (n_reactions values; those not above zero
  // never fire), `total` their positive sum, finite and above zero. When the
  // wait is not below `horizon` the reaction is not chosen and is -1.
  static Firing Next(const RealVector& rates, double total, double horizon, Mt19937& rng);
};

}  // namespace kavrel
