#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/loaded_model.h"
#include "engine/trajectory_engine.h"
#include "engine/vectors.h"
#include "seed_sequence.h"

namespace kavrel::runner {

// One trajectory advanced by its caller: trajectory `index` of an ensemble of
// `seed` (seeded as the ensemble runner seeds it), with its model kept alive.
// An advance runs on the caller's thread in slices of bounded length, so that
// the caller can look at signals in between; a slice that runs out of time
// leaves the trajectory at the end of its last whole step, and the next
// advance goes on from there as if it had not stopped, unless a value was set
// in between.
//
// The methods do not synchronise: callers that share a stepper between
// threads hold Mutex() around every call (and across the slices of one
// advance).
class Stepper {
 public:
  Stepper(std::shared_ptr<const LoadedModel> model, StepRule rule, const SeedWords& seed,
          std::uint64_t index, double start);

  // Advances the clock towards `target` for about `seconds` at most; true
  // once it is there. Throws std::invalid_argument, with nothing changed, for
  // a target before Time() (or NaN), std::runtime_error as
  // TrajectoryEngine::AdvanceTo does.
  bool AdvanceFor(double target, double seconds);

  [[nodiscard]] RealVector Outputs() const;
  [[nodiscard]] double Time() const { return engine_.Time(); }
  [[nodiscard]] const RealVector& State() const { return engine_.State(); }
  [[nodiscard]] const RealVector& Parameters() const { return engine_.Parameters(); }

  // Throw std::out_of_range for an index out of range; SetAmount throws
  // std::invalid_argument for an amount that the species cannot hold
  // exactly (TrajectoryEngine::Countable).
  void SetAmount(Eigen::Index species, double value);
  void SetParameter(Eigen::Index parameter, double value);

  [[nodiscard]] std::mutex& Mutex() { return mutex_; }

 private:
  std::shared_ptr<const LoadedModel> model_;
  TrajectoryEngine engine_;
  // Whether the last advance ran out of time, and nothing was set since.
  bool resumable_ = false;
  std::mutex mutex_;
};

}  // namespace kavrel::runner
