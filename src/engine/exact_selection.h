#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "composition_rejection.h"
#include "mersenne_twister.h"
#include "poisson_sampler.h"
#include "reaction_dependencies.h"
#include "vectors.h"

namespace kavrel {

// What a run of exact steps keeps between firings: the reaction dependency
// graph, to recompute only the propensities a firing can change, and the
// selection of the next reaction, in time independent of the network's size
// on large networks.
//
// Selection: up to kLinearLimit reactions, the direct method's running sum
// over the propensities in index order (Gillespie, 1977), whose sum and
// search are cheapest there; above it, composition-rejection
// (CompositionRejection). Either draws one uniform (UniformSource) for the
// reaction, composition-rejection one more per rejected trial; which one is
// used depends on the network alone, so a trajectory stays a function of its
// seed.
//
// A firing changes only its own reaction's stoichiometry entries (Fire): an
// exact step fires a reaction of positive propensity, and a propensity that
// reads its reactants is positive only when they are there, so no amount goes
// below zero. A faulty rate law (positive without its reactants) is caught by
// the check of the entries the firing changes, and such a firing does not
// happen, as in the leap's constraint pass.
class ExactSelection {
 public:
  // Networks of at most this many reactions search in index order.
  static constexpr Eigen::Index kLinearLimit = 64;

  // The stoichiometry in compressed sparse columns (as TauLeapStep holds it)
  // and the species each reaction's propensity reads (compressed sparse rows,
  // rules included). The dependency graph is built by the first Assign, so
  // that a trajectory that never takes these steps does not pay for it:
  // Assign throws std::invalid_argument as ReactionDependencies.
  ExactSelection(const RealVector& stoich_data, const IndexVector& stoich_indices,
                 const IndexVector& stoich_indptr, std::span<const std::int32_t> read_indices,
                 std::span<const std::int32_t> read_indptr, Eigen::Index n_species);

  // Takes up every propensity, as at the start of a run of exact steps (and
  // builds the dependency graph the first time).
  void Assign(const RealVector& propensities);
  // Takes up the new values of `reactions` (the dependents of a firing).
  void Update(const RealVector& propensities, std::span<const std::int32_t> reactions);

  // The sum of the propensities, those not above zero counted as zero;
  // infinite when one is, NaN when one is NaN (linear search only).
  [[nodiscard]] double Total(const RealVector& propensities) const;

  // The reaction of the next firing, for `total` = Total(propensities),
  // finite and above zero.
  template <Uint32Engine Engine>
  Eigen::Index Select(Engine& rng, double total, const RealVector& propensities) const {
    if (!linear_) {
      return composition_.Select(rng, total);
    }
    const double chosen = UniformSource(rng) * total;
    Eigen::Index reaction = -1;
    double sum = 0.0;
    for (Eigen::Index j = 0; j < propensities.size(); ++j) {
      const double propensity = propensities[j];
      if (propensity > 0.0) {
        sum += propensity;
        reaction = j;  // the last one with a propensity, should rounding leave `chosen` above sum
        if (chosen < sum) {
          break;
        }
      }
    }
    return reaction;
  }

  // Applies one firing of `reaction` to `state` through its own entries and
  // returns true; returns false, with `state` unchanged, when that would leave
  // a changed amount below zero, NaN or not whole, or the stoichiometry is not
  // whole: the caller then applies the firing with the leap's constraint
  // passes (TauLeapStep::Fire), whose result is the same where this one holds.
  bool Fire(RealVector& state, Eigen::Index reaction) const;

  // After an Assign (none before the first).
  [[nodiscard]] std::span<const std::int32_t> Dependents(Eigen::Index reaction) const {
    if (!dependencies_.has_value()) {
      return {};
    }
    return dependencies_->Dependents(reaction);
  }

 private:
  std::optional<ReactionDependencies> dependencies_;
  std::vector<std::int32_t> read_indices_;  // until the graph is built
  std::vector<std::int32_t> read_indptr_;
  Eigen::Index n_species_ = 0;
  CompositionRejection composition_;
  RealVector stoich_data_;
  IndexVector stoich_indices_;
  IndexVector stoich_indptr_;
  bool linear_ = true;
  bool whole_ = true;   // every stoichiometry entry a finite whole number
  bool unique_ = true;  // no reaction lists a species twice
};

}  // namespace kavrel
