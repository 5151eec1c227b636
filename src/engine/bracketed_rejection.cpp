#include "bracketed_rejection.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace kavrel {
namespace {

// A bracket reaches this fraction of the amount on either side of it, and at
// least kMinWidth (measured on the receptor networks of the benchmark: narrower
// brackets are left more often, wider ones reject more trials).
constexpr double kBracketShare = 0.2;
constexpr double kMinWidth = 1.0;

// The reads of the exactly held reactions alone, for their dependency graph.
std::vector<std::int32_t> HeldIndptr(std::span<const std::int32_t> read_indptr,
                                     const std::vector<std::uint8_t>& monotone) {
  std::vector<std::int32_t> indptr{0};
  for (std::size_t j = 0; j + 1 < read_indptr.size(); ++j) {
    const std::int32_t count = monotone[j] != 0 ? 0 : read_indptr[j + 1] - read_indptr[j];
    indptr.push_back(indptr.back() + count);
  }
  return indptr;
}

std::vector<std::int32_t> HeldIndices(std::span<const std::int32_t> read_indices,
                                      std::span<const std::int32_t> read_indptr,
                                      const std::vector<std::uint8_t>& monotone) {
  std::vector<std::int32_t> indices;
  for (std::size_t j = 0; j + 1 < read_indptr.size(); ++j) {
    if (monotone[j] == 0) {
      indices.insert(indices.end(), read_indices.begin() + read_indptr[j],
                     read_indices.begin() + read_indptr[j + 1]);
    }
  }
  return indices;
}

std::vector<std::uint8_t> MonotoneFlags(const ModelData& data) {
  auto flags = data.propensity_monotone;
  flags.resize(static_cast<std::size_t>(data.n_reactions), 0);
  return flags;
}

}  // namespace

RateReads RateReadsOf(const ModelData& data) {
  const RealVector& stoich_data = data.stoichiometry->Data();
  const IndexVector& stoich_indices = data.stoichiometry->Indices();
  const IndexVector& stoich_indptr = data.stoichiometry->Indptr();
  const Eigen::Index n_reactions = stoich_indptr.size() - 1;
  const bool reads_known = std::cmp_equal(data.propensity_reads.size(), n_reactions);
  RateReads result;
  std::vector<std::int32_t> reads;
  for (Eigen::Index j = 0; j < n_reactions; ++j) {
    reads.clear();
    if (reads_known) {
      reads = data.propensity_reads[static_cast<std::size_t>(j)];
    }
    for (Eigen::Index entry = stoich_indptr[j]; entry < stoich_indptr[j + 1]; ++entry) {
      if (stoich_data[entry] < 0.0) {
        reads.push_back(stoich_indices[entry]);
      }
    }
    std::ranges::sort(reads);
    const auto unique = std::ranges::unique(reads);
    reads.erase(unique.begin(), unique.end());
    result.indices.insert(result.indices.end(), reads.begin(), reads.end());
    result.indptr.push_back(static_cast<std::int32_t>(result.indices.size()));
  }
  return result;
}

BracketedRejection::BracketedRejection(const ModelData& data, const ModelFunctions& functions,
                                       std::span<const std::int32_t> read_indices,
                                       std::span<const std::int32_t> read_indptr)
    : data_(&data),
      functions_(&functions),
      usable_(ChooseExactSelection(ExactNetworkOf(data, functions)) ==
              ExactSelectionKind::BracketedRejection),
      composition_(0) {
  if (!usable_) {
    return;  // nothing is built for a network that never uses this selection
  }
  monotone_ = MonotoneFlags(data);
  held_dependents_.emplace(data.stoichiometry->Data(), data.stoichiometry->Indices(),
                           data.stoichiometry->Indptr(),
                           HeldIndices(read_indices, read_indptr, monotone_),
                           HeldIndptr(read_indptr, monotone_), data.initial_state.size());
  composition_ = CompositionRejection(data.n_reactions);
  const auto n_reactions = static_cast<std::size_t>(data.n_reactions);
  const auto n_species = static_cast<std::size_t>(data.initial_state.size());
  // The monotone readers of each species.
  reader_indptr_.assign(n_species + 1, 0);
  for (std::size_t j = 0; j < n_reactions; ++j) {
    if (monotone_[j] != 0) {
      for (std::int32_t k = read_indptr[j]; k < read_indptr[j + 1]; ++k) {
        ++reader_indptr_[static_cast<std::size_t>(read_indices[static_cast<std::size_t>(k)]) + 1];
      }
    }
  }
  std::partial_sum(reader_indptr_.begin(), reader_indptr_.end(), reader_indptr_.begin());
  readers_.resize(static_cast<std::size_t>(reader_indptr_.back()));
  std::vector<std::int32_t> next(reader_indptr_.begin(), reader_indptr_.end() - 1);
  for (std::size_t j = 0; j < n_reactions; ++j) {
    if (monotone_[j] != 0) {
      for (std::int32_t k = read_indptr[j]; k < read_indptr[j + 1]; ++k) {
        const auto species = static_cast<std::size_t>(read_indices[static_cast<std::size_t>(k)]);
        readers_[static_cast<std::size_t>(next[species]++)] = static_cast<std::int32_t>(j);
      }
    }
  }
  bounds_.assign(n_reactions, Bounds{});
  upper_.setZero(data.n_reactions);
  low_state_.setZero(data.initial_state.size());
  high_state_.setZero(data.initial_state.size());
  propensities_.setZero(data.n_reactions);
  low_propensities_.setZero(data.n_reactions);
  high_propensities_.setZero(data.n_reactions);
  mark_.assign(n_reactions, 0);
}

double BracketedRejection::PropensityNow(Eigen::Index reaction, const TrajectoryPoint& point) {
  const auto one = static_cast<std::int32_t>(reaction);
  functions_->update_propensities(1, &one, point.time, point.state.data(), point.parameters.data(),
                                  point.compartments.data(), propensities_.data());
  return propensities_[reaction];
}

void BracketedRejection::Bracket(Eigen::Index species, double amount) {
  const double width =
      amount == 0.0 ? 0.0 : std::max(std::floor(kBracketShare * amount), kMinWidth);
  low_state_[species] = std::max(amount - width, 0.0);
  high_state_[species] = amount + width;
}

bool BracketedRejection::Start(const RealVector& rates, const TrajectoryPoint& point) {
  const double time = point.time;
  const RealVector& state = point.state;
  const RealVector& parameters = point.parameters;
  const RealVector& compartments = point.compartments;
  for (Eigen::Index species = 0; species < state.size(); ++species) {
    const double amount = state[species];
    if (!(amount >= 0.0) || !std::isfinite(amount) || amount != std::floor(amount)) {
      return false;
    }
    Bracket(species, amount);
  }
  functions_->propensities(time, low_state_.data(), parameters.data(), compartments.data(),
                           low_propensities_.data());
  functions_->propensities(time, high_state_.data(), parameters.data(), compartments.data(),
                           high_propensities_.data());
  for (Eigen::Index j = 0; j < rates.size(); ++j) {
    Bounds& bounds = bounds_[static_cast<std::size_t>(j)];
    if (monotone_[static_cast<std::size_t>(j)] == 0) {
      bounds = {.lower = rates[j], .upper = rates[j]};
    } else if (!SetBounds(j)) {
      return false;
    }
    upper_[j] = bounds.upper;
  }
  composition_.Assign(upper_);
  return !composition_.Infinite();
}

bool BracketedRejection::AfterFiring(Eigen::Index reaction, const RealVector& /*rates*/,
                                     std::span<const std::int32_t> /*changed*/,
                                     const TrajectoryPoint& point) {
  const double time = point.time;
  const RealVector& state = point.state;
  const RealVector& parameters = point.parameters;
  const RealVector& compartments = point.compartments;
  if (!held_dependents_) {
    return false;  // not a network this selection serves (Usable)
  }
  const std::span<const std::int32_t> held = held_dependents_->Dependents(reaction);
  if (!held.empty()) {
    functions_->update_propensities(static_cast<int>(held.size()), held.data(), time, state.data(),
                                    parameters.data(), compartments.data(), propensities_.data());
    for (const std::int32_t j : held) {
      if (!std::isfinite(propensities_[j])) {
        return false;
      }
      const double rate = FiringRate(propensities_[j], data_->stoichiometry->Data(),
                                     data_->stoichiometry->Indices(),
                                     data_->stoichiometry->Indptr(), j, state.data());
      bounds_[static_cast<std::size_t>(j)] = {.lower = rate, .upper = rate};
      composition_.Set(j, rate);
    }
  }
  if (++round_ == 0) {  // the marks wrapped around: none may match by chance
    std::ranges::fill(mark_, 0U);
    round_ = 1;
  }
  marked_.clear();
  const IndexVector& indptr = data_->stoichiometry->Indptr();
  for (Eigen::Index entry = indptr[reaction]; entry < indptr[reaction + 1]; ++entry) {
    const Eigen::Index species = data_->stoichiometry->Indices()[entry];
    const double amount = state[species];
    if (amount >= low_state_[species] && amount <= high_state_[species]) {
      continue;
    }
    Bracket(species, amount);
    const auto first = static_cast<std::size_t>(reader_indptr_[static_cast<std::size_t>(species)]);
    const auto last =
        static_cast<std::size_t>(reader_indptr_[static_cast<std::size_t>(species) + 1]);
    for (std::size_t k = first; k < last; ++k) {
      const std::int32_t j = readers_[k];
      if (mark_[static_cast<std::size_t>(j)] != round_) {
        mark_[static_cast<std::size_t>(j)] = round_;
        marked_.push_back(j);
      }
    }
  }
  return marked_.empty() || Rebound(time, parameters, compartments);
}

bool BracketedRejection::Rebound(double time, const RealVector& parameters,
                                 const RealVector& compartments) {
  const auto count = static_cast<int>(marked_.size());
  functions_->update_propensities(count, marked_.data(), time, low_state_.data(), parameters.data(),
                                  compartments.data(), low_propensities_.data());
  functions_->update_propensities(count, marked_.data(), time, high_state_.data(),
                                  parameters.data(), compartments.data(),
                                  high_propensities_.data());
  for (const std::int32_t j : marked_) {
    if (!SetBounds(j)) {
      return false;
    }
    composition_.Set(j, bounds_[static_cast<std::size_t>(j)].upper);
  }
  return !composition_.Infinite();
}

bool BracketedRejection::SetBounds(Eigen::Index reaction) {
  const double low = low_propensities_[reaction];
  const double high = high_propensities_[reaction];
  if (!std::isfinite(low) || !std::isfinite(high)) {
    return false;
  }
  Bounds& bounds = bounds_[static_cast<std::size_t>(reaction)];
  bounds = {
      .lower = FiringRate(low, data_->stoichiometry->Data(), data_->stoichiometry->Indices(),
                          data_->stoichiometry->Indptr(), reaction, low_state_.data()),
      .upper = FiringRate(high, data_->stoichiometry->Data(), data_->stoichiometry->Indices(),
                          data_->stoichiometry->Indptr(), reaction, high_state_.data()),
  };
  // A rate law not monotone after all: the direct method serves the run.
  return bounds.lower <= bounds.upper;
}

}  // namespace kavrel
