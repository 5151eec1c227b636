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

// rng starts at its default seed and is reseeded from std::random_device before any draw.
// NOLINTNEXTLINE(bugprone-random-generator-seed,cert-msc32-c,cert-msc51-cpp)
StochasticModule::StochasticModule(std::string cache_dir, IdList species_ids, IdList parameter_ids,
                                   IdList compartment_ids, RealVector initial_state,
                                   RealVector parameter_values, RealVector compartment_sizes,
                                   RealVector stoich_data, IndexVector stoich_indices,
                                   IndexVector stoich_indptr, std::int32_t n_species,
                                   std::int32_t n_reactions)
    : cache_dir(std::move(cache_dir)),
      species_ids(std::move(species_ids)),
      parameter_ids(std::move(parameter_ids)),
      compartment_ids(std::move(compartment_ids)),
      initial_state(std::move(initial_state)),
      parameter_values(std::move(parameter_values)),
      compartment_sizes(std::move(compartment_sizes)),
      stoich_data(std::move(stoich_data)),
      stoich_indices(std::move(stoich_indices)),
      stoich_indptr(std::move(stoich_indptr)),
      n_species(n_species),
      n_reactions(n_reactions),
      trajectory(0, 0),
      cap_start(std::numeric_limits<double>::infinity()) {
  Validate();
  state = this->initial_state;
  // Zeros, not indeterminate values, where a faulty library leaves a propensity unwritten.
  propensities.setZero(n_reactions);
  firings.setZero(n_reactions);
  candidate.resize(state.size());
  work_amounts.resize(state.size());
  IndexEntries();
  BuildRegistry();
  rng.seed(std::random_device{}());
  library.load(this->cache_dir);
}

// The consistency checks of construction, first failure reported. The seven
// size checks come first and in this order; the index checks that follow make
// every access of the step safe without per-access checks.
void StochasticModule::Validate() const {
  const auto entries = stoich_data.size();
  Require(std::cmp_equal(initial_state.size(), species_ids.size()),
          "initial_state size must match species_ids");
  Require(std::cmp_equal(parameter_values.size(), parameter_ids.size()),
          "parameter_values size must match parameter_ids");
  Require(std::cmp_equal(compartment_sizes.size(), compartment_ids.size()),
          "compartment_sizes size must match compartment_ids");
  Require(n_species == Low32(species_ids.size()), "n_species must match species_ids size");
  Require(stoich_indptr.size() == WrappingIncrement(n_reactions),
          "stoich_indptr size must be n_reactions + 1");
  Require(entries == stoich_indices.size(), "stoich_data and stoich_indices size mismatch");
  // Only n_reactions == -1 with an empty stoich_indptr gets here with a negative
  // count; stoich_indptr then has no first entry to read.
  Require(n_reactions >= 0, "n_reactions must not be negative");
  Require(stoich_indptr[0] == 0 && stoich_indptr[n_reactions] == entries,
          "stoich CSC indptr is inconsistent with data length");

  for (const std::int32_t start : stoich_indptr) {
    Require(start >= 0 && start <= entries,
            "stoich_indptr entries must lie between 0 and the number of stored entries");
  }
  for (Eigen::Index column = 1; column < stoich_indptr.size(); ++column) {
    Require(stoich_indptr[column - 1] <= stoich_indptr[column],
            "stoich_indptr entries must be non-decreasing");
  }
  const auto species = initial_state.size();
  for (const std::int32_t row : stoich_indices) {
    Require(row >= 0 && row < species,
            "stoich_indices entries must lie between 0 and n_species - 1");
  }
}

void StochasticModule::BuildRegistry() {
  const auto enter = [this](const IdList& ids, EntityKind kind) {
    const std::int32_t count = Low32(ids.size());
    for (std::int32_t index = 0; index < count; ++index) {
      registry.insert_or_assign(ids[static_cast<std::size_t>(index)],
                                EntityRef{.kind = kind, .index = index});
    }
  };
  enter(species_ids, EntityKind::Species);
  enter(parameter_ids, EntityKind::Parameter);
  enter(compartment_ids, EntityKind::Compartment);
}

StochasticModule::UseScope::UseScope(std::atomic_flag& flag) : flag(flag) {
  if (flag.test_and_set(std::memory_order_acquire)) {
    throw std::runtime_error(
        "StochasticModule is in use by another thread: wait for its run or advance to return");
  }
}

StochasticModule::UseScope::~UseScope() { flag.clear(std::memory_order_release); }

}  // namespace kavrel
