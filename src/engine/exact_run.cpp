#include "exact_run.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "element_names.h"
#include "integrated_hazard.h"
#include "poisson_sampler.h"

namespace kavrel {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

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

}  // namespace

void PropensitiesAt(const ModelFunctions& functions, const TrajectoryPoint& point,
                    RealVector& values) {
  if (functions.propensities != nullptr) {
    functions.propensities(point.time, point.state.data(), point.parameters.data(),
                           point.compartments.data(), values.data());
  } else {
    functions.compute_propensities(point.state.data(), point.parameters.data(),
                                   point.compartments.data(), values.data());
  }
}

ExactRun::ExactRun(const LoadedModel& model, bool exact_only)
    : model_(&model),
      exact_only_(exact_only),
      selection_(model.Graphs()),
      rejection_(model.Data(), model.Functions(), model.Graphs()) {
  const ModelData& data = model.Data();
  const ModelFunctions& functions = model.Functions();
  const auto n_reactions = static_cast<std::size_t>(data.n_reactions);
  // Zeros where a faulty library leaves a value unwritten.
  rates_.setZero(data.n_reactions);
  fresh_propensities_.setZero(data.n_reactions);
  touched_mark_.assign(n_reactions, 0);
  run_length_ = static_cast<int>(
      std::clamp<std::int64_t>(std::int64_t{kExactRunPerReaction} * data.n_reactions, kExactRun,
                               std::numeric_limits<int>::max()));
  leap_firings_ = std::max(kExactFirings, data.n_reactions / kLeapCostInFirings);
  incremental_ = functions.update_propensities != nullptr &&
                 data.propensity_reads.size() == n_reactions &&
                 data.propensity_time.size() == n_reactions;
  // Without the timed library function no rate law sees the time; with it,
  // a model that does not say which propensities read the time may have any
  // read it.
  reads_time_.assign(n_reactions, 0);
  if (incremental_ || functions.propensities != nullptr) {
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
}

double ExactRun::TakeUp(const RealVector& propensities, const RealVector& state) {
  const ModelData& data = model_->Data();
  double total = 0.0;
  for (Eigen::Index j = 0; j < propensities.size(); ++j) {
    rates_[j] = FiringRate(propensities[j], *data.stoichiometry, j, state.data());
    total += rates_[j];
  }
  return total;
}

// The selection takes up the rates (leaps do not need it), and the wait
// their sum. The bracketed rejection serves a run when the network is one it
// serves and it can take up the state (whole amounts, finite bounds), and
// when some reaction can fire (with none, the clock goes to the limit).
bool ExactRun::Start(double limit, double total, TrajectoryPoint& point, RealVector& propensities,
                     TauLeapStep& step, Mt19937& rng) {
  if (bracketed_ && fresh_) {
    // The run before ended with a firing the bracketed selection took up, and
    // nothing has changed since: it goes on from there.
    return StepWith(rejection_, limit, point, propensities, step, rng);
  }
  bracketed_ = total > 0.0 && rejection_.Usable() && rejection_.Start(rates_, point);
  if (bracketed_) {
    return StepWith(rejection_, limit, point, propensities, step, rng);
  }
  selection_.Start(rates_, point);
  return Continue(limit, point, propensities, step, rng);
}

bool ExactRun::Continue(double limit, TrajectoryPoint& point, RealVector& propensities,
                        TauLeapStep& step, Mt19937& rng) {
  if (bracketed_) {
    return StepWith(rejection_, limit, point, propensities, step, rng);
  }
  if (!timed_.empty()) {
    return TimedStepTo(limit, point, propensities, step, rng);
  }
  return StepWith(selection_, limit, point, propensities, step, rng);
}

// One exact step from the clock by `method`'s next firing. A firing that would
// come at or after `limit` (the next sample or event time) does not happen:
// the clock moves to `limit`, where the state is taken up afresh, which is
// exact since the waiting time has no memory; the run of exact steps ends
// there. For the direct method and composition-rejection the wait is
// exponential with rate `total` = the sum of the rates and reaction j fires
// with probability rate_j / total; the bracketed rejection's wait is the sum
// of the waits of its trials.
template <ExactSelectionMethod Method>
bool ExactRun::StepWith(Method& method, double limit, TrajectoryPoint& point,
                        RealVector& propensities, TauLeapStep& step, Mt19937& rng) {
  const double total = method.Total(rates_);
  if (!(total > 0.0)) {
    return NoFiringBefore(limit, point);
  }
  const Firing firing = method.Next(limit - point.time, total, rates_, point, rng);
  if (firing.reaction == kNoFiringYet) {
    const double end = point.time + firing.wait;
    point.time = std::min(end > point.time ? end : std::nextafter(point.time, kInfinity), limit);
    fresh_ = false;
    return point.time == limit;
  }
  if (firing.reaction < 0) {
    return NoFiringBefore(limit, point);
  }
  return TakeFiring(firing, limit, point, propensities, step);
}

// An exact step where rate laws read the time. Between firings the amounts,
// parameters and sizes stay as they are, so the total rate a0(s) is a known
// function of the time alone, and the next firing is the first point of a
// Poisson process of intensity a0(s): it comes where the integral of a0 from
// the clock reaches E = -log(1 - U1) (CrossThreshold), and is of reaction j
// with probability a_j(t*) / a0(t*), chosen by the selection's draws at t*.
// So the uniforms per firing are those of the step without time: U1 for the
// threshold, then the selection's. A rate of zero now is no infinite wait:
// the integral goes on as far as the limit. When it stays below E up to the
// limit (a sample or event time) or up to where the search stopped, the
// clock moves there and the next step draws a new threshold. That is exact:
// given no firing up to a time s, the time still to wait is again that of an
// integrated hazard from s reaching a fresh exponential, since
// P(E > H(s) + h | E > H(s)) = exp(-h) whatever H(s) was.
bool ExactRun::TimedStepTo(double limit, TrajectoryPoint& point, RealVector& propensities,
                           TauLeapStep& step, Mt19937& rng) {
  const ModelData& data = model_->Data();
  const double total = selection_.Total(rates_);  // at the clock
  // -log(1 - U1), as in ExactSelection::Next.
  const double threshold = -std::log(1.0 - UniformSource(rng));
  auto rate = [this, &point, &propensities](double time) {
    return TimedTotal(time, point, propensities);
  };
  const HazardCrossing crossing = CrossThreshold(rate, point.time, total, limit, threshold);
  if (!crossing.reached) {
    if (!(crossing.time < limit)) {
      return NoFiringBefore(limit, point);
    }
    point.time = crossing.time;  // no firing up to here: drawn afresh from here
    fresh_ = false;
    return false;
  }
  point.time = std::min(std::max(crossing.time, std::nextafter(point.time, kInfinity)), limit);
  TimedTotal(point.time, point, propensities);
  for (const std::int32_t j : timed_) {
    propensities[j] = timed_propensities_[j];
    rates_[j] = FiringRate(propensities[j], *data.stoichiometry, j, point.state.data());
  }
  selection_.Update(rates_, timed_);
  const double now = selection_.Total(rates_);
  if (!(now > 0.0)) {
    // The integral met the threshold where the rate has just fallen to zero
    // (within the quadrature's tolerance): no reaction to fire here, and the
    // next step draws afresh.
    fresh_ = false;
    return point.time == limit;
  }
  if (steps_left_ > 0) {
    --steps_left_;
  }
  AfterFiring(selection_.Select(rng, now, rates_), point, propensities, step);
  return point.time == limit;
}

void ExactRun::TimedPropensitiesAt(double time, const TrajectoryPoint& point) {
  const ModelFunctions& functions = model_->Functions();
  if (incremental_) {
    functions.update_propensities(static_cast<int>(timed_.size()), timed_.data(), time,
                                  point.state.data(), point.parameters.data(),
                                  point.compartments.data(), timed_propensities_.data());
  } else {
    functions.propensities(time, point.state.data(), point.parameters.data(),
                           point.compartments.data(), timed_propensities_.data());
  }
}

// In index order, so that the sum is the same bit for bit whichever
// reactions the model lists as reading the time.
double ExactRun::TimedTotal(double time, TrajectoryPoint& point, RealVector& propensities) {
  const ModelData& data = model_->Data();
  TimedPropensitiesAt(time, point);
  double total = 0.0;
  for (Eigen::Index j = 0; j < rates_.size(); ++j) {
    if (reads_time_[static_cast<std::size_t>(j)] == 0) {
      total += rates_[j];
      continue;
    }
    const double propensity = timed_propensities_[j];
    if (!std::isfinite(propensity)) {
      point.time = time;  // named by the error, as the propensity is
      propensities[j] = propensity;
      ThrowNotFinite(model_->Data(), j, propensity, point.time, point.state);
    }
    total += FiringRate(propensity, *data.stoichiometry, j, point.state.data());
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
double ExactRun::TimeBound(double tau, double total, double tolerance,
                           const TrajectoryPoint& point) {
  constexpr int kTrials = 40;
  const ModelData& data = model_->Data();
  const double allowed = tolerance * total;
  if (!(allowed > 0.0)) {
    return 0.0;
  }
  if (!std::isfinite(tau)) {
    tau = std::max(1.0, std::abs(point.time));  // towards an infinite limit: a first trial
  }
  for (int trial = 0; trial < kTrials && tau > 0.0; ++trial) {
    double change = 0.0;
    for (const double at : {point.time + 0.5 * tau, point.time + tau}) {
      TimedPropensitiesAt(at, point);
      for (const std::int32_t j : timed_) {
        const double rate =
            FiringRate(timed_propensities_[j], *data.stoichiometry, j, point.state.data());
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

bool ExactRun::NoFiringBefore(double limit, TrajectoryPoint& point) {
  point.time = limit;
  steps_left_ = 0;
  fresh_ = false;
  return true;
}

bool ExactRun::TakeFiring(const Firing& firing, double limit, TrajectoryPoint& point,
                          RealVector& propensities, TauLeapStep& step) {
  AdvanceClock(firing.wait, limit, point);
  AfterFiring(firing.reaction, point, propensities, step);
  return point.time == limit;
}

void ExactRun::AdvanceClock(double wait, double limit, TrajectoryPoint& point) {
  double end = point.time + wait;
  if (!(end > point.time)) {
    end = std::nextafter(point.time, kInfinity);  // a wait too short to move the clock
  }
  point.time = std::min(end, limit);
  if (steps_left_ > 0) {
    --steps_left_;
  }
}

// A firing changes only its own reaction's entries; where that could take
// an amount below zero (a rate law positive without its reactants) or meets
// an amount never rounded, the constraint passes apply it. The next exact
// step of the run needs the propensities, or the bounds, taken up.
void ExactRun::AfterFiring(Eigen::Index reaction, TrajectoryPoint& point, RealVector& propensities,
                           TauLeapStep& step) {
  if (!selection_.Fire(point.state, reaction)) {
    step.Fire(point.state, reaction);
    fresh_ = false;
    return;
  }
  if (bracketed_) {
    // Even at the end of a run: a next run of exact steps goes on from here.
    fresh_ = rejection_.AfterFiring(reaction, rates_, {}, point);
    return;
  }
  if (!exact_only_ && steps_left_ == 0) {
    return;  // the run ends: the next step is selected afresh
  }
  Refresh(reaction, point, propensities);
}

// The propensities that may have changed are taken up: with the library's
// update_propensities, those of the firing's dependents and of the reactions
// that read the time (at the new clock); else every propensity is computed
// afresh and those that changed are taken up. Either way the dependents
// (whose reactants the firing may have changed) have their rates updated, so
// both give the same values bit for bit.
void ExactRun::Refresh(Eigen::Index reaction, const TrajectoryPoint& point,
                       RealVector& propensities) {
  const ModelData& data = model_->Data();
  if (++refresh_ == 0) {  // the marks wrapped around: none may match by chance
    std::ranges::fill(touched_mark_, 0U);
    refresh_ = 1;
  }
  touched_.clear();
  for (const std::int32_t dependent : selection_.Dependents(reaction)) {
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
    model_->Functions().update_propensities(static_cast<int>(touched_.size()), touched_.data(),
                                            point.time, point.state.data(), point.parameters.data(),
                                            point.compartments.data(), propensities.data());
  } else {
    PropensitiesAt(model_->Functions(), point, fresh_propensities_);
    for (Eigen::Index j = 0; j < fresh_propensities_.size(); ++j) {
      // NaN differs from itself: it is listed, and refused below.
      if (fresh_propensities_[j] != propensities[j] &&
          touched_mark_[static_cast<std::size_t>(j)] != refresh_) {
        touched_mark_[static_cast<std::size_t>(j)] = refresh_;
        touched_.push_back(static_cast<std::int32_t>(j));
      }
    }
    propensities.swap(fresh_propensities_);
  }
  for (const std::int32_t j : touched_) {
    if (!std::isfinite(propensities[j])) {
      ThrowNotFinite(model_->Data(), j, propensities[j], point.time, point.state);
    }
    rates_[j] = FiringRate(propensities[j], *data.stoichiometry, j, point.state.data());
  }
  fresh_ = selection_.AfterFiring(reaction, rates_, touched_, point);
}

}  // namespace kavrel
