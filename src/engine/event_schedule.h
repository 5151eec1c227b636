#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "loaded_model.h"
#include "mersenne_twister.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// The model's events: their trigger values before and now, the times the
// library gives for time-triggered events, and the queue of executions that
// their triggers set off.
//
// An event triggers on a false-to-true change of its trigger. Its delay (0
// without one) is evaluated then, and an execution is queued at the trigger
// time plus the delay, with the values of its assignments computed at the
// trigger time (use_values_from_trigger_time) or left to be computed when it
// executes. A non-persistent event's queued executions are dropped when its
// trigger turns false before they are due. At an instant with executions due,
// one executes at a time: the one of highest priority, the priorities
// evaluated at that moment, an event without a priority after those with one;
// among executions of equal priority (or none) one is drawn uniformly from a
// generator of the trajectory's own (SetOrderSeeder), so that drawing changes
// none of the steps' draws and happens only where two or more tie. After each
// execution the triggers are checked again: an assignment that sets off other
// events at the same instant queues them (those without a delay are due at
// once) and cancels non-persistent ones whose triggers it made false.
//
// The engine's loop asks only NextLimit, AtEventTime, Pending and Fire: steps
// end at the earliest of the library's event times and the queue's times.
class EventSchedule {
 public:
  // `model` must outlive the schedule.
  explicit EventSchedule(const LoadedModel& model);

  // Whether the model has no events (then no other call does anything).
  [[nodiscard]] bool Empty() const { return triggers_before_.empty(); }

  // Seeds the generator that orders executions of equal priority; called at
  // most once per trajectory, and only when two or more executions tie.
  void SetOrderSeeder(std::function<void(Mt19937&)> seeder) { order_seeder_ = std::move(seeder); }

  // The trigger values at the start of a trajectory at `point`, and an empty queue.
  void Reset(const TrajectoryPoint& point);

  // The earliest event time after the clock of `point` (a time-triggered
  // event's or a queued execution's), up to `target` (which it is when no
  // event time comes first); AtEventTime then says whether it is an event's.
  [[nodiscard]] double NextLimit(double target, const TrajectoryPoint& point);
  [[nodiscard]] bool AtEventTime() const { return at_event_time_; }

  // Whether an event would trigger at `point` (without triggering it).
  [[nodiscard]] bool Pending(const TrajectoryPoint& point);

  // At `time`: queues the executions of the events whose triggers went from
  // false to true at `point`, then executes those due by `time` one by one in
  // priority order, with the executions that their assignments set off;
  // calls `on_round` before the first execution. Returns whether any
  // executed. Throws std::runtime_error for an assignment of an amount that is
  // not finite or not below `count_limits` (per species), of a parameter
  // value that is NaN or a compartment size that is not finite and above 0,
  // for a delay that is negative or NaN, a priority that is NaN, or for events
  // that keep triggering each other.
  bool Fire(double time, TrajectoryPoint& point, const RealVector& count_limits,
            const std::function<void()>& on_round);

 private:
  // An execution due at `time` of event `event`, with the values of its
  // assignments when computed at the trigger time.
  struct Execution {
    double time = 0.0;
    std::int32_t event = 0;
    bool has_values = false;
    RealVector values;
  };

  // Evaluates the triggers at `point` and `time`: queues the events that
  // rose, drops the executions of non-persistent events that fell.
  void CheckTriggers(double time, const TrajectoryPoint& point);
  // The position in queue_ of the execution due by `time` to go next, or -1.
  [[nodiscard]] std::ptrdiff_t NextExecution(double time, const TrajectoryPoint& point);
  // Sets the targets of `event`'s assignments to `values` at `time`.
  void Apply(std::size_t event, const RealVector& values, double time, TrajectoryPoint& point,
             const RealVector& count_limits) const;

  const LoadedModel* model_;
  std::vector<int> triggers_before_;
  std::vector<int> triggers_now_;
  RealVector event_times_;
  RealVector delays_;      // by event, of the last evaluation
  RealVector priorities_;  // by event, of the last evaluation
  bool any_delay_ = false;
  bool any_priority_ = false;
  std::vector<Execution> queue_;      // in the order they were queued
  std::vector<std::ptrdiff_t> tied_;  // scratch: the executions of the top priority
  RealVector scratch_values_;         // values computed at execution
  std::function<void(Mt19937&)> order_seeder_;
  Mt19937 order_rng_;
  bool order_seeded_ = false;
  bool at_event_time_ = false;  // the limit of the current step is an event's time
};

}  // namespace kavrel
