// One trajectory: leaps and exact steps between sample and event times,
// events, rules through the model library's outputs.

#include "trajectory_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/message_text.h"
#include "element_names.h"
#include "integrated_hazard.h"
#include "leap_replay.h"
#include "poisson_sampler.h"

namespace kavrel {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A step that would end within this fraction of its length before a sample or
// event time is stretched to end on it, rather than leave a sliver of a step
// (a fixed step of 0.1 meets the grid 0, 0.1, 0.2, ... only up to rounding).
constexpr double kStretch = 1e-9;

// The exact regime of Cao, Gillespie and Petzold (2006) in the Auto kind:
// when the selected leap would hold fewer than kExactFirings firings on
// average (tau < kExactFirings / a0, a0 the sum of the propensities), or
// fewer than one for every kLeapCostInFirings reactions on a large network
// (a leap draws for every reaction, an exact step only updates its firing's
// dependents, so a leap of few firings costs more than firing them), the
// trajectory takes a run of exact steps instead, one firing each, and then
// selects afresh. A run is kExactRun firings long, or kExactRunPerReaction
// firings per reaction when that is more: selecting a leap costs a few passes
// over every reaction and species, an exact firing (with the bracketed
// selection of large networks) about as much as a few reactions' updates, and
// the longer run keeps the cost of selection a small part of the run's
// (measured: within 5% of "ssa" on the benchmark's networks that run almost
// all exact steps).
constexpr double kExactFirings = 10.0;
constexpr double kLeapCostInFirings = 10.0;
constexpr int kExactRun = 100;
constexpr int kExactRunPerReaction = 4;

// From 2^53 on, float64 values are no longer every whole number: a firing that
// adds one molecule may add none.
constexpr double kCountLimit = 0x1p53;

// Per species, kCountLimit where some reaction changes it, else +infinity.
RealVector CountLimits(const ModelData& data) {
  RealVector limits = RealVector::Constant(data.initial_state.size(), kInfinity);
  for (Eigen::Index entry = 0; entry < data.stoich_data.size(); ++entry) {
    if (data.stoich_data[entry] != 0.0) {
      limits[data.stoich_indices[entry]] = kCountLimit;
    }
  }
  return limits;
}

ExactSelection MakeExactSelection(const ModelData& data, const RateReads& reads) {
  return {data.stoich_data, data.stoich_indices, data.stoich_indptr,
          reads.indices,    reads.indptr,        data.initial_state.size()};
}

}  // namespace

TrajectoryEngine::TrajectoryEngine(const LoadedModel& model, StepRule rule)
    : model_(&model),
      functions_(&model.Functions()),
      rule_(rule),
      step_(model.Step()),
      bound_(model),
      point_{.time = 0.0,
             .state = model.Data().initial_state,
             .parameters = model.Data().parameter_values,
             .compartments = model.Data().compartment_sizes},
      count_limits_(CountLimits(model.Data())),
      reads_(RateReadsOf(model.Data())),
      exact_(MakeExactSelection(model.Data(), reads_)),
      rejection_(model.Data(), model.Functions(), reads_.indices, reads_.indptr),
      events_(model),
      watch_(model) {
  // Zeros where a faulty library leaves a value unwritten.
  propensities_.setZero(model.Data().n_reactions);
  rates_.setZero(model.Data().n_reactions);
  fresh_propensities_.setZero(model.Data().n_reactions);
  touched_mark_.assign(static_cast<std::size_t>(model.Data().n_reactions), 0);
  const ModelData& data = model.Data();
  const auto n_reactions = static_cast<std::size_t>(data.n_reactions);
  exact_run_ = static_cast<int>(
      std::clamp<std::int64_t>(std::int64_t{kExactRunPerReaction} * data.n_reactions, kExactRun,
                               std::numeric_limits<int>::max()));
  exact_firings_ = std::max(kExactFirings, data.n_reactions / kLeapCostInFirings);
  incremental_ = functions_->update_propensities != nullptr &&
                 data.propensity_reads.size() == n_reactions &&
                 data.propensity_time.size() == n_reactions;
  // Without the timed library function no rate law sees the time; with it,
  // a model that does not say which propensities read the time may have any
  // read it.
  reads_time_.assign(n_reactions, 0);
  if (incremental_ || functions_->propensities != nullptr) {
    const bool known = data.propensity_time.size() == n_reactions;
    for (std::size_t j = 0; j < n_reactions; ++j) {
      if (!known || data.propensity_time[j] != 0) {
        reads_time_[j] = 1;
        timed_.push_back(static_cast<std::int32_t>(j));
      }
    }
    declared_time_ = known && !timed_.empty();
  }
  timed_propensities_.setZero(data.n_reactions);
  saved_state_.setZero(point_.state.size());
  leap_firings_.setZero(model.Data().n_reactions);
  half_firings_.setZero(model.Data().n_reactions);
  start_propensities_.setZero(model.Data().n_reactions);
}

void TrajectoryEngine::Start(double time) {
  exact_steps_left_ = 0;
  exact_fresh_ = false;
  point_.time = time;
  point_.state = model_->Data().initial_state;
  point_.parameters = model_->Data().parameter_values;
  point_.compartments = model_->Data().compartment_sizes;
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
  exact_fresh_ = false;  // the caller may have changed the state since
  return ContinueTo(target, stop);
}

bool TrajectoryEngine::ContinueTo(double target, const std::stop_token& stop) {
  const bool events = !events_.Empty();
  while (!watch_.Stopped() && point_.time < target) {
    if (stop.stop_requested()) {
      return false;
    }
    // In a run of exact steps the firing before kept the propensities current.
    const bool fresh = exact_fresh_ && (rule_.kind == StepKind::Exact || exact_steps_left_ > 0);
    if (!fresh) {
      ComputePropensities();
    }
    const double limit = events_.NextLimit(target, point_);
    if (rule_.kind == StepKind::Fixed) {
      if (std::ranges::any_of(propensities_, [](double a) { return !(a <= 0.0); })) {
        const double start = point_.time;
        const bool watching = Watching();
        if (watching) {
          saved_state_ = point_.state;
        }
        const bool reached = LeapTo(limit, rule_.step);
        if (watching) {
          leap_firings_ = step_.Firings();
          WatchLeap(start, false);
        }
        EndStep(reached);
      } else {
        // Nothing can fire before the limit, unless a rate law that the model
        // says reads the time becomes positive later: then the clock moves by
        // a step.
        point_.time = declared_time_ ? LeapEnd(limit, rule_.step) : limit;
        EndStep(point_.time == limit);
      }
      continue;
    }
    // Reactions without the reactants to fire once count as zero, in the
    // exact steps and in the leap condition alike (the constraint passes give
    // them no firings in a leap either).
    double total = 0.0;
    if (fresh) {
      if (rejection_active_) {
        RejectionStepTo(limit);
        continue;
      }
      total = exact_.Total(rates_);
    } else {
      CheckFinite();
      total = ExactRates();
    }
    if (rule_.kind == StepKind::Exact || exact_steps_left_ > 0 || total == 0.0) {
      if (!fresh) {
        StartExactRun(limit, total);
      } else {
        ExactStepTo(limit, total);
      }
      continue;
    }
    double tau = bound_.Tau(point_.state, rates_, rule_.tolerance);
    bool time_bound = false;
    if (!timed_.empty() && (rule_.kind != StepKind::Auto || tau >= exact_firings_ / total)) {
      const double timed_tau = TimeBound(std::min(tau, limit - point_.time), total);
      time_bound = timed_tau < tau;
      tau = std::min(tau, timed_tau);
    }
    if (rule_.kind == StepKind::Auto && tau < exact_firings_ / total) {
      exact_steps_left_ = exact_run_;
      StartExactRun(limit, total);
      continue;
    }
    if (time_bound && tau < exact_firings_ / total) {
      // The rate laws' change with time leaves a leap too few firings to be
      // worth its draws (or none at all): one exact step, then select afresh.
      StartExactRun(limit, total);
      continue;
    }
    if (!events && !Watching()) {
      TrapezoidalLeapTo(limit, tau);
      continue;
    }
    // A leap across which a trigger turns true is cut at the firing that sets it off.
    const double start = point_.time;
    saved_state_ = point_.state;
    bool reached = TrapezoidalLeapTo(limit, tau);
    if (events && !(reached && events_.AtEventTime()) && events_.Pending(point_) && LocateEvent(start)) {
      reached = false;  // the replay that cut the leap watched it up to the cut
    } else if (Watching()) {
      WatchLeap(start, true);
    }
    EndStep(reached);
  }
  // Exact firings change a count by at most a few molecules each: one that
  // crossed 2^53 in a run of them is caught here, before any sample reads it.
  CheckCounts(point_.time);
  return true;
}

void TrajectoryEngine::Leap(double tau) {
  functions_->compute_propensities(point_.state.data(), point_.parameters.data(), point_.compartments.data(),
                                   propensities_.data());
  step_.Advance(point_.state, propensities_, tau, rng_);
}

double TrajectoryEngine::LeapEnd(double limit, double tau) const {
  const double end = limit - point_.time <= tau * (1.0 + kStretch) ? limit : point_.time + tau;
  return end > point_.time ? end : std::nextafter(point_.time, kInfinity);  // a step too short to move it
}

void TrajectoryEngine::AdvanceLeap(double length) {
  try {
    step_.Advance(point_.state, propensities_, length, rng_);
  } catch (const UncountableFirings& error) {
    throw std::runtime_error(ReactionName(model_->Data(), error.Reaction()) + " would fire " +
                             NumberText(error.Mean()) + " times on average in one leap at time " +
                             NumberText(point_.time) + ", above 2^53, where counts are no longer exact");
  }
  CheckCounts(point_.time + length);
}

bool TrajectoryEngine::LeapTo(double limit, double tau) {
  exact_fresh_ = false;
  const double end = LeapEnd(limit, tau);
  AdvanceLeap(end - point_.time);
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
  exact_fresh_ = false;
  const double end = LeapEnd(limit, tau);
  const double start = point_.time;
  const double half = 0.5 * (end - start);
  AdvanceLeap(half);
  half_firings_ = step_.Firings();
  start_propensities_.swap(propensities_);
  point_.time = start + half;
  ComputePropensities();
  CheckFinite();
  for (Eigen::Index j = 0; j < propensities_.size(); ++j) {
    propensities_[j] = std::max(2.0 * propensities_[j] - start_propensities_[j], 0.0);
  }
  AdvanceLeap(end - point_.time);
  leap_firings_ = step_.Firings();
  point_.time = end;
  return end == limit;
}

// One exact step from the clock with `rates` summing to `total`: the time to
// the next firing is exponential with rate `total` and reaction j fires with
// probability rate_j / total. A firing that would come at or after `limit`
// (the next sample or event time) does not happen: the clock moves to
// `limit`, where the state is taken up afresh, which is exact since the
// waiting time has no memory; the run of exact steps ends there.
void TrajectoryEngine::ExactStepTo(double limit, double total) {
  if (!timed_.empty()) {
    TimedStepTo(limit);
    return;
  }
  if (!(total > 0.0)) {
    NoFiringBefore(limit);
    return;
  }
  const Firing firing = ExactStep::Next(exact_, rates_, total, limit - point_.time, rng_);
  if (firing.reaction < 0) {
    NoFiringBefore(limit);
    return;
  }
  TakeFiring(firing, limit);
}

// An exact step where rate laws read the time. Between firings the amounts,
// parameters and sizes stay as they are, so the total rate a0(s) is a known
// function of the time alone, and the next firing is the first point of a
// Poisson process of intensity a0(s): it comes where the integral of a0 from
// the clock reaches E = -log1p(-U1) (CrossThreshold), and is of reaction j
// with probability a_j(t*) / a0(t*), chosen by the selection's draws at t*.
// So the uniforms per firing are those of the step without time: U1 for the
// threshold, then the selection's. A rate of zero now is no infinite wait:
// the integral goes on as far as the limit. When it stays below E up to the
// limit (a sample or event time) or up to where the search stopped, the
// clock moves there and the next step draws a new threshold. That is exact:
// given no firing up to a time s, the time still to wait is again that of an
// integrated hazard from s reaching a fresh exponential, since
// P(E > H(s) + h | E > H(s)) = exp(-h) whatever H(s) was.
void TrajectoryEngine::TimedStepTo(double limit) {
  const double total = exact_.Total(rates_);  // at the clock
  const double threshold = -std::log1p(-UniformSource(rng_));
  auto rate = [this](double time) { return TimedTotal(time); };
  const HazardCrossing crossing = CrossThreshold(rate, point_.time, total, limit, threshold);
  if (!crossing.reached) {
    if (!(crossing.time < limit)) {
      NoFiringBefore(limit);
      return;
    }
    point_.time = crossing.time;  // no firing up to here: drawn afresh from here
    exact_fresh_ = false;
    EndStep(false);
    return;
  }
  point_.time = std::min(std::max(crossing.time, std::nextafter(point_.time, kInfinity)), limit);
  TimedTotal(point_.time);
  for (const std::int32_t j : timed_) {
    propensities_[j] = timed_propensities_[j];
    rates_[j] = ExactRate(j);
  }
  exact_.Update(rates_, timed_);
  const double now = exact_.Total(rates_);
  if (!(now > 0.0)) {
    // The integral met the threshold where the rate has just fallen to zero
    // (within the quadrature's tolerance): no reaction to fire here, and the
    // next step draws afresh.
    exact_fresh_ = false;
    EndStep(point_.time == limit);
    return;
  }
  if (exact_steps_left_ > 0) {
    --exact_steps_left_;
  }
  AfterExactFiring(exact_.Select(rng_, now, rates_));
  EndStep(point_.time == limit);
}

void TrajectoryEngine::TimedPropensitiesAt(double time) {
  if (incremental_) {
    functions_->update_propensities(static_cast<int>(timed_.size()), timed_.data(), time,
                                    point_.state.data(), point_.parameters.data(), point_.compartments.data(),
                                    timed_propensities_.data());
  } else {
    functions_->propensities(time, point_.state.data(), point_.parameters.data(), point_.compartments.data(),
                             timed_propensities_.data());
  }
}

// In index order, so that the sum is the same bit for bit whichever
// reactions the model lists as reading the time.
double TrajectoryEngine::TimedTotal(double time) {
  TimedPropensitiesAt(time);
  double total = 0.0;
  for (Eigen::Index j = 0; j < rates_.size(); ++j) {
    if (reads_time_[static_cast<std::size_t>(j)] == 0) {
      total += rates_[j];
      continue;
    }
    const double propensity = timed_propensities_[j];
    if (!std::isfinite(propensity)) {
      point_.time = time;  // named by the error, as the propensity is
      propensities_[j] = propensity;
      ThrowNotFinite(j);
    }
    total += FiringRate(propensity, step_.StoichData(), step_.StoichIndices(), step_.StoichIndptr(),
                        j, point_.state.data());
  }
  return total;
}

// The leap condition of Gillespie (2001), "Approximate accelerated stochastic
// simulation of chemically reacting systems", J. Chem. Phys. 115, 1716: no
// propensity changes by more than epsilon * a0 over a leap, here for the
// change that comes from the time alone (LeapBound bounds that from the
// amounts). The change is measured at the leap's middle and end, the times at
// which the trapezoidal leap evaluates the propensities, and the leap is
// shrunk in proportion to the excess until it holds. Its second half uses
// 2 a(x*, t + tau/2) - a(x, t), which for a propensity linear in time is
// a(t + tau): the leap's mean is then exact in the time dependence.
double TrajectoryEngine::TimeBound(double tau, double total) {
  constexpr int kTrials = 40;
  const double allowed = rule_.tolerance * total;
  if (!(allowed > 0.0)) {
    return 0.0;
  }
  if (!std::isfinite(tau)) {
    tau = std::max(1.0, std::abs(point_.time));  // towards an infinite limit: a first trial
  }
  for (int trial = 0; trial < kTrials && tau > 0.0; ++trial) {
    double change = 0.0;
    for (const double at : {point_.time + 0.5 * tau, point_.time + tau}) {
      TimedPropensitiesAt(at);
      for (const std::int32_t j : timed_) {
        const double rate =
            FiringRate(timed_propensities_[j], step_.StoichData(), step_.StoichIndices(),
                       step_.StoichIndptr(), j, point_.state.data());
        const double difference = std::abs(rate - rates_[j]);
        // A NaN or infinite propensity ahead counts as too great a change.
        change = std::isfinite(timed_propensities_[j]) ? std::max(change, difference) : kInfinity;
      }
    }
    if (change <= allowed) {
      return tau;
    }
    tau *= std::clamp(0.9 * allowed / change, 0.01, 0.5);
  }
  return 0.0;
}

// The selection takes up the rates (leaps do not need it), and the wait
// their sum. The bracketed rejection serves a run when the network is one it
// serves and it can take up the state (whole amounts, finite bounds), and
// when some reaction can fire (with none, the clock goes to the limit).
void TrajectoryEngine::StartExactRun(double limit, double total) {
  if (rejection_active_ && exact_fresh_) {
    // The run before ended with a firing the bracketed selection took up, and
    // nothing has changed since: it goes on from there.
    RejectionStepTo(limit);
    return;
  }
  rejection_active_ = total > 0.0 && rejection_.Usable() &&
                      rejection_.Assign(rates_, point_.time, point_.state, point_.parameters, point_.compartments);
  if (rejection_active_) {
    RejectionStepTo(limit);
    return;
  }
  exact_.Assign(rates_);
  ExactStepTo(limit, exact_.Total(rates_));
}

// As ExactStepTo, by the bracketed rejection's trials: the firing's wait is
// the sum of the waits of its trials.
void TrajectoryEngine::RejectionStepTo(double limit) {
  const Firing firing = rejection_.Total() > 0.0 ? rejection_.Next(limit - point_.time, point_.time, point_.state,
                                                                   point_.parameters, point_.compartments, rng_)
                                                 : Firing{};
  if (firing.reaction == BracketedRejection::kNoFiringYet) {
    const double end = point_.time + firing.wait;
    point_.time = std::min(end > point_.time ? end : std::nextafter(point_.time, kInfinity), limit);
    exact_fresh_ = false;
    EndStep(point_.time == limit);
    return;
  }
  if (firing.reaction < 0) {
    NoFiringBefore(limit);
    return;
  }
  TakeFiring(firing, limit);
}

void TrajectoryEngine::NoFiringBefore(double limit) {
  point_.time = limit;
  exact_steps_left_ = 0;
  exact_fresh_ = false;
  EndStep(true);
}

void TrajectoryEngine::TakeFiring(const Firing& firing, double limit) {
  AdvanceClock(firing.wait, limit);
  AfterExactFiring(firing.reaction);
  EndStep(point_.time == limit);
}

void TrajectoryEngine::AdvanceClock(double wait, double limit) {
  double end = point_.time + wait;
  if (!(end > point_.time)) {
    end = std::nextafter(point_.time, kInfinity);  // a wait too short to move the clock
  }
  point_.time = std::min(end, limit);
  if (exact_steps_left_ > 0) {
    --exact_steps_left_;
  }
}

// A firing changes only its own reaction's entries; where that could take
// an amount below zero (a rate law positive without its reactants) or meets
// an amount never rounded, the constraint passes apply it. The next exact
// step of the run needs the propensities, or the bounds, taken up.
void TrajectoryEngine::AfterExactFiring(Eigen::Index reaction) {
  if (!exact_.Fire(point_.state, reaction)) {
    step_.Fire(point_.state, reaction);
    exact_fresh_ = false;
    return;
  }
  if (rejection_active_) {
    // Even at the end of a run: a next run of exact steps goes on from here.
    exact_fresh_ = rejection_.AfterFiring(reaction, point_.time, point_.state, point_.parameters, point_.compartments);
    return;
  }
  if (rule_.kind != StepKind::Exact && exact_steps_left_ == 0) {
    return;  // the run ends: the next step is selected afresh
  }
  RefreshAfterFiring(reaction);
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
    return (Watching() && Observe()) || events_.Pending(point_);
  });
}

void TrajectoryEngine::WatchLeap(double start, bool halves) {
  watch_.AfterLeap(point_, saved_state_, start, halves ? &half_firings_ : nullptr, leap_firings_,
                   step_.StoichData(), step_.StoichIndices(), step_.StoichIndptr());
}

// The propensities that may have changed are taken up: with the library's
// update_propensities, those of the firing's dependents and of the reactions
// that read the time (at the new clock); else every propensity is computed
// afresh and those that changed are taken up. Either way the dependents
// (whose reactants the firing may have changed) have their rates updated, so
// both give the same values bit for bit.
void TrajectoryEngine::RefreshAfterFiring(Eigen::Index reaction) {
  if (++refresh_ == 0) {  // the marks wrapped around: none may match by chance
    std::ranges::fill(touched_mark_, 0U);
    refresh_ = 1;
  }
  touched_.clear();
  for (const std::int32_t dependent : exact_.Dependents(reaction)) {
    touched_mark_[static_cast<std::size_t>(dependent)] = refresh_;
    touched_.push_back(dependent);
  }
  if (incremental_) {
    for (const std::int32_t j : timed_) {
      if (touched_mark_[static_cast<std::size_t>(j)] != refresh_) {
        touched_mark_[static_cast<std::size_t>(j)] = refresh_;
        touched_.push_back(j);
      }
    }
    functions_->update_propensities(static_cast<int>(touched_.size()), touched_.data(), point_.time,
                                    point_.state.data(), point_.parameters.data(), point_.compartments.data(),
                                    propensities_.data());
  } else {
    ComputePropensitiesInto(fresh_propensities_);
    for (Eigen::Index j = 0; j < fresh_propensities_.size(); ++j) {
      // NaN differs from itself: it is listed, and refused below.
      if (fresh_propensities_[j] != propensities_[j] &&
          touched_mark_[static_cast<std::size_t>(j)] != refresh_) {
        touched_mark_[static_cast<std::size_t>(j)] = refresh_;
        touched_.push_back(static_cast<std::int32_t>(j));
      }
    }
    propensities_.swap(fresh_propensities_);
  }
  for (const std::int32_t j : touched_) {
    if (!std::isfinite(propensities_[j])) {
      ThrowNotFinite(j);
    }
    rates_[j] = ExactRate(j);
  }
  exact_.Update(rates_, touched_);
  exact_fresh_ = true;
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
void TrajectoryEngine::ComputePropensities() { ComputePropensitiesInto(propensities_); }

void TrajectoryEngine::ComputePropensitiesInto(RealVector& values) const {
  if (functions_->propensities != nullptr) {
    functions_->propensities(point_.time, point_.state.data(), point_.parameters.data(), point_.compartments.data(),
                             values.data());
  } else {
    functions_->compute_propensities(point_.state.data(), point_.parameters.data(), point_.compartments.data(),
                                     values.data());
  }
}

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

double TrajectoryEngine::ExactRates() {
  double total = 0.0;
  for (Eigen::Index j = 0; j < propensities_.size(); ++j) {
    rates_[j] = ExactRate(j);
    total += rates_[j];
  }
  return total;
}

double TrajectoryEngine::ExactRate(Eigen::Index reaction_index) const {
  return FiringRate(propensities_[reaction_index], step_.StoichData(), step_.StoichIndices(),
                    step_.StoichIndptr(), reaction_index, point_.state.data());
}

// An event that fires ends a run of exact steps, so the next step is
// selected afresh.
bool TrajectoryEngine::FireEvents(double time) {
  return events_.Fire(time, point_, count_limits_, [this] {
    exact_fresh_ = false;
    if (rule_.kind != StepKind::Exact) {
      exact_steps_left_ = 0;
    }
  });
}

void TrajectoryEngine::WriteOutputs(double* row) const {
  if (functions_->outputs != nullptr) {
    functions_->outputs(point_.time, point_.state.data(), point_.parameters.data(), point_.compartments.data(), row);
  } else {
    std::ranges::copy(point_.state, row);
  }
}

}  // namespace kavrel
