#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "mersenne_twister.h"
#include "poisson_sampler.h"
#include "vectors.h"

namespace kavrel {

// Selection of a reaction with probability proportional to its propensity in
// time independent of the number of reactions: composition-rejection (Slepoy,
// Thompson and Plimpton, J. Chem. Phys. 128, 205101, 2008). Propensities are
// grouped by binary exponent: group e holds the reactions whose propensity
// lies in [2^(e-1), 2^e). A group is chosen with probability proportional to
// the sum of its propensities, by a linear search over the groups (a few
// dozen in practice, as the propensities of a network span a few dozen powers
// of two); within it a member is drawn uniformly and accepted with
// probability a / 2^e, at least one half, else drawn again. The result is
// exactly the distribution of the direct method.
//
// Updating one propensity moves its reaction between groups in constant time.
// Group sums are kept by adding differences, so rounding accumulates in them:
// a group that empties has a sum of exactly zero, and every group sum is
// summed afresh from its members once the updates since the last fresh sum
// reach the number of reactions (constant amortised cost), which holds their
// relative error near the rounding of one sum.
//
// A propensity that is not above zero (or NaN) counts as zero; an infinite one
// is counted (Infinite()) and makes Total() infinite, and Select must not be
// called then. One object serves one trajectory at a time.
class CompositionRejection {
 public:
  explicit CompositionRejection(Eigen::Index n_reactions);

  // Sets every propensity (propensities.size() == ReactionCount()). The
  // state after it, and so every draw of Select, depends on these values
  // alone, not on what the object held before.
  void Assign(const RealVector& propensities);
  // Sets the propensity of one reaction, in [0, ReactionCount()).
  void Set(Eigen::Index reaction, double propensity);

  // The sum of the propensities (infinite when one is), summed over the
  // groups once after each change.
  [[nodiscard]] double Total() const;
  [[nodiscard]] bool Infinite() const { return infinite_count_ > 0; }
  [[nodiscard]] Eigen::Index ReactionCount() const {
    return static_cast<Eigen::Index>(value_.size());
  }

  // A reaction drawn with probability a_j / Total(); `total` is Total(),
  // finite and above zero. Draws one uniform (UniformSource) to choose the group, then one
  // per trial within the group: its product with the group's size is the
  // member (integer part) and the acceptance variate (fractional part).
  template <Uint32Engine Engine>
  Eigen::Index Select(Engine& rng, double total) const {
    const double target = UniformSource(rng) * total;
    // From the highest group down: the large sums come first.
    double sum = 0.0;
    int group = -1;
    for (int g = highest_; g >= lowest_; --g) {
      const double group_sum = sum_[static_cast<std::size_t>(g)];
      if (group_sum > 0.0) {
        group = g;  // the last with a sum, should rounding leave `target` above `sum`
        sum += group_sum;
        if (target < sum) {
          break;
        }
      }
    }
    const std::vector<Member>& members = members_[static_cast<std::size_t>(group)];
    const auto size = static_cast<double>(members.size());
    const std::size_t last = members.size() - 1;
    while (true) {
      const double scaled = UniformSource(rng) * size;
      const double whole = std::floor(scaled);
      const Member& member = members[std::min(static_cast<std::size_t>(whole), last)];
      // a / 2^e is the propensity's binary mantissa, held exactly.
      if (scaled - whole < member.mantissa) {
        return member.reaction;
      }
    }
  }

 private:
  // Group of exponent e (frexp's, of a finite value above zero) is e + kExponentOffset.
  static constexpr int kExponentOffset =
      1 - std::numeric_limits<double>::min_exponent + std::numeric_limits<double>::digits;
  static constexpr int kGroups = kExponentOffset + std::numeric_limits<double>::max_exponent + 1;
  static constexpr std::int32_t kNoGroup = -1;
  static constexpr std::int32_t kInfiniteGroup = -2;

  static std::int32_t GroupOf(double propensity);
  void Remove(std::int32_t reaction);
  void Insert(std::int32_t reaction, std::int32_t group, double propensity);
  void Resum();

  // A member of a group, with its propensity's mantissa value / 2^e, in
  // [1/2, 1) (frexp's), where a draw reads them together.
  struct Member {
    std::int32_t reaction = 0;
    double mantissa = 0.0;
  };

  std::vector<double> value_;        // by reaction: the propensity held (0 when in no group)
  std::vector<std::int32_t> group_;  // by reaction: its group, kNoGroup or kInfiniteGroup
  std::vector<std::int32_t> slot_;   // by reaction: its place among its group's members
  std::vector<std::vector<Member>> members_;  // by group
  std::vector<double> sum_;                   // by group
  // Total() since the last change, and whether it is known.
  mutable double total_ = 0.0;
  mutable bool total_known_ = false;
  int lowest_ = kGroups;  // every group outside [lowest_, highest_] is empty
  int highest_ = -1;
  std::int64_t infinite_count_ = 0;
  std::int64_t updates_ = 0;  // since the last fresh sum
};

}  // namespace kavrel
