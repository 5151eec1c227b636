#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "loaded_model.h"
#include "vectors.h"

namespace kavrel {

// The model library's functions at one state (time, amounts, parameter
// values; the model's compartment sizes), for deterministic references that
// solve the rate equations over the same propensities and for reading a
// trajectory's outputs. What they return, by `what`: "propensities" (one per
// reaction), "outputs", "triggers" (1 or 0 per event), "event_times" (per
// event the next time its trigger may turn true through time alone, else
// infinity), "event_delays" and "event_priorities" (per event, 0 and
// -infinity for an event without), "assignments" (the values of event
// `event`'s assignments), "derivatives" (the rate of change of each
// continuous variable, in the order of ModelData::continuous). `compartments`
// replaces the model's sizes where given (sizes that rules, rate rules or
// events change). Throws std::invalid_argument for a state, parameter or
// compartment vector of the wrong size, an unknown `what` or an event out of
// range.
RealVector EvaluateModel(const LoadedModel& model, std::string_view what, double time,
                         const RealVector& state, const RealVector& parameters, std::int64_t event,
                         const std::optional<RealVector>& compartments = std::nullopt);

}  // namespace kavrel
