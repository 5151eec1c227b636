#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vectors.h"

namespace kavrel {

// The reaction dependency graph of an exact simulation (Gibson and Bruck,
// 2000): a firing of reaction k changes the species of its stoichiometry
// entries with a nonzero change, C_k; reaction j depends on k when its
// propensity reads a species in C_k. The species a propensity reads are given
// per reaction, with what it reads through assignment rules already included.
// After a firing of k only the propensities of Dependents(k) can differ from
// their values before it.
//
// Held in compressed sparse rows: the dependents of each reaction are sorted
// and listed once. A reaction that changes a species its own propensity reads
// is among its own dependents.
class ReactionDependencies {
 public:
  // The stoichiometry in compressed sparse column form (as TauLeapStep holds
  // it) and the species each reaction reads, in compressed sparse rows:
  // reaction j reads read_indices[read_indptr[j] .. read_indptr[j + 1]).
  // Throws std::invalid_argument unless both describe n_reactions reactions
  // (stoich_indptr.size() - 1) of n_species species: each pointer array
  // starts at 0, never decreases and ends at its entry count, and every
  // species index lies in [0, n_species).
  ReactionDependencies(const RealVector& stoich_data, const IndexVector& stoich_indices,
                       const IndexVector& stoich_indptr, std::span<const std::int32_t> read_indices,
                       std::span<const std::int32_t> read_indptr, Eigen::Index n_species);

  // The reactions whose propensity a firing of `reaction` can change; the
  // caller passes an index in [0, ReactionCount()).
  [[nodiscard]] std::span<const std::int32_t> Dependents(Eigen::Index reaction) const {
    const auto first = static_cast<std::size_t>(indptr_[static_cast<std::size_t>(reaction)]);
    const auto last = static_cast<std::size_t>(indptr_[static_cast<std::size_t>(reaction) + 1]);
    return std::span<const std::int32_t>(indices_).subspan(first, last - first);
  }

  [[nodiscard]] Eigen::Index ReactionCount() const {
    return static_cast<Eigen::Index>(indptr_.size()) - 1;
  }
  // The number of (reaction, dependent) pairs.
  [[nodiscard]] std::int64_t EdgeCount() const {
    return static_cast<std::int64_t>(indices_.size());
  }

 private:
  std::vector<std::int32_t> indices_;
  std::vector<std::int32_t> indptr_;
};

}  // namespace kavrel
