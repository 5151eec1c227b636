// One trajectory on a regular time grid, always from the initial amounts.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "stochastic_module.h"

namespace kavrel {
namespace {

using SampleBlock = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
constexpr Eigen::Index kSampleBlockRows = 64;

// n_t = floor((stop - start) / step) + 1 as a 32-bit count, with no tolerance:
// (0.3 - 0) / 0.1 is 2.9999999999999996, so that grid has 3 samples. Grids
// without a sample, with a NaN quotient or with more samples than the count
// holds are refused rather than wrapped.
std::int32_t SampleCount(double start, double stop, double step) {
  const double quotient = (stop - start) / step;
  if (std::isnan(quotient)) {
    throw std::invalid_argument("run needs start, stop and step that are not NaN");
  }
  const double whole_steps = std::floor(quotient);
  if (whole_steps < 0.0) {
    throw std::invalid_argument("run needs stop at or after start");
  }
  if (whole_steps >= 2147483647.0) {
    throw std::invalid_argument(
        "run has too many sample times: (stop - start) / step must be below 2147483647");
  }
  return static_cast<std::int32_t>(whole_steps) + 1;
}

}  // namespace

TrajectoryMatrix StochasticModule::Run(double start, double stop, double step) {
  const UseScope use(in_use_);
  const RealVector before = engine_->State();
  PrepareRun(start, stop, step);
  // A row of the column-major trajectory is strided by its length, so storing
  // each sample straight into it touches one page per species per step. The
  // samples are gathered in a small row-major block instead and written out a
  // block of consecutive rows per column; the values are the same.
  const Eigen::Index samples = trajectory_.rows();
  SampleBlock block(std::min(kSampleBlockRows, std::max<Eigen::Index>(samples - 1, 0)),
                    engine_->State().size());
  try {
    for (Eigen::Index first = 1; first < samples; first += block.rows()) {
      const Eigen::Index rows = std::min(block.rows(), samples - first);
      for (Eigen::Index row = 0; row < rows; ++row) {
        engine_->Leap(step);
        block.row(row) = engine_->State().transpose();
      }
      trajectory_.middleRows(first, rows) = block.topRows(rows);
    }
  } catch (const UncountableFirings&) {
    // A step whose counts could not be exact ends the run: the amounts go back
    // to those before the call rather than a point part of the way through.
    engine_->State() = before;
    throw;
  }
  return trajectory_;
}

void StochasticModule::PrepareRun(double start, double stop, double step) {
  if (step <= 0.0) {
    throw std::invalid_argument("step must be positive");
  }
  const Eigen::Index samples = SampleCount(start, stop, step);
  const Eigen::Index columns = engine_->State().size();
  if (columns != 0 && samples > std::numeric_limits<Eigen::Index>::max() / columns) {
    throw std::bad_alloc();  // more elements than any allocation could hold
  }
  if (samples * columns == trajectory_.size()) {
    trajectory_.resize(samples, columns);  // same element count: keeps the storage
  } else {
    // Allocate before letting go of the old storage, so a failed allocation
    // leaves the previous trajectory intact.
    TrajectoryMatrix resized(samples, columns);
    trajectory_.swap(resized);
  }
  engine_->State() = initial_state_;
  StoreSample(0);
}

void StochasticModule::StoreSample(Eigen::Index sample) {
  trajectory_.row(sample) = engine_->State().transpose();
}

}  // namespace kavrel
