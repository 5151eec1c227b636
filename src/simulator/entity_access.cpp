// Reading and changing state, parameters and entities between simulations.
// Each operation checks before it changes anything, so a failed call leaves
// the object as it was.

#include <stdexcept>

#include "common/message_text.h"
#include "stochastic_module.h"

namespace kavrel {

void StochasticModule::update(const std::string& key, double value) {
  const UseScope use(in_use);
  const auto found = registry.find(key);
  if (found == registry.end()) {
    throw std::invalid_argument("Unknown entity id: " + PrintableBytes(key));
  }
  const EntityRef entity = found->second;
  switch (entity.kind) {
    case EntityKind::Species:
      state[entity.index] = value;
      initial_state[entity.index] = value;
      break;
    case EntityKind::Parameter:
      parameter_values[entity.index] = value;
      break;
    case EntityKind::Compartment:
      compartment_sizes[entity.index] = value;
      break;
  }
}

void StochasticModule::set_state(const RealVector& values) {
  const UseScope use(in_use);
  if (values.size() != state.size()) {
    throw std::invalid_argument("set_state vector size mismatch");
  }
  state = values;
  initial_state = values;
}

void StochasticModule::set_parameters(const RealVector& values) {
  const UseScope use(in_use);
  if (values.size() != parameter_values.size()) {
    throw std::invalid_argument("set_parameters vector size mismatch");
  }
  parameter_values = values;
}

RealVector StochasticModule::get_state() const { return Copied(state); }

IdList StochasticModule::CopySpeciesIds() const { return Copied(species_ids); }

IdList StochasticModule::CopyParameterIds() const { return Copied(parameter_ids); }

RealVector StochasticModule::CopyInitialState() const { return Copied(initial_state); }

RealVector StochasticModule::CopyParameterValues() const { return Copied(parameter_values); }

}  // namespace kavrel
