#pragma once

#include "mersenne_twister.h"
#include "vectors.h"

namespace kavrel {

// The constrained tau-leap step of one reaction network: Poisson firings for
// every reaction, applied through the stoichiometry and rounded; when that
// would leave an amount below zero, the firings are lowered by a per-reaction
// cap, then by a budget that walks the reactions in index order, and the
// result is clamped at zero.
//
// The stoichiometry is held in compressed sparse column form: reaction j owns
// the entries k with stoich_indptr[j] <= k < stoich_indptr[j + 1], and entry k
// changes species stoich_indices[k] by stoich_data[k] per firing. The object
// owns it, the index of the reaction that owns each entry and the scratch of
// the step, all sized once at construction; a step allocates nothing.
//
// One object serves one thread at a time (the scratch is shared by its steps);
// threads that step the same network each hold a copy.
class TauLeapStep {
 public:
  // Throws std::invalid_argument unless the arrays form a stoichiometry of
  // n_species species: stoich_indptr starts at 0, never decreases and ends at
  // the number of entries, and every species index lies in [0, n_species).
  TauLeapStep(RealVector stoich_data, IndexVector stoich_indices, IndexVector stoich_indptr,
              Eigen::Index n_species);

  // How the firings of a step are counted: by PoissonSampler, whose count
  // stops at 2^31 - 1 (the simulator core's draws), or by PoissonCount, exact
  // for any mean up to 2^53 (the same draws below 2^31 - 2^20).
  enum class Counts { Sampler, Unbounded };

  // One step of length tau from `state` (n_species amounts), which receives
  // the new amounts. `propensities` (n_reactions values) are those at `state`;
  // reaction j fires Poisson(propensities[j] * tau) times before the
  // constraint passes, drawn from `rng` in reaction order.
  void Advance(RealVector& state, const RealVector& propensities, double tau, Mt19937& rng,
               Counts counts = Counts::Sampler);

  // One firing of `reaction` (in [0, n_reactions)) applied to `state` with the
  // same constraint passes as a step: a reaction that would take an amount
  // below zero does not fire, and nothing ends below zero.
  void Fire(RealVector& state, Eigen::Index reaction);

  [[nodiscard]] Eigen::Index SpeciesCount() const { return candidate_.size(); }
  [[nodiscard]] Eigen::Index ReactionCount() const { return firings_.size(); }
  [[nodiscard]] const RealVector& StoichData() const { return stoich_data_; }
  [[nodiscard]] const IndexVector& StoichIndices() const { return stoich_indices_; }
  [[nodiscard]] const IndexVector& StoichIndptr() const { return stoich_indptr_; }
  // The firings of the last step or firing, after the constraint passes.
  [[nodiscard]] const RealVector& Firings() const { return firings_; }

 private:
  // How BuildCandidate forms its sums: with -0.0 chosen by masks, plainly, or
  // plainly and without the rounding.
  enum class Sums { Masked, Plain, Whole };

  void IndexEntries();
  // Applies firings_ to `state` through the constraint passes.
  void ApplyFirings(RealVector& state);
  // The passes read `amounts`, the state the step starts from.
  [[nodiscard]] Sums SumsFor(const RealVector& amounts) const;
  // True when an amount is below zero. `holds_amounts`: candidate_ has the
  // bits of `amounts` already.
  bool BuildCandidate(const RealVector& amounts, Sums sums, bool holds_amounts = false);
  void ReactionCapPass(const RealVector& amounts);
  void SequentialReactantPass(const RealVector& amounts);

  RealVector stoich_data_;
  IndexVector stoich_indices_;
  IndexVector stoich_indptr_;
  // The reaction that owns each stoichiometry entry (IndexEntries).
  IndexVector entry_reactions_;
  bool finite_coefficients_ = true;  // every entry of stoich_data_ is finite
  bool whole_coefficients_ = true;   // ... and a whole number

  // Scratch: the firings of the step, the rounded candidate amounts and the
  // working amounts of SequentialReactantPass.
  RealVector firings_;
  RealVector candidate_;
  Sums candidate_sums_ = Sums::Masked;  // how candidate_ was last built
  RealVector work_amounts_;
};

}  // namespace kavrel
