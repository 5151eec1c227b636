#pragma once

#include <cstddef>
#include <string>

#include "loaded_model.h"
#include "vectors.h"

namespace kavrel {

// The names of a model's elements in error messages: "reaction 'id'", or
// "reaction 3" where the model names none; the same for species, events and
// parameters.
[[nodiscard]] std::string ReactionName(const ModelData& data, Eigen::Index reaction);
[[nodiscard]] std::string SpeciesName(const ModelData& data, Eigen::Index species);
[[nodiscard]] std::string EventName(const ModelData& data, std::size_t event);
[[nodiscard]] std::string ParameterName(const ModelData& data, Eigen::Index parameter);

// Why `amount` of `species` is refused where reactions change it: 2^53 or
// more, where a firing no longer changes a count by exactly one.
[[nodiscard]] std::string UncountableText(const ModelData& data, Eigen::Index species,
                                          double amount);

// Throws std::runtime_error for `reaction`'s infinite or NaN `propensity` at
// `time`, naming the amounts of `state` it reads where the model says.
[[noreturn]] void ThrowNotFinite(const ModelData& data, Eigen::Index reaction, double propensity,
                                 double time, const RealVector& state);

}  // namespace kavrel
