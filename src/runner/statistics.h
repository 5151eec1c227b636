#pragma once

#include <Eigen/Core>
#include <cstdint>

namespace kavrel::runner {

// Values per (sample time, output): one row per sample time, one column per
// output, rows contiguous.
using SampleMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CountMatrix = Eigen::Matrix<std::int64_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Trajectories are grouped into blocks of kBlockSize consecutive indices:
// block k holds trajectories [16 k, 16 k + 16), clipped to the ensemble.
inline constexpr std::int64_t kBlockSize = 16;

// Streaming statistics of the trajectories of the aligned block range
// [first_block, first_block + block_count): block_count is a power of two and
// first_block a multiple of it, so the range is one subtree of the fixed
// binary tree over block indices. Per (sample time, output): the number of
// values, their mean, M2 (the sum of squared deviations from the mean), their
// minimum and maximum (NaN once a NaN was added, as numpy's min and max).
// Without values, mean and M2 are 0, min is +inf and max -inf.
struct StatisticsNode {
  std::int64_t first_block = 0;
  std::int64_t block_count = 1;
  CountMatrix count;
  SampleMatrix mean;
  SampleMatrix m2;
  SampleMatrix min;
  SampleMatrix max;

  // The node of a range without values: the identity of Merge.
  static StatisticsNode Empty(std::int64_t first_block, std::int64_t block_count,
                              Eigen::Index times, Eigen::Index outputs);

  // Whether the five arrays have one shape.
  [[nodiscard]] bool Consistent() const;
};

// The statistics of one block, accumulated trajectory by trajectory in index
// order. Every trajectory adds a value at every (sample time, output), so one
// count serves them all.
class BlockAccumulator {
 public:
  BlockAccumulator(Eigen::Index times, Eigen::Index outputs);

  // Back to no values.
  void Reset();
  // Adds one trajectory's samples (times x outputs) by Welford's update.
  void Add(const SampleMatrix& samples);
  // The node of block `block` (Empty's values when nothing was added).
  [[nodiscard]] StatisticsNode Node(std::int64_t block) const;

 private:
  std::int64_t count_ = 0;
  SampleMatrix mean_;
  SampleMatrix m2_;
  SampleMatrix min_;
  SampleMatrix max_;
};

// The node of the union of two sibling ranges: `right` must start where `left`
// ends, both of one size, `left` at a multiple of twice that size (else
// std::invalid_argument). Element by element, the combination of Chan, Golub
// and LeVeque (1979); an element without values on one side takes the other
// side's values unchanged, so merging with an empty range changes no bit.
StatisticsNode Merge(const StatisticsNode& left, const StatisticsNode& right);

}  // namespace kavrel::runner
