#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "engine/mersenne_twister.h"
#include "engine/tau_leap_step.h"
#include "ensemble_model.h"
#include "seed_sequence.h"
#include "statistics.h"

namespace kavrel::runner {

// How steps are chosen: a fixed length, or adaptively from the state with
// `tolerance` as the bound on the relative change of the propensities.
struct StepRule {
  bool adaptive = false;
  double step = 0.0;
  double tolerance = 0.0;
};

// Simulates single trajectories of one model on one sample grid; one object
// per thread (it owns the step's scratch and the generator).
class TrajectorySimulator {
 public:
  // `times`: the sample times, finite and sorted, the first the start; the
  // caller keeps them alive. `model` must outlive the simulator.
  TrajectorySimulator(const EnsembleModel& model, std::span<const double> times, StepRule rule);

  // Simulates trajectory `index` of `seed` into Samples(), one row per sample
  // time. Returns false, leaving Samples() partly written, when `stop` was
  // requested before the trajectory ended; it is checked before every step.
  // Throws std::runtime_error when events keep triggering each other.
  bool Simulate(const SeedWords& seed, std::uint64_t index, const std::stop_token& stop);

  [[nodiscard]] const SampleMatrix& Samples() const { return samples_; }

 private:
  void ComputePropensities(double time);
  [[nodiscard]] double AdaptiveTau();
  [[nodiscard]] bool AnyPropensity() const;
  [[nodiscard]] double NextEventTime(double time, double limit);
  void ResetTriggers(double time);
  void FireEvents(double time);
  void Record(Eigen::Index sample, double time);

  const EnsembleModel* model_;
  const ModelFunctions* functions_;
  std::span<const double> times_;
  StepRule rule_;
  TauLeapStep step_;
  Mt19937 rng_;
  RealVector state_;
  RealVector parameters_;
  RealVector propensities_;
  // The adaptive step's expected change and variance of change per species.
  RealVector drift_;
  RealVector spread_;
  // Events: the trigger values before and now, the next times, which fire,
  // and the values of their assignments.
  std::vector<int> triggers_before_;
  std::vector<int> triggers_now_;
  RealVector event_times_;
  std::vector<char> firing_;
  std::vector<RealVector> assignment_values_;
  SampleMatrix samples_;
};

}  // namespace kavrel::runner
