#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace kavrel::runner {

// Values per (sample time, output): one row per sample time, one column per
// output, rows contiguous.
using SampleMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CountMatrix = Eigen::Matrix<std::int64_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Trajectories are grouped into blocks of kBlockSize consecutive indices:
// block k holds trajectories [16 k, 16 k + 16), clipped to the ensemble.
inline constexpr std::int64_t kBlockSize = 16;

// The distribution of the values at one (sample time, output): the number of
// values in each aligned bin [j 2^exponent, (j + 1) 2^exponent), for the bins
// j = origin, ..., origin + counts.size() - 1 from the bin of the smallest
// value to that of the largest, and the number of values that are not finite
// (in no bin). The exponent is the smallest that is at least min_exponent,
// holds the range in at most kMaxBins bins, and keeps every bin index exact
// (|value| / 2^exponent below 2^53). Values are added one at a time, the bins
// widening by powers of two as the range grows, and histograms merge; either
// way the result is that function of the values alone, so it does not depend
// on their order or grouping, bit for bit. With min_exponent 0 whole numbers
// have a bin each (unit bins) while their range spans at most kMaxBins.
struct Histogram {
  static constexpr std::int64_t kMaxBins = 1024;

  std::int32_t min_exponent = 0;
  std::int32_t exponent = 0;
  std::int64_t origin = 0;
  std::vector<std::int64_t> counts;
  std::int64_t nonfinite = 0;

  // Back to no values (keeps the allocation).
  void Clear();
  void Add(double value);
  // Adds the values of `other` (of the same min_exponent).
  void Merge(const Histogram& other);
  // Holds the bins from `first` to `last` at `new_exponent` (not below the
  // current one; the range must cover the values).
  void Rebin(std::int32_t new_exponent, std::int64_t first, std::int64_t last);
};

// The histograms of a node: one per (sample time, output), rows contiguous
// as in SampleMatrix. Outputs [0, whole_outputs) take whole values (species
// amounts) and have unit bins at the finest; the others have no lower bound
// on the bin width.
std::vector<Histogram> EmptyHistograms(Eigen::Index times, Eigen::Index outputs,
                                       Eigen::Index whole_outputs);

// Streaming statistics of the trajectories of the aligned block range
// [first_block, first_block + block_count): block_count is a power of two and
// first_block a multiple of it, so the range is one subtree of the fixed
// binary tree over block indices. Per (sample time, output): the number of
// values, their mean, M2 (the sum of squared deviations from the mean), their
// minimum and maximum (NaN once a NaN was added, as numpy's min and max).
// Once a value is not finite, the mean is numpy's (+inf or -inf while the
// infinities have one sign, else NaN) and M2 is NaN.
// Without values, mean and M2 are 0, min is +inf and max -inf. `histograms`
// is empty when distributions are not kept, else one per element.
struct StatisticsNode {
  std::int64_t first_block = 0;
  std::int64_t block_count = 1;
  CountMatrix count;
  SampleMatrix mean;
  SampleMatrix m2;
  SampleMatrix min;
  SampleMatrix max;
  std::vector<Histogram> histograms;

  // The node of a range without values: the identity of Merge. With
  // `histograms`, empty ones of the given whole outputs (see EmptyHistograms).
  static StatisticsNode Empty(std::int64_t first_block, std::int64_t block_count,
                              Eigen::Index times, Eigen::Index outputs,
                              std::vector<Histogram> histograms = {});

  // Whether the five arrays have one shape, and the histograms are none or
  // one per element.
  [[nodiscard]] bool Consistent() const;
};

// The statistics of one block, accumulated trajectory by trajectory in index
// order. Every trajectory adds a value at every (sample time, output), so one
// count serves them all.
class BlockAccumulator {
 public:
  // `histograms`: none, or the empty histograms that each block starts from.
  BlockAccumulator(Eigen::Index times, Eigen::Index outputs,
                   std::vector<Histogram> histograms = {});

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
  std::vector<Histogram> histograms_;
};

// The node of the union of two sibling ranges: `right` must start where `left`
// ends, both of one size, `left` at a multiple of twice that size (else
// std::invalid_argument). Element by element, the combination of Chan, Golub
// and LeVeque (1979); an element without values on one side takes the other
// side's values unchanged, so merging with an empty range changes no bit.
// Histograms merge when both nodes have them (std::invalid_argument when only
// one has).
StatisticsNode Merge(const StatisticsNode& left, const StatisticsNode& right);

// What an ensemble reports of a node, per (sample time, output): the mean,
// the sample variance M2 / (count - 1) and its square root, the minimum and
// the maximum; NaN where the node holds no value (the variance and the
// standard deviation where it holds fewer than two).
struct EnsembleTables {
  SampleMatrix mean;
  SampleMatrix var;
  SampleMatrix std;
  SampleMatrix min;
  SampleMatrix max;
};
EnsembleTables TablesOf(const StatisticsNode& node);

}  // namespace kavrel::runner
