#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/mersenne_twister.h"
#include "model_library/model_library.h"

namespace kavrel {

using IdList = std::vector<std::string>;
using RealVector = Eigen::VectorXd;
using IndexVector = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>;
using TrajectoryMatrix = Eigen::MatrixXd;  // column-major: one row per sample time

enum class EntityKind : std::int32_t { Species = 0, Parameter = 1, Compartment = 2 };

struct EntityRef {
  EntityKind kind;
  std::int32_t index;  // position in the identifier list of that kind
};

// Identifier bytes (compared exactly) to entity; the last occurrence wins.
using EntityRegistry = std::unordered_map<std::string, EntityRef>;

// One constrained tau-leap simulator of one reaction network, bound to the
// model library that computes its propensities.
//
// The stoichiometry (StoichiometryCsc) is held in compressed sparse column form
// by stoich_data, stoich_indices and stoich_indptr: reaction j owns the entries
// k with stoich_indptr[j] <= k < stoich_indptr[j + 1], and entry k changes
// species stoich_indices[k] by stoich_data[k] per firing. Construction
// validates every index, so the engine indexes without checks.
//
// Not thread-safe: one object is used by one thread at a time. A call made
// while another thread is inside run or advance on the same object is refused
// with std::runtime_error rather than left to race.
class StochasticModule {
 public:
  StochasticModule(std::string cache_dir, IdList species_ids, IdList parameter_ids,
                   IdList compartment_ids, RealVector initial_state, RealVector parameter_values,
                   RealVector compartment_sizes, RealVector stoich_data, IndexVector stoich_indices,
                   IndexVector stoich_indptr, std::int32_t n_species, std::int32_t n_reactions);

  StochasticModule(const StochasticModule&) = delete;
  StochasticModule& operator=(const StochasticModule&) = delete;
  StochasticModule(StochasticModule&&) = delete;
  StochasticModule& operator=(StochasticModule&&) = delete;
  ~StochasticModule() = default;

  // Simulates one trajectory from initial_state on the grid start + i * step,
  // i = 0 .. n_t - 1 with n_t = floor((stop - start) / step) + 1, and returns a
  // copy of it (n_t rows, one column per species).
  TrajectoryMatrix run(double start, double stop, double step);

  // One constrained tau-leap step of length dt; returns a copy of the new state.
  RealVector advance(double dt);

  // Sets one species amount (current and initial), parameter value or
  // compartment size by identifier.
  void update(const std::string& key, double value);
  // Replaces the current and the initial amounts.
  void set_state(const RealVector& values);
  void set_parameters(const RealVector& values);

  // Copies of the members, for the read-only views.
  [[nodiscard]] RealVector get_state() const;
  [[nodiscard]] IdList CopySpeciesIds() const;
  [[nodiscard]] IdList CopyParameterIds() const;
  [[nodiscard]] RealVector CopyInitialState() const;
  [[nodiscard]] RealVector CopyParameterValues() const;

 private:
  // Marks the object in use for the lifetime of the scope; refuses a second user.
  class UseScope {
   public:
    explicit UseScope(std::atomic_flag& flag);
    UseScope(const UseScope&) = delete;
    UseScope& operator=(const UseScope&) = delete;
    UseScope(UseScope&&) = delete;
    UseScope& operator=(UseScope&&) = delete;
    ~UseScope();

   private:
    std::atomic_flag& flag;
  };

  // Throws std::invalid_argument for inconsistent or out-of-range model input.
  void Validate() const;
  void BuildRegistry();

  template <typename Member>
  Member Copied(const Member& member) const {
    const UseScope use(in_use);
    return member;
  }

  // Engine (tau-leap step): all passes read `amounts`, always the current state.
  void TauLeapStep();
  void IndexEntries();
  bool BuildCandidate(const RealVector& amounts);  // true when an amount is below zero
  void ReactionCapPass(const RealVector& amounts);
  void SequentialReactantPass(const RealVector& amounts);

  // Engine (trajectory run).
  void PrepareRun(double start, double stop, double step);
  void StoreSample(Eigen::Index sample);

  std::string cache_dir;
  ModelLibrary library;
  IdList species_ids;
  IdList parameter_ids;
  IdList compartment_ids;
  EntityRegistry registry;
  RealVector state;
  RealVector initial_state;
  RealVector parameter_values;
  RealVector compartment_sizes;
  RealVector stoich_data;
  IndexVector stoich_indices;
  IndexVector stoich_indptr;
  std::int32_t n_species;
  std::int32_t n_reactions;
  RealVector propensities;
  RealVector firings;
  TrajectoryMatrix trajectory;
  double tau = 0.0;
  Mt19937 rng;  // default seed 5489 until the constructor reseeds it from std::random_device
  double cap_start;

  // Scratch of the step, sized once at construction: the rounded candidate
  // amounts and the working amounts of SequentialReactantPass.
  RealVector candidate;
  RealVector work_amounts;
  // The reaction that owns each stoichiometry entry (IndexEntries).
  IndexVector entry_reactions;
  bool finite_coefficients = true;  // every entry of stoich_data is finite

  mutable std::atomic_flag in_use;
};

}  // namespace kavrel
