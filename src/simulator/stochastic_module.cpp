#include "stochastic_module.h"

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

namespace kavrel {
namespace {

// Count of a list as a 32-bit signed value, keeping its low 32 bits.
std::int32_t Low32(std::size_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
}

// n + 1 in 32-bit signed arithmetic, wrapping instead of overflowing.
std::int32_t WrappingIncrement(std::int32_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1U);
}

void Require(bool holds, const char* message) {
  if (!holds) {
    throw std::invalid_argument(message);
  }
}

}  // namespace

// rng_ starts at its default seed and is reseeded from std::random_device before any draw.
// NOLINTNEXTLINE(bugprone-random-generator-seed,cert-msc32-c,cert-msc51-cpp)
StochasticModule::StochasticModule(std::string cache_dir, IdList species_ids, IdList parameter_ids,
                                   IdList compartment_ids, RealVector initial_state,
                                   RealVector parameter_values, RealVector compartment_sizes,
                                   RealVector stoich_data, IndexVector stoich_indices,
                                   IndexVector stoich_indptr, std::int32_t n_species,
                                   std::int32_t n_reactions)
    : cache_dir_(std::move(cache_dir)),
      species_ids_(std::move(species_ids)),
      parameter_ids_(std::move(parameter_ids)),
      compartment_ids_(std::move(compartment_ids)),
      initial_state_(std::move(initial_state)),
      parameter_values_(std::move(parameter_values)),
      compartment_sizes_(std::move(compartment_sizes)),
      n_species_(n_species),
      n_reactions_(n_reactions),
      step_(ValidatedStep(std::move(stoich_data), std::move(stoich_indices),
                          std::move(stoich_indptr))),
      trajectory_(0, 0) {
  state_ = initial_state_;
  // Zeros, not indeterminate values, where a faulty library leaves a propensity unwritten.
  propensities_.setZero(n_reactions_);
  BuildRegistry();
  rng_.Seed(std::random_device{}());
  library_.Load(cache_dir_);
}

RealVector StochasticModule::Advance(double dt) {
  const UseScope use(in_use_);
  if (dt <= 0.0) {
    throw std::invalid_argument("advance dt must be positive");
  }
  TauLeap(dt);
  return state_;
}

void StochasticModule::TauLeap(double tau) {
  library_.PropensityEntry()(state_.data(), parameter_values_.data(), compartment_sizes_.data(),
                             propensities_.data());
  step_.Advance(state_, propensities_, tau, rng_);
}

// The consistency checks of construction, first failure reported. The seven
// size checks come first and in this order; the index checks that follow make
// every access of the step safe without per-access checks.
void StochasticModule::Validate(const RealVector& stoich_data, const IndexVector& stoich_indices,
                                const IndexVector& stoich_indptr) const {
  const auto entries = stoich_data.size();
  Require(std::cmp_equal(initial_state_.size(), species_ids_.size()),
          "initial_state size must match species_ids");
  Require(std::cmp_equal(parameter_values_.size(), parameter_ids_.size()),
          "parameter_values size must match parameter_ids");
  Require(std::cmp_equal(compartment_sizes_.size(), compartment_ids_.size()),
          "compartment_sizes size must match compartment_ids");
  Require(n_species_ == Low32(species_ids_.size()), "n_species must match species_ids size");
  Require(stoich_indptr.size() == WrappingIncrement(n_reactions_),
          "stoich_indptr size must be n_reactions + 1");
  Require(entries == stoich_indices.size(), "stoich_data and stoich_indices size mismatch");
  // Only n_reactions == -1 with an empty stoich_indptr gets here with a negative
  // count; stoich_indptr then has no first entry to read.
  Require(n_reactions_ >= 0, "n_reactions must not be negative");
  Require(stoich_indptr[0] == 0 && stoich_indptr[n_reactions_] == entries,
          "stoich CSC indptr is inconsistent with data length");

  for (const std::int32_t start : stoich_indptr) {
    Require(start >= 0 && start <= entries,
            "stoich_indptr entries must lie between 0 and the number of stored entries");
  }
  for (Eigen::Index column = 1; column < stoich_indptr.size(); ++column) {
    Require(stoich_indptr[column - 1] <= stoich_indptr[column],
            "stoich_indptr entries must be non-decreasing");
  }
  const auto species = initial_state_.size();
  for (const std::int32_t row : stoich_indices) {
    Require(row >= 0 && row < species,
            "stoich_indices entries must lie between 0 and n_species - 1");
  }
}

TauLeapStep StochasticModule::ValidatedStep(RealVector stoich_data, IndexVector stoich_indices,
                                            IndexVector stoich_indptr) const {
  Validate(stoich_data, stoich_indices, stoich_indptr);
  return {std::move(stoich_data), std::move(stoich_indices), std::move(stoich_indptr),
          initial_state_.size()};
}

void StochasticModule::BuildRegistry() {
  const auto enter = [this](const IdList& ids, EntityKind kind) {
    const std::int32_t count = Low32(ids.size());
    for (std::int32_t index = 0; index < count; ++index) {
      registry_.insert_or_assign(ids[static_cast<std::size_t>(index)],
                                 EntityRef{.kind = kind, .index = index});
    }
  };
  enter(species_ids_, EntityKind::Species);
  enter(parameter_ids_, EntityKind::Parameter);
  enter(compartment_ids_, EntityKind::Compartment);
}

StochasticModule::UseScope::UseScope(std::atomic_flag& flag) : flag_(flag) {
  if (flag_.test_and_set(std::memory_order_acquire)) {
    throw std::runtime_error(
        "StochasticModule is in use by another thread: wait for its run or advance to return");
  }
}

StochasticModule::UseScope::~UseScope() { flag_.clear(std::memory_order_release); }

}  // namespace kavrel
