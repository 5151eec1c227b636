#pragma once

#include <cstdint>

#include "vectors.h"

namespace kavrel {

// The stoichiometry of a reaction network in compressed sparse column form:
// reaction j owns the entries k with indptr[j] <= k < indptr[j + 1], and entry
// k changes species indices[k] by data[k] per firing.
//
// A value checked once, at construction, and immutable after it, so that the
// model, every engine of a run and every step of every thread share one
// (through std::shared_ptr<const Stoichiometry>) and index it without checks.
class Stoichiometry {
 public:
  // Throws std::invalid_argument unless the arrays form a stoichiometry of
  // n_species species: indptr starts at 0, never decreases and ends at the
  // number of entries, and every species index lies in [0, n_species).
  Stoichiometry(RealVector data, IndexVector indices, IndexVector indptr, Eigen::Index n_species);

  [[nodiscard]] const RealVector& Data() const { return data_; }
  [[nodiscard]] const IndexVector& Indices() const { return indices_; }
  [[nodiscard]] const IndexVector& Indptr() const { return indptr_; }
  // The reaction that owns each entry.
  [[nodiscard]] const IndexVector& EntryReactions() const { return entry_reactions_; }
  [[nodiscard]] Eigen::Index SpeciesCount() const { return n_species_; }
  [[nodiscard]] Eigen::Index ReactionCount() const { return indptr_.size() - 1; }
  // Every entry of Data() is finite; ... and a whole number.
  [[nodiscard]] bool FiniteCoefficients() const { return finite_coefficients_; }
  [[nodiscard]] bool WholeCoefficients() const { return whole_coefficients_; }

 private:
  RealVector data_;
  IndexVector indices_;
  IndexVector indptr_;
  IndexVector entry_reactions_;
  Eigen::Index n_species_ = 0;
  bool finite_coefficients_ = true;
  bool whole_coefficients_ = true;
};

}  // namespace kavrel
