// Test-only module: the engine's sampler with a chosen seed or chosen engine
// outputs, so the test suite can check it against known figures.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/composition_rejection.h"
#include "engine/exact_selection.h"
#include "engine/loaded_model.h"
#include "engine/mersenne_twister.h"
#include "engine/model_graphs.h"
#include "engine/poisson_sampler.h"
#include "engine/reaction_dependencies.h"
#include "engine/rounding.h"
#include "engine/stoichiometry.h"
#include "engine/tau_leap_step.h"
#include "pybind.h"

namespace kavrel::bindings {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;

using CountVector = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;
using OutputVector = Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 1>;

// The simulator's engine, counting the outputs drawn from it.
struct CountingEngine {
  Mt19937 engine;
  std::int64_t outputs = 0;
  std::uint32_t operator()() {
    ++outputs;
    return static_cast<std::uint32_t>(engine());
  }
};

// Yields the two given outputs, in order.
struct TwoOutputs {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  int drawn = 0;
  std::uint32_t operator()() { return drawn++ == 0 ? first : second; }
};

std::pair<std::int32_t, std::int64_t> Poisson(double mean, std::uint32_t seed) {
  CountingEngine rng{.engine = Mt19937(seed)};
  const std::int32_t count = PoissonSampler(mean, rng);
  return {count, rng.outputs};
}

// PoissonCount's draw, as `poisson` gives PoissonSampler's.
std::pair<double, std::int64_t> PoissonCountDraw(double mean, std::uint32_t seed) {
  CountingEngine rng{.engine = Mt19937(seed)};
  const double count = PoissonCount(mean, rng);
  return {count, rng.outputs};
}

double Uniform(std::uint32_t first, std::uint32_t second) {
  TwoOutputs rng{.first = first, .second = second};
  return UniformSource(rng);
}

CountVector PoissonSample(double mean, std::uint32_t seed, std::int64_t n) {
  if (n < 0) {
    throw std::invalid_argument("n must not be negative");
  }
  CountVector counts(n);
  const py::gil_scoped_release release;
  Mt19937 rng(seed);
  for (std::int64_t& count : counts) {
    count = PoissonSampler(mean, rng);
  }
  return counts;
}

// The first n outputs of the simulator's engine seeded with `seed`, or
// default-constructed (seeded when it first draws) for none.
OutputVector EngineOutputs(std::optional<std::uint32_t> seed, std::int64_t n) {
  if (n < 0) {
    throw std::invalid_argument("n must not be negative");
  }
  OutputVector outputs(n);
  Mt19937 rng;
  if (seed) {
    rng.Seed(*seed);
  }
  for (std::uint32_t& output : outputs) {
    output = rng();
  }
  return outputs;
}

// The product regime's bounds on std::exp(-mean), defined for 0 <= mean < 12:
// a matrix of rows (lower, upper).
Eigen::MatrixX2d NegativeExpBounds(const Eigen::VectorXd& means) {
  Eigen::MatrixX2d bounds(means.size(), 2);
  for (Eigen::Index row = 0; row < means.size(); ++row) {
    const double mean = means[row];
    if (!(mean >= 0.0) || !(mean < 12.0)) {  // NaN fails both
      throw std::invalid_argument("negative_exp_bounds needs means in [0, 12)");
    }
    const auto [lower, upper] = poisson_detail::NegativeExpBounds(mean);
    bounds(row, 0) = lower;
    bounds(row, 1) = upper;
  }
  return bounds;
}

// The rejection regime's stand-ins for std::exp and for LogGamma(mean + 1),
// whose error bounds keep its decisions exact.
Eigen::VectorXd ApproximateExp(Eigen::VectorXd values) {
  for (double& value : values) {
    value = poisson_detail::ApproximateExp(value);
  }
  return values;
}

Eigen::VectorXd ApproximateLogGammaOfNext(Eigen::VectorXd means) {
  for (double& mean : means) {
    mean = poisson_detail::ApproximateLogGammaOfNext(mean, std::log(mean));
  }
  return means;
}

// The step's rounding of amounts, element by element.
Eigen::VectorXd Rounded(Eigen::VectorXd values) {
  for (double& value : values) {
    value = RoundHalfAwayFromZero(value);
  }
  return values;
}

using Int32Vector = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>;

std::span<const std::int32_t> AsSpan(const Int32Vector& values) {
  return {values.data(), static_cast<std::size_t>(values.size())};
}

// A network as the model's record holds it, for the graphs of a selection over
// it: the stoichiometry and, per reaction, the species its rate reads (none
// listed when `read_indptr` is empty).
ModelData NetworkData(const RealVector& stoich_data, const IndexVector& stoich_indices,
                      const IndexVector& stoich_indptr, const Int32Vector& read_indices,
                      const Int32Vector& read_indptr, Eigen::Index n_species) {
  for (Eigen::Index j = 0; j < read_indptr.size(); ++j) {
    if (read_indptr[j] < (j == 0 ? 0 : read_indptr[j - 1]) ||
        read_indptr[j] > read_indices.size()) {
      throw std::invalid_argument("read_indptr must not decrease and stay within read_indices");
    }
  }
  ModelData data;
  data.stoichiometry =
      std::make_shared<const Stoichiometry>(stoich_data, stoich_indices, stoich_indptr, n_species);
  data.n_species = static_cast<std::int32_t>(n_species);
  data.n_reactions = static_cast<std::int32_t>(data.stoichiometry->ReactionCount());
  for (Eigen::Index j = 0; j + 1 < read_indptr.size(); ++j) {
    data.propensity_reads.emplace_back(read_indices.data() + read_indptr[j],
                                       read_indices.data() + read_indptr[j + 1]);
  }
  return data;
}

// From `threads` threads at once, each asks the graphs of one model twice
// (ModelGraphs, with `monotone` by reaction): per thread and ask, "edges E held
// H" (the edge counts of the dependency graph and of the bracketed tables'
// graph of held reactions) or "error: " and the message of the error met; and
// whether every thread was given the same two objects.
std::pair<std::vector<std::string>, bool> SharedGraphs(const RealVector& stoich_data,
                                                       const IndexVector& stoich_indices,
                                                       const IndexVector& stoich_indptr,
                                                       const Int32Vector& read_indices,
                                                       const Int32Vector& read_indptr,
                                                       Eigen::Index n_species,
                                                       const Int32Vector& monotone, int threads) {
  if (threads < 1 || threads > 64) {
    throw std::invalid_argument("threads must lie in [1, 64]");
  }
  ModelData data =
      NetworkData(stoich_data, stoich_indices, stoich_indptr, read_indices, read_indptr, n_species);
  for (const std::int32_t flag : monotone) {
    data.propensity_monotone.push_back(flag != 0 ? 1 : 0);
  }
  const ModelGraphs graphs(data);
  constexpr int kAsks = 2;
  const auto count = static_cast<std::size_t>(threads);
  std::vector<std::vector<std::string>> outcomes(count);
  std::vector<const void*> dependencies(count, nullptr);
  std::vector<const void*> tables(count, nullptr);
  {
    const py::gil_scoped_release release;
    std::vector<std::jthread> workers;
    workers.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
      workers.emplace_back([&, t] {
        for (int ask = 0; ask < kAsks; ++ask) {
          try {
            const ReactionDependencies& graph = graphs.Dependencies();
            const BracketedTables& bracketed = graphs.Bracketed();
            dependencies[t] = &graph;
            tables[t] = &bracketed;
            outcomes[t].push_back("edges " + std::to_string(graph.EdgeCount()) + " held " +
                                  std::to_string(bracketed.held_dependents.EdgeCount()));
          } catch (const std::exception& error) {
            outcomes[t].push_back(std::string("error: ") + error.what());
          }
        }
      });
    }
  }
  std::vector<std::string> flat;
  bool same = true;
  for (std::size_t t = 0; t < count; ++t) {
    flat.insert(flat.end(), outcomes[t].begin(), outcomes[t].end());
    same = same && dependencies[t] == dependencies[0] && tables[t] == tables[0];
  }
  return {flat, same};
}

// The dependents of every reaction: (indices, indptr) in compressed sparse rows.
std::pair<Int32Vector, Int32Vector> DependencyGraph(const RealVector& stoich_data,
                                                    const IndexVector& stoich_indices,
                                                    const IndexVector& stoich_indptr,
                                                    const Int32Vector& read_indices,
                                                    const Int32Vector& read_indptr,
                                                    Eigen::Index n_species) {
  const ReactionDependencies graph(stoich_data, stoich_indices, stoich_indptr, AsSpan(read_indices),
                                   AsSpan(read_indptr), n_species);
  Int32Vector indptr(graph.ReactionCount() + 1);
  Int32Vector indices(graph.EdgeCount());
  indptr[0] = 0;
  Eigen::Index edge = 0;
  for (Eigen::Index reaction = 0; reaction < graph.ReactionCount(); ++reaction) {
    for (const std::int32_t dependent : graph.Dependents(reaction)) {
      indices[edge++] = dependent;
    }
    indptr[reaction + 1] = static_cast<std::int32_t>(edge);
  }
  return {indices, indptr};
}

// n reactions chosen by composition-rejection from `propensities`, after the
// propensities of `updated` were set to `values` one by one (moves between
// groups); the counts of each reaction, the total and the engine outputs drawn.
std::tuple<CountVector, double, std::int64_t> CompositionRejectionSample(
    const RealVector& propensities, const Int32Vector& updated, const RealVector& values,
    std::uint32_t seed, std::int64_t n) {
  if (n < 0 || updated.size() != values.size()) {
    throw std::invalid_argument("n must not be negative, and every update needs a value");
  }
  CompositionRejection selection(propensities.size());
  selection.Assign(propensities);
  for (Eigen::Index k = 0; k < updated.size(); ++k) {
    if (updated[k] < 0 || updated[k] >= propensities.size()) {
      throw std::invalid_argument("updated reaction out of range");
    }
    selection.Set(updated[k], values[k]);
  }
  const double total = selection.Total();
  CountVector counts = CountVector::Zero(propensities.size());
  CountingEngine rng{.engine = Mt19937(seed)};
  if (n > 0 && (!(total > 0.0) || !std::isfinite(total))) {
    throw std::invalid_argument("the propensities must have a finite sum above zero");
  }
  for (std::int64_t draw = 0; draw < n; ++draw) {
    ++counts[selection.Select(rng, total)];
  }
  return {counts, total, rng.outputs};
}

// A mass-action propensity: rate times, for each reactant of order m,
// x (x - 1) ... (x - m + 1) / m!.
double MassAction(const Int32Vector& indices, const Int32Vector& orders, const Int32Vector& indptr,
                  const RealVector& rates, const RealVector& state, Eigen::Index reaction) {
  double value = rates[reaction];
  for (Eigen::Index entry = indptr[reaction]; entry < indptr[reaction + 1]; ++entry) {
    const double amount = state[indices[entry]];
    for (std::int32_t m = 0; m < orders[entry]; ++m) {
      value *= (amount - m) / (m + 1);
    }
  }
  return value > 0.0 ? value : 0.0;
}

// Exact trajectories of a mass-action network up to `stop`, each from
// Mt19937(seed + index): "direct" recomputes every propensity and searches
// them in order for every firing; "graph-direct" recomputes only a firing's
// dependents and searches in order; "graph-composition-rejection" selects by
// composition-rejection; "exact-selection" as the engine's exact steps do
// (ExactSelection, with the constraint passes as the fallback of a firing). Gives the final amounts
// and the firings of each.
std::pair<Eigen::MatrixXd, CountVector> ExactRun(
    const Int32Vector& reactant_indices, const Int32Vector& reactant_orders,
    const Int32Vector& reactant_indptr, const RealVector& stoich_data,
    const IndexVector& stoich_indices, const IndexVector& stoich_indptr, const RealVector& rates,
    const RealVector& initial, double stop, std::uint32_t seed, std::int64_t trajectories,
    const std::string& method) {
  const Eigen::Index n_reactions = rates.size();
  if (method != "direct" && method != "graph-direct" && method != "graph-composition-rejection" &&
      method != "exact-selection") {
    throw std::invalid_argument("unknown method " + method);
  }
  if (trajectories < 0 || reactant_indptr.size() != n_reactions + 1 ||
      stoich_indptr.size() != n_reactions + 1 ||
      reactant_orders.size() != reactant_indices.size()) {
    throw std::invalid_argument("inconsistent network arrays");
  }
  const ReactionDependencies graph(stoich_data, stoich_indices, stoich_indptr,
                                   AsSpan(reactant_indices), AsSpan(reactant_indptr),
                                   initial.size());
  Eigen::MatrixXd finals(trajectories, initial.size());
  CountVector firings = CountVector::Zero(trajectories);
  const py::gil_scoped_release release;
  RealVector propensities(n_reactions);
  CompositionRejection selection(n_reactions);
  const ModelData data = NetworkData(stoich_data, stoich_indices, stoich_indptr, reactant_indices,
                                     reactant_indptr, initial.size());
  const ModelGraphs graphs(data);
  ExactSelection exact(graphs);
  TauLeapStep step(stoich_data, stoich_indices, stoich_indptr, initial.size());
  const bool selecting = method == "exact-selection";
  for (std::int64_t index = 0; index < trajectories; ++index) {
    Mt19937 rng(seed + static_cast<std::uint32_t>(index));
    RealVector state = initial;
    double time = 0.0;
    for (Eigen::Index j = 0; j < n_reactions; ++j) {
      propensities[j] =
          MassAction(reactant_indices, reactant_orders, reactant_indptr, rates, state, j);
    }
    selection.Assign(propensities);
    exact.Assign(propensities);
    while (true) {
      if (method == "direct") {
        for (Eigen::Index j = 0; j < n_reactions; ++j) {
          propensities[j] =
              MassAction(reactant_indices, reactant_orders, reactant_indptr, rates, state, j);
        }
      }
      double total = propensities.sum();
      if (selecting) {
        total = exact.Total(propensities);
      } else if (method == "graph-composition-rejection") {
        total = selection.Total();
      }
      if (!(total > 0.0)) {
        break;
      }
      time += -std::log1p(-UniformSource(rng)) / total;
      if (!(time < stop)) {
        break;
      }
      Eigen::Index reaction = -1;
      if (selecting) {
        reaction = exact.Select(rng, total, propensities);
      } else if (method == "graph-composition-rejection") {
        reaction = selection.Select(rng, total);
      } else {
        const double chosen = UniformSource(rng) * total;
        double sum = 0.0;
        for (Eigen::Index j = 0; j < n_reactions; ++j) {
          if (propensities[j] > 0.0) {
            sum += propensities[j];
            reaction = j;
            if (chosen < sum) {
              break;
            }
          }
        }
      }
      if (selecting) {
        if (!exact.Fire(state, reaction)) {
          step.Fire(state, reaction);
        }
      } else {
        for (Eigen::Index entry = stoich_indptr[reaction]; entry < stoich_indptr[reaction + 1];
             ++entry) {
          state[stoich_indices[entry]] += stoich_data[entry];
        }
      }
      ++firings[index];
      if (method != "direct") {
        for (const std::int32_t dependent : graph.Dependents(reaction)) {
          propensities[dependent] = MassAction(reactant_indices, reactant_orders, reactant_indptr,
                                               rates, state, dependent);
          selection.Set(dependent, propensities[dependent]);
        }
        exact.Update(propensities, graph.Dependents(reaction));
      }
    }
    finals.row(index) = state.transpose();
  }
  return {finals, firings};
}

// One firing of `reaction` from `state`, through its own entries (with
// whether that path took it) and through the leap's constraint passes.
std::tuple<bool, RealVector, RealVector> ExactFire(const RealVector& stoich_data,
                                                   const IndexVector& stoich_indices,
                                                   const IndexVector& stoich_indptr,
                                                   const RealVector& state, Eigen::Index reaction) {
  TauLeapStep step(stoich_data, stoich_indices, stoich_indptr, state.size());
  if (reaction < 0 || reaction >= step.ReactionCount()) {
    throw std::invalid_argument("reaction out of range");
  }
  const ModelData data =
      NetworkData(stoich_data, stoich_indices, stoich_indptr, {}, {}, state.size());
  const ModelGraphs graphs(data);
  const ExactSelection exact(graphs);
  RealVector own = state;
  const bool taken = exact.Fire(own, reaction);
  RealVector full = state;
  step.Fire(full, reaction);
  return {taken, own, full};
}

// The leap's constraint passes with firings chosen by the caller: one object,
// so that a step may start from the previous step's result as the engine's do.
class FiringsStep {
 public:
  FiringsStep(const RealVector& stoich_data, const IndexVector& stoich_indices,
              const IndexVector& stoich_indptr, Eigen::Index n_species)
      : step_(stoich_data, stoich_indices, stoich_indptr, n_species) {}

  RealVector Apply(const RealVector& state, const RealVector& firings) {
    if (state.size() != step_.SpeciesCount()) {
      throw std::invalid_argument("state size must match n_species");
    }
    RealVector next = state;
    step_.Apply(next, firings);
    return next;
  }

 private:
  TauLeapStep step_;
};

}  // namespace
}  // namespace kavrel::bindings

PYBIND11_MODULE(_kavrel_testing, module) {
  using namespace kavrel::bindings;
  module.doc() = "Engine internals of kavrel, exposed for its test suite";
  module.def("poisson", &Poisson, "mean"_a, "seed"_a);
  module.def("poisson_count", &PoissonCountDraw, "mean"_a, "seed"_a);
  module.def("uniform", &Uniform, "a"_a, "b"_a);
  module.def("poisson_sample", &PoissonSample, "mean"_a, "seed"_a, "n"_a);
  module.def("engine_outputs", &EngineOutputs, "seed"_a, "n"_a);
  module.def("round_half_away", &Rounded, "values"_a);
  module.def("approximate_exp", &ApproximateExp, "z"_a);
  module.def("negative_exp_bounds", &NegativeExpBounds, "mean"_a);
  module.def("approximate_log_gamma_of_next", &ApproximateLogGammaOfNext, "mean"_a);
  module.def("dependency_graph", &DependencyGraph, "stoich_data"_a, "stoich_indices"_a,
             "stoich_indptr"_a, "read_indices"_a, "read_indptr"_a, "n_species"_a);
  module.def("shared_graphs", &SharedGraphs, "stoich_data"_a, "stoich_indices"_a, "stoich_indptr"_a,
             "read_indices"_a, "read_indptr"_a, "n_species"_a, "monotone"_a, "threads"_a);
  module.def("composition_rejection_sample", &CompositionRejectionSample, "propensities"_a,
             "updated"_a, "values"_a, "seed"_a, "n"_a);
  module.def("exact_fire", &ExactFire, "stoich_data"_a, "stoich_indices"_a, "stoich_indptr"_a,
             "state"_a, "reaction"_a);
  module.def("exact_run", &ExactRun, "reactant_indices"_a, "reactant_orders"_a, "reactant_indptr"_a,
             "stoich_data"_a, "stoich_indices"_a, "stoich_indptr"_a, "rates"_a, "initial"_a,
             "stop"_a, "seed"_a, "trajectories"_a, "method"_a);
  py::class_<FiringsStep>(module, "FiringsStep")
      .def(py::init<const kavrel::RealVector&, const kavrel::IndexVector&,
                    const kavrel::IndexVector&, Eigen::Index>(),
           "stoich_data"_a, "stoich_indices"_a, "stoich_indptr"_a, "n_species"_a)
      .def("apply", &FiringsStep::Apply, "state"_a, "firings"_a);
}
