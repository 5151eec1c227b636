#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "loaded_model.h"
#include "mersenne_twister.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// First passage: the model library's conditions, evaluated where the engine
// observes them (at the start, after every exact firing, at the end of every
// step and after events), and the first time each holds. Some conditions may
// stop the trajectory: from the first instant one holds, the engine leaves
// state and clock as they are.
//
// In a leap across which a condition turns true, the leap's firings are
// replayed in a random order (ReplayLeap) until it holds (see AfterLeap); the
// replay draws from a generator of its own, so watching changes none of the
// trajectory's draws unless it stops there.
class ConditionWatch {
 public:
  // `model` must outlive the watch. Nothing is watched until Configure.
  explicit ConditionWatch(const LoadedModel& model);

  // Watches the model's conditions (LoadedModel::ConditionCount) from the next
  // Start on; `stops` (one flag per condition, or empty for none) names those
  // at which a trajectory stops. Throws std::invalid_argument for another
  // number of flags, or conditions that the library does not compute.
  void Configure(std::vector<std::uint8_t> stops);
  // Seeds the replay's generator; called at most once per trajectory (after
  // Start), and only when a leap needs it.
  void SetReplaySeeder(std::function<void(Mt19937&)> seeder) { replay_seeder_ = std::move(seeder); }

  // A new trajectory from `point`: no condition reached and none stopped it,
  // then those that hold at `point` are reached there.
  void Start(const TrajectoryPoint& point);

  // Whether a condition is still to be reached in this trajectory.
  [[nodiscard]] bool Watching() const { return unreached_ > 0 && !stopped_; }
  // Whether a stop condition held: the trajectory ended there.
  [[nodiscard]] bool Stopped() const { return stopped_; }
  // Per condition, the first time it held since Start; +infinity while it has not.
  [[nodiscard]] const RealVector& HittingTimes() const { return hitting_; }

  // Whether a condition not yet reached holds at `point` (nothing recorded).
  [[nodiscard]] bool Reaches(const TrajectoryPoint& point);

  // Records the conditions that hold for the first time at `point`; true when
  // one of them stops the trajectory.
  bool Observe(const TrajectoryPoint& point) { return ObserveAt(point.state, point.time, point); }

  // After a leap from (`start_state`, `start`) to `point`, of the firings
  // `first_half` and `second_half` over its halves (`first_half` null for a
  // leap of one piece, whose firings are `second_half`), the stoichiometry
  // that of `stoich_*` (compressed sparse columns): the first times of the
  // conditions that hold at its end, placed within the leap by a replay. When
  // a stop condition held, `point` moves to that firing's state and time.
  void AfterLeap(TrajectoryPoint& point, const RealVector& start_state, double start,
                 const RealVector* first_half, const RealVector& second_half,
                 const RealVector& stoich_data, const IndexVector& stoich_indices,
                 const IndexVector& stoich_indptr);

 private:
  // As Observe, for the amounts `state` at `time` (with the parameters and
  // sizes of `point`).
  bool ObserveAt(const RealVector& state, double time, const TrajectoryPoint& point);

  const LoadedModel* model_;
  // Per condition the stop flag and the first time it held, the values now,
  // those a leap's replay must reach, how many are unreached, and the replay's
  // own generator.
  std::vector<std::uint8_t> stops_;
  RealVector hitting_;
  std::vector<int> conditions_now_;
  std::vector<Eigen::Index> pending_;
  Eigen::Index unreached_ = 0;
  bool watch_ = false;
  bool stopped_ = false;
  std::function<void(Mt19937&)> replay_seeder_;
  Mt19937 replay_rng_;
  bool replay_seeded_ = false;
  RealVector replay_state_;
};

}  // namespace kavrel
