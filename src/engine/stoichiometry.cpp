#include "stoichiometry.h"

#include <stdexcept>
#include <utility>

namespace kavrel {
namespace {

void Require(bool holds, const char* message) {
  if (!holds) {
    throw std::invalid_argument(message);
  }
}

}  // namespace

Stoichiometry::Stoichiometry(RealVector data, IndexVector indices, IndexVector indptr,
                             Eigen::Index n_species)
    : data_(std::move(data)),
      indices_(std::move(indices)),
      indptr_(std::move(indptr)),
      n_species_(n_species) {
  const Eigen::Index entries = data_.size();
  Require(indices_.size() == entries, "stoich_data and stoich_indices size mismatch");
  Require(indptr_.size() >= 1 && indptr_[0] == 0 && indptr_[indptr_.size() - 1] == entries,
          "stoich CSC indptr is inconsistent with data length");
  for (const std::int32_t start : indptr_) {
    Require(start >= 0 && start <= entries,
            "stoich_indptr entries must lie between 0 and the number of stored entries");
  }
  for (Eigen::Index column = 1; column < indptr_.size(); ++column) {
    Require(indptr_[column - 1] <= indptr_[column], "stoich_indptr entries must be non-decreasing");
  }
  for (const std::int32_t row : indices_) {
    Require(row >= 0 && row < n_species,
            "stoich_indices entries must lie between 0 and n_species - 1");
  }
  // With indptr checked, every entry belongs to exactly one reaction, in
  // reaction order.
  entry_reactions_.resize(entries);
  for (Eigen::Index reaction = 0; reaction + 1 < indptr_.size(); ++reaction) {
    for (Eigen::Index entry = indptr_[reaction]; entry < indptr_[reaction + 1]; ++entry) {
      entry_reactions_[entry] = static_cast<std::int32_t>(reaction);
    }
  }
  finite_coefficients_ = data_.array().isFinite().all();
  whole_coefficients_ = finite_coefficients_ && (data_.array() == data_.array().round()).all();
}

}  // namespace kavrel
