#include "exact_step.h"

#include <cmath>

#include "poisson_sampler.h"

namespace kavrel {

Firing ExactStep::Next(const RealVector& rates, double total, double horizon, Mt19937& rng) {
  Firing firing{.wait = -std::log1p(-UniformSource(rng)) / total, .reaction = -1};
  if (!(firing.wait < horizon)) {
    return firing;
  }
  const double chosen = UniformSource(rng) * total;
  double sum = 0.0;
  for (Eigen::Index j = 0; j < rates.size(); ++j) {
    const double rate = rates[j];
    if (rate > 0.0) {
      sum += rate;
      firing.reaction = j;  // the last positive one, should rounding leave `chosen` above sum
      if (chosen < sum) {
        break;
      }
    }
  }
  return firing;
}

}  // namespace kavrel
