// One trajectory: leaps and exact steps between sample and event times,
// events, rules through the model library's outputs.

#include "trajectory_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/message_text.h"
#include "element_names.h"
#include "leap_replay.h"
#include "poisson_sampler.h"
#include "rounding.h"

namespace kavrel {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A step that would end within this fraction of its length before a sample or
// event time is stretched to end on it, rather than leave a sliver of a step
// (a fixed step of 0.1 meets the grid 0, 0.1, 0.2, ... only up to rounding).
constexpr double kStretch = 1e-9;

// From 2^53 on, float64 values are no longer every whole number: a firing that
// adds one molecule may add none.
constexpr double kCountLimit = 0x1p53;

// Per species, kCountLimit where some reaction changes it, else +infinity.
RealVector CountLimits(const ModelData& data) {
  RealVector limits = RealVector::Constant(data.initial_state.size(), kInfinity);
  for (Eigen::Index entry = 0; entry < data.stoichiometry->Data().size(); ++entry) {
    if (data.stoichiometry->Data()[entry] != 0.0) {
      limits[data.stoichiometry->Indices()[entry]] = kCountLimit;
    }
  }
  return limits;
}

// A uniform in (0, 1), never 0 or 1, for the library's draws: the upper 52
// of UniformSource's 53 bits, plus half of the last.
double DrawUniform(void* state) {
  const double uniform = UniformSource(*static_cast<Mt19937*>(state));
  return (std::floor(uniform * 0x1p52) + 0.5) * 0x1p-52;
}

// Binds `rng` to the draws of the calling thread for one call of the engine,
// and unbinds them after it, so that no later call on this thread (of another
// engine, or the evaluation of the model outside one) draws from a stream
// that is not its own. Nothing for a model that does not draw.
class DrawBinding {
 public:
  DrawBinding(const ModelFunctions& functions, Mt19937& rng) : bind_(functions.bind_draws) {
    if (bind_ != nullptr) {
      bind_(&rng, &DrawUniform);
    }
  }
  DrawBinding(const DrawBinding&) = delete;
  DrawBinding& operator=(const DrawBinding&) = delete;
  DrawBinding(DrawBinding&&) = delete;
  DrawBinding& operator=(DrawBinding&&) = delete;
  ~DrawBinding() {
    if (bind_ != nullptr) {
      bind_(nullptr, nullptr);
    }
  }

 private:
  model_interface::BindDrawsFn bind_;
};

}  // namespace

TrajectoryEngine::TrajectoryEngine(const LoadedModel& model, StepRule rule)
    : model_(&model),
      functions_(&model.Functions()),
      rule_(rule),
      step_(model.Step()),
      bound_(model),
      point_{
          .time = 0.0,
          .state = model.Data().initial_state,
          .parameters = model.Data().parameter_values,
          .compartments = model.Data().compartment_sizes,
      },
      count_limits_(CountLimits(model.Data())),
      continuous_(model),
      exact_(model, rule.kind == StepKind::Exact, &continuous_),
      events_(model),
      watch_(model),
      slow_(model, rule.kind == StepKind::Auto ? rule.slow_scale : SlowScaleUse::Off) {
  // Zeros where a faulty library leaves a value unwritten.
  propensities_.setZero(model.Data().n_reactions);
  saved_state_.setZero(point_.state.size());
  leap_firings_.setZero(model.Data().n_reactions);
  half_firings_.setZero(model.Data().n_reactions);
  start_propensities_.setZero(model.Data().n_reactions);
  for (Eigen::Index species = 0; species < count_limits_.size(); ++species) {
    if (std::isinf(count_limits_[species])) {
      unchanged_species_.push_back(species);
    }
  }
  unchanged_amounts_.setZero(static_cast<Eigen::Index>(unchanged_species_.size()));
  if (!continuous_.Empty()) {
    exact_.SetInterrupt([this](const TrajectoryPoint& point) { return Interrupts(point); });
  }
}

bool TrajectoryEngine::Interrupts(const TrajectoryPoint& point) {
  return (!events_.Empty() && events_.Pending(point)) || (Watching() && watch_.Reaches(point));
}

// The path ahead is integrated with the amounts of the clock and probed at
// its end; where the interrupt holds there, the first time it holds is
// bisected on the path's dense output (kLocateTolerance). The leap then ends
// there, where the event fires or the condition is reached; where the
// amounts moved the variables short of it, the next leap is cut again, closer.
double TrajectoryEngine::CutAtCrossing(double limit, double tau) {
  cut_at_crossing_ = false;
  if (continuous_.Empty() || (events_.Empty() && !Watching())) {
    return tau;
  }
  const double start = point_.time;
  const double end = LeapEnd(limit, tau);
  probe_ = point_;
  continuous_.Advance(probe_, end, point_.state, point_.state, false);
  probe_.time = end;
  if (!Interrupts(probe_)) {
    return tau;
  }
  auto holds = [this](double time) {
    probe_.time = time;
    continuous_.PlaceAt(time, probe_);
    return Interrupts(probe_);
  };
  cut_at_crossing_ = true;
  return FirstTimeHolding(start, end, holds) - start;
}

void TrajectoryEngine::AdvanceContinuous(double end, bool keep) {
  continuous_.Advance(point_, end, piece_start_, point_.state, keep);
}

void TrajectoryEngine::Start(double time) {
  const DrawBinding draws(*functions_, draw_rng_);
  exact_.Reset();
  slow_.Reset();
  continuous_.Restart();
  point_.time = time;
  point_.state = model_->Data().initial_state;
  point_.parameters = model_->Data().parameter_values;
  point_.compartments = model_->Data().compartment_sizes;
  if (functions_->initial_values != nullptr) {
    DrawInitialValues(time);
  }
  if (!events_.Empty()) {
    events_.Reset(point_);
    FireEvents(point_.time);
  }
  watch_.Start(point_);
}

void TrajectoryEngine::Watch(std::vector<std::uint8_t> stops) {
  watch_.Configure(std::move(stops));
}

bool TrajectoryEngine::AdvanceTo(double target, const std::stop_token& stop) {
  exact_.Invalidate();  // the caller may have changed the state since
  continuous_.Restart();
  return ContinueTo(target, stop);
}

void TrajectoryEngine::DrawInitialValues(double time) {
  functions_->initial_values(time, point_.state.data(), point_.parameters.data(),
                             point_.compartments.data());
  const ModelData& data = model_->Data();
  for (Eigen::Index species = 0; species < point_.state.size(); ++species) {
    const double value = point_.state[species];
    if (!std::isfinite(value)) {
      throw std::runtime_error("the initial amount of " + SpeciesName(data, species) +
                               " is drawn as " + (std::isnan(value) ? "NaN" : NumberText(value)) +
                               ": a species must start at a finite amount");
    }
    if (count_limits_[species] < kInfinity) {  // reactions change it: a count
      const double rounded = RoundHalfAwayFromZero(value);
      if (!Countable(species, rounded)) {
        throw std::runtime_error("at the start: " + UncountableText(species, rounded));
      }
      point_.state[species] = rounded < 0.0 ? 0.0 : rounded;
    }
  }
}

bool TrajectoryEngine::ContinueTo(double target, const std::stop_token& stop) {
  const DrawBinding draws(*functions_, draw_rng_);
  while (!watch_.Stopped() && point_.time < target) {
    if (stop.stop_requested()) {
      return false;
    }
    // In a run of exact steps the firing before kept the propensities current.
    const bool fresh = exact_.Current();
    if (!fresh) {
      ComputePropensities();
    }
    const double limit = events_.NextLimit(target, point_);
    if (rule_.kind == StepKind::Fixed) {
      FixedStepTo(limit);
      continue;
    }
    if (fresh) {
      EndStep(exact_.Continue(limit, point_, propensities_, step_, rng_));
      continue;
    }
    // Reactions without the reactants to fire once count as zero, in the
    // exact steps and in the leap condition alike (the constraint passes give
    // them no firings in a leap either).
    CheckFinite();
    const double total = exact_.TakeUp(propensities_, point_.state);
    if (slow_.Enabled() && !exact_.InRun() && slow_.Partition(point_, exact_.Rates(), limit)) {
      exact_.Invalidate();  // the reduced step moves state and clock
      EndStep(slow_.Step(limit, point_, rng_));
      continue;
    }
    if (rule_.kind == StepKind::Exact || exact_.InRun() || total == 0.0) {
      EndStep(exact_.Start(limit, total, point_, propensities_, step_, rng_));
      continue;
    }
    double tau = bound_.Tau(point_.state, exact_.Rates(), rule_.tolerance);
    bool time_bound = false;
    const double few = exact_.LeapFirings() / total;
    if (exact_.ReadsTime() && (rule_.kind != StepKind::Auto || tau >= few)) {
      const double timed_tau =
          exact_.TimeBound(std::min(tau, limit - point_.time), total, rule_.tolerance, point_);
      time_bound = timed_tau < tau;
      tau = std::min(tau, timed_tau);
    }
    if (rule_.kind == StepKind::Auto && tau < few) {
      exact_.BeginRun();
      EndStep(exact_.Start(limit, total, point_, propensities_, step_, rng_));
      continue;
    }
    if (time_bound && tau < few) {
      // The rate laws' change with time leaves a leap too few firings to be
      // worth its draws (or none at all): one exact step, then select afresh.
      EndStep(exact_.Start(limit, total, point_, propensities_, step_, rng_));
      continue;
    }
    AdaptiveLeapTo(limit, CutAtCrossing(limit, tau));
  }
  // Exact firings change a count by at most a few molecules each: one that
  // crossed 2^53 in a run of them is caught here, before any sample reads it.
  CheckCounts(point_.time);
  return true;
}

void TrajectoryEngine::FixedStepTo(double limit) {
  if (std::ranges::any_of(propensities_, [](double a) { return !(a <= 0.0); })) {
    const double start = point_.time;
    const bool watching = Watching();
    if (watching) {
      saved_state_ = point_.state;
    }
    const bool reached = LeapTo(limit, CutAtCrossing(limit, rule_.step));
    if (watching) {
      leap_firings_ = step_.Firings();
      WatchLeap(start, false);
    }
    EndStep(reached);
    return;
  }
  // Nothing can fire before the limit, unless a rate law that the model says
  // reads the time becomes positive later: then the clock moves by a step.
  const double end = exact_.DeclaredTime() ? LeapEnd(limit, rule_.step) : limit;
  if (!continuous_.Empty()) {
    piece_start_ = point_.state;
    AdvanceContinuous(end, false);
  }
  point_.time = end;
  EndStep(point_.time == limit);
}

void TrajectoryEngine::AdaptiveLeapTo(double limit, double tau) {
  const bool events = !events_.Empty();
  if (!events && !Watching()) {
    TrapezoidalLeapTo(limit, tau);
    return;
  }
  // A leap across which a trigger turns true is cut at the firing that sets it off.
  const double start = point_.time;
  saved_state_ = point_.state;
  bool reached = TrapezoidalLeapTo(limit, tau);
  if (events && !(reached && events_.AtEventTime()) && events_.Pending(point_) &&
      LocateEvent(start)) {
    reached = false;  // the replay that cut the leap watched it up to the cut
  } else if (Watching()) {
    WatchLeap(start, true);
  }
  EndStep(reached);
}

void TrajectoryEngine::Leap(double tau) {
  // The simulator core seeds the one stream it has (Rng()): its draws come from it too.
  const DrawBinding draws(*functions_, rng_);
  functions_->compute_propensities(point_.state.data(), point_.parameters.data(),
                                   point_.compartments.data(), propensities_.data());
  step_.Advance(point_.state, propensities_, tau, rng_);
}

double TrajectoryEngine::LeapEnd(double limit, double tau) const {
  const double end = limit - point_.time <= tau * (1.0 + kStretch) ? limit : point_.time + tau;
  return end > point_.time ? end
                           : std::nextafter(point_.time, kInfinity);  // a step too short to move it
}

void TrajectoryEngine::AdvanceLeap(double length) {
  for (std::size_t k = 0; k < unchanged_species_.size(); ++k) {
    unchanged_amounts_[static_cast<Eigen::Index>(k)] = point_.state[unchanged_species_[k]];
  }
  try {
    step_.Advance(point_.state, propensities_, length, rng_);
  } catch (const UncountableFirings& error) {
    throw std::runtime_error(ReactionName(model_->Data(), error.Reaction()) + " would fire " +
                             NumberText(error.Mean()) + " times on average in one leap at time " +
                             NumberText(point_.time) +
                             ", above 2^53, where counts are no longer exact");
  }
  // No firing changes them, and the leap's rounding must not either.
  for (std::size_t k = 0; k < unchanged_species_.size(); ++k) {
    point_.state[unchanged_species_[k]] = unchanged_amounts_[static_cast<Eigen::Index>(k)];
  }
  CheckCounts(point_.time + length);
}

bool TrajectoryEngine::LeapTo(double limit, double tau) {
  exact_.Invalidate();
  const double end = LeapEnd(limit, tau);
  if (!continuous_.Empty()) {
    piece_start_ = point_.state;
  }
  AdvanceLeap(end - point_.time);
  if (!continuous_.Empty()) {
    AdvanceContinuous(end, false);
  }
  point_.time = end;
  return end == limit;
}

// The theta-trapezoidal tau-leap of Anderson and Mattingly (2011), "A weak
// trapezoidal method for a class of stochastic differential equations",
// Commun. Math. Sci. 9(1), 301-318, with theta = 1/2: a leap of half the
// length with the propensities a(x) at the start gives x*, then a leap of the
// other half with the intensities [2 a(x*) - a(x)]+ (their alpha1 = 2,
// alpha2 = 1), a(x*) taken at the half-way time. Its bias in the moments is of
// second order in the step, where a single leap's is of first order, for two
// propensity evaluations and two sets of draws per leap. Both halves go
// through the constraint passes.
bool TrajectoryEngine::TrapezoidalLeapTo(double limit, double tau) {
  exact_.Invalidate();
  const double end = LeapEnd(limit, tau);
  const double start = point_.time;
  const double half = 0.5 * (end - start);
  const bool continuous = !continuous_.Empty();
  if (continuous) {
    piece_start_ = point_.state;
  }
  AdvanceLeap(half);
  half_firings_ = step_.Firings();
  start_propensities_.swap(propensities_);
  if (continuous) {
    AdvanceContinuous(start + half, false);
    piece_start_ = point_.state;
  }
  point_.time = start + half;
  ComputePropensities();
  CheckFinite();
  for (Eigen::Index j = 0; j < propensities_.size(); ++j) {
    propensities_[j] = std::max(2.0 * propensities_[j] - start_propensities_[j], 0.0);
  }
  AdvanceLeap(end - point_.time);
  leap_firings_ = step_.Firings();
  if (continuous) {
    AdvanceContinuous(end, true);
  }
  point_.time = end;
  return end == limit;
}

// The leap's firings are replayed half by half from saved_state_ in a
// uniformly random order (ReplayLeap) until a trigger turns true; the
// trajectory then stands at that firing's state and time, and the rest of the
// leap is dropped. Stopping at the first such firing is exact for the leap's
// own process, so locating the event adds no bias of its own. Returns false,
// leaving the leap as it was, when no firing of the replay sets a trigger off
// (the constraint passes may have clamped the leap's end).
bool TrajectoryEngine::LocateEvent(double start) {
  const RealVector end_state = point_.state;
  const double end = point_.time;
  const double middle = start + 0.5 * (end - start);
  point_.state = saved_state_;
  if (ReplayUntilEvent(half_firings_, start, middle) ||
      ReplayUntilEvent(leap_firings_, middle, end)) {
    for (double& amount : point_.state) {
      amount = std::max(amount, 0.0);  // an order of firings the passes did not see
    }
    continuous_.PlaceAt(point_.time, point_);  // a variable that is a species keeps its value
    return true;
  }
  point_.state = end_state;
  point_.time = end;
  return false;
}

// The conditions are observed at each replayed firing too, so that the leap,
// when cut, has been watched up to the cut; a stop condition cuts it as well.
bool TrajectoryEngine::ReplayUntilEvent(const RealVector& firings, double from, double to) {
  return ReplayLeap(firings, from, to, step_.StoichData(), step_.StoichIndices(),
                    step_.StoichIndptr(), point_.state, rng_, [this](double time) {
                      point_.time = time;
                      continuous_.PlaceAt(time, point_);  // when the model has variables
                      return (Watching() && Observe()) || events_.Pending(point_);
                    });
}

// A leap cut where a condition on a continuous variable turns true ends at
// the first time it holds: the replay, which sees the variables at the leap's
// end, would place it earlier.
void TrajectoryEngine::WatchLeap(double start, bool halves) {
  if (cut_at_crossing_) {
    Observe();
    return;
  }
  watch_.AfterLeap(point_, saved_state_, start, halves ? &half_firings_ : nullptr, leap_firings_,
                   step_.StoichData(), step_.StoichIndices(), step_.StoichIndptr());
}

void TrajectoryEngine::EndStep(bool reached_limit) {
  if (Watching()) {
    Observe();
  }
  if (events_.Empty() || watch_.Stopped()) {
    return;
  }
  bool fired = FireEvents(point_.time);
  if (reached_limit && events_.AtEventTime()) {
    // A trigger `time > T` is false at T and true from the first instant
    // after it, which is T as far as any step can tell.
    fired = FireEvents(std::nextafter(point_.time, kInfinity)) || fired;
  }
  if (fired && Watching()) {
    Observe();  // what the events' assignments made true
  }
}

// Rate laws that read time see the time at the start of the step.
void TrajectoryEngine::ComputePropensities() { PropensitiesAt(*functions_, point_, propensities_); }

void TrajectoryEngine::CheckFinite() const {
  for (Eigen::Index j = 0; j < propensities_.size(); ++j) {
    if (!std::isfinite(propensities_[j])) {
      ThrowNotFinite(j);
    }
  }
}

std::string TrajectoryEngine::UncountableText(Eigen::Index species, double amount) const {
  return kavrel::UncountableText(model_->Data(), species, amount);
}

void TrajectoryEngine::CheckCounts(double time) const {
  if (!(point_.state.array() >= count_limits_.array()).any()) {
    return;
  }
  for (Eigen::Index species = 0; species < point_.state.size(); ++species) {
    if (!Countable(species, point_.state[species])) {
      throw std::runtime_error("at time " + NumberText(time) + ": " +
                               UncountableText(species, point_.state[species]));
    }
  }
}

void TrajectoryEngine::ThrowNotFinite(Eigen::Index reaction_index) const {
  kavrel::ThrowNotFinite(model_->Data(), reaction_index, propensities_[reaction_index], point_.time,
                         point_.state);
}

// An event that fires ends a run of exact steps, so the next step is
// selected afresh.
bool TrajectoryEngine::FireEvents(double time) {
  return events_.Fire(time, point_, count_limits_, [this] {
    exact_.Interrupt();
    continuous_.Restart();  // assignments may set the variables, or what they read
  });
}

void TrajectoryEngine::WriteOutputs(double* row) const {
  const DrawBinding draws(*functions_, draw_rng_);
  if (functions_->outputs != nullptr) {
    functions_->outputs(point_.time, point_.state.data(), point_.parameters.data(),
                        point_.compartments.data(), row);
  } else {
    std::ranges::copy(point_.state, row);
  }
}

}  // namespace kavrel
