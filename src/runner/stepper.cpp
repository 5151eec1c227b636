#include "stepper.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

#include "alarm.h"
#include "common/message_text.h"

namespace kavrel::runner {
namespace {

void CheckIndex(Eigen::Index index, Eigen::Index size, const char* what) {
  if (index < 0 || index >= size) {
    throw std::out_of_range(std::string(what) + " index " + std::to_string(index) +
                            " is out of range for " + std::to_string(size));
  }
}

}  // namespace

Stepper::Stepper(std::shared_ptr<const LoadedModel> model, StepRule rule, const SeedWords& seed,
                 std::uint64_t index, double start)
    : model_(std::move(model)), engine_(*model_, rule) {
  SeedTrajectoryEngine(seed, index, engine_.Rng());
  // The order of events at one instant draws as trajectory `index` of an ensemble does.
  engine_.SetEventOrderSeeder([seed, index](Mt19937& rng) {
    SeedTrajectoryStream(seed, kEventOrderKeyBit, std::nullopt, index, rng);
  });
  if (engine_.Draws()) {
    SeedTrajectoryStream(seed, kDrawKeyBit, std::nullopt, index, engine_.DrawRng());
  }
  engine_.Start(start);
}

bool Stepper::AdvanceFor(double target, double seconds) {
  if (!(target >= engine_.Time())) {  // NaN too
    throw std::invalid_argument("advance_to needs a time at or after the current time " +
                                NumberText(engine_.Time()) + ", not " + NumberText(target));
  }
  const std::stop_source slice;
  const Alarm alarm(slice, Alarm::Clock::now() + std::chrono::duration_cast<Alarm::Clock::duration>(
                                                     std::chrono::duration<double>(seconds)));
  // A slice that goes on from one cut short keeps its run of exact steps, so
  // the slices of one advance take the steps of an advance in one piece.
  const bool resume = resumable_;
  resumable_ = false;  // until this slice, too, runs out of time
  const bool reached = resume ? engine_.ContinueTo(target, slice.get_token())
                              : engine_.AdvanceTo(target, slice.get_token());
  resumable_ = !reached;
  return reached;
}

RealVector Stepper::Outputs() const {
  RealVector outputs(model_->OutputCount());
  engine_.WriteOutputs(outputs.data());
  return outputs;
}

void Stepper::SetAmount(Eigen::Index species, double value) {
  CheckIndex(species, engine_.State().size(), "species");
  if (!engine_.Countable(species, value)) {
    throw std::invalid_argument("at time " + NumberText(engine_.Time()) + ": " +
                                engine_.UncountableText(species, value));
  }
  engine_.State()[species] = value;
  resumable_ = false;
}

void Stepper::SetParameter(Eigen::Index parameter, double value) {
  CheckIndex(parameter, engine_.Parameters().size(), "parameter");
  engine_.Parameters()[parameter] = value;
  resumable_ = false;
}

}  // namespace kavrel::runner
