// Test-only module: the engine's sampler with a chosen seed or chosen engine
// outputs, so the test suite can check it against known figures.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "engine/mersenne_twister.h"
#include "engine/poisson_sampler.h"
#include "engine/rounding.h"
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

// The first n outputs of the simulator's engine seeded with `seed`.
OutputVector EngineOutputs(std::uint32_t seed, std::int64_t n) {
  if (n < 0) {
    throw std::invalid_argument("n must not be negative");
  }
  OutputVector outputs(n);
  Mt19937 rng(seed);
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

}  // namespace
}  // namespace kavrel::bindings

PYBIND11_MODULE(_kavrel_testing, module) {
  using namespace kavrel::bindings;
  module.doc() = "Engine internals of kavrel, exposed for its test suite";
  module.def("poisson", &Poisson, "mean"_a, "seed"_a);
  module.def("uniform", &Uniform, "a"_a, "b"_a);
  module.def("poisson_sample", &PoissonSample, "mean"_a, "seed"_a, "n"_a);
  module.def("engine_outputs", &EngineOutputs, "seed"_a, "n"_a);
  module.def("round_half_away", &Rounded, "values"_a);
  module.def("approximate_exp", &ApproximateExp, "z"_a);
  module.def("negative_exp_bounds", &NegativeExpBounds, "mean"_a);
  module.def("approximate_log_gamma_of_next", &ApproximateLogGammaOfNext, "mean"_a);
}
