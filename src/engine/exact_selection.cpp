#include "exact_selection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavrel {

ExactSelection::ExactSelection(const RealVector& stoich_data, const IndexVector& stoich_indices,
                               const IndexVector& stoich_indptr,
                               std::span<const std::int32_t> read_indices,
                               std::span<const std::int32_t> read_indptr, Eigen::Index n_species)
    : read_indices_(read_indices.begin(), read_indices.end()),
      read_indptr_(read_indptr.begin(), read_indptr.end()),
      n_species_(n_species),
      composition_(stoich_indptr.size() - 1),
      stoich_data_(stoich_data),
      stoich_indices_(stoich_indices),
      stoich_indptr_(stoich_indptr),
      linear_(stoich_indptr.size() - 1 <= kLinearLimit),
      whole_(stoich_data.array().isFinite().all() &&
             (stoich_data.array() == stoich_data.array().round()).all()) {
  // The stoichiometry's checks now (a graph without reads: no edges), the
  // reads' when the graph is built.
  const std::vector<std::int32_t> no_reads(
      static_cast<std::size_t>(std::max<Eigen::Index>(stoich_indptr.size(), 1)), 0);
  static_cast<void>(
      ReactionDependencies(stoich_data, stoich_indices, stoich_indptr, {}, no_reads, n_species));
  // Whether every reaction lists each species once.
  std::vector<Eigen::Index> seen(static_cast<std::size_t>(n_species), -1);
  for (Eigen::Index reaction = 0; reaction + 1 < stoich_indptr.size(); ++reaction) {
    for (Eigen::Index entry = stoich_indptr[reaction]; entry < stoich_indptr[reaction + 1];
         ++entry) {
      Eigen::Index& last = seen[static_cast<std::size_t>(stoich_indices[entry])];
      unique_ = unique_ && last != reaction;
      last = reaction;
    }
  }
}

void ExactSelection::Assign(const RealVector& propensities) {
  if (propensities.size() != composition_.ReactionCount()) {
    throw std::invalid_argument(std::to_string(propensities.size()) + " propensities for " +
                                std::to_string(composition_.ReactionCount()) + " reactions");
  }
  if (!dependencies_) {
    dependencies_.emplace(stoich_data_, stoich_indices_, stoich_indptr_, read_indices_,
                          read_indptr_, n_species_);
    read_indices_ = {};
    read_indptr_ = {};
  }
  if (!linear_) {
    composition_.Assign(propensities);
  }
}

void ExactSelection::Update(const RealVector& propensities,
                            std::span<const std::int32_t> reactions) {
  if (!linear_) {
    for (const std::int32_t reaction : reactions) {
      composition_.Set(reaction, propensities[reaction]);
    }
  }
}

double ExactSelection::Total(const RealVector& propensities) const {
  if (!linear_) {
    return composition_.Total();
  }
  double total = 0.0;
  for (const double propensity : propensities) {
    // NaN passes through the sum; values not above zero count as zero.
    total += propensity <= 0.0 ? 0.0 : propensity;
  }
  return total;
}

bool ExactSelection::Fire(RealVector& state, Eigen::Index reaction) const {
  if (!whole_) {
    return false;
  }
  const Eigen::Index first = stoich_indptr_[reaction];
  const Eigen::Index last = stoich_indptr_[reaction + 1];
  for (Eigen::Index entry = first; entry < last; ++entry) {
    double amount = state[stoich_indices_[entry]] + stoich_data_[entry];
    if (!unique_) {  // a species with several entries in one reaction: their sum counts
      for (Eigen::Index other = first; other < last; ++other) {
        if (other != entry && stoich_indices_[other] == stoich_indices_[entry]) {
          amount += stoich_data_[other];
        }
      }
    }
    // Below zero, NaN or not whole (as only an amount never rounded can be): the
    // constraint passes decide, and round every amount.
    if (!(amount >= 0.0) || amount != std::round(amount)) {
      return false;
    }
  }
  for (Eigen::Index entry = first; entry < last; ++entry) {
    state[stoich_indices_[entry]] += stoich_data_[entry];
  }
  return true;
}

}  // namespace kavrel
