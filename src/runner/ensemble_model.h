#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tau_leap_step.h"
#include "engine/vectors.h"
#include "model_library/model_library.h"

namespace kavrel::runner {

enum class TargetKind : std::int32_t { Species = 0, Parameter = 1 };

// What one event assignment sets: a species amount or a parameter value, by index.
struct EventTarget {
  TargetKind kind = TargetKind::Species;
  std::int32_t index = 0;
};

// An event of the model; its trigger and the values of its assignments come
// from the model library. With initial_value true a trigger already true at
// the start counts as having been true, so it does not fire then. Events fire
// without delay, so persistence and the time of the assignments' values do
// not change when or how an event fires; they are kept for the record.
struct EventLayout {
  std::vector<EventTarget> targets;
  bool initial_value = true;
  bool persistent = true;
  bool use_values_from_trigger_time = true;
};

// Per species, for the adaptive step: the highest order of a reaction that
// consumes it and the most copies of it that such a reaction consumes; (0, 0)
// when no reaction consumes it.
struct ReactantOrder {
  std::int32_t order = 0;
  std::int32_t copies = 0;
};

// A model as the runner receives it (arrays in model order; the stoichiometry
// in compressed sparse column form, as TauLeapStep takes it).
struct ModelData {
  std::string directory;  // holds libmodel.dll
  RealVector initial_state;
  RealVector parameter_values;
  RealVector compartment_sizes;
  RealVector stoich_data;
  IndexVector stoich_indices;
  IndexVector stoich_indptr;
  std::int32_t n_species = 0;
  std::int32_t n_reactions = 0;
  std::vector<EventLayout> events;
  std::vector<ReactantOrder> reactant_orders;
};

extern "C" {
// The model library's functions beyond compute_propensities (PropensityFn):
// t, amounts, parameter values, compartment sizes, then the result array.
using TimedValuesFn = void (*)(double, const double*, const double*, const double*, double*);
using TriggersFn = void (*)(double, const double*, const double*, const double*, int*);
using AssignmentsFn = void (*)(int, double, const double*, const double*, const double*, double*);
using CountsFn = void (*)(int*);
using AbiVersionFn = int (*)();
}

// The functions of a loaded model library. A library that exports only
// compute_propensities has no time, rules or events: propensities is then
// null and the outputs are the species amounts.
struct ModelFunctions {
  PropensityFn compute_propensities = nullptr;
  TimedValuesFn propensities = nullptr;
  TimedValuesFn outputs = nullptr;
  TriggersFn event_triggers = nullptr;
  TimedValuesFn event_times = nullptr;
  AssignmentsFn event_assignments = nullptr;
};

// A validated model with its library loaded; shared, read-only, by the
// threads of every run on it.
class EnsembleModel {
 public:
  // Throws std::invalid_argument for inconsistent data, std::runtime_error
  // when the library cannot be loaded or does not match the data.
  explicit EnsembleModel(ModelData data);

  EnsembleModel(const EnsembleModel&) = delete;
  EnsembleModel& operator=(const EnsembleModel&) = delete;
  EnsembleModel(EnsembleModel&&) = delete;
  EnsembleModel& operator=(EnsembleModel&&) = delete;
  ~EnsembleModel() = default;

  [[nodiscard]] const ModelData& Data() const { return data_; }
  [[nodiscard]] const ModelFunctions& Functions() const { return functions_; }
  // A step over the model's stoichiometry, for one thread to own.
  [[nodiscard]] const TauLeapStep& Step() const { return step_; }
  [[nodiscard]] Eigen::Index OutputCount() const { return n_outputs_; }
  [[nodiscard]] Eigen::Index EventCount() const {
    return static_cast<Eigen::Index>(data_.events.size());
  }

 private:
  void LoadFunctions();

  ModelData data_;
  TauLeapStep step_;
  ModelLibrary library_;
  ModelFunctions functions_;
  Eigen::Index n_outputs_ = 0;
};

}  // namespace kavrel::runner
