#include "condition_watch.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "leap_replay.h"

namespace kavrel {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

ConditionWatch::ConditionWatch(const LoadedModel& model) : model_(&model) {}

void ConditionWatch::Configure(std::vector<std::uint8_t> stops) {
  const Eigen::Index conditions = model_->ConditionCount();
  if (!stops.empty() && std::cmp_not_equal(stops.size(), conditions)) {
    throw std::invalid_argument("the stop flags must be one per first-passage condition (" +
                                std::to_string(conditions) + "), not " +
                                std::to_string(stops.size()));
  }
  if (conditions > 0 && model_->Functions().conditions == nullptr) {
    throw std::invalid_argument("the model's library has no first-passage conditions");
  }
  stops.resize(static_cast<std::size_t>(conditions), 0);
  stops_ = std::move(stops);
  watch_ = conditions > 0;
  hitting_.setConstant(conditions, kInfinity);
  conditions_now_.assign(static_cast<std::size_t>(conditions), 0);
  replay_state_.setZero(model_->Data().initial_state.size());
  unreached_ = 0;  // until the next Start
}

void ConditionWatch::Start(const TrajectoryPoint& point) {
  stopped_ = false;
  if (watch_) {
    hitting_.setConstant(kInfinity);
    unreached_ = hitting_.size();
    replay_seeded_ = false;
    Observe(point);  // a condition that holds at the start is reached then
  }
}

bool ConditionWatch::Reaches(const TrajectoryPoint& point) {
  model_->Functions().conditions(point.time, point.state.data(), point.parameters.data(),
                                 point.compartments.data(), conditions_now_.data());
  for (Eigen::Index condition = 0; condition < hitting_.size(); ++condition) {
    if (conditions_now_[static_cast<std::size_t>(condition)] != 0 &&
        hitting_[condition] == kInfinity) {
      return true;
    }
  }
  return false;
}

bool ConditionWatch::ObserveAt(const RealVector& state, double time, const TrajectoryPoint& point) {
  model_->Functions().conditions(time, state.data(), point.parameters.data(),
                                 point.compartments.data(), conditions_now_.data());
  for (Eigen::Index condition = 0; condition < hitting_.size(); ++condition) {
    const auto at = static_cast<std::size_t>(condition);
    if (conditions_now_[at] != 0 && hitting_[condition] == kInfinity) {
      hitting_[condition] = time;
      --unreached_;
      stopped_ = stopped_ || stops_[at] != 0;
    }
  }
  return stopped_;
}

// The first time of a condition that holds at the leap's end but not at its
// start lies within the leap: the firings are replayed as the event location
// replays them (the same law of the order and times), from the leap's start
// on a copy of the state and with the replay's own generator, until every
// such condition has held; the trajectory itself goes on from the leap's end
// unless a stop condition held, when it stands at that firing's state and
// time instead. A condition that turns true and false again within one leap,
// holding neither at its end nor at a replayed firing, is not seen, as for a
// trigger. Those the replay does not meet (the constraint passes clamped the
// leap's end, or a leap of 10^9 firings or more, which is not replayed) are
// reached at its end.
void ConditionWatch::AfterLeap(TrajectoryPoint& point, const RealVector& start_state, double start,
                               const RealVector* first_half, const RealVector& second_half,
                               const RealVector& stoich_data, const IndexVector& stoich_indices,
                               const IndexVector& stoich_indptr) {
  model_->Functions().conditions(point.time, point.state.data(), point.parameters.data(),
                                 point.compartments.data(), conditions_now_.data());
  pending_.clear();
  for (Eigen::Index condition = 0; condition < hitting_.size(); ++condition) {
    if (conditions_now_[static_cast<std::size_t>(condition)] != 0 &&
        hitting_[condition] == kInfinity) {
      pending_.push_back(condition);
    }
  }
  if (pending_.empty()) {
    return;
  }
  if (!replay_seeded_) {
    if (replay_seeder_) {
      replay_seeder_(replay_rng_);
    }
    replay_seeded_ = true;
  }
  replay_state_ = start_state;
  double replay_time = start;
  const auto observe = [this, &point, &replay_time](double time) {
    replay_time = time;
    return ObserveAt(replay_state_, time, point) ||
           std::ranges::all_of(pending_,
                               [this](Eigen::Index c) { return hitting_[c] < kInfinity; });
  };
  const auto replay = [&](const RealVector& firings, double from, double to) {
    return ReplayLeap(firings, from, to, stoich_data, stoich_indices, stoich_indptr, replay_state_,
                      replay_rng_, observe);
  };
  const double end = point.time;
  if (first_half != nullptr) {
    const double middle = start + 0.5 * (end - start);
    if (!replay(*first_half, start, middle)) {
      replay(second_half, middle, end);
    }
  } else {
    replay(second_half, start, end);
  }
  if (stopped_) {
    for (Eigen::Index i = 0; i < point.state.size(); ++i) {
      // An order of firings the passes did not see.
      point.state[i] = std::max(replay_state_[i], 0.0);
    }
    point.time = replay_time;
    return;
  }
  Observe(point);
}

}  // namespace kavrel
