#include "exact_selection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavrel {
namespace {

// The limits of ChooseExactSelection.
constexpr Eigen::Index kDirectLimit = 64;
constexpr Eigen::Index kBracketedAbove = 200;

}  // namespace

ExactNetwork ExactNetworkOf(const ModelData& data, const ModelFunctions& functions) {
  const auto n_reactions = static_cast<std::size_t>(data.n_reactions);
  return {
      .n_reactions = data.n_reactions,
      .reads_listed =
          functions.update_propensities != nullptr && functions.propensities != nullptr &&
          data.propensity_reads.size() == n_reactions && data.propensity_time.size() == n_reactions,
      .reads_time =
          std::ranges::any_of(data.propensity_time, [](std::uint8_t time) { return time != 0; }),
      .n_monotone = std::ranges::count_if(data.propensity_monotone,
                                          [](std::uint8_t flag) { return flag != 0; }),
  };
}

ExactSelectionKind ChooseExactSelection(const ExactNetwork& network) {
  if (network.n_reactions > kBracketedAbove && network.reads_listed && !network.reads_time &&
      2 * network.n_monotone >= network.n_reactions) {
    return ExactSelectionKind::BracketedRejection;
  }
  return network.n_reactions <= kDirectLimit ? ExactSelectionKind::Direct
                                             : ExactSelectionKind::CompositionRejection;
}

double DirectMethod::Total(const RealVector& rates) {
  double total = 0.0;
  for (const double rate : rates) {
    // NaN passes through the sum; values not above zero count as zero.
    total += rate <= 0.0 ? 0.0 : rate;
  }
  return total;
}

namespace {

std::optional<CompositionMethod> CompositionFor(Eigen::Index n_reactions) {
  if (ChooseExactSelection({.n_reactions = n_reactions}) == ExactSelectionKind::Direct) {
    return std::nullopt;
  }
  return CompositionMethod(n_reactions);
}

}  // namespace

ExactSelection::ExactSelection(const RealVector& stoich_data, const IndexVector& stoich_indices,
                               const IndexVector& stoich_indptr,
                               std::span<const std::int32_t> read_indices,
                               std::span<const std::int32_t> read_indptr, Eigen::Index n_species)
    : read_indices_(read_indices.begin(), read_indices.end()),
      read_indptr_(read_indptr.begin(), read_indptr.end()),
      n_species_(n_species),
      n_reactions_(stoich_indptr.size() - 1),
      composition_(CompositionFor(stoich_indptr.size() - 1)),
      stoich_data_(&stoich_data),
      stoich_indices_(&stoich_indices),
      stoich_indptr_(&stoich_indptr),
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

void ExactSelection::Assign(const RealVector& rates) {
  if (rates.size() != n_reactions_) {
    throw std::invalid_argument(std::to_string(rates.size()) + " propensities for " +
                                std::to_string(n_reactions_) + " reactions");
  }
  if (!dependencies_) {
    dependencies_.emplace(*stoich_data_, *stoich_indices_, *stoich_indptr_, read_indices_,
                          read_indptr_, n_species_);
    read_indices_ = {};
    read_indptr_ = {};
  }
  if (composition_) {
    composition_->Assign(rates);
  }
}

Firing ExactSelection::Next(double horizon, double total, const RealVector& rates,
                            const TrajectoryPoint& /*point*/, Mt19937& rng) const {
  Firing firing{.wait = -std::log1p(-UniformSource(rng)) / total, .reaction = -1};
  if (!(firing.wait < horizon)) {
    return firing;
  }
  firing.reaction = Select(rng, total, rates);
  return firing;
}

bool ExactSelection::Fire(RealVector& state, Eigen::Index reaction) const {
  if (!whole_) {
    return false;
  }
  const RealVector& data = *stoich_data_;
  const IndexVector& indices = *stoich_indices_;
  const Eigen::Index first = (*stoich_indptr_)[reaction];
  const Eigen::Index last = (*stoich_indptr_)[reaction + 1];
  for (Eigen::Index entry = first; entry < last; ++entry) {
    double amount = state[indices[entry]] + data[entry];
    if (!unique_) {  // a species with several entries in one reaction: their sum counts
      for (Eigen::Index other = first; other < last; ++other) {
        if (other != entry && indices[other] == indices[entry]) {
          amount += data[other];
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
    state[indices[entry]] += data[entry];
  }
  return true;
}

}  // namespace kavrel
