#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/model_graphs.h"
#include "engine/stoichiometry.h"
#include "engine/tau_leap_step.h"
#include "engine/vectors.h"
#include "model_library/model_interface.h"
#include "model_library/model_library.h"

namespace kavrel {

enum class TargetKind : std::int32_t { Species = 0, Parameter = 1, Compartment = 2 };

// What one event assignment sets: a species amount, a parameter value or a
// compartment size, by index.
struct EventTarget {
  TargetKind kind = TargetKind::Species;
  std::int32_t index = 0;
};

// An event of the model; its trigger, the values of its assignments, its
// delay and its priority come from the model library. With initial_value true
// a trigger already true at the start counts as having been true, so it does
// not fire then. An event without a delay executes at the instant it
// triggers; one without a priority executes after those with one at the same
// instant (see EventSchedule for the order).
struct EventLayout {
  std::vector<EventTarget> targets;
  bool initial_value = true;
  bool persistent = true;
  bool use_values_from_trigger_time = true;
  bool has_delay = false;     // kavrel_event_delays gives its delay
  bool has_priority = false;  // kavrel_event_priorities gives its priority
};

// Per species, for the adaptive step: the highest order of a reaction that
// consumes it and the most copies of it that such a reaction consumes. A
// species that no reaction consumes but that a rate law, rule or trigger
// reads has an order of at least 1, so that its change bounds the leap as
// well; (0, 0) when nothing the model computes reads it.
struct ReactantOrder {
  std::int32_t order = 0;
  std::int32_t copies = 0;
};

// A model as the engine receives it (arrays in model order). Its stoichiometry
// is checked when it is built and shared, unchanged, by every step of a run.
struct ModelData {
  std::string directory;  // holds libmodel.dll
  RealVector initial_state;
  RealVector parameter_values;
  RealVector compartment_sizes;
  std::shared_ptr<const Stoichiometry> stoichiometry;  // never null in a LoadedModel
  std::int32_t n_species = 0;
  std::int32_t n_reactions = 0;
  std::vector<EventLayout> events;
  std::vector<ReactantOrder> reactant_orders;
  // For messages: the ids of the species and reactions (empty: by index), and
  // per reaction the species its propensity reads (empty: none named).
  std::vector<std::string> species_ids;
  std::vector<std::string> reaction_ids;
  std::vector<std::vector<std::int32_t>> propensity_reads;
  // Per reaction whether its propensity reads the time, directly or through
  // rules (empty: not known, as for a library written by hand).
  std::vector<std::uint8_t> propensity_time;
  // Per reaction whether its propensity is nondecreasing in every species it
  // reads, over whole non-negative amounts, wherever it is above zero (mass
  // action and other products of constants and species factors), so that its
  // values at the ends of a range of amounts bound it within the range (empty:
  // not known, none is taken to be).
  std::vector<std::uint8_t> propensity_monotone;
  // First-passage conditions to watch: as many as the library compiled (0:
  // none watched, whatever the library has).
  std::int32_t n_conditions = 0;
  // For messages: the ids of the events and parameters (empty: by index). The
  // initializers let designated initialisations that name none leave them out.
  std::vector<std::string> event_ids = {};      // NOLINT(readability-redundant-member-init)
  std::vector<std::string> parameter_ids = {};  // NOLINT(readability-redundant-member-init)
  // Per rate rule, in the order of the library's kavrel_derivatives: the
  // species amount, parameter value or compartment size it moves between
  // firings (empty: the model has no continuous variables).
  std::vector<EventTarget> continuous = {};  // NOLINT(readability-redundant-member-init)
};

// The functions of a loaded model library. A library that exports only
// compute_propensities has no time, rules or events: propensities is then
// null and the outputs are the species amounts.
struct ModelFunctions {
  model_interface::PropensityFn compute_propensities = nullptr;
  model_interface::TimedValuesFn propensities = nullptr;
  model_interface::TimedValuesFn outputs = nullptr;
  model_interface::TriggersFn event_triggers = nullptr;
  model_interface::TimedValuesFn event_times = nullptr;
  model_interface::AssignmentsFn event_assignments = nullptr;
  // Non-null when some event has a delay (a priority): the events' delays
  // (priorities).
  model_interface::TimedValuesFn event_delays = nullptr;
  model_interface::TimedValuesFn event_priorities = nullptr;
  // Optional (null when not exported): the propensities of listed reactions.
  model_interface::UpdatePropensitiesFn update_propensities = nullptr;
  // With ModelData::n_conditions above 0: the first-passage conditions.
  model_interface::ConditionsFn conditions = nullptr;
  // With ModelData::continuous not empty: d v / dt of each continuous
  // variable (null when the library has none).
  model_interface::TimedValuesFn derivatives = nullptr;
  // Optional: the binding of the draws' stream (a model that draws), and the
  // initial values drawn per trajectory.
  model_interface::BindDrawsFn bind_draws = nullptr;
  model_interface::InitialValuesFn initial_values = nullptr;
};

// What of a library a model uses: every export (the engine with its clock),
// or compute_propensities alone (the simulator core's contract, which has no
// clock, rules or events; the counts are still checked when exported).
enum class LibraryUse { Full, PropensitiesOnly };

// Checks a loaded library against the model it is to serve. A library that
// exports kavrel_counts must count as many species, parameters, compartments,
// reactions and events as the model has (LibraryUse::Full), or for the
// simulator core no more species, parameters, compartments and reactions than
// its vectors hold, so that no call reads or writes past them; else
// std::invalid_argument names the first that differs. A library that does not
// export its counts keeps the bare contract of compute_propensities. Throws
// std::runtime_error for an unknown ABI version. Returns the library's output
// count (the species count for a bare library).
std::int32_t CheckLibraryCounts(const ModelLibrary& library, const ModelData& data, LibraryUse use,
                                const std::string& path);

// The one record of a model in the engine: its data, checked once, with its
// library loaded; shared, read-only, by every engine that simulates it (one per
// thread). Its stoichiometry is held once, here, and shared by the steps of
// every engine, and so are the dependency graphs of exact steps (ModelGraphs),
// each built when an engine first needs it.
class LoadedModel {
 public:
  // Throws std::invalid_argument for inconsistent data or a library that does
  // not match it, std::runtime_error when the library cannot be loaded.
  explicit LoadedModel(ModelData data, LibraryUse use = LibraryUse::Full);

  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  LoadedModel(LoadedModel&&) = delete;
  LoadedModel& operator=(LoadedModel&&) = delete;
  ~LoadedModel() = default;

  [[nodiscard]] const ModelData& Data() const { return data_; }
  [[nodiscard]] const ModelFunctions& Functions() const { return functions_; }
  // A step over the model's stoichiometry, for one engine to copy: the copy
  // owns its scratch and shares the stoichiometry.
  [[nodiscard]] const TauLeapStep& Step() const { return step_; }
  // The dependency graphs of exact steps, shared by every engine and thread.
  [[nodiscard]] const ModelGraphs& Graphs() const { return graphs_; }
  [[nodiscard]] Eigen::Index OutputCount() const { return n_outputs_; }
  [[nodiscard]] Eigen::Index EventCount() const {
    return static_cast<Eigen::Index>(data_.events.size());
  }
  [[nodiscard]] Eigen::Index ConditionCount() const { return data_.n_conditions; }

 private:
  void LoadFunctions(LibraryUse use);
  void LoadDerivatives(const std::string& path);
  void LoadDrawFunctions();

  ModelData data_;
  TauLeapStep step_;
  ModelGraphs graphs_;
  ModelLibrary library_;
  ModelFunctions functions_;
  Eigen::Index n_outputs_ = 0;
};

}  // namespace kavrel
