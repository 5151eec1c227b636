#pragma once

#include <functional>
#include <vector>

#include "loaded_model.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// The model's events: their trigger values before and now, the times the
// library gives for time-triggered events, the rounds of events at one
// instant and the values of their assignments. Events fire on a false-to-true
// change of their trigger, without delay, in model order.
//
// Delayed events and priorities queue here: a queue of assignments due later
// (time, priority, values) would be filled where Apply now sets them,
// NextLimit would also end a step at the queue's earliest time, and Fire
// would apply the assignments due at that time in priority order. The engine's loop asks
// only NextLimit, AtEventTime, Pending and Fire, so it does not change.
class EventSchedule {
 public:
  // `model` must outlive the schedule.
  explicit EventSchedule(const LoadedModel& model);

  // Whether the model has no events (then no other call does anything).
  [[nodiscard]] bool Empty() const { return firing_.empty(); }

  // The trigger values at the start of a trajectory at `point`.
  void Reset(const TrajectoryPoint& point);

  // The earliest event time after the clock of `point`, up to `target` (which
  // it is when no event time comes first); AtEventTime then says whether it is
  // an event's.
  [[nodiscard]] double NextLimit(double target, const TrajectoryPoint& point);
  [[nodiscard]] bool AtEventTime() const { return at_event_time_; }

  // Whether an event would fire at `point` (without firing it).
  [[nodiscard]] bool Pending(const TrajectoryPoint& point);

  // Fires, at `time`, every event whose trigger went from false to true at
  // `point`, and the rounds that their assignments set off; calls `on_round`
  // before the assignments of each round that fires an event. Returns whether
  // any fired. Throws std::runtime_error for an assignment of an amount that
  // is not finite or not below `count_limits` (per species), of a parameter
  // value that is NaN, or for events that keep triggering each other.
  bool Fire(double time, TrajectoryPoint& point, const RealVector& count_limits,
            const std::function<void()>& on_round);

 private:
  // Sets the targets of `event`'s assignments to their values (computed into
  // assignment_values_) at `time`.
  void Apply(std::size_t event, double time, TrajectoryPoint& point,
             const RealVector& count_limits) const;

  const LoadedModel* model_;
  std::vector<int> triggers_before_;
  std::vector<int> triggers_now_;
  RealVector event_times_;
  std::vector<char> firing_;  // by event: fires in the current round
  std::vector<RealVector> assignment_values_;
  bool at_event_time_ = false;  // the limit of the current step is an event's time
};

}  // namespace kavrel
