#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "composition_rejection.h"
#include "exact_step.h"
#include "loaded_model.h"
#include "mersenne_twister.h"
#include "model_graphs.h"
#include "poisson_sampler.h"
#include "reaction_dependencies.h"
#include "stoichiometry.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// The selections of the next reaction that exact steps can use.
enum class ExactSelectionKind : std::uint8_t {
  // The direct method's running sum over the rates in index order (DirectMethod).
  Direct,
  // Composition-rejection over the rates (CompositionMethod).
  CompositionRejection,
  // The rejection-based method with species brackets (BracketedRejection),
  // with composition-rejection for a run whose start state it cannot take up.
  BracketedRejection,
};

// What the choice of a selection reads of a network.
struct ExactNetwork {
  Eigen::Index n_reactions = 0;
  // Whether the model lists, per reaction, the species its propensity reads
  // and whether it reads the time, and its library computes the propensities
  // of listed reactions (what the bracketed rejection's bounds need).
  bool reads_listed = false;
  bool reads_time = false;      // some propensity reads the time
  Eigen::Index n_monotone = 0;  // propensities known to be monotone
};

// The network of a model, for ChooseExactSelection.
[[nodiscard]] ExactNetwork ExactNetworkOf(const ModelData& data, const ModelFunctions& functions);

// The selection a network's exact steps use, from the network alone, so that
// a trajectory stays a function of its seed; the one place that holds the
// limits between them:
// - the bracketed rejection for more than 200 reactions, when the model lists
//   what each propensity reads, none reads the time, at least half are
//   monotone and the library computes listed propensities (its bounds need
//   all of these; on such networks a firing changes propensities that many
//   reactions read, which the bracketed rejection mostly does not evaluate);
// - else the direct method for at most 64 reactions, whose sum and search are
//   cheapest there;
// - else composition-rejection, in time independent of the network's size.
[[nodiscard]] ExactSelectionKind ChooseExactSelection(const ExactNetwork& network);

// The direct method's selection (Gillespie, 1977): one uniform U, and the
// first reaction whose running sum of the positive rates in index order
// passes U * total.
class DirectMethod {
 public:
  static void Assign(const RealVector& /*rates*/) {}
  static void Update(const RealVector& /*rates*/, std::span<const std::int32_t> /*reactions*/) {}
  // The sum of the rates, those not above zero counted as zero; infinite
  // when one is, NaN when one is NaN.
  static double Total(const RealVector& rates);
  template <Uint32Engine Engine>
  static Eigen::Index Select(Engine& rng, double total, const RealVector& rates) {
    const double chosen = UniformSource(rng) * total;
    Eigen::Index reaction = -1;
    double sum = 0.0;
    for (Eigen::Index j = 0; j < rates.size(); ++j) {
      const double rate = rates[j];
      if (rate > 0.0) {
        sum += rate;
        reaction = j;  // the last one with a rate, should rounding leave `chosen` above sum
        if (chosen < sum) {
          break;
        }
      }
    }
    return reaction;
  }
};

// Composition-rejection's selection (CompositionRejection) over the rates, in
// the calls of DirectMethod.
class CompositionMethod {
 public:
  explicit CompositionMethod(Eigen::Index n_reactions) : composition_(n_reactions) {}
  void Assign(const RealVector& rates) { composition_.Assign(rates); }
  void Update(const RealVector& rates, std::span<const std::int32_t> reactions) {
    for (const std::int32_t reaction : reactions) {
      composition_.Set(reaction, rates[reaction]);
    }
  }
  [[nodiscard]] double Total(const RealVector& /*rates*/) const { return composition_.Total(); }
  template <Uint32Engine Engine>
  Eigen::Index Select(Engine& rng, double total, const RealVector& /*rates*/) const {
    return composition_.Select(rng, total);
  }

 private:
  CompositionRejection composition_;
};

// What a run of exact steps keeps between firings over its rates: the
// reaction dependency graph, to recompute only the rates a firing can
// change, and the selection of the next reaction, the direct method's or
// composition-rejection's as ChooseExactSelection says for the network's size
// (a network the bracketed rejection serves uses composition-rejection here).
// Either draws one uniform (UniformSource) for the reaction,
// composition-rejection one more per rejected trial.
//
// A firing changes only its own reaction's stoichiometry entries (Fire): an
// exact step fires a reaction of positive rate, and a propensity that reads
// its reactants is positive only when they are there, so no amount goes below
// zero. A faulty rate law (positive without its reactants) is caught by the
// check of the entries the firing changes, and such a firing does not happen,
// as in the leap's constraint pass.
class ExactSelection {
 public:
  // Over the network of `graphs`, which must outlive the object: its
  // stoichiometry is read, not copied, and its dependency graph, shared by
  // every engine of the model, is taken by the first Assign, so that a
  // trajectory that never takes these steps does not build it: Assign throws
  // std::invalid_argument as ReactionDependencies.
  explicit ExactSelection(const ModelGraphs& graphs);

  // Takes up every rate, as at the start of a run of exact steps (and takes
  // the dependency graph the first time).
  void Assign(const RealVector& rates);
  // Takes up the new values of `reactions` (the dependents of a firing).
  void Update(const RealVector& rates, std::span<const std::int32_t> reactions) {
    if (composition_) {
      composition_->Update(rates, reactions);
    }
  }
  // The sum of the rates, those not above zero counted as zero; infinite
  // when one is, NaN when one is NaN (direct method only).
  [[nodiscard]] double Total(const RealVector& rates) const {
    return composition_ ? composition_->Total(rates) : DirectMethod::Total(rates);
  }
  // The reaction of the next firing, for `total` = Total(rates), finite and
  // above zero.
  template <Uint32Engine Engine>
  Eigen::Index Select(Engine& rng, double total, const RealVector& rates) const {
    return composition_ ? composition_->Select(rng, total, rates)
                        : DirectMethod::Select(rng, total, rates);
  }

  // The exact-step interface (ExactSelectionMethod). Uniforms from the
  // trajectory's stream, in this order: U1 for the wait, -log(1 - U1) / total,
  // then what Select draws for the reaction; only U1 when the wait passes the
  // horizon (the firing is then not needed).
  bool Start(const RealVector& rates, const TrajectoryPoint& /*point*/) {
    Assign(rates);
    return true;
  }
  Firing Next(double horizon, double total, const RealVector& rates,
              const TrajectoryPoint& /*point*/, Mt19937& rng) const;
  bool AfterFiring(Eigen::Index /*reaction*/, const RealVector& rates,
                   std::span<const std::int32_t> changed, const TrajectoryPoint& /*point*/) {
    Update(rates, changed);
    return true;
  }

  // Applies one firing of `reaction` to `state` through its own entries and
  // returns true; returns false, with `state` unchanged, when that would leave
  // a changed amount below zero, NaN or not whole, or the stoichiometry is not
  // whole: the caller then applies the firing with the leap's constraint
  // passes (TauLeapStep::Fire), whose result is the same where this one holds.
  bool Fire(RealVector& state, Eigen::Index reaction) const;

  // After an Assign (none before the first).
  [[nodiscard]] std::span<const std::int32_t> Dependents(Eigen::Index reaction) const {
    if (dependencies_ == nullptr) {
      return {};
    }
    return dependencies_->Dependents(reaction);
  }

 private:
  const ModelGraphs* graphs_;
  const ReactionDependencies* dependencies_ = nullptr;  // the model's, once taken
  Eigen::Index n_reactions_ = 0;
  // Engaged where ChooseExactSelection says composition-rejection; the
  // direct method, which holds nothing, otherwise.
  std::optional<CompositionMethod> composition_;
  const Stoichiometry* stoichiometry_;
  bool whole_ = true;   // every stoichiometry entry a finite whole number
  bool unique_ = true;  // no reaction lists a species twice
};

static_assert(ExactSelectionMethod<ExactSelection>);

}  // namespace kavrel
