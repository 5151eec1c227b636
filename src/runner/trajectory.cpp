// One trajectory of an ensemble: tau-leap steps between sample times, events,
// rules through the model library's outputs.

#include "trajectory.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/rounding.h"

namespace kavrel::runner {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A step that would end within this fraction of its length before a sample or
// event time is stretched to end on it, rather than leave a sliver of a step
// (a fixed step of 0.1 meets the grid 0, 0.1, 0.2, ... only up to rounding).
constexpr double kStretch = 1e-9;

// The tolerance at which the adaptive step's least bound on the change of an
// amount is one molecule, as in Cao, Gillespie and Petzold (see AdaptiveTau).
constexpr double kFloorTolerance = 0.01;

// Rounds of events at one time, each set off by the assignments of the round
// before, after which the events are taken to trigger each other forever.
constexpr int kMaxEventRounds = 1000;

// g_i of Cao, Gillespie and Petzold (2006), eq. (27): for the highest order
// `order` of the reactions consuming species i, with `copies` of it consumed
// by such a reaction, (order / copies) * sum over m < copies of x / (x - m).
// This gives their 1, 2, 2 + 1/(x-1), 3, 3/2 (2 + 1/(x-1)) and
// 3 + 1/(x-1) + 2/(x-2), and extends to any order. A reaction cannot consume
// more copies than there are: where x - m is below 1 (or x is NaN) the term
// is taken at x - m = 1, so every term is finite and at least 1.
double RelativeChangeFactor(const ReactantOrder& reactant, double amount) {
  double sum = 0.0;
  for (std::int32_t m = 0; m < reactant.copies; ++m) {
    const auto removed = static_cast<double>(m);
    sum += amount - removed >= 1.0 ? amount / (amount - removed) : removed + 1.0;
  }
  return static_cast<double>(reactant.order) / static_cast<double>(reactant.copies) * sum;
}

}  // namespace

TrajectorySimulator::TrajectorySimulator(const EnsembleModel& model, std::span<const double> times,
                                         StepRule rule)
    : model_(&model),
      functions_(&model.Functions()),
      times_(times),
      rule_(rule),
      step_(model.Step()),
      state_(model.Data().initial_state),
      parameters_(model.Data().parameter_values),
      drift_(RealVector::Zero(model.Data().initial_state.size())),
      spread_(RealVector::Zero(model.Data().initial_state.size())),
      triggers_before_(static_cast<std::size_t>(model.EventCount()), 0),
      triggers_now_(static_cast<std::size_t>(model.EventCount()), 0),
      event_times_(RealVector::Zero(model.EventCount())),
      firing_(static_cast<std::size_t>(model.EventCount()), 0),
      samples_(static_cast<Eigen::Index>(times.size()), model.OutputCount()) {
  // Zeros where a faulty library leaves a value unwritten.
  propensities_.setZero(model.Data().n_reactions);
  for (const EventLayout& event : model.Data().events) {
    assignment_values_.emplace_back(
        RealVector::Zero(static_cast<Eigen::Index>(event.targets.size())));
  }
}

bool TrajectorySimulator::Simulate(const SeedWords& seed, std::uint64_t index,
                                   const std::stop_token& stop) {
  SeedTrajectoryEngine(seed, index, rng_);
  state_ = model_->Data().initial_state;
  parameters_ = model_->Data().parameter_values;
  double time = times_[0];
  if (!firing_.empty()) {
    ResetTriggers(time);
    FireEvents(time);
  }
  Record(0, time);
  const bool events = !firing_.empty();
  for (std::size_t sample = 1; sample < times_.size(); ++sample) {
    const double target = times_[sample];
    while (time < target) {
      if (stop.stop_requested()) {
        return false;
      }
      ComputePropensities(time);
      // Nothing can happen until the next sample or event time when no reaction can fire.
      double tau = kInfinity;
      if (AnyPropensity()) {
        tau = rule_.adaptive ? AdaptiveTau() : rule_.step;
      }
      const double limit = events ? NextEventTime(time, target) : target;
      double end = limit - time <= tau * (1.0 + kStretch) ? limit : time + tau;
      if (!(end > time)) {
        end = std::nextafter(time, kInfinity);  // a step too short to move the clock
      }
      step_.Advance(state_, propensities_, end - time, rng_);
      time = end;
      if (events) {
        FireEvents(time);
      }
    }
    Record(static_cast<Eigen::Index>(sample), time);
  }
  return true;
}

// Rate laws that read time see the time at the start of the step.
void TrajectorySimulator::ComputePropensities(double time) {
  const double* const compartments = model_->Data().compartment_sizes.data();
  if (functions_->propensities != nullptr) {
    functions_->propensities(time, state_.data(), parameters_.data(), compartments,
                             propensities_.data());
  } else {
    functions_->compute_propensities(state_.data(), parameters_.data(), compartments,
                                     propensities_.data());
  }
}

// Whether a reaction may fire: a propensity above zero or NaN (which the
// sampler draws from, as the simulator's step does).
bool TrajectorySimulator::AnyPropensity() const {
  return std::ranges::any_of(propensities_, [](double a) { return !(a <= 0.0); });
}

// The step of Cao, Gillespie and Petzold (2006), eqs. (32)-(33), with
// epsilon = tolerance: over the species that some reaction consumes, the
// smallest of b_i / |mu_i| and b_i^2 / sigma_i^2, where mu_i and sigma_i^2 are
// the expected change of x_i per unit time and its variance, and
// b_i = max(eps x_i / g_i, floor) bounds the change of x_i in one step.
// Their floor is one molecule; here it is tolerance / kFloorTolerance
// molecules, one molecule at tolerance 0.01. With a fixed floor, steps for
// small populations (eps x_i / g_i < 1) do not depend on the tolerance at all,
// and their bias stays whatever the tolerance (immigration and death from
// X = 0: means two standard errors high at 10,000 trajectories).
// Infinite when nothing bounds it; NaN terms are passed over.
double TrajectorySimulator::AdaptiveTau() {
  const TauLeapStep& step = step_;
  const RealVector& data = step.StoichData();
  const IndexVector& indices = step.StoichIndices();
  const IndexVector& indptr = step.StoichIndptr();
  drift_.setZero();
  spread_.setZero();
  for (Eigen::Index reaction = 0; reaction < propensities_.size(); ++reaction) {
    const double propensity = propensities_[reaction];
    for (Eigen::Index entry = indptr[reaction]; entry < indptr[reaction + 1]; ++entry) {
      const double change = data[entry];
      drift_[indices[entry]] += change * propensity;
      spread_[indices[entry]] += change * change * propensity;
    }
  }
  const std::vector<ReactantOrder>& orders = model_->Data().reactant_orders;
  const double floor = rule_.tolerance / kFloorTolerance;
  double tau = kInfinity;
  for (Eigen::Index species = 0; species < state_.size(); ++species) {
    const ReactantOrder& reactant = orders[static_cast<std::size_t>(species)];
    if (reactant.order == 0) {
      continue;
    }
    const double amount = state_[species];
    // The floor first: std::max then gives the floor for a NaN amount.
    const double bound =
        std::max(floor, rule_.tolerance * amount / RelativeChangeFactor(reactant, amount));
    const double by_mean = bound / std::fabs(drift_[species]);
    const double by_variance = bound * bound / spread_[species];
    // std::min keeps tau when the other value is NaN.
    tau = std::min(tau, by_mean);
    if (by_variance > 0.0) {
      tau = std::min(tau, by_variance);
    }
  }
  return tau;
}

// The earliest time after `time` and before `limit` at which a trigger may
// become true through time alone; `limit` when there is none.
double TrajectorySimulator::NextEventTime(double time, double limit) {
  functions_->event_times(time, state_.data(), parameters_.data(),
                          model_->Data().compartment_sizes.data(), event_times_.data());
  for (const double event_time : event_times_) {
    if (event_time > time && event_time < limit) {
      limit = event_time;
    }
  }
  return limit;
}

// The trigger values at the start. A trigger with initial_value true counts as
// having been true before, so only a false-to-true change later fires it; one
// with initial_value false counts as having been false, so FireEvents fires it
// at once if it is true.
void TrajectorySimulator::ResetTriggers(double time) {
  functions_->event_triggers(time, state_.data(), parameters_.data(),
                             model_->Data().compartment_sizes.data(), triggers_before_.data());
  const std::vector<EventLayout>& events = model_->Data().events;
  for (std::size_t event = 0; event < events.size(); ++event) {
    triggers_before_[event] = events[event].initial_value && triggers_before_[event] != 0 ? 1 : 0;
  }
}

// Fires every event whose trigger went from false to true: the assignments of
// all of them are computed from the values before any is applied, then applied
// in model order (a later event's value for the same target stands). Species
// amounts are rounded halves away from zero and clamped at zero, as the step
// does. Assignments may make other triggers true at the same time; those fire
// in a further round.
void TrajectorySimulator::FireEvents(double time) {
  const std::vector<EventLayout>& events = model_->Data().events;
  const double* const compartments = model_->Data().compartment_sizes.data();
  for (int round = 0; round < kMaxEventRounds; ++round) {
    functions_->event_triggers(time, state_.data(), parameters_.data(), compartments,
                               triggers_now_.data());
    bool any = false;
    for (std::size_t event = 0; event < events.size(); ++event) {
      const bool now = triggers_now_[event] != 0;
      firing_[event] = static_cast<char>(now && triggers_before_[event] == 0);
      triggers_before_[event] = now ? 1 : 0;
      any |= firing_[event] != 0;
    }
    if (!any) {
      return;
    }
    for (std::size_t event = 0; event < events.size(); ++event) {
      if (firing_[event] != 0) {
        functions_->event_assignments(static_cast<int>(event), time, state_.data(),
                                      parameters_.data(), compartments,
                                      assignment_values_[event].data());
      }
    }
    for (std::size_t event = 0; event < events.size(); ++event) {
      if (firing_[event] == 0) {
        continue;
      }
      const std::vector<EventTarget>& targets = events[event].targets;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const double value = assignment_values_[event][static_cast<Eigen::Index>(i)];
        if (targets[i].kind == TargetKind::Species) {
          const double rounded = RoundHalfAwayFromZero(value);
          state_[targets[i].index] = rounded < 0.0 ? 0.0 : rounded;
        } else {
          parameters_[targets[i].index] = value;
        }
      }
    }
  }
  throw std::runtime_error("events keep triggering each other at time " + std::to_string(time) +
                           ": more than " + std::to_string(kMaxEventRounds) +
                           " rounds of events at one time");
}

void TrajectorySimulator::Record(Eigen::Index sample, double time) {
  double* const row = samples_.row(sample).data();
  if (functions_->outputs != nullptr) {
    functions_->outputs(time, state_.data(), parameters_.data(),
                        model_->Data().compartment_sizes.data(), row);
  } else {
    std::ranges::copy(state_, row);
  }
}

}  // namespace kavrel::runner
