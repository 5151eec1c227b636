#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <memory>

#include "engine/loaded_model.h"
#include "engine/trajectory_engine.h"
#include "engine/vectors.h"

namespace kavrel {

using IdList = std::vector<std::string>;
using TrajectoryMatrix = Eigen::MatrixXd;  // column-major: one row per sample time

enum class EntityKind : std::int32_t { Species = 0, Parameter = 1, Compartment = 2 };

struct EntityRef {
  EntityKind kind;
  std::int32_t index;  // position in the identifier list of that kind
};

// Identifier bytes (compared exactly) to entity; the last occurrence wins.
using EntityRegistry = std::unordered_map<std::string, EntityRef>;

// One constrained tau-leap simulator of one reaction network, bound to the
// model library that computes its propensities: an adapter that gives the
// trajectory engine (which holds the amounts, parameter values, compartment
// sizes and the generator, and takes the steps) the identifiers, the initial
// amounts and the fixed-step runs of this interface. It uses the engine's
// Leap steps only, with compute_propensities: no clock, rules or events.
//
// The stoichiometry is given in compressed sparse column form by stoich_data,
// stoich_indices and stoich_indptr (the layout TauLeapStep documents); the
// loaded model keeps it for the engine. Construction validates every index,
// so the step indexes without checks. A library that exports its counts must count
// as many species, parameters, compartments and reactions as the arguments.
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
  TrajectoryMatrix Run(double start, double stop, double step);

  // One constrained tau-leap step of length dt; returns a copy of the new state.
  RealVector Advance(double dt);

  // Sets one species amount (current and initial), parameter value or
  // compartment size by identifier.
  void Update(const std::string& key, double value);
  // Replaces the current and the initial amounts.
  void SetState(const RealVector& values);
  void SetParameters(const RealVector& values);

  // Copies of the members, for the read-only views.
  [[nodiscard]] RealVector GetState() const;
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
    std::atomic_flag& flag_;
  };

  // Throws std::invalid_argument for inconsistent model input: the size checks
  // of construction, first failure reported.
  void Validate(const RealVector& stoich_data, const IndexVector& stoich_indices,
                const IndexVector& stoich_indptr, const RealVector& parameter_values,
                const RealVector& compartment_sizes) const;
  void BuildRegistry();

  template <typename Member>
  Member Copied(const Member& member) const {
    const UseScope use(in_use_);
    return member;
  }

  // Trajectory run.
  void PrepareRun(double start, double stop, double step);
  void StoreSample(Eigen::Index sample);

  std::string cache_dir_;
  IdList species_ids_;
  IdList parameter_ids_;
  IdList compartment_ids_;
  EntityRegistry registry_;
  RealVector initial_state_;
  std::int32_t n_species_;
  std::int32_t n_reactions_;
  // The library and the stoichiometry; then the engine over them, which holds
  // the current amounts, parameter values, compartment sizes and the generator.
  std::unique_ptr<const LoadedModel> model_;
  std::unique_ptr<TrajectoryEngine> engine_;
  TrajectoryMatrix trajectory_;

  mutable std::atomic_flag in_use_;
};

}  // namespace kavrel
