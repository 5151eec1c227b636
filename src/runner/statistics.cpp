/*
 * Gathers per-cell statistics of an ensemble (count, mean, sum of squared deviations, extremes and
 * optional histograms) block by block and joins them up a binary tree. Trajectories go one at a
 * time into a BlockAccumulator, whose Node copies out the block's StatisticsNode; Merge joins two
 * sibling nodes into one of twice the size, and TablesOf turns a node into mean, variance and the
 * like. A histogram's bins are 2^exponent wide and only ever widen until Clear, so two histograms
 * can be brought to a common width without the values they were made from. Cells are addressed by
 * their flat storage index, so matrices and histograms must share one order.
 */
#include "statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace kavrel::runner {
namespace {

// The smaller of two values, NaN if either is NaN.
double NanMin(double a, double b) { return std::isnan(a) || a < b ? a : b; }
// As NanMin: a NaN in b makes a > b false, so b itself is returned and the NaN is kept.
double NanMax(double a, double b) { return std::isnan(a) || a > b ? a : b; }

template <typename Matrix>
bool SameShape(const Matrix& matrix, const CountMatrix& count) {
  return matrix.rows() == count.rows() && matrix.cols() == count.cols();
}

// The largest block range a merge may produce half of: twice it still fits.
constexpr std::int64_t kLargestRange = 2305843009213693952;  // 2^61

// Bin indices of values up to 2^53 times the bin width are exact.
constexpr int kMantissaBits = 52;
// No bin is narrower than the smallest positive double.
constexpr std::int32_t kNoLowerBound = -1074;

// floor(index / 2^shift), for shifts from 0 on.
std::int64_t FloorShift(std::int64_t index, std::int32_t shift) {
  // From a shift of 63 on, the divisor would not fit in a signed 64-bit integer, and the floor can
  // only be -1 or 0.
  constexpr std::int32_t kBits = 63;
  if (shift >= kBits) {
    return index < 0 ? -1 : 0;
  }
  const auto divisor = static_cast<std::int64_t>(std::uint64_t{1} << static_cast<unsigned>(shift));
  const std::int64_t quotient = index / divisor;
  // Integer division truncates towards zero, so negative indices that do not divide evenly need
  // one less: -3 with shift 1 gives quotient -1, and as -1 * 2 > -3 the result is -2.
  return quotient * divisor > index ? quotient - 1 : quotient;
}

// The bin of a finite `value` at `exponent`, exact when the exponent is at
// least ExactExponent(value).
std::int64_t BinOf(double value, std::int32_t exponent) {
  // Bin k covers [k * 2^exponent, (k + 1) * 2^exponent), so dividing by the width and flooring
  // gives k, also for negative values. At too small an exponent the cast to an integer could
  // overflow, hence the precondition.
  return static_cast<std::int64_t>(
      std::floor(exponent == 0 ? value : std::ldexp(value, -exponent)));
}

// The smallest exponent at which the bin index of `value` is exact.
std::int32_t ExactExponent(double value) {
  // Scaling by this exponent brings the magnitude into [2^52, 2^53) for a normal value: 5 has
  // ilogb 2, so the exponent is -50 and the bin 5 * 2^50. Zero is handled apart because ilogb(0)
  // is a huge negative sentinel.
  return value == 0.0 ? kNoLowerBound : std::ilogb(value) - kMantissaBits;
}

// The smallest exponent from `exponent` on at which bins first..last (at
// `exponent`) fit in kMaxBins, with the range's bounds at it.
struct Range {
  std::int32_t exponent;
  std::int64_t first;
  std::int64_t last;
};
// Each round doubles the bin width and so roughly halves the number of bins. With a limit of 4
// bins, 0..5 would become 0..2 one exponent up. A range across zero shrinks no further than -1..0,
// so the loop relies on kMaxBins being at least 2.
Range Fitting(Range range) {
  while (range.last - range.first >= Histogram::kMaxBins) {
    ++range.exponent;
    range.first = FloorShift(range.first, 1);
    range.last = FloorShift(range.last, 1);
  }
  return range;
}

}  // namespace

// min_exponent survives, since it belongs to the output and not to the values; exponent starts
// from it again.
void Histogram::Clear() {
  exponent = min_exponent;
  origin = 0;
  counts.clear();
  nonfinite = 0;
}

// Requires new_exponent >= exponent and a range first..last that covers the counted bins at the
// new width. Widening by a power of two never splits an old bin: bins 3, 4, 5 with counts 2, 1, 4
// and shift 1 become bins 1, 2 with counts 2, 5.
void Histogram::Rebin(std::int32_t new_exponent, std::int64_t first, std::int64_t last) {
  const std::int32_t shift = new_exponent - exponent;
  std::vector<std::int64_t> rebinned(static_cast<std::size_t>(last - first + 1), 0);
  for (std::size_t j = 0; j < counts.size(); ++j) {
    if (counts[j] != 0) {
      const std::int64_t bin = FloorShift(origin + static_cast<std::int64_t>(j), shift);
      rebinned[static_cast<std::size_t>(bin - first)] += counts[j];
    }
  }
  counts = std::move(rebinned);
  exponent = new_exponent;
  origin = first;
}

// Keeps origin at the bin of the smallest finite value and the last bin at that of the largest, at
// the smallest allowed exponent at which every value is exact and the range fits. The outcome
// therefore does not depend on the order of the values.
void Histogram::Add(double value) {
  if (!std::isfinite(value)) {
    ++nonfinite;
    return;
  }
  // Whole amounts below 2^52 (every species amount) need no exponent of their own.
  constexpr double kExactAtUnitWidth = 0x1p52;
  // The shortcut gives what the general case would: below 2^52 ExactExponent is negative, so a
  // min_exponent of 0 or more wins anyway, and ilogb is saved.
  const std::int32_t exact = min_exponent >= 0 && std::abs(value) < kExactAtUnitWidth
                                 ? min_exponent
                                 : std::max(min_exponent, ExactExponent(value));
  if (counts.empty()) {
    exponent = exact;
    origin = BinOf(value, exponent);
    counts.assign(1, 1);
    return;
  }
  // The bins must widen before BinOf is called for the new value. With unit bins, 2^60 needs
  // exponent 60 - 52 = 8, so 256 old bins fall into one.
  if (exact > exponent) {
    const std::int32_t shift = exact - exponent;
    Rebin(exact, FloorShift(origin, shift),
          FloorShift(origin + static_cast<std::int64_t>(counts.size()) - 1, shift));
  }
  std::int64_t bin = BinOf(value, exponent);
  const std::int64_t last = origin + static_cast<std::int64_t>(counts.size()) - 1;
  if (bin < origin || bin > last) {
    const Range range = Fitting(
        {.exponent = exponent, .first = std::min(bin, origin), .last = std::max(bin, last)});
    Rebin(range.exponent, range.first, range.last);
    // Fitting may have raised the exponent, which makes the index computed above stale.
    bin = BinOf(value, exponent);
  }
  ++counts[static_cast<std::size_t>(bin - origin)];
}

// The result has the bins that adding all values to one histogram would give, provided both have
// the same min_exponent.
void Histogram::Merge(const Histogram& other) {
  nonfinite += other.nonfinite;
  if (other.counts.empty()) {
    return;
  }
  if (counts.empty()) {
    exponent = other.exponent;
    origin = other.origin;
    counts = other.counts;
    return;
  }
  // Bins can be joined but not split, so the wider of the two widths is the narrowest that both
  // can be brought to.
  const std::int32_t common = std::max(exponent, other.exponent);
  const auto last_of = [common](const Histogram& histogram) {
    return FloorShift(histogram.origin + static_cast<std::int64_t>(histogram.counts.size()) - 1,
                      common - histogram.exponent);
  };
  const Range range = Fitting({
      .exponent = common,
      .first = std::min(FloorShift(origin, common - exponent),
                        FloorShift(other.origin, common - other.exponent)),
      .last = std::max(last_of(*this), last_of(other)),
  });
  Rebin(range.exponent, range.first, range.last);
  // Not negative, because Rebin has left exponent at common or above.
  const std::int32_t shift = exponent - other.exponent;
  for (std::size_t j = 0; j < other.counts.size(); ++j) {
    if (other.counts[j] != 0) {
      const std::int64_t bin = FloorShift(other.origin + static_cast<std::int64_t>(j), shift);
      counts[static_cast<std::size_t>(bin - origin)] += other.counts[j];
    }
  }
}

// One histogram per sample time and output, row by row. The first whole_outputs columns get bins
// at least 1 wide; the rest may go as narrow as their values need.
std::vector<Histogram> EmptyHistograms(Eigen::Index times, Eigen::Index outputs,
                                       Eigen::Index whole_outputs) {
  std::vector<Histogram> histograms(static_cast<std::size_t>(times * outputs));
  for (Eigen::Index row = 0; row < times; ++row) {
    for (Eigen::Index column = 0; column < outputs; ++column) {
      Histogram& histogram = histograms[static_cast<std::size_t>(row * outputs + column)];
      // Set before Clear, which copies it into exponent.
      histogram.min_exponent = column < whole_outputs ? 0 : kNoLowerBound;
      histogram.Clear();
    }
  }
  return histograms;
}

// Merge indexes all members with one flat index, so their sizes must agree; histograms may also be
// absent altogether.
bool StatisticsNode::Consistent() const {
  return SameShape(mean, count) && SameShape(m2, count) && SameShape(min, count) &&
         SameShape(max, count) &&
         (histograms.empty() || std::cmp_equal(histograms.size(), count.size()));
}

// The infinite extremes are neutral: a minimum or maximum with any number gives that number. A
// zero count makes Merge take the other side's values unchanged.
StatisticsNode StatisticsNode::Empty(std::int64_t first_block, std::int64_t block_count,
                                     Eigen::Index times, Eigen::Index outputs,
                                     std::vector<Histogram> histograms) {
  StatisticsNode node;
  node.first_block = first_block;
  node.block_count = block_count;
  node.histograms = std::move(histograms);
  node.count.setZero(times, outputs);
  node.mean.setZero(times, outputs);
  node.m2.setZero(times, outputs);
  node.min.setConstant(times, outputs, std::numeric_limits<double>::infinity());
  node.max.setConstant(times, outputs, -std::numeric_limits<double>::infinity());
  return node;
}

BlockAccumulator::BlockAccumulator(Eigen::Index times, Eigen::Index outputs,
                                   std::vector<Histogram> histograms)
    : mean_(times, outputs),
      m2_(times, outputs),
      min_(times, outputs),
      max_(times, outputs),
      histograms_(std::move(histograms)) {
  // The matrices above have only been given their size; their elements hold no defined values
  // until this call.
  Reset();
}

void BlockAccumulator::Reset() {
  count_ = 0;
  mean_.setZero();
  m2_.setZero();
  min_.setConstant(std::numeric_limits<double>::infinity());
  max_.setConstant(-std::numeric_limits<double>::infinity());
  for (Histogram& histogram : histograms_) {
    histogram.Clear();
  }
}

// Welford (1962): with n values so far, delta = x - mean, mean += delta / n,
// M2 += delta * (x - new mean). Once a value is not finite the update would
// give inf - inf = NaN, so the mean is then kept as numpy's: the sum of the
// infinities (+inf, -inf, or NaN when both signs or a NaN came), and M2 NaN.
void BlockAccumulator::Add(const SampleMatrix& samples) {
  // Counted before the update, so n includes this sample and the first one divides by 1.
  const auto n = static_cast<double>(++count_);
  const Eigen::Index size = samples.size();
  const double* const values = samples.data();
  double* const means = mean_.data();
  double* const m2s = m2_.data();
  double* const mins = min_.data();
  double* const maxs = max_.data();
  for (Eigen::Index i = 0; i < size; ++i) {
    const double value = values[i];
    if (std::isfinite(value) && std::isfinite(means[i])) {
      const double delta = value - means[i];
      means[i] += delta / n;
      // Uses the mean just updated, so the order of these two lines matters. For 2 then 4: delta
      // 2, mean 2, M2 0; then delta 2, mean 3, M2 2 * (4 - 3) = 2.
      m2s[i] += delta * (value - means[i]);
    } else {
      // The first non-finite value replaces the finite mean; after that values are added, so a
      // finite one changes nothing and an opposite infinity gives NaN. The mean never becomes
      // finite again, so M2 stays NaN.
      means[i] = std::isfinite(means[i]) ? value : means[i] + value;
      m2s[i] = std::numeric_limits<double>::quiet_NaN();
    }
    mins[i] = NanMin(value, mins[i]);
    maxs[i] = NanMax(value, maxs[i]);
  }
  if (!histograms_.empty()) {
    for (Eigen::Index i = 0; i < size; ++i) {
      histograms_[static_cast<std::size_t>(i)].Add(values[i]);
    }
  }
}

// Copies everything, so the accumulator can be Reset for another block afterwards. Each cell has
// the same count, because Add takes whole sample matrices.
StatisticsNode BlockAccumulator::Node(std::int64_t block) const {
  StatisticsNode node;
  node.first_block = block;
  node.block_count = 1;
  node.count.setConstant(mean_.rows(), mean_.cols(), count_);
  node.mean = mean_;
  node.m2 = m2_;
  node.min = min_;
  node.max = max_;
  node.histograms = histograms_;
  return node;
}

// Combines the counts, means and M2 of both halves without their samples. Floating-point rounding
// depends on how values are grouped, so accepting only siblings of the fixed tree is what keeps
// results reproducible.
StatisticsNode Merge(const StatisticsNode& left, const StatisticsNode& right) {
  const std::int64_t size = left.block_count;
  // Sizes are powers of two below 2^62, so the sums below do not overflow.
  const bool siblings = size >= 1 && size == right.block_count &&
                        std::has_single_bit(static_cast<std::uint64_t>(size)) &&
                        size <= kLargestRange && left.first_block >= 0 &&
                        left.first_block % (2 * size) == 0 &&
                        right.first_block == left.first_block + size;
  // With size 4, blocks 8..11 and 12..15 pair up, while 4..7 and 8..11 do not, since 4 is no
  // multiple of 8. The size limit is tested before 2 * size is formed.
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
  // The last loop indexes right's histograms by the number of left's, so one side without them
  // would be read out of bounds.
  if (left.histograms.empty() != right.histograms.empty()) {
    throw std::invalid_argument("merge needs statistics that both keep distributions, or neither");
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
    // For {2, 4} (mean 3, M2 2) and {6} (mean 6, M2 0): delta is 3, the mean 3 + 3 * 1/3 = 4 and
    // M2 2 + 0 + 9 * (2 * 1/3) = 8, the same as over 2, 4, 6 directly. The counts are multiplied
    // as doubles, where their product cannot overflow an integer.
    const std::int64_t n = n_left + n_right;
    const auto total = static_cast<double>(n);
    const double left_mean = left.mean.data()[i];
    const double right_mean = right.mean.data()[i];
    merged.count.data()[i] = n;
    if (std::isfinite(left_mean) && std::isfinite(right_mean)) {
      const double delta = right_mean - left_mean;
      merged.mean.data()[i] = left_mean + delta * (static_cast<double>(n_right) / total);
      merged.m2.data()[i] =
          left.m2.data()[i] + right.m2.data()[i] +
          delta * delta * (static_cast<double>(n_left) * static_cast<double>(n_right) / total);
    } else {
      // As in BlockAccumulator::Add: the infinities' sum, and no spread.
      merged.mean.data()[i] = left_mean + right_mean;
      merged.m2.data()[i] = std::numeric_limits<double>::quiet_NaN();
    }
    merged.min.data()[i] = NanMin(left.min.data()[i], right.min.data()[i]);
    merged.max.data()[i] = NanMax(left.max.data()[i], right.max.data()[i]);
  }
  for (std::size_t i = 0; i < merged.histograms.size(); ++i) {
    merged.histograms[i].Merge(right.histograms[i]);
  }
  return merged;
}

// Cells without samples become NaN, so that the zero mean and infinite extremes of an empty node
// do not pass for results.
EnsembleTables TablesOf(const StatisticsNode& node) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  const Eigen::Index rows = node.count.rows();
  const Eigen::Index columns = node.count.cols();
  EnsembleTables tables{
      .mean = SampleMatrix(rows, columns),
      .var = SampleMatrix(rows, columns),
      .std = SampleMatrix(rows, columns),
      .min = SampleMatrix(rows, columns),
      .max = SampleMatrix(rows, columns),
  };
  for (Eigen::Index i = 0; i < node.count.size(); ++i) {
    const std::int64_t count = node.count.data()[i];
    const bool none = count == 0;
    tables.mean.data()[i] = none ? kNan : node.mean.data()[i];
    tables.min.data()[i] = none ? kNan : node.min.data()[i];
    tables.max.data()[i] = none ? kNan : node.max.data()[i];
    // The sample variance, with n - 1: an M2 of 8 over 3 values gives 4 and a deviation of 2. A
    // single value has no spread to estimate, so both are NaN.
    const double var = count > 1 ? node.m2.data()[i] / static_cast<double>(count - 1) : kNan;
    tables.var.data()[i] = var;
    tables.std.data()[i] = std::sqrt(var);
  }
  return tables;
}

}  // namespace kavrel::runner
