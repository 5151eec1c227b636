#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "composition_rejection.h"
#include "exact_selection.h"
#include "exact_step.h"
#include "loaded_model.h"
#include "mersenne_twister.h"
#include "model_graphs.h"
#include "poisson_sampler.h"
#include "reaction_dependencies.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// Exact steps by the rejection-based SSA with species brackets (Thanh,
// Priami and Zunino, J. Chem. Phys. 141, 134116, 2014), with
// composition-rejection (CompositionRejection) over the upper bounds, for
// large networks whose firings each change propensities that many reactions
// read.
//
// Every species amount x has a bracket [lo, hi] around it: x -+ w with
// w = max(floor(x / 5), m) (0 where x is 0), lo at least 0, where the
// species' minimum width m >= 1 grows with the cube root of the number of
// reactions that read it (TakeMinimumWidths). A reaction whose
// propensity is monotone (ModelData::propensity_monotone: nondecreasing in
// every species it reads, wherever it is above zero) has the bounds
// lower = rate(lo) <= rate(x) <= upper = rate(hi), its rate evaluated with
// every species it reads at the bracket's lower or upper end; the rate is the
// propensity, counted as zero when not above zero or when the amounts of the
// reaction's reactants are too few for one firing, as in the direct method,
// and so is itself nondecreasing. The other reactions are held exactly
// (lower = upper = their rate) and updated after each firing that changes a
// species they read (the reaction dependency graph, ReactionDependencies).
//
// A trial draws a waiting time from the exponential distribution of rate
// B = sum of the upper bounds, a candidate j with probability upper_j / B, and
// accepts it with probability rate_j / upper_j: first against lower_j, and
// only when that does not decide, by evaluating its propensity at the current
// amounts. A rejected trial changes nothing but the clock; the firings are
// those of a Poisson process of rate B thinned to rate_j, exactly the direct
// method's process. After a firing, only the species whose amounts left their
// brackets (or fell to zero, for a minimum width of 1) get new brackets, and
// only the reactions that read them new bounds:
// a firing costs time independent of the network's size while amounts stay
// within their brackets.
//
// Uniforms from the trajectory's stream (UniformSource), per trial in this
// order: U1 for the wait (the firing's wait is -log of the product of (1 - U1)
// over its trials, divided by B, the sum of their waits); what composition-rejection draws
// for the candidate (one for the group, one per trial within it); U3 for the
// acceptance (accepted when U3 * upper_j < lower_j, else when U3 * upper_j <
// rate_j; a reaction held exactly is accepted without a test). Only U1 is
// drawn for the trial whose wait passes the horizon.
//
// Rate laws that read the time are not bounded this way: a model with one
// does not use this selection (ChooseExactSelection). One object serves one
// trajectory at a time. It implements the exact-step interface
// (ExactSelectionMethod).
class BracketedRejection {
 public:
  // `data`, `functions` and `graphs` (the model's, whose bracketed tables
  // every engine shares, taken by the first Start) must outlive the object.
  BracketedRejection(const ModelData& data, const ModelFunctions& functions,
                     const ModelGraphs& graphs);

  // Whether the model uses this selection for its exact steps
  // (ChooseExactSelection). The object of a model it does not serve holds
  // nothing and must not be used.
  [[nodiscard]] bool Usable() const { return usable_; }

  // Takes up the state: new brackets around every amount of `point`, the
  // bounds of the monotone reactions, and `rates` (the exact rates there) for
  // the others. Returns false when this selection cannot serve the state: an
  // amount that is not whole and non-negative, or a bound that is not finite.
  // Throws std::invalid_argument as ReactionDependencies when the model's
  // tables cannot be built.
  bool Start(const RealVector& rates, const TrajectoryPoint& point);

  // The sum of the upper bounds.
  [[nodiscard]] double Total(const RealVector& /*rates*/) const { return composition_.Total(); }

  // Rejected trials in a row after which Next returns kNoFiringYet: no firing
  // within the firing's wait, after which the caller takes the state up
  // afresh (as exact as going on, since the trials have no memory). So the
  // upper bounds of reactions that cannot fire at all (too few reactants for
  // one firing, within brackets where they could) do not hold a trajectory in
  // trials until its next sample time.
  static constexpr int kMaxRejections = 256;

  // The next firing before `horizon` (reaction -1 when none comes before it),
  // with its wait from now: trials as described above, at the amounts of
  // `point`. `total` is Total(), finite and above zero.
  template <Uint32Engine Engine>
  Firing Next(double horizon, double total, const RealVector& /*rates*/,
              const TrajectoryPoint& point, Engine& rng) {
    // The waits of the trials sum to -log(P) / total, P the product of their
    // (1 - U1): one logarithm per firing. P is folded into `spent` (the sum so
    // far) before it could underflow; the horizon is passed once
    // spent - log(P) reaches total * horizon, that is once P falls to `floor`.
    const double reach = total * horizon;
    double spent = 0.0;
    double product = 1.0;
    double floor = Floor(reach);
    for (int rejected = 0;; ++rejected) {
      product *= 1.0 - UniformSource(rng);
      if (!(product > floor)) {
        return {.wait = horizon, .reaction = -1};
      }
      const Eigen::Index candidate = composition_.Select(rng, total);
      const Bounds& bounds = bounds_[static_cast<std::size_t>(candidate)];
      const double scaled = UniformSource(rng) * bounds.upper;
      // No rate here reads the time (Usable): the time of the trial does not matter.
      if (bounds.lower >= bounds.upper || scaled < bounds.lower ||
          scaled < FiringRate(PropensityNow(candidate, point), *data_->stoichiometry, candidate,
                              point.state.data())) {
        return {.wait = (spent - std::log(product)) / total, .reaction = candidate};
      }
      if (rejected == kMaxRejections) {
        return {.wait = (spent - std::log(product)) / total, .reaction = kNoFiringYet};
      }
      if (product < 0x1p-600) {
        spent -= std::log(product);
        product = 1.0;
        floor = Floor(reach - spent);
      }
    }
  }

  // After a firing of `reaction` applied to point.state through its own
  // entries: new rates for the exactly held reactions that depend on it, new
  // brackets and bounds where an amount left its bracket (`changed` is not
  // read: this selection evaluates the propensities it needs). Returns false
  // when a rate or bound is not finite: the caller then takes the state up
  // afresh.
  bool AfterFiring(Eigen::Index reaction, const RealVector& rates,
                   std::span<const std::int32_t> changed, const TrajectoryPoint& point);

 private:
  // exp(-reach), without the slow path of an underflow.
  static double Floor(double reach) { return reach < 740.0 ? std::exp(-reach) : 0.0; }
  // The propensity of `reaction` at `point`, computed now.
  double PropensityNow(Eigen::Index reaction, const TrajectoryPoint& point);
  void Bracket(Eigen::Index species, double amount);
  // min_width_ from the number of readers of each species (tables_).
  void TakeMinimumWidths();
  // New bounds of the reactions in marked_ from the bracket ends; false when
  // one is not finite where the reaction can fire.
  bool Rebound(double time, const RealVector& parameters, const RealVector& compartments);
  // The propensities of `reactions` at `state` into `propensities` (the
  // others left as they are).
  void Evaluate(std::span<const std::int32_t> reactions, double time, const RealVector& state,
                const RealVector& parameters, const RealVector& compartments,
                RealVector& propensities) const;
  // The bounds of a monotone reaction from low_propensities_ and
  // high_propensities_; false when one is not finite or they are out of order.
  bool SetBounds(Eigen::Index reaction);

  const ModelData* data_;
  const ModelFunctions* functions_;
  const ModelGraphs* graphs_;
  bool usable_ = false;
  const BracketedTables* tables_ = nullptr;  // the model's, once taken
  CompositionRejection composition_;
  struct Bounds {
    double lower = 0.0;
    double upper = 0.0;
  };
  std::vector<Bounds> bounds_;        // by reaction
  RealVector upper_;                  // by reaction, as composition_ takes them up
  std::vector<double> min_width_;     // by species, once tables_ are taken
  RealVector low_state_;              // the lower end of every species' bracket
  RealVector high_state_;             // ... and the upper end
  RealVector propensities_;           // scratch: propensities at the current amounts
  RealVector low_propensities_;       // ... at the lower ends
  RealVector high_propensities_;      // ... at the upper ends
  std::vector<std::int32_t> marked_;  // reactions to take up
  // ... of which those that can fire at the lower and at the upper ends.
  std::vector<std::int32_t> at_low_;
  std::vector<std::int32_t> at_high_;
  std::vector<std::uint32_t> mark_;  // by reaction: the round that listed it
  std::uint32_t round_ = 0;
};

static_assert(ExactSelectionMethod<BracketedRejection>);

}  // namespace kavrel
