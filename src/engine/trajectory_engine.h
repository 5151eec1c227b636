#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "condition_watch.h"
#include "continuous_state.h"
#include "event_schedule.h"
#include "exact_run.h"
#include "leap_bound.h"
#include "loaded_model.h"
#include "mersenne_twister.h"
#include "slow_scale.h"
#include "tau_leap_step.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// How a trajectory steps.
enum class StepKind : std::int32_t {
  // Constrained leaps of one length (`step`).
  Fixed = 0,
  // Leaps of the length the leap condition allows (`tolerance`), and runs of
  // exact steps where a leap would hold fewer than a few firings.
  Auto = 1,
  // Leaps of the length the leap condition allows, never the exact regime.
  Leap = 2,
  // Exact steps only: every firing.
  Exact = 3,
};

struct StepRule {
  StepKind kind = StepKind::Auto;
  double step = 0.0;
  double tolerance = 0.0;
  // Whether the Auto kind reduces fast reversible pairs (SlowScale).
  SlowScaleUse slow_scale = SlowScaleUse::Auto;
};

// One trajectory of one model: the amounts, parameter values and compartment
// sizes, the clock, the model's rules (through the library's outputs) and its
// events, advanced by steps of the kind its rule names. Every path that
// simulates a model goes through this object: the ensemble runner (one per
// thread, reseeded per trajectory), the single-trajectory stepper and the
// simulator core (which takes Leap steps only, without the clock).
//
// Events trigger on a false-to-true change of their trigger, checked after
// every step, and execute then or after their delay, in priority order
// (EventSchedule); steps end at the times of queued executions. Steps end exactly at the times the
// library gives for time-triggered events, and a trigger made true by such a time (`time >= T`) or
// by the first instant after it (`time > T`) fires at T. A leap across which a trigger that reads
// the state turns true is cut at the firing that turned it true: the trajectory goes on from that
// firing's state and time, where the event fires (see LocateEvent). Where a rate law reads the
// time, an exact step integrates the total propensity over time to its threshold, and a leap is
// also bounded by how much such a propensity changes with time over it
// (ExactRun).
//
// Continuous variables (rate rules, ContinuousState) follow their ODE between
// firings: an exact step integrates them with the total propensity, ending
// at the firing, or where a trigger or condition that reads them turns true
// (ExactRun); a leap integrates them over each half with the amounts moving
// linearly between the half's ends; a fixed step likewise.
//
// First passage (Watch): the model library's conditions are evaluated at the
// start, after every exact firing, at the end of every step and after events,
// and the first time each holds is recorded (ConditionWatch).
//
// The engine holds the clock and the values (TrajectoryPoint), the rule, the
// leap's parts (TauLeapStep, LeapBound) and the loop that asks its other
// parts in turn: the exact steps (ExactRun), the events (EventSchedule) and
// the first-passage conditions (ConditionWatch); each part owns its state and
// takes the trajectory's values through the calls.
class TrajectoryEngine {
 public:
  // `model` must outlive the engine.
  TrajectoryEngine(const LoadedModel& model, StepRule rule);

  // The generator every draw comes from; the caller seeds it.
  [[nodiscard]] Mt19937& Rng() { return rng_; }
  // The generator of the model's own draws (normal(...) in its expressions),
  // apart from Rng() so that the steps' draws do not depend on them; the
  // caller seeds it where the model draws (Draws()).
  [[nodiscard]] Mt19937& DrawRng() { return draw_rng_; }
  [[nodiscard]] bool Draws() const { return functions_->bind_draws != nullptr; }

  // Resets amounts, parameter values and compartment sizes to the model's,
  // draws the values that the model draws at the start (a drawn amount of a
  // species that reactions change is rounded to a whole number, halves away
  // from zero, and clamped at zero; one that is not finite is a
  // runtime_error), sets the clock to `time`, and fires the events whose
  // triggers hold then (initial_value false) .
  void Start(double time);

  // Advances the clock to `target` (not before Time()), or, once a stop
  // condition has held (see Watch), leaves state and clock where it held.
  // Returns false, with the clock somewhere before `target`, when `stop` was
  // requested; it is checked before every step, so the trajectory then stands
  // at the end of its last whole step. Throws std::runtime_error when a
  // propensity of the adaptive or exact steps is infinite or NaN, when events
  // keep triggering each other or assign an amount that is not finite (or a
  // parameter value that is NaN), or when a species that reactions change
  // would hold 2^53 molecules or more (checked after every leap, after events
  // and at the end).
  bool AdvanceTo(double target, const std::stop_token& stop);
  // As AdvanceTo, for a caller that changed nothing of the state, parameters
  // or clock since the AdvanceTo or ContinueTo before: a run of exact steps
  // goes on as it was, so an advance stopped and continued to the same target
  // takes the steps, and draws, of one that was not stopped.
  bool ContinueTo(double target, const std::stop_token& stop);

  // One constrained leap of length tau from the current amounts with the
  // propensities of compute_propensities: no clock, rules or events (the
  // simulator core's step, draw for draw). A rate law's draws come from Rng().
  void Leap(double tau);

  // The outputs at the current state (OutputCount values).
  void WriteOutputs(double* row) const;

  // Watches the model's first-passage conditions (LoadedModel::ConditionCount)
  // from the next Start on; `stops` (one flag per condition, or empty for
  // none) names those at which a trajectory stops: from the first instant one
  // holds (before the events of that instant), AdvanceTo leaves state and
  // clock as they are. Throws std::invalid_argument for another number of flags.
  void Watch(std::vector<std::uint8_t> stops);
  // Seeds the generator that places a first passage within a leap; called at
  // most once per trajectory (after Start), and only when a leap needs it.
  void SetReplaySeeder(std::function<void(Mt19937&)> seeder) {
    watch_.SetReplaySeeder(std::move(seeder));
  }
  // Seeds the generator that orders events executing at one instant; called
  // at most once per trajectory, and only when two or more tie.
  void SetEventOrderSeeder(std::function<void(Mt19937&)> seeder) {
    events_.SetOrderSeeder(std::move(seeder));
  }
  // Per condition, the first time it held since Start; +infinity while it has not.
  [[nodiscard]] const RealVector& HittingTimes() const { return watch_.HittingTimes(); }
  // Whether a stop condition held: the trajectory ended there.
  [[nodiscard]] bool Stopped() const { return watch_.Stopped(); }

  // Whether species `species` may hold `amount`: below 2^53 when reactions
  // change it, since a firing then no longer changes a count by exactly one.
  [[nodiscard]] bool Countable(Eigen::Index species, double amount) const {
    return !(amount >= count_limits_[species]);
  }
  // Why an amount that is not Countable is refused.
  [[nodiscard]] std::string UncountableText(Eigen::Index species, double amount) const;

  // The slow-scale steps: the pairs they may reduce and how often they did.
  [[nodiscard]] const SlowScale& SlowSteps() const { return slow_; }

  [[nodiscard]] double Time() const { return point_.time; }
  [[nodiscard]] RealVector& State() { return point_.state; }
  [[nodiscard]] const RealVector& State() const { return point_.state; }
  [[nodiscard]] RealVector& Parameters() { return point_.parameters; }
  [[nodiscard]] const RealVector& Parameters() const { return point_.parameters; }
  [[nodiscard]] RealVector& Compartments() { return point_.compartments; }
  [[nodiscard]] const RealVector& Compartments() const { return point_.compartments; }

 private:
  void ComputePropensities();
  // The initial values that the library draws (see Start).
  void DrawInitialValues(double time);
  // Throws std::runtime_error, naming the reaction, for an infinite or NaN propensity.
  void CheckFinite() const;
  [[noreturn]] void ThrowNotFinite(Eigen::Index reaction_index) const;
  // Throws std::runtime_error, naming `time`, for the first amount that is
  // not Countable.
  void CheckCounts(double time) const;
  // Draws and applies the firings of a leap of `length` from the clock with
  // propensities_; a mean above what counts can hold is a runtime_error
  // naming the reaction and the time.
  void AdvanceLeap(double length);
  // Where a leap of length tau from the clock ends: at `limit` when it would
  // reach it or end within a sliver of it, and always after the clock.
  [[nodiscard]] double LeapEnd(double limit, double tau) const;
  // One step of the Fixed kind towards `limit`: a leap of length `step`, or
  // the clock moved where nothing can fire.
  void FixedStepTo(double limit);
  // One trapezoidal leap of length tau towards `limit`, cut at the firing
  // that sets an event off, watched, and the step ended.
  void AdaptiveLeapTo(double limit, double tau);
  // The continuous variables over the piece of a leap that just took the
  // amounts from piece_start_ to the current ones, from the clock to `end`.
  void AdvanceContinuous(double end, bool keep);
  // Whether an event or a condition not yet reached would be met at `point`.
  bool Interrupts(const TrajectoryPoint& point);
  // A leap of length tau towards `limit` shortened to end where a trigger or
  // condition turns true as the continuous variables go with the amounts as
  // they are (tau when none does, or the model has no variables).
  double CutAtCrossing(double limit, double tau);
  // One leap of length tau, cut at `limit`; true when it reached `limit`.
  bool LeapTo(double limit, double tau);
  // The same with the trapezoidal leap of the adaptive kinds.
  bool TrapezoidalLeapTo(double limit, double tau);
  // Cuts the leap just taken (from `start`) at the firing that sets an event off.
  bool LocateEvent(double start);
  // Replays `firings` in random order over [from, to] until an event is pending.
  bool ReplayUntilEvent(const RealVector& firings, double from, double to);
  void EndStep(bool reached_limit);
  // Fires the events due at `time` (EventSchedule::Fire); returns whether any fired.
  bool FireEvents(double time);
  // Whether a condition is still to be reached in this trajectory.
  [[nodiscard]] bool Watching() const { return watch_.Watching(); }
  bool Observe() { return watch_.Observe(point_); }
  // After a leap from `start` (at saved_state_, firings in half_firings_ and
  // leap_firings_ with `halves`, else in leap_firings_ alone) to the clock:
  // the first times of the conditions that hold at its end.
  void WatchLeap(double start, bool halves);

  const LoadedModel* model_;
  const ModelFunctions* functions_;
  StepRule rule_;
  TauLeapStep step_;
  LeapBound bound_;
  Mt19937 rng_;
  // Bound to the library for each call into it (WriteOutputs too, hence mutable).
  mutable Mt19937 draw_rng_;
  TrajectoryPoint point_;
  // Per species, the amount from which it is not Countable: 2^53 when some
  // reaction changes it, else +infinity.
  RealVector count_limits_;
  // The species that no reaction changes (count_limits_ infinite), and their
  // amounts before a leap, which rounds every amount: these keep theirs, which
  // may be any value that an event or the initial state gives.
  std::vector<Eigen::Index> unchanged_species_;
  RealVector unchanged_amounts_;
  // At the clock, for the step being taken: of the first half of a
  // trapezoidal leap, or of a run of exact steps, which keeps them current.
  RealVector propensities_;
  RealVector saved_state_;         // the start of a leap that may be cut
  RealVector half_firings_;        // of the last trapezoidal leap's first half
  RealVector leap_firings_;        // ... and of its second half
  RealVector start_propensities_;  // at the start of a trapezoidal leap
  // The continuous variables' integration (declared before exact_, which uses it).
  ContinuousState continuous_;
  RealVector piece_start_;        // the amounts at the start of a leap's piece
  TrajectoryPoint probe_;         // where CutAtCrossing looks ahead
  bool cut_at_crossing_ = false;  // whether it cut the leap being taken
  // The exact steps: their rates, selection and runs.
  ExactRun exact_;
  // The events' triggers, times and rounds.
  EventSchedule events_;
  // First passage: the conditions' values and first times.
  ConditionWatch watch_;
  // The slow-scale steps of the Auto kind: which fast pairs are reduced.
  SlowScale slow_;
};

}  // namespace kavrel
