#include "statistics.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace kavrel::runner {
namespace {

// The smaller of two values, NaN if either is NaN.
double NanMin(double a, double b) { return std::isnan(a) || a < b ? a : b; }
double NanMax(double a, double b) { return std::isnan(a) || a > b ? a : b; }

template <typename Matrix>
bool SameShape(const Matrix& matrix, const CountMatrix& count) {
  return matrix.rows() == count.rows() && matrix.cols() == count.cols();
}

// The largest block range a merge may produce half of: twice it still fits.
constexpr std::int64_t kLargestRange = 2305843009213693952;  // 2^61

}  // namespace

bool StatisticsNode::Consistent() const {
  return SameShape(mean, count) && SameShape(m2, count) && SameShape(min, count) &&
         SameShape(max, count);
}

StatisticsNode StatisticsNode::Empty(std::int64_t first_block, std::int64_t block_count,
                                     Eigen::Index times, Eigen::Index outputs) {
  StatisticsNode node;
  node.first_block = first_block;
  node.block_count = block_count;
  node.count.setZero(times, outputs);
  node.mean.setZero(times, outputs);
  node.m2.setZero(times, outputs);
  node.min.setConstant(times, outputs, std::numeric_limits<double>::infinity());
  node.max.setConstant(times, outputs, -std::numeric_limits<double>::infinity());
  return node;
}

BlockAccumulator::BlockAccumulator(Eigen::Index times, Eigen::Index outputs)
    : mean_(times, outputs), m2_(times, outputs), min_(times, outputs), max_(times, outputs) {
  Reset();
}

void BlockAccumulator::Reset() {
  count_ = 0;
  mean_.setZero();
  m2_.setZero();
  min_.setConstant(std::numeric_limits<double>::infinity());
  max_.setConstant(-std::numeric_limits<double>::infinity());
}

// Welford (1962): with n values so far, delta = x - mean, mean += delta / n,
// M2 += delta * (x - new mean).
void BlockAccumulator::Add(const SampleMatrix& samples) {
  const auto n = static_cast<double>(++count_);
  const Eigen::Index size = samples.size();
  const double* const values = samples.data();
  double* const means = mean_.data();
  double* const m2s = m2_.data();
  double* const mins = min_.data();
  double* const maxs = max_.data();
  for (Eigen::Index i = 0; i < size; ++i) {
    const double value = values[i];
    const double delta = value - means[i];
    means[i] += delta / n;
    m2s[i] += delta * (value - means[i]);
    mins[i] = NanMin(value, mins[i]);
    maxs[i] = NanMax(value, maxs[i]);
  }
}

StatisticsNode BlockAccumulator::Node(std::int64_t block) const {
  StatisticsNode node;
  node.first_block = block;
  node.block_count = 1;
  node.count.setConstant(mean_.rows(), mean_.cols(), count_);
  node.mean = mean_;
  node.m2 = m2_;
  node.min = min_;
  node.max = max_;
  return node;
}

StatisticsNode Merge(const StatisticsNode& left, const StatisticsNode& right) {
  const std::int64_t size = left.block_count;
  // Sizes are powers of two below 2^62, so the sums below do not overflow.
  const bool siblings = size >= 1 && size == right.block_count &&
                        std::has_single_bit(static_cast<std::uint64_t>(size)) &&
                        size <= kLargestRange && left.first_block >= 0 &&
                        left.first_block % (2 * size) == 0 &&
                        right.first_block == left.first_block + size;
  if (!siblings) {
    throw std::invalid_argument(
        "merge needs two sibling block ranges: the right one must start where the left one ends, "
        "both of the same power-of-two size, the left one at a multiple of twice that size (got "
        "blocks " +
        std::to_string(left.first_block) + " + " + std::to_string(left.block_count) + " and " +
        std::to_string(right.first_block) + " + " + std::to_string(right.block_count) + ")");
  }
  if (!left.Consistent() || !right.Consistent() || !SameShape(right.count, left.count)) {
    throw std::invalid_argument("merge needs statistics of the same sample times and outputs");
  }
  StatisticsNode merged = left;
  merged.block_count = 2 * size;
  const Eigen::Index elements = left.count.size();
  for (Eigen::Index i = 0; i < elements; ++i) {
    const std::int64_t n_right = right.count.data()[i];
    if (n_right == 0) {
      continue;  // left's values stand
    }
    const std::int64_t n_left = left.count.data()[i];
    if (n_left == 0) {
      merged.count.data()[i] = n_right;
      merged.mean.data()[i] = right.mean.data()[i];
      merged.m2.data()[i] = right.m2.data()[i];
      merged.min.data()[i] = right.min.data()[i];
      merged.max.data()[i] = right.max.data()[i];
      continue;
    }
    const std::int64_t n = n_left + n_right;
    const auto total = static_cast<double>(n);
    const double delta = right.mean.data()[i] - left.mean.data()[i];
    merged.count.data()[i] = n;
    merged.mean.data()[i] = left.mean.data()[i] + delta * (static_cast<double>(n_right) / total);
    merged.m2.data()[i] =
        left.m2.data()[i] + right.m2.data()[i] +
        delta * delta * (static_cast<double>(n_left) * static_cast<double>(n_right) / total);
    merged.min.data()[i] = NanMin(left.min.data()[i], right.min.data()[i]);
    merged.max.data()[i] = NanMax(left.max.data()[i], right.max.data()[i]);
  }
  return merged;
}

}  // namespace kavrel::runner
