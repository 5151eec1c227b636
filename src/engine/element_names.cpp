#include "element_names.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/message_text.h"

namespace kavrel {
namespace {

// "kind 'id'" for an element with an id, else "kind index".
std::string ElementName(const char* kind, const std::vector<std::string>& ids, std::size_t index) {
  return std::string(kind) + " " +
         (index < ids.size() ? "'" + PrintableBytes(ids[index]) + "'" : std::to_string(index));
}

}  // namespace

std::string ReactionName(const ModelData& data, Eigen::Index reaction) {
  return ElementName("reaction", data.reaction_ids, static_cast<std::size_t>(reaction));
}

std::string SpeciesName(const ModelData& data, Eigen::Index species) {
  return ElementName("species", data.species_ids, static_cast<std::size_t>(species));
}

std::string EventName(const ModelData& data, std::size_t event) {
  return ElementName("event", data.event_ids, event);
}

std::string ParameterName(const ModelData& data, Eigen::Index parameter) {
  return ElementName("parameter", data.parameter_ids, static_cast<std::size_t>(parameter));
}

std::string UncountableText(const ModelData& data, Eigen::Index species, double amount) {
  return SpeciesName(data, species) + " would hold " + NumberText(amount) +
         " molecules, 2^53 or more, where a firing no longer changes a count by exactly one: "
         "simulate fewer molecules";
}

void ThrowNotFinite(const ModelData& data, Eigen::Index reaction, double propensity, double time,
                    const RealVector& state) {
  const auto at = static_cast<std::size_t>(reaction);
  std::string text = ReactionName(data, reaction) + " has " +
                     (std::isnan(propensity) ? "a NaN" : "an infinite") + " propensity at time " +
                     NumberText(time);
  if (at < data.propensity_reads.size() && !data.propensity_reads[at].empty()) {
    text += ", where it reads";
    const char* separator = " ";
    for (const std::int32_t species : data.propensity_reads[at]) {
      const auto index = static_cast<std::size_t>(species);
      text += separator;
      text += index < data.species_ids.size() ? PrintableBytes(data.species_ids[index])
                                              : "species " + std::to_string(species);
      text += " = " + NumberText(state[species]);
      separator = ", ";
    }
  }
  throw std::runtime_error(text + ": a rate law must stay finite");
}

}  // namespace kavrel
