#include "event_schedule.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/message_text.h"
#include "continuous_state.h"
#include "element_names.h"
#include "rounding.h"

namespace kavrel {
namespace {

// Rounds of events at one time, each set off by the assignments of the round
// before, after which the events are taken to trigger each other forever.
constexpr int kMaxEventRounds = 1000;

}  // namespace

EventSchedule::EventSchedule(const LoadedModel& model)
    : model_(&model),
      triggers_before_(static_cast<std::size_t>(model.EventCount()), 0),
      triggers_now_(static_cast<std::size_t>(model.EventCount()), 0),
      event_times_(RealVector::Zero(model.EventCount())),
      firing_(static_cast<std::size_t>(model.EventCount()), 0) {
  for (const EventLayout& event : model.Data().events) {
    assignment_values_.emplace_back(
        RealVector::Zero(static_cast<Eigen::Index>(event.targets.size())));
  }
}

// A trigger with initial_value true counts as having been true before, so
// only a false-to-true change later fires it; one with initial_value false
// counts as having been false, so Fire fires it at once if it is true.
void EventSchedule::Reset(const TrajectoryPoint& point) {
  model_->Functions().event_triggers(point.time, point.state.data(), point.parameters.data(),
                                     point.compartments.data(), triggers_before_.data());
  const std::vector<EventLayout>& events = model_->Data().events;
  for (std::size_t event = 0; event < events.size(); ++event) {
    triggers_before_[event] = events[event].initial_value && triggers_before_[event] != 0 ? 1 : 0;
  }
}

double EventSchedule::NextLimit(double target, const TrajectoryPoint& point) {
  at_event_time_ = false;
  if (firing_.empty()) {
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
  return limit;
}

bool EventSchedule::Pending(const TrajectoryPoint& point) {
  model_->Functions().event_triggers(point.time, point.state.data(), point.parameters.data(),
                                     point.compartments.data(), triggers_now_.data());
  for (std::size_t event = 0; event < firing_.size(); ++event) {
    if (triggers_now_[event] != 0 && triggers_before_[event] == 0) {
      return true;
    }
  }
  return false;
}

// In model order (document order for a model read from SBML). An event that
// uses the values at its trigger has its assignments computed before any event
// of the round is applied; one that does not computes them when it is applied,
// after the events before it. A non-persistent event whose trigger an event
// before it made false again is not applied (its trigger counts as false from
// then on). Species amounts are rounded halves away from zero and clamped at
// zero, as the step does. Assignments may make other triggers true at the same
// time; those fire in a further round.
bool EventSchedule::Fire(double time, TrajectoryPoint& point, const RealVector& count_limits,
                         const std::function<void()>& on_round) {
  const ModelData& data = model_->Data();
  const ModelFunctions& functions = model_->Functions();
  const std::vector<EventLayout>& events = data.events;
  const double* const compartments = point.compartments.data();
  bool fired = false;
  for (int round = 0; round < kMaxEventRounds; ++round) {
    functions.event_triggers(time, point.state.data(), point.parameters.data(), compartments,
                             triggers_now_.data());
    bool any = false;
    for (std::size_t event = 0; event < events.size(); ++event) {
      const bool now = triggers_now_[event] != 0;
      firing_[event] = static_cast<char>(now && triggers_before_[event] == 0);
      triggers_before_[event] = now ? 1 : 0;
      any |= firing_[event] != 0;
    }
    if (!any) {
      return fired;
    }
    fired = true;
    on_round();
    for (std::size_t event = 0; event < events.size(); ++event) {
      if (firing_[event] != 0 && events[event].use_values_from_trigger_time) {
        functions.event_assignments(static_cast<int>(event), time, point.state.data(),
                                    point.parameters.data(), compartments,
                                    assignment_values_[event].data());
      }
    }
    bool applied = false;  // whether an event of this round changed the values yet
    for (std::size_t event = 0; event < events.size(); ++event) {
      if (firing_[event] == 0) {
        continue;
      }
      if (applied && !events[event].persistent) {
        functions.event_triggers(time, point.state.data(), point.parameters.data(), compartments,
                                 triggers_now_.data());
        if (triggers_now_[event] == 0) {
          triggers_before_[event] = 0;
          continue;
        }
      }
      if (!events[event].use_values_from_trigger_time) {
        functions.event_assignments(static_cast<int>(event), time, point.state.data(),
                                    point.parameters.data(), compartments,
                                    assignment_values_[event].data());
      }
      Apply(event, time, point, count_limits);
      applied = true;
    }
  }
  throw std::runtime_error("events keep triggering each other at time " + NumberText(time) +
                           ": more than " + std::to_string(kMaxEventRounds) +
                           " rounds of events at one time");
}

// The values of `event`'s assignments, computed before, set at `time`. A
// delayed event would queue them here instead, with the time they are due.
void EventSchedule::Apply(std::size_t event, double time, TrajectoryPoint& point,
                          const RealVector& count_limits) const {
  const ModelData& data = model_->Data();
  const std::vector<EventTarget>& targets = data.events[event].targets;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const double value = assignment_values_[event][static_cast<Eigen::Index>(i)];
    if (targets[i].kind == TargetKind::Species) {
      const Eigen::Index species = targets[i].index;
      if (!std::isfinite(value)) {
        throw std::runtime_error(EventName(data, event) + " sets " + SpeciesName(data, species) +
                                 " to " + (std::isnan(value) ? "NaN" : NumberText(value)) +
                                 " at time " + NumberText(time) +
                                 ": an event must assign a finite amount");
      }
      if (IsContinuousSpecies(data, species)) {
        point.state[species] = value;  // a rate rule's variable holds any real value
        continue;
      }
      const double rounded = RoundHalfAwayFromZero(value);
      if (rounded >= count_limits[species]) {
        throw std::runtime_error(EventName(data, event) + " at time " + NumberText(time) + ": " +
                                 UncountableText(data, species, rounded));
      }
      point.state[species] = rounded < 0.0 ? 0.0 : rounded;
    } else {
      if (std::isnan(value)) {
        throw std::runtime_error(EventName(data, event) + " sets " +
                                 ParameterName(data, targets[i].index) + " to NaN at time " +
                                 NumberText(time) + ": an event must assign a number");
      }
      point.parameters[targets[i].index] = value;
    }
  }
}

}  // namespace kavrel
