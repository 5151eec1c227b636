/*
 * Draws the wait first and asks the selection for a reaction only when that wait falls inside the
 * horizon.
 */
#include "exact_step.h"

#include <cmath>

#include "poisson_sampler.h"

namespace kavrel {

Firing ExactStep::Next(const ExactSelection& selection, const RealVector& rates, double total,
                       double horizon, Mt19937& rng) {
  Firing firing{.wait = -std::log1p(-UniformSource(rng)) / total, .reaction = -1};
  // The negated test also returns early on a NaN wait.
  if (!(firing.wait < horizon)) {
    return firing;
  }
  firing.reaction = selection.Select(rng, total, rates);
  return firing;
}

}  // namespace kavrel
