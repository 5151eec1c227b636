#include "event_schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/message_text.h"
#include "element_names.h"
#include "poisson_sampler.h"
#include "rounding.h"

namespace kavrel {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Executions at one time, per event of the model, after which the events are
// taken to trigger each other forever.
constexpr int kMaxEventRounds = 1000;

}  // namespace

EventSchedule::EventSchedule(const LoadedModel& model)
    : model_(&model),
      triggers_before_(static_cast<std::size_t>(model.EventCount()), 0),
      triggers_now_(static_cast<std::size_t>(model.EventCount()), 0),
      event_times_(RealVector::Zero(model.EventCount())),
      delays_(RealVector::Zero(model.EventCount())),
      priorities_(RealVector::Zero(model.EventCount())) {
  for (const EventLayout& event : model.Data().events) {
    any_delay_ = any_delay_ || event.has_delay;
    any_priority_ = any_priority_ || event.has_priority;
  }
}

// A trigger with initial_value true counts as having been true before, so
// only a false-to-true change later fires it; one with initial_value false
// counts as having been false, so Fire fires it at once if it is true.
void EventSchedule::Reset(const TrajectoryPoint& point) {
  queue_.clear();
  order_seeded_ = false;
  model_->Functions().event_triggers(point.time, point.state.data(), point.parameters.data(),
                                     point.compartments.data(), triggers_before_.data());
  const std::vector<EventLayout>& events = model_->Data().events;
  for (std::size_t event = 0; event < events.size(); ++event) {
    triggers_before_[event] = events[event].initial_value && triggers_before_[event] != 0 ? 1 : 0;
  }
}

double EventSchedule::NextLimit(double target, const TrajectoryPoint& point) {
  at_event_time_ = false;
  if (triggers_before_.empty()) {
    return target;
  }
  model_->Functions().event_times(point.time, point.state.data(), point.parameters.data(),
                                  point.compartments.data(), event_times_.data());
  double limit = target;
  for (const double event_time : event_times_) {
    if (event_time > point.time && event_time <= limit) {
      limit = event_time;
      at_event_time_ = true;
    }
  }
  for (const Execution& execution : queue_) {
    if (execution.time > point.time && execution.time <= limit) {
      limit = execution.time;
      at_event_time_ = true;
    }
  }
  return limit;
}

bool EventSchedule::Pending(const TrajectoryPoint& point) {
  model_->Functions().event_triggers(point.time, point.state.data(), point.parameters.data(),
                                     point.compartments.data(), triggers_now_.data());
  for (std::size_t event = 0; event < triggers_now_.size(); ++event) {
    if (triggers_now_[event] != 0 && triggers_before_[event] == 0) {
      return true;
    }
  }
  return false;
}

// The events that rose are queued in model order, each with its delay and
// (from the trigger time) its values computed before anything of this instant
// changes them.
void EventSchedule::CheckTriggers(double time, const TrajectoryPoint& point) {
  const ModelData& data = model_->Data();
  const ModelFunctions& functions = model_->Functions();
  const std::vector<EventLayout>& events = data.events;
  functions.event_triggers(time, point.state.data(), point.parameters.data(),
                           point.compartments.data(), triggers_now_.data());
  bool delays_read = false;
  for (std::size_t event = 0; event < events.size(); ++event) {
    const bool now = triggers_now_[event] != 0;
    const bool before = triggers_before_[event] != 0;
    triggers_before_[event] = now ? 1 : 0;
    if (!now && before && !events[event].persistent) {
      const auto dropped = static_cast<std::int32_t>(event);
      std::erase_if(queue_,
                    [dropped](const Execution& execution) { return execution.event == dropped; });
    }
    if (!now || before) {
      continue;
    }
    double due = time;
    if (events[event].has_delay) {
      if (!delays_read) {
        functions.event_delays(time, point.state.data(), point.parameters.data(),
                               point.compartments.data(), delays_.data());
        delays_read = true;
      }
      const double delay = delays_[static_cast<Eigen::Index>(event)];
      if (!(delay >= 0.0)) {
        throw std::runtime_error(EventName(data, event) + " has the delay " +
                                 (std::isnan(delay) ? "NaN" : NumberText(delay)) + " at time " +
                                 NumberText(time) + ": a delay must be 0 or more");
      }
      due = time + delay;
    }
    Execution execution{
        .time = due,
        .event = static_cast<std::int32_t>(event),
        .has_values = events[event].use_values_from_trigger_time,
        .values = {},
    };
    if (execution.has_values) {
      execution.values.setZero(static_cast<Eigen::Index>(events[event].targets.size()));
      functions.event_assignments(static_cast<int>(event), time, point.state.data(),
                                  point.parameters.data(), point.compartments.data(),
                                  execution.values.data());
    }
    queue_.push_back(std::move(execution));
  }
}

// Among the executions due, the highest priority goes first (priorities
// evaluated now, an event without one lowest); a tie of two or more is broken
// by a uniform draw from the order generator, seeded when first needed.
std::ptrdiff_t EventSchedule::NextExecution(double time, const TrajectoryPoint& point) {
  tied_.clear();
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i].time <= time) {
      tied_.push_back(static_cast<std::ptrdiff_t>(i));
    }
  }
  if (tied_.size() <= 1) {
    return tied_.empty() ? -1 : tied_.front();
  }
  if (any_priority_) {
    const ModelData& data = model_->Data();
    model_->Functions().event_priorities(time, point.state.data(), point.parameters.data(),
                                         point.compartments.data(), priorities_.data());
    double highest = -kInfinity;
    std::vector<double> priorities;
    priorities.reserve(tied_.size());
    for (const std::ptrdiff_t i : tied_) {
      const auto event = static_cast<std::size_t>(queue_[static_cast<std::size_t>(i)].event);
      const double priority = data.events[event].has_priority
                                  ? priorities_[static_cast<Eigen::Index>(event)]
                                  : -kInfinity;
      if (std::isnan(priority)) {
        throw std::runtime_error(EventName(data, event) + " has the priority NaN at time " +
                                 NumberText(time) + ": a priority must be a number");
      }
      priorities.push_back(priority);
      highest = std::max(highest, priority);
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < tied_.size(); ++k) {
      if (priorities[k] == highest) {
        tied_[kept++] = tied_[k];
      }
    }
    tied_.resize(kept);
    if (kept == 1) {
      return tied_.front();
    }
  }
  if (!order_seeded_) {
    if (order_seeder_) {
      order_seeder_(order_rng_);
    }
    order_seeded_ = true;
  }
  const auto count = static_cast<double>(tied_.size());
  const auto chosen =
      std::min(static_cast<std::size_t>(UniformSource(order_rng_) * count), tied_.size() - 1);
  return tied_[chosen];
}

bool EventSchedule::Fire(double time, TrajectoryPoint& point, const RealVector& count_limits,
                         const std::function<void()>& on_round) {
  const ModelData& data = model_->Data();
  const ModelFunctions& functions = model_->Functions();
  const std::int64_t most =
      std::int64_t{kMaxEventRounds} * std::max<std::int64_t>(1, model_->EventCount());
  bool fired = false;
  for (std::int64_t executions = 0; executions <= most; ++executions) {
    CheckTriggers(time, point);
    const std::ptrdiff_t next = NextExecution(time, point);
    if (next < 0) {
      return fired;
    }
    if (!fired) {
      on_round();
      fired = true;
    }
    const Execution execution = std::move(queue_[static_cast<std::size_t>(next)]);
    queue_.erase(queue_.begin() + next);
    const auto event = static_cast<std::size_t>(execution.event);
    if (!execution.has_values) {
      scratch_values_.setZero(static_cast<Eigen::Index>(data.events[event].targets.size()));
      functions.event_assignments(execution.event, time, point.state.data(),
                                  point.parameters.data(), point.compartments.data(),
                                  scratch_values_.data());
    }
    Apply(event, execution.has_values ? execution.values : scratch_values_, time, point,
          count_limits);
  }
  throw std::runtime_error("events keep triggering each other at time " + NumberText(time) +
                           ": more than " + std::to_string(most) +
                           " executions of events at one time");
}

// Amounts of species that reactions change are rounded halves away from zero
// and clamped at zero, as the step does; others are set as they are.
void EventSchedule::Apply(std::size_t event, const RealVector& values, double time,
                          TrajectoryPoint& point, const RealVector& count_limits) const {
  const ModelData& data = model_->Data();
  const std::vector<EventTarget>& targets = data.events[event].targets;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const double value = values[static_cast<Eigen::Index>(i)];
    const Eigen::Index index = targets[i].index;
    if (targets[i].kind == TargetKind::Species) {
      if (!std::isfinite(value)) {
        throw std::runtime_error(EventName(data, event) + " sets " + SpeciesName(data, index) +
                                 " to " + (std::isnan(value) ? "NaN" : NumberText(value)) +
                                 " at time " + NumberText(time) +
                                 ": an event must assign a finite amount");
      }
      // A species that no reaction changes (no count limit) need not be a count,
      // nor above zero (a draw from a normal distribution).
      const bool count = !std::isinf(count_limits[index]);
      const double rounded = count ? RoundHalfAwayFromZero(value) : value;
      if (rounded >= count_limits[index]) {
        throw std::runtime_error(EventName(data, event) + " at time " + NumberText(time) + ": " +
                                 UncountableText(data, index, rounded));
      }
      point.state[index] = count && rounded < 0.0 ? 0.0 : rounded;
    } else if (targets[i].kind == TargetKind::Compartment) {
      if (!std::isfinite(value) || value <= 0.0) {
        throw std::runtime_error(EventName(data, event) + " sets the size of compartment " +
                                 std::to_string(index) + " to " +
                                 (std::isnan(value) ? "NaN" : NumberText(value)) + " at time " +
                                 NumberText(time) + ": an event must assign a finite size above 0");
      }
      point.compartments[index] = value;
    } else {
      if (std::isnan(value)) {
        throw std::runtime_error(EventName(data, event) + " sets " + ParameterName(data, index) +
                                 " to NaN at time " + NumberText(time) +
                                 ": an event must assign a number");
      }
      point.parameters[index] = value;
    }
  }
}

}  // namespace kavrel
