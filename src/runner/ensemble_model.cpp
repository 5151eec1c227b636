/*
 * Turns received model data into one object that several runs can share. The arrays are checked
 * first, the stoichiometry step is built from the checked copy, and then the library is loaded and
 * its functions are resolved. A library without kavrel_abi_version leaves all pointers but
 * compute_propensities null and is accepted for a model without events. A library with it must
 * agree with the model's counts and have each export looked up here. A mismatch throws out of the
 * constructor, so callers never hold a half-loaded model.
 */
#include "ensemble_model.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/message_text.h"

namespace kavrel::runner {
namespace {

void Require(bool holds, const std::string& message) {
  if (!holds) {
    throw std::invalid_argument(message);
  }
}

// The checks that TauLeapStep does not make, before it is built.
ModelData Checked(ModelData data) {
  Require(data.n_species >= 0 && data.initial_state.size() == data.n_species,
          "initial_state must hold n_species amounts");
  // Each reaction needs the start of its column and the last one also its end, so 3 reactions take
  // 4 entries. Widening before the + 1 keeps the largest 32-bit count from overflowing.
  Require(data.n_reactions >= 0 && data.stoich_indptr.size() == Eigen::Index{data.n_reactions} + 1,
          "stoich_indptr size must be n_reactions + 1");
  Require(data.reactant_orders.size() == static_cast<std::size_t>(data.n_species),
          "reactant_orders must hold one (order, copies) pair per species");
  for (const ReactantOrder& order : data.reactant_orders) {
    // The last equality ties the zeros together: (2, 1) and (0, 0) pass, while (2, 0) meets the
    // range tests and is refused by it.
    Require(order.order >= 0 && order.copies >= 0 && order.copies <= order.order &&
                (order.order == 0) == (order.copies == 0),
            "reactant_orders entries must be (0, 0) or (order, copies) with 1 <= copies <= order");
  }
  for (std::size_t event = 0; event < data.events.size(); ++event) {
    for (const EventTarget& target : data.events[event].targets) {
      // With 3 species and 5 parameters, index 4 is accepted for a parameter and refused for a
      // species.
      const Eigen::Index bound = target.kind == TargetKind::Species ? data.initial_state.size()
                                                                    : data.parameter_values.size();
      Require(target.index >= 0 && target.index < bound,
              "event " + std::to_string(event) + " assigns to a " +
                  (target.kind == TargetKind::Species ? "species" : "parameter") +
                  " index out of range: " + std::to_string(target.index));
    }
  }
  return data;
}

// Function must be the exact signature of the export called `name`: a symbol address carries no
// type, so a wrong pairing compiles and fails only when called.
template <typename Function>
Function Entry(const ModelLibrary& library, const char* name, const std::string& directory) {
  void* const address = library.FindEntry(name);
  if (address == nullptr) {
    throw std::runtime_error(std::string("model library exports kavrel_abi_version but not ") +
                             name + ": " + PrintableBytes(directory));
  }
  // POSIX guarantees that a data pointer returned by dlsym converts to a function pointer.
  return reinterpret_cast<Function>(address);
}

}  // namespace

// Members are initialised in the order the class declares them, so data_ must stay ahead of step_,
// which reads the checked arrays. n_outputs_ starts as the species count and keeps that value for
// a library that has no output function.
EnsembleModel::EnsembleModel(ModelData data)
    : data_(Checked(std::move(data))),
      step_(data_.stoich_data, data_.stoich_indices, data_.stoich_indptr,
            data_.initial_state.size()),
      n_outputs_(data_.initial_state.size()) {
  library_.Load(data_.directory);
  LoadFunctions();
}

void EnsembleModel::LoadFunctions() {
  functions_.compute_propensities = library_.PropensityEntry();
  void* const version_address = library_.FindEntry("kavrel_abi_version");
  if (version_address == nullptr) {
    Require(data_.events.empty(), "the model has " + std::to_string(data_.events.size()) +
                                      " events, but its library exports only compute_propensities");
    return;
  }
  // The version is settled before another export is called, because the signatures used below are
  // those of version 1.
  const auto version = reinterpret_cast<AbiVersionFn>(version_address)();
  if (version != 1) {
    throw std::runtime_error("model library has ABI version " + std::to_string(version) +
                             "; this kavrel reads version 1: " + PrintableBytes(data_.directory));
  }
  const std::string& directory = data_.directory;
  std::array<int, 6> counts{};
  Entry<CountsFn>(library_, "kavrel_counts", directory)(counts.data());
  const std::array<Eigen::Index, 5> expected{
      data_.initial_state.size(),
      data_.parameter_values.size(),
      data_.compartment_sizes.size(),
      data_.n_reactions,
      static_cast<Eigen::Index>(data_.events.size()),
  };
  // Position 4, the output count, is skipped because the model data has no figure to compare it
  // with; the event count is therefore read from position 5.
  const std::array<std::size_t, 5> positions{0, 1, 2, 3, 5};
  const std::array<const char*, 5> names{
      "species", "parameters", "compartments", "reactions", "events",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (counts.at(positions.at(i)) != expected.at(i)) {
      throw std::runtime_error("model library counts " +
                               std::to_string(counts.at(positions.at(i))) + " " + names.at(i) +
                               " where the model has " + std::to_string(expected.at(i)) + ": " +
                               PrintableBytes(directory));
    }
  }
  if (counts[4] < 0) {
    throw std::runtime_error("model library counts a negative number of outputs: " +
                             PrintableBytes(directory));
  }
  n_outputs_ = counts[4];
  functions_.propensities = Entry<TimedValuesFn>(library_, "kavrel_propensities", directory);
  functions_.outputs = Entry<TimedValuesFn>(library_, "kavrel_outputs", directory);
  functions_.event_triggers = Entry<TriggersFn>(library_, "kavrel_event_triggers", directory);
  functions_.event_times = Entry<TimedValuesFn>(library_, "kavrel_event_times", directory);
  functions_.event_assignments =
      Entry<AssignmentsFn>(library_, "kavrel_event_assignments", directory);
}

}  // namespace kavrel::runner
