#include "model_evaluation.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/message_text.h"

namespace kavrel {
namespace {

// The compartment sizes to evaluate at: the model's, or those given.
const double* CompartmentSizes(const ModelData& data, const std::optional<RealVector>& given) {
  if (!given.has_value()) {
    return data.compartment_sizes.data();
  }
  if (given->size() != data.compartment_sizes.size()) {
    throw std::invalid_argument("evaluate needs " + std::to_string(data.compartment_sizes.size()) +
                                " compartment sizes, not " + std::to_string(given->size()));
  }
  return given->data();
}

}  // namespace

RealVector EvaluateModel(const LoadedModel& model, std::string_view what, double time,
                         const RealVector& state, const RealVector& parameters, std::int64_t event,
                         const std::optional<RealVector>& compartments) {
  const ModelData& data = model.Data();
  if (state.size() != data.n_species || parameters.size() != data.parameter_values.size()) {
    throw std::invalid_argument("evaluate needs " + std::to_string(data.n_species) +
                                " amounts and " + std::to_string(data.parameter_values.size()) +
                                " parameter values");
  }
  const double* const sizes = CompartmentSizes(data, compartments);
  const ModelFunctions& functions = model.Functions();
  RealVector result;
  if (what == "propensities") {
    result.setZero(data.n_reactions);
    if (functions.propensities != nullptr) {
      functions.propensities(time, state.data(), parameters.data(), sizes, result.data());
    } else {
      functions.compute_propensities(state.data(), parameters.data(), sizes, result.data());
    }
  } else if (what == "outputs") {
    result.setZero(model.OutputCount());
    if (functions.outputs != nullptr) {
      functions.outputs(time, state.data(), parameters.data(), sizes, result.data());
    } else {
      result = state;
    }
  } else if (what == "triggers") {
    std::vector<int> triggers(static_cast<std::size_t>(model.EventCount()), 0);
    if (functions.event_triggers != nullptr && !triggers.empty()) {
      functions.event_triggers(time, state.data(), parameters.data(), sizes, triggers.data());
    }
    result.setZero(model.EventCount());
    for (std::size_t i = 0; i < triggers.size(); ++i) {
      result[static_cast<Eigen::Index>(i)] = triggers[i] != 0 ? 1.0 : 0.0;
    }
  } else if (what == "event_times") {
    result.setConstant(model.EventCount(), std::numeric_limits<double>::infinity());
    if (functions.event_times != nullptr && model.EventCount() > 0) {
      functions.event_times(time, state.data(), parameters.data(), sizes, result.data());
    }
  } else if (what == "event_delays" || what == "event_priorities") {
    // Without the export (no event has one) the values of events without.
    const bool delays = what == "event_delays";
    result.setConstant(model.EventCount(), delays ? 0.0 : -std::numeric_limits<double>::infinity());
    const model_interface::TimedValuesFn function =
        delays ? functions.event_delays : functions.event_priorities;
    if (function != nullptr && model.EventCount() > 0) {
      function(time, state.data(), parameters.data(), sizes, result.data());
    }
  } else if (what == "assignments") {
    if (event < 0 || event >= model.EventCount() || functions.event_assignments == nullptr) {
      throw std::invalid_argument("evaluate: no event " + std::to_string(event));
    }
    const auto index = static_cast<std::size_t>(event);
    result.setZero(static_cast<Eigen::Index>(data.events[index].targets.size()));
    functions.event_assignments(static_cast<int>(event), time, state.data(), parameters.data(),
                                sizes, result.data());
  } else if (what == "derivatives") {
    result.setZero(static_cast<Eigen::Index>(data.continuous.size()));
    if (functions.derivatives != nullptr && result.size() > 0) {
      functions.derivatives(time, state.data(), parameters.data(), sizes, result.data());
    }
  } else {
    throw std::invalid_argument(
        "evaluate: what must be propensities, outputs, triggers, event_times, event_delays, "
        "event_priorities, assignments or derivatives, not '" +
        PrintableBytes(what) + "'");
  }
  return result;
}

}  // namespace kavrel
