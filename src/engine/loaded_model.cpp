#include "loaded_model.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/message_text.h"

namespace kavrel {
namespace {

namespace mi = model_interface;

void Require(bool holds, const std::string& message) {
  if (!holds) {
    throw std::invalid_argument(message);
  }
}

// How many values of a target's kind the model has, and the kind's name
// (none for a value outside the enumeration).
struct TargetRange {
  Eigen::Index size;
  const char* kind;
};

std::optional<TargetRange> RangeOf(const ModelData& data, TargetKind kind) {
  switch (kind) {
    case TargetKind::Species:
      return TargetRange{.size = data.initial_state.size(), .kind = "species"};
    case TargetKind::Parameter:
      return TargetRange{.size = data.parameter_values.size(), .kind = "parameter"};
    case TargetKind::Compartment:
      return TargetRange{.size = data.compartment_sizes.size(), .kind = "compartment"};
  }
  return std::nullopt;
}

// A target (of `what`, for messages) of a known kind, in range.
void CheckTarget(const ModelData& data, const EventTarget& target, const std::string& what) {
  const std::optional<TargetRange> range = RangeOf(data, target.kind);
  if (!range.has_value()) {
    throw std::invalid_argument(what + " has an unknown kind");
  }
  Require(target.index >= 0 && target.index < range->size,
          what + " is a " + range->kind + " index out of range: " + std::to_string(target.index));
}

// The continuous variables: each a species, parameter or compartment in
// range, and none twice.
void CheckContinuous(const ModelData& data) {
  for (std::size_t k = 0; k < data.continuous.size(); ++k) {
    const EventTarget& target = data.continuous[k];
    const std::string what = "continuous variable " + std::to_string(k);
    CheckTarget(data, target, what);
    Require(std::none_of(data.continuous.begin(),
                         data.continuous.begin() + static_cast<std::ptrdiff_t>(k),
                         [&target](const EventTarget& other) {
                           return other.kind == target.kind && other.index == target.index;
                         }),
            what + " repeats an earlier one");
  }
}

// The checks of what the stoichiometry's own do not cover.
ModelData Checked(ModelData data) {
  Require(data.stoichiometry != nullptr, "the model has no stoichiometry");
  Require(data.n_species >= 0 && data.initial_state.size() == data.n_species,
          "initial_state must hold n_species amounts");
  Require(data.n_reactions >= 0 &&
              data.stoichiometry->Indptr().size() == Eigen::Index{data.n_reactions} + 1,
          "stoich_indptr size must be n_reactions + 1");
  Require(data.stoichiometry->SpeciesCount() == data.n_species,
          "the stoichiometry must be one of n_species species");
  Require(data.reactant_orders.size() == static_cast<std::size_t>(data.n_species),
          "reactant_orders must hold one (order, copies) pair per species");
  for (const ReactantOrder& order : data.reactant_orders) {
    Require(order.order >= 0 && order.copies >= 0 && order.copies <= order.order &&
                (order.order == 0) == (order.copies == 0),
            "reactant_orders entries must be (0, 0) or (order, copies) with 1 <= copies <= order");
  }
  for (std::size_t event = 0; event < data.events.size(); ++event) {
    for (const EventTarget& target : data.events[event].targets) {
      CheckTarget(data, target, "an assignment of event " + std::to_string(event));
    }
  }
  CheckContinuous(data);
  Require(data.propensity_time.empty() ||
              data.propensity_time.size() == static_cast<std::size_t>(data.n_reactions),
          "propensity_time must be empty or hold one flag per reaction");
  Require(data.propensity_monotone.empty() ||
              data.propensity_monotone.size() == static_cast<std::size_t>(data.n_reactions),
          "propensity_monotone must be empty or hold one flag per reaction");
  Require(data.n_conditions >= 0, "n_conditions must not be negative");
  for (const std::vector<std::int32_t>& reads : data.propensity_reads) {
    for (const std::int32_t species : reads) {
      Require(species >= 0 && species < data.n_species,
              "propensity_reads entries must lie between 0 and n_species - 1");
    }
  }
  return data;
}

template <typename Function>
Function Entry(const ModelLibrary& library, const char* name, const std::string& path) {
  void* const address = library.FindEntry(name);
  if (address == nullptr) {
    throw std::runtime_error(std::string("model library exports ") + mi::kAbiVersionName +
                             " but not " + name + ": " + PrintableBytes(path));
  }
  // POSIX guarantees that a data pointer returned by dlsym converts to a function pointer.
  return reinterpret_cast<Function>(address);
}

}  // namespace

std::int32_t CheckLibraryCounts(const ModelLibrary& library, const ModelData& data, LibraryUse use,
                                const std::string& path) {
  void* const version_address = library.FindEntry(mi::kAbiVersionName);
  if (version_address == nullptr) {
    return data.n_species;
  }
  const auto version = reinterpret_cast<mi::AbiVersionFn>(version_address)();
  if (version != mi::kAbiVersion) {
    throw std::runtime_error("model library has ABI version " + std::to_string(version) +
                             "; this kavrel reads version " + std::to_string(mi::kAbiVersion) +
                             ": " + PrintableBytes(path));
  }
  std::array<int, mi::kCountsLength> counts{};
  Entry<mi::CountsFn>(library, mi::kCounts, path)(counts.data());
  // The runner needs the library made for the model; the simulator core only
  // needs it not to read or write past the vectors it is given.
  const bool exact = use == LibraryUse::Full;
  struct Expected {
    int position;
    Eigen::Index count;
    const char* vector;
    const char* what;
  };
  const std::array<Expected, 5> expected{
      {
          {
              .position = mi::kCountSpecies,
              .count = data.initial_state.size(),
              .vector = "initial_state size",
              .what = "species",
          },
          {
              .position = mi::kCountParameters,
              .count = data.parameter_values.size(),
              .vector = "parameter_values size",
              .what = "parameter",
          },
          {
              .position = mi::kCountCompartments,
              .count = data.compartment_sizes.size(),
              .vector = "compartment_sizes size",
              .what = "compartment",
          },
          {
              .position = mi::kCountReactions,
              .count = data.n_reactions,
              .vector = "n_reactions",
              .what = "reaction",
          },
          {
              .position = mi::kCountEvents,
              .count = static_cast<Eigen::Index>(data.events.size()),
              .vector = "the number of events",
              .what = "event",
          },
      },
  };
  for (const Expected& check : expected) {
    if (!exact && check.position == mi::kCountEvents) {
      continue;  // the simulator core runs no events
    }
    const int count = counts.at(static_cast<std::size_t>(check.position));
    if (exact ? count != check.count : count > check.count) {
      throw std::invalid_argument(
          std::string(check.vector) + (exact ? " must match" : " must be at least") +
          " the model library's " + check.what + " count " + std::to_string(count) + ", not " +
          std::to_string(check.count) + ": " + PrintableBytes(path));
    }
  }
  if (counts[mi::kCountOutputs] < 0) {
    throw std::runtime_error("model library counts a negative number of outputs: " +
                             PrintableBytes(path));
  }
  return counts[mi::kCountOutputs];
}

LoadedModel::LoadedModel(ModelData data, LibraryUse use)
    : data_(Checked(std::move(data))),
      step_(data_.stoichiometry),
      graphs_(data_),
      n_outputs_(data_.initial_state.size()) {
  library_.Load(data_.directory);
  LoadFunctions(use);
}

void LoadedModel::LoadDrawFunctions() {
  // POSIX guarantees that a data pointer returned by dlsym converts to a function pointer.
  if (void* const bind = library_.FindEntry(mi::kBindDraws); bind != nullptr) {
    functions_.bind_draws = reinterpret_cast<mi::BindDrawsFn>(bind);
  }
  if (void* const initial = library_.FindEntry(mi::kInitialValues); initial != nullptr) {
    functions_.initial_values = reinterpret_cast<mi::InitialValuesFn>(initial);
  }
}

void LoadedModel::LoadFunctions(LibraryUse use) {
  functions_.compute_propensities = library_.PropensityEntry();
  const std::string path = data_.directory + "\\libmodel.dll";
  const std::int32_t outputs = CheckLibraryCounts(library_, data_, use, path);
  LoadDrawFunctions();
  if (use == LibraryUse::PropensitiesOnly) {
    return;
  }
  if (library_.FindEntry(mi::kAbiVersionName) == nullptr) {
    Require(data_.continuous.empty(), "the model has " + std::to_string(data_.continuous.size()) +
                                          " continuous variables, but its library exports only " +
                                          mi::kComputePropensities);
    Require(data_.events.empty(), "the model has " + std::to_string(data_.events.size()) +
                                      " events, but its library exports only " +
                                      mi::kComputePropensities);
    Require(data_.n_conditions == 0,
            "the run watches " + std::to_string(data_.n_conditions) +
                " first-passage conditions, but the model library exports only " +
                mi::kComputePropensities);
    return;
  }
  n_outputs_ = outputs;
  functions_.propensities = Entry<mi::TimedValuesFn>(library_, mi::kPropensities, path);
  functions_.outputs = Entry<mi::TimedValuesFn>(library_, mi::kOutputs, path);
  functions_.event_triggers = Entry<mi::TriggersFn>(library_, mi::kEventTriggers, path);
  functions_.event_times = Entry<mi::TimedValuesFn>(library_, mi::kEventTimes, path);
  functions_.event_assignments = Entry<mi::AssignmentsFn>(library_, mi::kEventAssignments, path);
  // Only a model with a delayed or ordered event needs these two exports.
  if (std::ranges::any_of(data_.events, [](const EventLayout& event) { return event.has_delay; })) {
    functions_.event_delays = Entry<mi::TimedValuesFn>(library_, mi::kEventDelays, path);
  }
  if (std::ranges::any_of(data_.events,
                          [](const EventLayout& event) { return event.has_priority; })) {
    functions_.event_priorities = Entry<mi::TimedValuesFn>(library_, mi::kEventPriorities, path);
  }
  if (void* const update = library_.FindEntry(mi::kUpdatePropensities); update != nullptr) {
    functions_.update_propensities = reinterpret_cast<mi::UpdatePropensitiesFn>(update);
  }
  LoadDerivatives(path);
  if (data_.n_conditions > 0) {
    // A library compiled without conditions lacks both exports: its count reads as 0.
    void* const count = library_.FindEntry(mi::kConditionCount);
    const int compiled = count == nullptr ? 0 : reinterpret_cast<mi::ConditionCountFn>(count)();
    Require(compiled == data_.n_conditions,
            "the run watches " + std::to_string(data_.n_conditions) +
                " first-passage conditions, but the model library was compiled with " +
                std::to_string(compiled) + ": " + PrintableBytes(path));
    functions_.conditions = Entry<mi::ConditionsFn>(library_, mi::kConditions, path);
  }
}

void LoadedModel::LoadDerivatives(const std::string& path) {
  // A library of a model without rate rules lacks both exports: its count reads as 0.
  void* const count = library_.FindEntry(mi::kContinuousCount);
  const int compiled = count == nullptr ? 0 : reinterpret_cast<mi::ContinuousCountFn>(count)();
  Require(std::cmp_equal(compiled, data_.continuous.size()),
          "the model has " + std::to_string(data_.continuous.size()) +
              " continuous variables, but its library computes the rates of " +
              std::to_string(compiled) + ": " + PrintableBytes(path));
  if (compiled > 0) {
    functions_.derivatives = Entry<mi::DerivativesFn>(library_, mi::kDerivatives, path);
  }
}

}  // namespace kavrel
