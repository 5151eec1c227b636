// Reading and changing state_, parameters and entities between simulations.
// Each operation checks before it changes anything, so a failed call leaves
// the object as it was.

#include <stdexcept>

#include "common/message_text.h"
#include "stochastic_module.h"

namespace kavrel {

// Looks the key up in registry_ to get the kind, which picks the array, and the position inside
// it. The value itself is stored as given, with no range check.
void StochasticModule::Update(const std::string& key, double value) {
  const UseScope use(in_use_);
  const auto found = registry_.find(key);
  if (found == registry_.end()) {
    throw std::invalid_argument("Unknown entity id: " + PrintableBytes(key));
  }
  const EntityRef entity = found->second;
  switch (entity.kind) {
    case EntityKind::Species:
      engine_->State()[entity.index] = value;
      // Run copies initial_state_ over the engine's state before its first sample, so without this
      // second write the new amount would be lost at the next Run.
      initial_state_[entity.index] = value;
      break;
    case EntityKind::Parameter:
      // Run resets only the species amounts, so a parameter value set here carries over into later
      // runs and steps.
      engine_->Parameters()[entity.index] = value;
      break;
    case EntityKind::Compartment:
      engine_->Compartments()[entity.index] = value;
      break;
  }
}

void StochasticModule::SetState(const RealVector& values) {
  const UseScope use(in_use_);
  // Keeps one amount per species: a dynamic Eigen vector takes the size of what is assigned to it,
  // so a wrong length would otherwise resize the state.
  if (values.size() != initial_state_.size()) {
    throw std::invalid_argument("set_state vector size mismatch");
  }
  engine_->State() = values;
  initial_state_ = values;
}

void StochasticModule::SetParameters(const RealVector& values) {
  const UseScope use(in_use_);
  if (values.size() != engine_->Parameters().size()) {
    throw std::invalid_argument("set_parameters vector size mismatch");
  }
  engine_->Parameters() = values;
}

// Copied holds a UseScope until the return value is built, so the copy cannot mix amounts from
// before and after a step.
RealVector StochasticModule::GetState() const { return Copied(engine_->State()); }

IdList StochasticModule::CopySpeciesIds() const { return Copied(species_ids_); }

IdList StochasticModule::CopyParameterIds() const { return Copied(parameter_ids_); }

RealVector StochasticModule::CopyInitialState() const { return Copied(initial_state_); }

RealVector StochasticModule::CopyParameterValues() const { return Copied(engine_->Parameters()); }

}  // namespace kavrel
