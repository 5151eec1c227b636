#pragma once

#include <memory>
#include <stdexcept>

#include "mersenne_twister.h"
#include "stoichiometry.h"
#include "vectors.h"

namespace kavrel {

// Thrown by TauLeapStep::Advance when a reaction's expected number of firings
// in the step is above 2^53 (or infinite): float64 no longer holds every count
// there, so no count drawn could be exact. Nothing has changed the amounts.
class UncountableFirings : public std::overflow_error {
 public:
  UncountableFirings(Eigen::Index reaction, double mean);
  [[nodiscard]] Eigen::Index Reaction() const { return reaction_; }
  [[nodiscard]] double Mean() const { return mean_; }

 private:
  Eigen::Index reaction_;
  double mean_;
};

// The constrained tau-leap step of one reaction network: Poisson firings for
// every reaction, applied through the stoichiometry and rounded; when that
// would leave an amount below zero, the firings are lowered by a per-reaction
// cap, then by a budget that walks the reactions in index order, and the
// result is clamped at zero.
//
// The step shares the network's Stoichiometry (immutable, checked once) and
// owns only its scratch, sized once at construction; a step allocates nothing.
//
// One object serves one thread at a time (the scratch is shared by its steps);
// threads that step the same network each hold a copy, which copies the
// scratch and shares the stoichiometry.
class TauLeapStep {
 public:
  // Throws std::invalid_argument for a null stoichiometry.
  explicit TauLeapStep(std::shared_ptr<const Stoichiometry> stoichiometry);
  // A step over a stoichiometry of its own, built from the arrays (see
  // Stoichiometry, whose checks throw std::invalid_argument).
  TauLeapStep(RealVector stoich_data, IndexVector stoich_indices, IndexVector stoich_indptr,
              Eigen::Index n_species);

  // One step of length tau from `state` (n_species amounts), which receives
  // the new amounts. `propensities` (n_reactions values) are those at `state`;
  // reaction j fires Poisson(propensities[j] * tau) times before the
  // constraint passes, drawn by PoissonCount from `rng` in reaction order:
  // PoissonSampler's draws, with counts from 2^31 - 1 up kept in full rather
  // than held there. Throws UncountableFirings, with `state` unchanged, for a
  // mean above 2^53.
  void Advance(RealVector& state, const RealVector& propensities, double tau, Mt19937& rng);

  // One step with the firings given (n_reactions whole counts or more) in
  // place of drawn ones: the constraint passes, rounding and clamp of Advance.
  void Apply(RealVector& state, const RealVector& firings);

  // One firing of `reaction` (in [0, n_reactions)) applied to `state` with the
  // same constraint passes as a step: a reaction that would take an amount
  // below zero does not fire, and nothing ends below zero.
  void Fire(RealVector& state, Eigen::Index reaction);

  [[nodiscard]] Eigen::Index SpeciesCount() const { return candidate_.size(); }
  [[nodiscard]] Eigen::Index ReactionCount() const { return firings_.size(); }
  [[nodiscard]] const RealVector& StoichData() const { return stoichiometry_->Data(); }
  [[nodiscard]] const IndexVector& StoichIndices() const { return stoichiometry_->Indices(); }
  [[nodiscard]] const IndexVector& StoichIndptr() const { return stoichiometry_->Indptr(); }
  // The firings of the last step or firing, after the constraint passes.
  [[nodiscard]] const RealVector& Firings() const { return firings_; }

 private:
  // How BuildCandidate forms its sums: with -0.0 chosen by masks, plainly, or
  // plainly and without the rounding.
  enum class Sums { Masked, Plain, Whole };

  // Applies firings_ to `state` through the constraint passes.
  void ApplyFirings(RealVector& state);
  // The passes read `amounts`, the state the step starts from.
  [[nodiscard]] Sums SumsFor(const RealVector& amounts) const;
  // True when an amount is below zero. `holds_amounts`: candidate_ has the
  // bits of `amounts` already.
  bool BuildCandidate(const RealVector& amounts, Sums sums, bool holds_amounts = false);
  void ReactionCapPass(const RealVector& amounts);
  void SequentialReactantPass(const RealVector& amounts);

  std::shared_ptr<const Stoichiometry> stoichiometry_;

  // Scratch: the firings of the step, the rounded candidate amounts and the
  // working amounts of SequentialReactantPass.
  RealVector firings_;
  RealVector candidate_;
  Sums candidate_sums_ = Sums::Masked;  // how candidate_ was last built
  RealVector work_amounts_;
};

}  // namespace kavrel
