// kavrel._runner: the native ensemble runner, started from Python and waited
// for in short slices with the interpreter lock released.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/loaded_model.h"
#include "engine/model_evaluation.h"
#include "engine/trajectory_engine.h"
#include "pybind.h"
#include "runner/ensemble_run.h"
#include "runner/seed_sequence.h"
#include "runner/statistics.h"
#include "runner/stepper.h"

namespace kavrel::bindings {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using runner::EnsembleRun;
using runner::StatisticsNode;

using OutputVector = Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 1>;
// (targets as (kind, index), initial_value, persistent, use_values_from_trigger_time
// [, has_delay, has_priority])
using EventTargets = std::vector<std::pair<std::string, std::int32_t>>;

// An int in [0, 2^128) as four 32-bit words, least significant first.
runner::SeedWords ToSeedWords(const py::int_& seed) {
  // Most seeds given are below 2^64: read without a call of Python.
  const unsigned long long low = PyLong_AsUnsignedLongLong(seed.ptr());
  if (low != std::numeric_limits<unsigned long long>::max() || PyErr_Occurred() == nullptr) {
    return {static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(low >> 32U), 0U, 0U};
  }
  PyErr_Clear();  // negative or 2^64 and above: the conversion below says which
  constexpr std::size_t kBytes = 16;
  py::bytes bytes;
  try {
    // One call of the interpreter's own conversion: it refuses negative and wider values.
    bytes = seed.attr("to_bytes")(kBytes, "little");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OverflowError)) {
      throw;
    }
    throw py::value_error("seed must be an int from 0 to 2**128 - 1, not " +
                          py::repr(seed).cast<std::string>());
  }
  const std::string_view little = bytes;
  runner::SeedWords words{};
  for (std::size_t i = 0; i < kBytes; ++i) {
    words.at(i / 4) |= static_cast<std::uint32_t>(static_cast<unsigned char>(little.at(i)))
                       << (8U * (i % 4));
  }
  return words;
}

// The model's record as it is read, before its stoichiometry is built.
struct ModelDraft {
  ModelData data;
  RealVector stoich_data;
  IndexVector stoich_indices;
  IndexVector stoich_indptr;
};

std::vector<std::uint8_t> Flags(const py::handle& value) {
  const auto flags = value.cast<std::vector<bool>>();
  return {flags.begin(), flags.end()};
}

std::vector<EventLayout> Events(const py::handle& value) {
  std::vector<EventLayout> events;
  for (const auto& entry : value.cast<std::vector<py::tuple>>()) {
    if (entry.size() != 4 && entry.size() != 6) {
      throw py::value_error(
          "an event must be (targets, initial_value, persistent, "
          "use_values_from_trigger_time[, has_delay, has_priority]), not a tuple of " +
          std::to_string(entry.size()));
    }
    const bool timed = entry.size() == 6;
    EventLayout layout{
        .targets = {},
        .initial_value = entry[1].cast<bool>(),
        .persistent = entry[2].cast<bool>(),
        .use_values_from_trigger_time = entry[3].cast<bool>(),
        .has_delay = timed && entry[4].cast<bool>(),
        .has_priority = timed && entry[5].cast<bool>(),
    };
    for (const auto& [kind, index] : entry[0].cast<EventTargets>()) {
      TargetKind target_kind = TargetKind::Species;
      if (kind == "parameter") {
        target_kind = TargetKind::Parameter;
      } else if (kind == "compartment") {
        target_kind = TargetKind::Compartment;
      } else if (kind != "species") {
        throw py::value_error(
            "an event target's kind must be 'species', 'parameter' or 'compartment', not " +
            py::repr(py::str(kind)).cast<std::string>());
      }
      layout.targets.push_back({.kind = target_kind, .index = index});
    }
    events.push_back(std::move(layout));
  }
  return events;
}

// The continuous variables: (kind, index) per rate rule, the kind "species",
// "parameter" or "compartment".
std::vector<EventTarget> ContinuousTargets(const py::handle& value) {
  std::vector<EventTarget> targets;
  for (const auto& [kind, index] :
       value.cast<std::vector<std::pair<std::string, std::int32_t>>>()) {
    TargetKind parsed = TargetKind::Species;
    if (kind == "parameter") {
      parsed = TargetKind::Parameter;
    } else if (kind == "compartment") {
      parsed = TargetKind::Compartment;
    } else if (kind != "species") {
      throw py::value_error(
          "a continuous variable's kind must be 'species', 'parameter' or 'compartment', not " +
          py::repr(py::str(kind)).cast<std::string>());
    }
    targets.push_back({.kind = parsed, .index = index});
  }
  return targets;
}

std::vector<ReactantOrder> ReactantOrders(const py::handle& value) {
  std::vector<ReactantOrder> orders;
  for (const auto& [order, copies] :
       value.cast<std::vector<std::pair<std::int32_t, std::int32_t>>>()) {
    orders.push_back({.order = order, .copies = copies});
  }
  return orders;
}

// The fields of the model's record, each by the name that the package's
// table of native fields (kavrel._run) gives it: the one place where the
// record crosses from Python. A field the package may leave out keeps the
// record's default (for a library written by hand: nothing known).
struct ModelField {
  using Read = void (*)(ModelDraft& draft, const py::handle& value);
  const char* name;
  bool required;
  Read read;
};

// A field read into the record's `Member`, by `Convert` or as the member's type.
template <auto Member, auto Convert = nullptr>
void ReadData(ModelDraft& draft, const py::handle& value) {
  auto& target = draft.data.*Member;
  if constexpr (std::is_null_pointer_v<decltype(Convert)>) {
    target = value.cast<std::remove_cvref_t<decltype(target)>>();
  } else {
    target = Convert(value);
  }
}

// A field of the stoichiometry, read into the draft's `Member`.
template <auto Member>
void ReadStoichiometry(ModelDraft& draft, const py::handle& value) {
  auto& target = draft.*Member;
  target = value.cast<std::remove_cvref_t<decltype(target)>>();
}

constexpr ModelField Required(const char* name, ModelField::Read read) {
  return {.name = name, .required = true, .read = read};
}

constexpr ModelField Optional(const char* name, ModelField::Read read) {
  return {.name = name, .required = false, .read = read};
}

constexpr std::array kModelFields{
    Required("directory", &ReadData<&ModelData::directory>),
    Required("initial_state", &ReadData<&ModelData::initial_state>),
    Required("parameter_values", &ReadData<&ModelData::parameter_values>),
    Required("compartment_sizes", &ReadData<&ModelData::compartment_sizes>),
    Required("stoich_data", &ReadStoichiometry<&ModelDraft::stoich_data>),
    Required("stoich_indices", &ReadStoichiometry<&ModelDraft::stoich_indices>),
    Required("stoich_indptr", &ReadStoichiometry<&ModelDraft::stoich_indptr>),
    Required("n_species", &ReadData<&ModelData::n_species>),
    Required("n_reactions", &ReadData<&ModelData::n_reactions>),
    Required("events", &ReadData<&ModelData::events, Events>),
    Required("reactant_orders", &ReadData<&ModelData::reactant_orders, ReactantOrders>),
    Optional("species_ids", &ReadData<&ModelData::species_ids>),
    Optional("reaction_ids", &ReadData<&ModelData::reaction_ids>),
    Optional("propensity_reads", &ReadData<&ModelData::propensity_reads>),
    Optional("propensity_time", &ReadData<&ModelData::propensity_time, Flags>),
    Optional("n_conditions", &ReadData<&ModelData::n_conditions>),
    Optional("propensity_monotone", &ReadData<&ModelData::propensity_monotone, Flags>),
    Optional("event_ids", &ReadData<&ModelData::event_ids>),
    Optional("parameter_ids", &ReadData<&ModelData::parameter_ids>),
    Optional("continuous", &ReadData<&ModelData::continuous, ContinuousTargets>),
};

// The model's record from its fields by name (kModelFields), checked and with
// its library loaded.
std::shared_ptr<LoadedModel> MakeModel(const py::kwargs& fields) {
  for (const auto& [key, value] : fields) {
    const auto name = key.cast<std::string>();
    if (std::ranges::none_of(kModelFields,
                             [&name](const ModelField& field) { return name == field.name; })) {
      throw py::type_error("EnsembleModel has no field " + py::repr(key).cast<std::string>());
    }
  }
  ModelDraft draft;
  for (const ModelField& field : kModelFields) {
    if (!fields.contains(field.name)) {
      if (field.required) {
        throw py::type_error(std::string("EnsembleModel needs the field '") + field.name + "'");
      }
      continue;
    }
    const py::handle value = fields[field.name];
    try {
      field.read(draft, value);
    } catch (const py::cast_error&) {
      throw py::type_error(std::string("EnsembleModel's field '") + field.name +
                           "' does not take a value of type " +
                           py::type::of(value).attr("__name__").cast<std::string>());
    }
  }
  // Checking the stoichiometry and loading the library (which runs its
  // initialisation) touch native data only.
  const py::gil_scoped_release release;
  draft.data.stoichiometry = std::make_shared<const Stoichiometry>(
      std::move(draft.stoich_data), std::move(draft.stoich_indices), std::move(draft.stoich_indptr),
      draft.data.initial_state.size());
  return std::make_shared<LoadedModel>(std::move(draft.data));
}

using Int64Vector = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;
// A node's histograms as arrays: (min_exponent, exponent, origin, nonfinite)
// of the elements' shape, the bins' offsets (one per element, then the end)
// and every element's bin counts one after another.
using HistogramArrays = std::tuple<runner::CountMatrix, runner::CountMatrix, runner::CountMatrix,
                                   runner::CountMatrix, Int64Vector, Int64Vector>;

// Flattens histograms of differing lengths into six arrays, the form HistogramsFrom reads back.
// The first pass copies the scalar fields and adds up the offsets, which gives the length of
// counts; the second copies the bins to their offsets. Three elements with 3, 0 and 2 bins give
// the offsets 0, 3, 3, 5 and five counts. A node without histograms becomes None.
py::object HistogramsOf(const StatisticsNode& node) {
  if (node.histograms.empty()) {
    return py::none();
  }
  const Eigen::Index rows = node.count.rows();
  const Eigen::Index columns = node.count.cols();
  runner::CountMatrix min_exponent(rows, columns);
  runner::CountMatrix exponent(rows, columns);
  runner::CountMatrix origin(rows, columns);
  runner::CountMatrix nonfinite(rows, columns);
  Int64Vector offsets(node.count.size() + 1);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < node.histograms.size(); ++i) {
    const runner::Histogram& histogram = node.histograms[i];
    const auto at = static_cast<Eigen::Index>(i);
    // Histogram i belongs to entry i of the matrices' own storage, not to a (row, column) pair
    // worked out here. HistogramsFrom indexes data() the same way, and that keeps each histogram
    // with its element on a round trip; change both or neither.
    min_exponent.data()[at] = histogram.min_exponent;
    exponent.data()[at] = histogram.exponent;
    origin.data()[at] = histogram.origin;
    nonfinite.data()[at] = histogram.nonfinite;
    offsets[at] = total;
    total += static_cast<std::int64_t>(histogram.counts.size());
  }
  // The closing offset lets a reader take element i's bins as offsets[i] to offsets[i + 1] for the
  // last element too.
  offsets[node.count.size()] = total;
  Int64Vector counts(total);
  for (std::size_t i = 0; i < node.histograms.size(); ++i) {
    const std::vector<std::int64_t>& bins = node.histograms[i].counts;
    std::ranges::copy(bins, counts.data() + offsets[static_cast<Eigen::Index>(i)]);
  }
  return py::make_tuple(min_exponent, exponent, origin, nonfinite, offsets, counts);
}

// The histograms of a node of `elements` elements from their arrays, checked
// so that no merge of them can go wrong.
std::vector<runner::Histogram> HistogramsFrom(const HistogramArrays& arrays,
                                              const runner::CountMatrix& shape) {
  const auto& [min_exponent, exponent, origin, nonfinite, offsets, counts] = arrays;
  const auto same = [&shape](const runner::CountMatrix& matrix) {
    return matrix.rows() == shape.rows() && matrix.cols() == shape.cols();
  };
  // The order of these tests matters: offsets is indexed only after its length is known to be one
  // more than the number of elements, so entry 0 and the closing entry exist even for an empty
  // shape.
  if (!same(min_exponent) || !same(exponent) || !same(origin) || !same(nonfinite) ||
      offsets.size() != shape.size() + 1 || offsets[0] != 0 ||
      offsets[shape.size()] != counts.size()) {
    throw py::value_error(
        "histograms must be (min_exponent, exponent, origin, nonfinite) of the statistics' "
        "shape, offsets of one more than its elements from 0 to the number of counts, and the "
        "counts");
  }
  constexpr std::int64_t kNoLowerBound = -1074;
  constexpr std::int64_t kLargestExponent = 1100;
  constexpr std::int64_t kLargestOrigin = 1152921504606846976;  // 2^60
  std::vector<runner::Histogram> histograms(static_cast<std::size_t>(shape.size()));
  for (Eigen::Index i = 0; i < shape.size(); ++i) {
    const std::int64_t bins = offsets[i + 1] - offsets[i];
    const std::int64_t low = min_exponent.data()[i];
    const std::int64_t bin_exponent = exponent.data()[i];
    const std::int64_t first = origin.data()[i];
    // The two narrowing casts below rest on this test: low is either 0 or kNoLowerBound and the
    // exponent lies from low to kLargestExponent, so both fit in 32 bits.
    if ((low != 0 && low != kNoLowerBound) || bin_exponent < low ||
        bin_exponent > kLargestExponent || bins < 0 || bins > runner::Histogram::kMaxBins ||
        first < -kLargestOrigin || first > kLargestOrigin || nonfinite.data()[i] < 0) {
      throw py::value_error("histogram " + std::to_string(i) + " is not one of the runner's");
    }
    runner::Histogram& histogram = histograms[static_cast<std::size_t>(i)];
    histogram.min_exponent = static_cast<std::int32_t>(low);
    histogram.exponent = static_cast<std::int32_t>(bin_exponent);
    histogram.origin = first;
    histogram.nonfinite = nonfinite.data()[i];
    histogram.counts.assign(counts.data() + offsets[i], counts.data() + offsets[i + 1]);
    if (std::ranges::any_of(histogram.counts, [](std::int64_t count) { return count < 0; })) {
      throw py::value_error("histogram " + std::to_string(i) + " has a negative count");
    }
  }
  return histograms;
}

// Rebuilds a node from its fields, for the Python constructor and for unpickling alike. The
// consistency test comes before the histograms because HistogramsFrom compares its arrays with the
// shape of count alone. None leaves the histograms empty, which HistogramsOf turns back into None,
// so a node without distributions survives pickling unchanged.
StatisticsNode MakeStatistics(std::int64_t first_block, std::int64_t block_count,
                              runner::CountMatrix count, runner::SampleMatrix mean,
                              runner::SampleMatrix m2, runner::SampleMatrix min,
                              runner::SampleMatrix max,
                              const std::optional<HistogramArrays>& histograms) {
  StatisticsNode node{
      .first_block = first_block,
      .block_count = block_count,
      .count = std::move(count),
      .mean = std::move(mean),
      .m2 = std::move(m2),
      .min = std::move(min),
      .max = std::move(max),
      .histograms = {},
  };
  if (!node.Consistent()) {
    throw py::value_error("count, mean, m2, min and max must have one shape");
  }
  if (histograms) {
    node.histograms = HistogramsFrom(*histograms, node.count);
  }
  return node;
}

// The adaptive step kinds by the names the package gives its methods: the one
// table of them (the package's METHODS reads it as the module's METHODS).
struct MethodName {
  const char* name;
  StepKind kind;
};

constexpr std::array kMethods{
    MethodName{.name = "auto", .kind = StepKind::Auto},
    MethodName{.name = "ssa", .kind = StepKind::Exact},
    MethodName{.name = "tau-leap", .kind = StepKind::Leap},
};

// The step kind of a method's name (a str given for a StepKind converts so).
StepKind MethodNamed(const std::string& name) {
  const auto* const found = std::ranges::find_if(
      kMethods, [&name](const MethodName& method) { return name == method.name; });
  if (found == kMethods.end()) {
    throw py::value_error("method must be 'auto', 'ssa' or 'tau-leap', not " +
                          py::repr(py::str(name)).cast<std::string>());
  }
  return found->kind;
}

// The step rule of a run: a step given is a fixed step, else the method's kind.
StepRule RuleOf(std::optional<double> step, double tolerance, StepKind method) {
  return {
      .kind = step ? StepKind::Fixed : method,
      .step = step.value_or(0.0),
      .tolerance = tolerance,
  };
}

std::unique_ptr<EnsembleRun> Start(std::shared_ptr<const LoadedModel> model,
                                   std::vector<double> times, std::int64_t trajectories,
                                   std::optional<double> step, double tolerance,
                                   const py::int_& seed, std::int64_t first_block,
                                   std::optional<std::int64_t> block_count, std::int64_t threads,
                                   bool keep_trajectories, StepKind method, bool distributions,
                                   std::optional<std::uint64_t> point,
                                   const std::vector<bool>& stops) {
  runner::RunSettings settings{
      .times = std::move(times),
      .rule = RuleOf(step, tolerance, method),
      .seed = ToSeedWords(seed),
      .trajectories = trajectories,
      .first_block = first_block,
      .block_count = block_count.value_or(runner::BlockRangeOf(trajectories)),
      .threads = threads,
      .keep_trajectories = keep_trajectories,
      .distributions = distributions,
      .point = point,
      .stops = std::vector<std::uint8_t>(stops.begin(), stops.end()),
  };
  const py::gil_scoped_release release;  // the kept trajectories' allocation may be large
  return std::make_unique<EnsembleRun>(std::move(model), std::move(settings));
}

bool Wait(EnsembleRun& run, double timeout) {
  // Native waiting only: no Python object is touched until the lock is back.
  const py::gil_scoped_release release;
  // One call lasts about as long as the timeout allows. Python runs its signal handlers, such as
  // the one for Ctrl-C, only once control is back in the interpreter, so the caller should loop
  // over short timeouts rather than pass one long one.
  return run.Wait(timeout);
}

// (node, kept trajectories or None, finished, cancelled, first passages or
// None, the failure of a trajectory or None).
py::tuple ResultWithFirstPassages(EnsembleRun& run) {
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
  py::object hitting_times = py::none();
  if (result->hitting_times) {
    hitting_times = py::cast(std::move(*result->hitting_times));
  }
  py::object failure = py::none();
  if (result->failure) {
    failure = py::str(*result->failure);
  }
  return py::make_tuple(std::move(result->node), trajectories, result->finished, result->cancelled,
                        hitting_times, failure);
}

// (node, kept trajectories or None, finished, cancelled); the failure of a
// trajectory is a RuntimeError.
py::tuple Result(EnsembleRun& run) {
  const py::tuple full = ResultWithFirstPassages(run);
  if (!full[5].is_none()) {
    throw std::runtime_error(full[5].cast<std::string>());
  }
  return py::make_tuple(full[0], full[1], full[2], full[3]);
}

OutputVector SeedState(const py::int_& seed, std::uint64_t index, std::int64_t words,
                       std::optional<std::uint64_t> point) {
  if (words < 0) {
    throw py::value_error("words must not be negative");
  }
  OutputVector state(words);
  // A view of the vector's own storage, so GenerateState writes straight into what is returned.
  // Zero words make an empty span and an empty array.
  const std::span<std::uint32_t> out{state.data(), static_cast<std::size_t>(state.size())};
  // With a point the key is the pair (point, index), in that order; without one the index alone
  // goes to the other overload. Leaving the point out is thus a different call from passing point
  // 0.
  if (point) {
    const std::array<std::uint64_t, 2> key{*point, index};
    runner::GenerateState(ToSeedWords(seed), key, out);
  } else {
    runner::GenerateState(ToSeedWords(seed), index, out);
  }
  return state;
}

// Returns the first raw 32-bit draws of trajectory index. The engine is seeded by the same
// function that Stepper uses, so equal seed and index give both the same stream. Each draw moves
// the engine on, so a larger count repeats the shorter result and extends it.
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

// How long an advance of the stepper runs with the interpreter lock released
// before Python looks at its signals (Ctrl-C): as long as a wait for the runner.
constexpr double kSliceSeconds = 0.05;

// The stepper's mutex, waited for without the interpreter lock held, so that
// no thread ever waits for it while holding that lock (the thread that has the
// mutex may need the interpreter lock to go on), and in slices between which
// Python looks at its signals, so that Ctrl-C ends the wait. The wait polls
// try_lock: a timed lock would be pthread_mutex_clocklock, which this
// toolchain's ThreadSanitizer does not see, and a wait here is rare and short.
std::unique_lock<std::mutex> LockStepper(runner::Stepper& stepper) {
  constexpr auto kPoll = std::chrono::milliseconds(1);
  std::unique_lock lock(stepper.Mutex(), std::try_to_lock);
  while (!lock.owns_lock()) {
    {
      const py::gil_scoped_release release;
      const auto slice_end =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(kSliceSeconds);
      while (!lock.try_lock() && std::chrono::steady_clock::now() < slice_end) {
        std::this_thread::sleep_for(kPoll);
      }
    }
    if (!lock.owns_lock() && PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
  return lock;
}

// The outputs at `target`, taken before any other thread's call.
RealVector AdvanceStepper(runner::Stepper& stepper, double target) {
  const std::unique_lock lock = LockStepper(stepper);
  for (;;) {
    bool reached = false;
    {
      const py::gil_scoped_release release;  // native data only until the lock is back
      reached = stepper.AdvanceFor(target, kSliceSeconds);
    }
    if (reached) {
      return stepper.Outputs();
    }
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();  // the stepper stands at the end of its last whole step
    }
  }
}

void RegisterStepper(const py::module_& module) {
  py::class_<runner::Stepper>(module, "Stepper")
      .def(py::init([](std::shared_ptr<const LoadedModel> model, const py::int_& seed,
                       std::uint64_t index, double start, std::optional<double> step,
                       double tolerance, StepKind method) {
             const StepRule rule = RuleOf(step, tolerance, method);
             const runner::SeedWords words = ToSeedWords(seed);
             const py::gil_scoped_release release;  // the first events may run long
             return std::make_unique<runner::Stepper>(std::move(model), rule, words, index, start);
           }),
           "model"_a, "seed"_a, "index"_a, "start"_a, py::kw_only(), "step"_a, "tolerance"_a,
           "method"_a)
      .def("advance_to", &AdvanceStepper, "time"_a)
      .def("outputs",
           [](runner::Stepper& stepper) {
             const std::unique_lock lock = LockStepper(stepper);
             return stepper.Outputs();
           })
      .def_property_readonly("time",
                             [](runner::Stepper& stepper) {
                               const std::unique_lock lock = LockStepper(stepper);
                               return stepper.Time();
                             })
      .def_property_readonly("state",
                             [](runner::Stepper& stepper) {
                               const std::unique_lock lock = LockStepper(stepper);
                               return RealVector(stepper.State());
                             })
      .def_property_readonly("parameters",
                             [](runner::Stepper& stepper) {
                               const std::unique_lock lock = LockStepper(stepper);
                               return RealVector(stepper.Parameters());
                             })
      .def(
          "set_amount",
          [](runner::Stepper& stepper, Eigen::Index species, double value) {
            const std::unique_lock lock = LockStepper(stepper);
            stepper.SetAmount(species, value);
          },
          "species"_a, "value"_a)
      .def(
          "set_parameter",
          [](runner::Stepper& stepper, Eigen::Index parameter, double value) {
            const std::unique_lock lock = LockStepper(stepper);
            stepper.SetParameter(parameter, value);
          },
          "parameter"_a, "value"_a);
}

void RegisterStepKind(const py::module_& module) {
  py::enum_<StepKind>(module, "StepKind")
      .value("FIXED", StepKind::Fixed)
      .value("AUTO", StepKind::Auto)
      .value("LEAP", StepKind::Leap)
      .value("EXACT", StepKind::Exact)
      .def(py::init(&MethodNamed), "method"_a);
  py::implicitly_convertible<py::str, StepKind>();
  py::dict methods;
  for (const MethodName& method : kMethods) {
    methods[method.name] = method.kind;
  }
  module.attr("METHODS") = methods;
}

void RegisterModel(py::module_& module) {
  py::class_<LoadedModel, std::shared_ptr<LoadedModel>>(module, "EnsembleModel")
      .def(py::init(&MakeModel))
      .def_property_readonly("n_outputs", &LoadedModel::OutputCount)
      .def_property_readonly("n_events", &LoadedModel::EventCount);
  module.def("evaluate", &EvaluateModel, "model"_a, "what"_a, "time"_a, "state"_a, "parameters"_a,
             "event"_a = -1, "compartments"_a = py::none());
}

void RegisterStatistics(py::module_& module) {
  py::class_<StatisticsNode>(module, "Statistics")
      .def(py::init(&MakeStatistics), "first_block"_a, "block_count"_a, "count"_a, "mean"_a, "m2"_a,
           "min"_a, "max"_a, "histograms"_a = py::none())
      .def_readonly("first_block", &StatisticsNode::first_block)
      .def_readonly("block_count", &StatisticsNode::block_count)
      .def_readonly("count", &StatisticsNode::count)
      .def_readonly("mean", &StatisticsNode::mean)
      .def_readonly("m2", &StatisticsNode::m2)
      .def_readonly("min", &StatisticsNode::min)
      .def_readonly("max", &StatisticsNode::max)
      .def_property_readonly("histograms", &HistogramsOf)
      .def("tables",
           [](const StatisticsNode& node) {
             runner::EnsembleTables tables = runner::TablesOf(node);
             return py::make_tuple(std::move(tables.mean), std::move(tables.var),
                                   std::move(tables.std), std::move(tables.min),
                                   std::move(tables.max));
           })
      .def(py::pickle(
          [](const StatisticsNode& node) {
            return py::make_tuple(node.first_block, node.block_count, node.count, node.mean,
                                  node.m2, node.min, node.max, HistogramsOf(node));
          },
          [](const py::tuple& state) {
            if (state.size() != 8) {
              throw py::value_error("a pickled Statistics holds 8 fields");
            }
            return MakeStatistics(
                state[0].cast<std::int64_t>(), state[1].cast<std::int64_t>(),
                state[2].cast<runner::CountMatrix>(), state[3].cast<runner::SampleMatrix>(),
                state[4].cast<runner::SampleMatrix>(), state[5].cast<runner::SampleMatrix>(),
                state[6].cast<runner::SampleMatrix>(),
                state[7].cast<std::optional<HistogramArrays>>());
          }));
  module.def("merge", &runner::Merge, "left"_a, "right"_a);
}

void RegisterRun(py::module_& module) {
  py::class_<EnsembleRun>(module, "Run")
      .def("wait", &Wait, "timeout"_a)
      .def("cancel", &EnsembleRun::Cancel)
      .def_property_readonly("finished", &EnsembleRun::Finished)
      .def("result", &Result)
      .def("result_with_first_passages", &ResultWithFirstPassages);
  module.def("start", &Start, "model"_a, "times"_a, py::kw_only(), "trajectories"_a, "step"_a,
             "tolerance"_a, "seed"_a, "first_block"_a = 0, "block_count"_a = py::none(),
             "threads"_a, "keep_trajectories"_a, "method"_a = StepKind::Auto,
             "distributions"_a = false, "point"_a = py::none(), "stops"_a = std::vector<bool>{});
  module.def("block_range_of", &runner::BlockRangeOf, "trajectories"_a);
  module.attr("BLOCK_SIZE") = runner::kBlockSize;
  module.def("seed_state", &SeedState, "seed"_a, "index"_a, "words"_a, "point"_a = py::none());
  module.def("engine_outputs", &EngineOutputs, "seed"_a, "index"_a, "count"_a);
}

}  // namespace
}  // namespace kavrel::bindings

PYBIND11_MODULE(_runner, module) {
  using namespace kavrel::bindings;
  module.doc() = "Native ensemble runner of kavrel: seeded, multi-threaded, streaming statistics";
  RegisterStepKind(module);
  RegisterModel(module);
  RegisterStatistics(module);
  RegisterRun(module);
  RegisterStepper(module);
}
