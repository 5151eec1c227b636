// kavrel._runner: the native ensemble runner, started from Python and waited
// for in short slices with the interpreter lock released.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/loaded_model.h"
#include "engine/trajectory_engine.h"
#include "pybind.h"
#include "runner/ensemble_run.h"
#include "runner/seed_sequence.h"
#include "runner/statistics.h"

namespace kavrel::bindings {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using runner::EnsembleRun;
using runner::StatisticsNode;

using OutputVector = Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 1>;
// (targets as (kind, index), initial_value, persistent, use_values_from_trigger_time)
using EventTuple = std::tuple<std::vector<std::pair<std::string, std::int32_t>>, bool, bool, bool>;

// An int in [0, 2^128) as four 32-bit words, least significant first.
runner::SeedWords ToSeedWords(const py::int_& seed) {
  const py::int_ zero(0);
  const py::object limit = py::int_(1).attr("__lshift__")(128);
  if (seed < zero || seed >= limit) {
    throw py::value_error("seed must be an int from 0 to 2**128 - 1, not " +
                          py::repr(seed).cast<std::string>());
  }
  runner::SeedWords words{};
  const py::object mask = py::int_(0xffffffffU);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words.at(i) = seed.attr("__rshift__")(32 * i).attr("__and__")(mask).cast<std::uint32_t>();
  }
  return words;
}

std::shared_ptr<LoadedModel> MakeModel(
    std::string directory, RealVector initial_state, RealVector parameter_values,
    RealVector compartment_sizes, RealVector stoich_data, IndexVector stoich_indices,
    IndexVector stoich_indptr, std::int32_t n_species, std::int32_t n_reactions,
    const std::vector<EventTuple>& events,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& reactant_orders,
    std::vector<std::string> species_ids, std::vector<std::string> reaction_ids,
    std::vector<std::vector<std::int32_t>> propensity_reads,
    const std::vector<bool>& propensity_time) {
  ModelData data{
      .directory = std::move(directory),
      .initial_state = std::move(initial_state),
      .parameter_values = std::move(parameter_values),
      .compartment_sizes = std::move(compartment_sizes),
      .stoich_data = std::move(stoich_data),
      .stoich_indices = std::move(stoich_indices),
      .stoich_indptr = std::move(stoich_indptr),
      .n_species = n_species,
      .n_reactions = n_reactions,
      .events = {},
      .reactant_orders = {},
      .species_ids = std::move(species_ids),
      .reaction_ids = std::move(reaction_ids),
      .propensity_reads = std::move(propensity_reads),
      .propensity_time = std::vector<std::uint8_t>(propensity_time.begin(), propensity_time.end()),
  };
  for (const auto& [targets, initial_value, persistent, use_values_from_trigger_time] : events) {
    EventLayout layout{
        .targets = {},
        .initial_value = initial_value,
        .persistent = persistent,
        .use_values_from_trigger_time = use_values_from_trigger_time,
    };
    for (const auto& [kind, index] : targets) {
      if (kind != "species" && kind != "parameter") {
        throw py::value_error("an event target's kind must be 'species' or 'parameter', not " +
                              py::repr(py::str(kind)).cast<std::string>());
      }
      layout.targets.push_back({
          .kind = kind == "species" ? TargetKind::Species : TargetKind::Parameter,
          .index = index,
      });
    }
    data.events.push_back(std::move(layout));
  }
  for (const auto& [order, copies] : reactant_orders) {
    data.reactant_orders.push_back({.order = order, .copies = copies});
  }
  const py::gil_scoped_release release;  // loading runs the library's initialisation
  return std::make_shared<LoadedModel>(std::move(data));
}

StatisticsNode MakeStatistics(std::int64_t first_block, std::int64_t block_count,
                              runner::CountMatrix count, runner::SampleMatrix mean,
                              runner::SampleMatrix m2, runner::SampleMatrix min,
                              runner::SampleMatrix max) {
  StatisticsNode node{
      .first_block = first_block,
      .block_count = block_count,
      .count = std::move(count),
      .mean = std::move(mean),
      .m2 = std::move(m2),
      .min = std::move(min),
      .max = std::move(max),
  };
  if (!node.Consistent()) {
    throw py::value_error("count, mean, m2, min and max must have one shape");
  }
  return node;
}

// The step kind of a run: a fixed step, or the method's kind.
StepKind StepKindOf(bool fixed, const std::string& method) {
  if (fixed) {
    return StepKind::Fixed;
  }
  if (method == "auto") {
    return StepKind::Auto;
  }
  if (method == "tau-leap") {
    return StepKind::Leap;
  }
  if (method == "ssa") {
    return StepKind::Exact;
  }
  throw py::value_error("method must be 'auto', 'ssa' or 'tau-leap', not " +
                        py::repr(py::str(method)).cast<std::string>());
}

std::unique_ptr<EnsembleRun> Start(std::shared_ptr<const LoadedModel> model,
                                   std::vector<double> times, std::int64_t trajectories,
                                   std::optional<double> step, double tolerance,
                                   const py::int_& seed, std::int64_t first_block,
                                   std::optional<std::int64_t> block_count, std::int64_t threads,
                                   bool keep_trajectories, const std::string& method) {
  runner::RunSettings settings{
      .times = std::move(times),
      .rule =
          {
              .kind = StepKindOf(step.has_value(), method),
              .step = step.value_or(0.0),
              .tolerance = tolerance,
          },
      .seed = ToSeedWords(seed),
      .trajectories = trajectories,
      .first_block = first_block,
      .block_count = block_count.value_or(runner::BlockRangeOf(trajectories)),
      .threads = threads,
      .keep_trajectories = keep_trajectories,
  };
  const py::gil_scoped_release release;  // the kept trajectories' allocation may be large
  return std::make_unique<EnsembleRun>(std::move(model), std::move(settings));
}

bool Wait(EnsembleRun& run, double timeout) {
  // Native waiting only: no Python object is touched until the lock is back.
  const py::gil_scoped_release release;
  return run.Wait(timeout);
}

py::tuple Result(EnsembleRun& run) {
  std::optional<runner::RunResult> result;
  {
    const py::gil_scoped_release release;
    result.emplace(run.TakeResult());
  }
  py::object trajectories = py::none();
  if (result->trajectories) {
    const Eigen::Index rows = result->trajectories->rows();
    trajectories = py::cast(std::move(*result->trajectories))
                       .attr("reshape")(rows, run.TimeCount(), run.OutputCount());
  }
  return py::make_tuple(std::move(result->node), trajectories, result->finished, result->cancelled);
}

OutputVector SeedState(const py::int_& seed, std::uint64_t index, std::int64_t words) {
  if (words < 0) {
    throw py::value_error("words must not be negative");
  }
  OutputVector state(words);
  runner::GenerateState(ToSeedWords(seed), index,
                        {state.data(), static_cast<std::size_t>(state.size())});
  return state;
}

OutputVector EngineOutputs(const py::int_& seed, std::uint64_t index, std::int64_t count) {
  if (count < 0) {
    throw py::value_error("count must not be negative");
  }
  Mt19937 engine;
  runner::SeedTrajectoryEngine(ToSeedWords(seed), index, engine);
  OutputVector outputs(count);
  for (std::uint32_t& output : outputs) {
    output = engine();
  }
  return outputs;
}

// One trajectory, stepped from Python: the engine with its model kept alive.
class Stepper {
 public:
  Stepper(std::shared_ptr<const LoadedModel> model, StepRule rule, const py::int_& seed,
          std::uint64_t index, double start)
      : model_(std::move(model)), engine_(*model_, rule) {
    runner::SeedTrajectoryEngine(ToSeedWords(seed), index, engine_.Rng());
    engine_.Start(start);
  }

  void AdvanceTo(double target) {
    if (!(target >= engine_.Time())) {
      throw py::value_error("advance_to needs a time at or after the current time " +
                            py::repr(py::float_(engine_.Time())).cast<std::string>() + ", not " +
                            py::repr(py::float_(target)).cast<std::string>());
    }
    const py::gil_scoped_release release;  // native data only until the lock is back
    engine_.AdvanceTo(target, std::stop_token{});
  }

  [[nodiscard]] RealVector Outputs() const {
    RealVector outputs(model_->OutputCount());
    engine_.WriteOutputs(outputs.data());
    return outputs;
  }

  [[nodiscard]] double Time() const { return engine_.Time(); }
  [[nodiscard]] RealVector State() const { return engine_.State(); }
  [[nodiscard]] RealVector Parameters() const { return engine_.Parameters(); }

  void SetAmount(Eigen::Index species, double value) {
    Check(species, engine_.State().size(), "species");
    engine_.State()[species] = value;
  }
  void SetParameter(Eigen::Index parameter, double value) {
    Check(parameter, engine_.Parameters().size(), "parameter");
    engine_.Parameters()[parameter] = value;
  }

 private:
  static void Check(Eigen::Index index, Eigen::Index size, const char* what) {
    if (index < 0 || index >= size) {
      throw py::index_error(std::string(what) + " index " + std::to_string(index) +
                            " is out of range for " + std::to_string(size));
    }
  }

  std::shared_ptr<const LoadedModel> model_;
  TrajectoryEngine engine_;
};

void RegisterStepper(const py::module_& module) {
  py::class_<Stepper>(module, "Stepper")
      .def(py::init([](std::shared_ptr<const LoadedModel> model, const py::int_& seed,
                       std::uint64_t index, double start, std::optional<double> step,
                       double tolerance, const std::string& method) {
             return std::make_unique<Stepper>(std::move(model),
                                              StepRule{
                                                  .kind = StepKindOf(step.has_value(), method),
                                                  .step = step.value_or(0.0),
                                                  .tolerance = tolerance,
                                              },
                                              seed, index, start);
           }),
           "model"_a, "seed"_a, "index"_a, "start"_a, py::kw_only(), "step"_a, "tolerance"_a,
           "method"_a)
      .def("advance_to", &Stepper::AdvanceTo, "time"_a)
      .def("outputs", &Stepper::Outputs)
      .def_property_readonly("time", &Stepper::Time)
      .def_property_readonly("state", &Stepper::State)
      .def_property_readonly("parameters", &Stepper::Parameters)
      .def("set_amount", &Stepper::SetAmount, "species"_a, "value"_a)
      .def("set_parameter", &Stepper::SetParameter, "parameter"_a, "value"_a);
}

void RegisterModel(const py::module_& module) {
  py::class_<LoadedModel, std::shared_ptr<LoadedModel>>(module, "EnsembleModel")
      .def(py::init(&MakeModel), "directory"_a, "initial_state"_a, "parameter_values"_a,
           "compartment_sizes"_a, "stoich_data"_a, "stoich_indices"_a, "stoich_indptr"_a,
           "n_species"_a, "n_reactions"_a, "events"_a, "reactant_orders"_a,
           "species_ids"_a = std::vector<std::string>{},
           "reaction_ids"_a = std::vector<std::string>{},
           "propensity_reads"_a = std::vector<std::vector<std::int32_t>>{},
           "propensity_time"_a = std::vector<bool>{})
      .def_property_readonly("n_outputs", &LoadedModel::OutputCount)
      .def_property_readonly("n_events", &LoadedModel::EventCount);
}

void RegisterStatistics(py::module_& module) {
  py::class_<StatisticsNode>(module, "Statistics")
      .def(py::init(&MakeStatistics), "first_block"_a, "block_count"_a, "count"_a, "mean"_a, "m2"_a,
           "min"_a, "max"_a)
      .def_readonly("first_block", &StatisticsNode::first_block)
      .def_readonly("block_count", &StatisticsNode::block_count)
      .def_readonly("count", &StatisticsNode::count)
      .def_readonly("mean", &StatisticsNode::mean)
      .def_readonly("m2", &StatisticsNode::m2)
      .def_readonly("min", &StatisticsNode::min)
      .def_readonly("max", &StatisticsNode::max)
      .def(py::pickle(
          [](const StatisticsNode& node) {
            return py::make_tuple(node.first_block, node.block_count, node.count, node.mean,
                                  node.m2, node.min, node.max);
          },
          [](const py::tuple& state) {
            if (state.size() != 7) {
              throw py::value_error("a pickled Statistics holds 7 fields");
            }
            return MakeStatistics(
                state[0].cast<std::int64_t>(), state[1].cast<std::int64_t>(),
                state[2].cast<runner::CountMatrix>(), state[3].cast<runner::SampleMatrix>(),
                state[4].cast<runner::SampleMatrix>(), state[5].cast<runner::SampleMatrix>(),
                state[6].cast<runner::SampleMatrix>());
          }));
  module.def("merge", &runner::Merge, "left"_a, "right"_a);
}

void RegisterRun(py::module_& module) {
  py::class_<EnsembleRun>(module, "Run")
      .def("wait", &Wait, "timeout"_a)
      .def("cancel", &EnsembleRun::Cancel)
      .def_property_readonly("finished", &EnsembleRun::Finished)
      .def("result", &Result);
  module.def("start", &Start, "model"_a, "times"_a, py::kw_only(), "trajectories"_a, "step"_a,
             "tolerance"_a, "seed"_a, "first_block"_a = 0, "block_count"_a = py::none(),
             "threads"_a, "keep_trajectories"_a, "method"_a = "auto");
  module.def("block_range_of", &runner::BlockRangeOf, "trajectories"_a);
  module.attr("BLOCK_SIZE") = runner::kBlockSize;
  module.def("seed_state", &SeedState, "seed"_a, "index"_a, "words"_a);
  module.def("engine_outputs", &EngineOutputs, "seed"_a, "index"_a, "count"_a);
}

}  // namespace
}  // namespace kavrel::bindings

PYBIND11_MODULE(_runner, module) {
  using namespace kavrel::bindings;
  module.doc() = "Native ensemble runner of kavrel: seeded, multi-threaded, streaming statistics";
  RegisterModel(module);
  RegisterStatistics(module);
  RegisterRun(module);
  RegisterStepper(module);
}
