#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "bracketed_rejection.h"
#include "continuous_state.h"
#include "exact_selection.h"
#include "exact_step.h"
#include "loaded_model.h"
#include "mersenne_twister.h"
#include "tau_leap_step.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// The propensities at `point` into `values` (one per reaction): rate laws
// that read the time see the time of `point`.
void PropensitiesAt(const ModelFunctions& functions, const TrajectoryPoint& point,
                    RealVector& values);

// The exact steps of a trajectory and the runs they come in. It holds the
// exact steps' rates (the propensities, counted as zero for a reaction that
// would take an amount below zero), the selection over them, and whether they
// hold the trajectory's current state and clock: after an exact firing they
// do, and a run of exact steps goes on from them without computing the
// propensities afresh; anything else that changes the state, the clock or the
// parameters (a leap, an event, the caller) makes them stale.
//
// In the adaptive kind (StepKind::Auto) a run is a number of firings
// (BeginRun) after which the next step is selected afresh; in the exact kind
// every step is exact and a run never ends. The selection of a run is the
// direct method's or composition-rejection's (ExactSelection) over the rates,
// or the bracketed rejection (BracketedRejection) for the networks it serves
// when it can take up the run's start state.
//
// Where a rate law reads the time, an exact step integrates the total
// propensity over time to its threshold (the timed step); the same rates bound
// a leap by how much they change with time over it (TimeBound). Where the
// model has continuous variables (rate rules), an exact step integrates them
// and the total propensity together (the continuous step).
//
// Every step takes the trajectory's values (`point`, whose clock it moves), the
// propensities at them (`propensities`, kept current through a run), the
// leap's step (whose constraint passes apply a firing that the firing's own
// entries cannot) and the generator, and returns whether the clock reached
// `limit`: the caller then ends the step (observes, fires events).
class ExactRun {
 public:
  // `model` must outlive the run, and so must `continuous` (the trajectory's
  // continuous variables; null or empty for a model without); `exact_only`
  // for a trajectory of exact steps alone (StepKind::Exact).
  ExactRun(const LoadedModel& model, bool exact_only, ContinuousState* continuous = nullptr);

  // What, besides a firing, ends a continuous step: whether an event or a
  // first-passage condition would be met at the point given (its clock and
  // continuous variables those of a time within the step). Unset: nothing.
  void SetInterrupt(std::function<bool(const TrajectoryPoint&)> interrupt) {
    interrupt_ = std::move(interrupt);
  }

  // No run, and nothing current: a new trajectory.
  void Reset() {
    steps_left_ = 0;
    fresh_ = false;
    last_time_bound_ = 0.0;
  }
  // The state, clock or parameters changed: the rates are no longer current.
  void Invalidate() { fresh_ = false; }
  // An event fired: the rates are stale and a run of the adaptive kind ends.
  void Interrupt() {
    fresh_ = false;
    if (!exact_only_) {
      steps_left_ = 0;
    }
  }

  // Whether the next step goes on with the run of exact steps from the rates
  // as they are (Continue), without computing the propensities afresh.
  [[nodiscard]] bool Current() const { return fresh_ && (exact_only_ || steps_left_ > 0); }
  // Whether a run of the adaptive kind has firings left.
  [[nodiscard]] bool InRun() const { return steps_left_ > 0; }
  // Starts a run of the adaptive kind (its firings counted from the next step).
  void BeginRun() { steps_left_ = run_length_; }
  // A leap holding fewer firings on average than this is replaced by exact steps.
  [[nodiscard]] double LeapFirings() const { return leap_firings_; }

  // Takes up `propensities` (finite) at `state`: the rates, whose sum it returns.
  double TakeUp(const RealVector& propensities, const RealVector& state);
  // The rates of the last TakeUp and the firings since.
  [[nodiscard]] const RealVector& Rates() const { return rates_; }

  // Whether some rate law reads the time (every one where the model does not
  // say which do), and whether the model says that some does.
  [[nodiscard]] bool ReadsTime() const { return !timed_.empty(); }
  [[nodiscard]] bool DeclaredTime() const { return declared_time_; }

  // Starts a run from the rates that TakeUp took up (summing to `total`), with
  // the selection the network and the state allow, and takes its first step
  // towards `limit`.
  bool Start(double limit, double total, TrajectoryPoint& point, RealVector& propensities,
             TauLeapStep& step, Mt19937& rng);
  // One more step of the run (Current() holds).
  bool Continue(double limit, TrajectoryPoint& point, RealVector& propensities, TauLeapStep& step,
                Mt19937& rng);

  // The longest leap up to `tau` (shrunk as needed) over which no rate that
  // reads the time changes by more than `tolerance` * `total` with the amounts
  // of `point` as they are; 0 when none is found.
  double TimeBound(double tau, double total, double tolerance, const TrajectoryPoint& point);

 private:
  // One exact step towards `limit` by `method` (selection_ or rejection_).
  template <ExactSelectionMethod Method>
  bool StepWith(Method& method, double limit, TrajectoryPoint& point, RealVector& propensities,
                TauLeapStep& step, Mt19937& rng);
  // One exact step towards `limit` when the model has continuous variables.
  bool ContinuousStepTo(double limit, TrajectoryPoint& point, RealVector& propensities,
                        TauLeapStep& step, Mt19937& rng);
  // Whether the interrupt holds at `time` of the last integrator step (the
  // amounts as they are, the variables from its dense output).
  bool Interrupts(double time);
  // The first time in (begin, end] where Interrupts holds (it holds at `end`),
  // to within kLocateTolerance * max(1, |t|).
  double LocateInterrupt(double begin, double end);
  // Where component `component` of `dense` (below `threshold` at its start,
  // not below it at its end) meets `threshold`.
  [[nodiscard]] static double LocateThreshold(const DenseStep& dense, Eigen::Index component,
                                              double threshold);
  // Whether the model has continuous variables.
  [[nodiscard]] bool Continuous() const { return continuous_ != nullptr && !continuous_->Empty(); }
  // The firing at the clock of a step whose rates read the time: the rates of
  // timed_ taken up there and the reaction selected and fired.
  bool FireAtClock(double limit, TrajectoryPoint& point, RealVector& propensities,
                   TauLeapStep& step, Mt19937& rng);
  // One exact step towards `limit` when some rate law reads the time.
  bool TimedStepTo(double limit, TrajectoryPoint& point, RealVector& propensities,
                   TauLeapStep& step, Mt19937& rng);
  // The exact steps' total rate at `time` with the amounts as they are: the
  // rates of the reactions that do not read the time as they stand, and those
  // of timed_ at `time` (left in timed_propensities_). Throws, naming the
  // reaction, for a propensity that is not finite; `point`'s clock and
  // `propensities` then show it.
  double TimedTotal(double time, TrajectoryPoint& point, RealVector& propensities);
  // The propensities of timed_ at `time` with the amounts of `point`, into
  // timed_propensities_ (the others there are scratch).
  void TimedPropensitiesAt(double time, const TrajectoryPoint& point);
  // No firing comes before `limit`: the clock moves there, where the state is
  // taken up afresh, and the run ends.
  bool NoFiringBefore(double limit, TrajectoryPoint& point);
  // The selection's firing, its wait after the clock (never past `limit`).
  bool TakeFiring(const Firing& firing, double limit, TrajectoryPoint& point,
                  RealVector& propensities, TauLeapStep& step);
  // The clock after a wait: at most `limit`, and after the clock.
  void AdvanceClock(double wait, double limit, TrajectoryPoint& point);
  // After a firing: whether the propensities (or the bracketed bounds) are
  // taken up for the next exact step.
  void AfterFiring(Eigen::Index reaction, TrajectoryPoint& point, RealVector& propensities,
                   TauLeapStep& step);
  // After a firing through its own entries: the propensities at the new state
  // and clock, and the rates of the reactions that changed.
  void Refresh(Eigen::Index reaction, const TrajectoryPoint& point, RealVector& propensities);

  const LoadedModel* model_;
  bool exact_only_ = false;  // StepKind::Exact: every step exact, a run never ends
  RealVector rates_;
  // Firings left in the current run (Auto and Leap only), and the length of a run.
  int steps_left_ = 0;
  int run_length_ = 0;
  double leap_firings_ = 0.0;
  // The selection over rates_, and the bracketed rejection with whether the
  // current run uses it (bracketed_), both over the model's shared graphs, and
  // whether the rates (or, when bracketed_, the bracketed selection alone)
  // hold the current state and clock.
  ExactSelection selection_;
  BracketedRejection rejection_;
  bool fresh_ = false;
  bool bracketed_ = false;
  RealVector fresh_propensities_;  // scratch of Refresh
  std::vector<std::int32_t> touched_;
  std::vector<std::uint32_t> touched_mark_;  // by reaction: the refresh that listed it
  std::uint32_t refresh_ = 0;
  // Whether a firing's refresh recomputes only its dependents and the
  // reactions in timed_, through the library's update_propensities: when the
  // library exports it and the model says what each propensity reads.
  bool incremental_ = false;
  bool declared_time_ = false;  // the model lists reactions that read the time
  // The reactions whose propensity reads the time (every one where the model
  // does not say), and their propensities at a time of TimedTotal.
  std::vector<std::int32_t> timed_;
  std::vector<std::uint8_t> reads_time_;  // by reaction: listed in timed_
  RealVector timed_propensities_;
  // The continuous step: the variables, the point where its integrand is
  // evaluated, the integrator's values (the variables and the hazard) and its
  // last step's dense output, and what ends it besides a firing.
  ContinuousState* continuous_ = nullptr;
  double last_time_bound_ = 0.0;  // the last leap TimeBound allowed (0: none yet)
  TrajectoryPoint hazard_point_;
  RealVector hazard_values_;
  RealVector placed_values_;
  DenseStep hazard_step_;
  std::function<bool(const TrajectoryPoint&)> interrupt_;
};

}  // namespace kavrel
