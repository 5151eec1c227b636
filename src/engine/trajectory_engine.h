#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "bracketed_rejection.h"
#include "condition_watch.h"
#include "event_schedule.h"
#include "exact_step.h"
#include "leap_bound.h"
#include "loaded_model.h"
#include "mersenne_twister.h"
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
};

// One trajectory of one model: the amounts, parameter values and compartment
// sizes, the clock, the model's rules (through the library's outputs) and its
// events, advanced by steps of the kind its rule names. Every path that
// simulates a model goes through this object: the ensemble runner (one per
// thread, reseeded per trajectory), the single-trajectory stepper and the
// simulator core (which takes Leap steps only, without the clock).
//
// Events fire on a false-to-true change of their trigger, checked after every
// step. Steps end exactly at the times the library gives for time-triggered
// events, and a trigger made true by such a time (`time >= T`) or by the first
// instant after it (`time > T`) fires at T. A leap across which a trigger that
// reads the state turns true is cut at the firing that turned it true: the
// trajectory goes on from that firing's state and time, where the event
// fires (see LocateEvent). Where a rate law reads the time, an exact step
// integrates the total propensity over time to its threshold (TimedStepTo),
// and a leap is also bounded by how much such a propensity changes with time
// over it (TimeBound).
//
// First passage (Watch): the model library's conditions are evaluated at the
// start, after every exact firing, at the end of every step and after events,
// and the first time each holds is recorded. In a leap across which one turns
// true, the leap's firings are replayed in a random order, as for an event,
// until it holds (see WatchLeap); the replay draws from a generator of its own,
// so watching changes none of the trajectory's draws unless it stops there.
class TrajectoryEngine {
 public:
  // `model` must outlive the engine.
  TrajectoryEngine(const LoadedModel& model, StepRule rule);

  // The generator every draw comes from; the caller seeds it.
  [[nodiscard]] Mt19937& Rng() { return rng_; }

  // Resets amounts, parameter values and compartment sizes to the model's,
  // the clock to `time`, and fires the events whose triggers hold then
  // (initial_value false) .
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
  // simulator core's step, draw for draw).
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

  [[nodiscard]] double Time() const { return point_.time; }
  [[nodiscard]] RealVector& State() { return point_.state; }
  [[nodiscard]] const RealVector& State() const { return point_.state; }
  [[nodiscard]] RealVector& Parameters() { return point_.parameters; }
  [[nodiscard]] const RealVector& Parameters() const { return point_.parameters; }
  [[nodiscard]] RealVector& Compartments() { return point_.compartments; }
  [[nodiscard]] const RealVector& Compartments() const { return point_.compartments; }

 private:
  void ComputePropensities();
  void ComputePropensitiesInto(RealVector& values) const;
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
  // The exact steps' rates: a reaction that would take an amount below zero
  // cannot fire. Returns their sum.
  double ExactRates();
  [[nodiscard]] double ExactRate(Eigen::Index reaction_index) const;
  // After a firing through its own entries: the propensities at the new state
  // and clock, and the rates of the reactions that changed.
  void RefreshAfterFiring(Eigen::Index reaction);
  // One exact step towards `limit`.
  void ExactStepTo(double limit, double total);
  // Starts a run of exact steps from propensities_ and rates_ (summing to
  // `total`) with the selection the network uses, and takes its first step.
  void StartExactRun(double limit, double total);
  // One exact step towards `limit` when some rate law reads the time.
  void TimedStepTo(double limit);
  // The exact steps' total rate at `time` with the amounts as they are: the
  // rates of the reactions that do not read the time as they stand, and those
  // of timed_ at `time` (left in timed_propensities_).
  double TimedTotal(double time);
  // The propensities of timed_ at `time` with the amounts as they are, into
  // timed_propensities_ (the others there are scratch).
  void TimedPropensitiesAt(double time);
  // The longest leap up to `tau` (shrunk as needed) over which no propensity
  // that reads the time changes by more than tolerance * `total` with the
  // amounts as they are; 0 when none is found.
  double TimeBound(double tau, double total);
  // One exact step towards `limit` by the bracketed rejection selection.
  void RejectionStepTo(double limit);
  // After a firing through its own entries: whether the propensities (or the
  // bracketed bounds) are taken up for the next exact step.
  void AfterExactFiring(Eigen::Index reaction);
  // The clock after a wait: at most `limit`, and after the clock.
  void AdvanceClock(double wait, double limit);
  // No firing comes before `limit`: the clock moves there, where the state is
  // taken up afresh, and the run of exact steps ends.
  void NoFiringBefore(double limit);
  // The selection's firing, its wait after the clock (never past `limit`).
  void TakeFiring(const Firing& firing, double limit);
  // Where a leap of length tau from the clock ends: at `limit` when it would
  // reach it or end within a sliver of it, and always after the clock.
  [[nodiscard]] double LeapEnd(double limit, double tau) const;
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
  TrajectoryPoint point_;
  // Per species, the amount from which it is not Countable: 2^53 when some
  // reaction changes it, else +infinity.
  RealVector count_limits_;
  RealVector propensities_;
  RealVector rates_;               // of the exact steps
  RealVector saved_state_;         // the start of a leap that may be cut
  RealVector half_firings_;        // of the last trapezoidal leap's first half
  RealVector leap_firings_;        // ... and of its second half
  RealVector start_propensities_;  // at the start of a trapezoidal leap
  // Firings left in the current run of exact steps (Auto and Leap only), and
  // the length of a run.
  int exact_steps_left_ = 0;
  int exact_run_ = 0;
  // A leap holding fewer firings on average than this is replaced by exact steps.
  double exact_firings_ = 0.0;
  // The selection of the exact steps over rates_, and whether propensities_,
  // rates_ and the selection (or, when rejection_active_, the bracketed
  // selection alone) hold the current state and clock (after an exact firing;
  // anything else that changes the state, the clock or the parameters clears
  // it).
  RateReads reads_;
  ExactSelection exact_;
  // The selection of large networks (BracketedRejection): used for a run of
  // exact steps when the network is one it serves and the run's start state
  // one it can take up; rejection_active_ says the current run uses it.
  BracketedRejection rejection_;
  bool exact_fresh_ = false;
  bool rejection_active_ = false;
  RealVector fresh_propensities_;  // scratch of RefreshAfterFiring
  std::vector<std::int32_t> touched_;
  std::vector<std::uint32_t> touched_mark_;  // by reaction: the refresh that listed it
  std::uint32_t refresh_ = 0;
  // Whether a firing's refresh recomputes only its dependents and the
  // reactions in timed_, through the
  // library's update_propensities: when the library exports it and the model
  // says what each propensity reads.
  bool incremental_ = false;
  bool declared_time_ = false;  // the model lists reactions that read the time
  // The reactions whose propensity reads the time (every one where the model
  // does not say), and their propensities at a time of TimedTotal.
  std::vector<std::int32_t> timed_;
  std::vector<std::uint8_t> reads_time_;  // by reaction: listed in timed_
  RealVector timed_propensities_;
  // The events' triggers, times and rounds.
  EventSchedule events_;
  // First passage: the conditions' values and first times.
  ConditionWatch watch_;
};

}  // namespace kavrel
