#pragma once

#include "vectors.h"

namespace kavrel {

// Where a trajectory stands: its clock, amounts, parameter values and
// compartment sizes. TrajectoryEngine owns it; the engine's parts read and
// change it through the calls the engine makes to them, and hold none of it.
struct TrajectoryPoint {
  double time = 0.0;
  RealVector state;
  RealVector parameters;
  RealVector compartments;
};

}  // namespace kavrel
