#include "stochastic_module.h"

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

namespace kavrel {
namespace {

// Count of a list as a 32-bit signed value, keeping its low 32 bits.
std::int32_t Low32(std::size_t count) {
  // A count of 4294967297 becomes 1, for example; smaller counts up to 2147483647 are unchanged.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
}

// n + 1 in 32-bit signed arithmetic, wrapping instead of overflowing.
std::int32_t WrappingIncrement(std::int32_t value) {
  // Going through unsigned avoids signed overflow, which is undefined: 2147483647 gives
  // -2147483648, a value no vector size can equal, and -1 gives 0.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1U);
}

void Require(bool holds, const char* message) {
  if (!holds) {
    throw std::invalid_argument(message);
  }
}

}  // namespace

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
      n_species_(n_species),
      n_reactions_(n_reactions),
      trajectory_(0, 0) {
  Validate(stoich_data, stoich_indices, stoich_indptr, parameter_values, compartment_sizes);
  BuildRegistry();
  ModelData data{
      .directory = cache_dir_,
      .initial_state = initial_state_,
      .parameter_values = std::move(parameter_values),
      .compartment_sizes = std::move(compartment_sizes),
      .stoichiometry = std::make_shared<const Stoichiometry>(
          std::move(stoich_data), std::move(stoich_indices), std::move(stoich_indptr),
          static_cast<Eigen::Index>(initial_state_.size())),
      .n_species = n_species_,
      .n_reactions = n_reactions_,
      .events = {},
      .reactant_orders = std::vector<ReactantOrder>(static_cast<std::size_t>(n_species_)),
      .species_ids = {},
      .reaction_ids = {},
      .propensity_reads = {},
      .propensity_time = {},
      .propensity_monotone = {},
  };
  // The stoichiometry's index checks came with its construction; the
  // library's load is the last act.
  model_ = std::make_unique<const LoadedModel>(std::move(data), LibraryUse::PropensitiesOnly);
  engine_ = std::make_unique<TrajectoryEngine>(*model_, StepRule{.kind = StepKind::Fixed});
  engine_->Rng().Seed(std::random_device{}());
}

// Continues from the current amounts and leaves initial_state_ alone, so repeated calls add up,
// while a later Run starts over.
RealVector StochasticModule::Advance(double dt) {
  const UseScope use(in_use_);
  if (dt <= 0.0) {
    throw std::invalid_argument("advance dt must be positive");
  }
  engine_->Leap(dt);
  return engine_->State();
}

// The consistency checks of construction, first failure reported. The seven
// size checks come first and in this order; TauLeapStep's own checks of the
// indices follow, and make every access of the step safe without per-access
// checks.
void StochasticModule::Validate(const RealVector& stoich_data, const IndexVector& stoich_indices,
                                const IndexVector& stoich_indptr,
                                const RealVector& parameter_values,
                                const RealVector& compartment_sizes) const {
  const auto entries = stoich_data.size();
  // Eigen sizes are signed and std::vector sizes unsigned; std::cmp_equal compares them by value,
  // without a sign conversion.
  Require(std::cmp_equal(initial_state_.size(), species_ids_.size()),
          "initial_state size must match species_ids");
  Require(std::cmp_equal(parameter_values.size(), parameter_ids_.size()),
          "parameter_values size must match parameter_ids");
  Require(std::cmp_equal(compartment_sizes.size(), compartment_ids_.size()),
          "compartment_sizes size must match compartment_ids");
  Require(n_species_ == Low32(species_ids_.size()), "n_species must match species_ids size");
  Require(stoich_indptr.size() == WrappingIncrement(n_reactions_),
          "stoich_indptr size must be n_reactions + 1");
  Require(entries == stoich_indices.size(), "stoich_data and stoich_indices size mismatch");
  // Only n_reactions == -1 with an empty stoich_indptr gets here with a negative
  // count; stoich_indptr then has no first entry to read.
  Require(n_reactions_ >= 0, "n_reactions must not be negative");
  // The size check above makes both reads valid. With 2 reactions and 3 entries, offsets 0, 2, 3
  // pass: the first is 0 and the last equals the entry count.
  Require(stoich_indptr[0] == 0 && stoich_indptr[n_reactions_] == entries,
          "stoich CSC indptr is inconsistent with data length");
}

void StochasticModule::BuildRegistry() {
  const auto enter = [this](const IdList& ids, EntityKind kind) {
    const std::int32_t count = Low32(ids.size());
    for (std::int32_t index = 0; index < count; ++index) {
      // Overwrites an earlier entry, so the order of the calls below matters: an identifier that
      // is both species 0 and parameter 2 ends up as parameter 2.
      registry_.insert_or_assign(ids[static_cast<std::size_t>(index)],
                                 EntityRef{.kind = kind, .index = index});
    }
  };
  enter(species_ids_, EntityKind::Species);
  enter(parameter_ids_, EntityKind::Parameter);
  enter(compartment_ids_, EntityKind::Compartment);
}

StochasticModule::UseScope::UseScope(std::atomic_flag& flag) : flag_(flag) {
  // The flag is not recursive: a method holding a scope must not call another that takes one, even
  // on the same thread. When this throws, the destructor does not run, so the holder's flag stays
  // set.
  if (flag_.test_and_set(std::memory_order_acquire)) {
    throw std::runtime_error(
        "StochasticModule is in use by another thread: wait for its run or advance to return");
  }
}

// Also runs when an exception leaves the method, and pairs with the acquire above so the next user
// sees the writes made under this scope.
StochasticModule::UseScope::~UseScope() { flag_.clear(std::memory_order_release); }

}  // namespace kavrel
