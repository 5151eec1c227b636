#include "composition_rejection.h"

#include <stdexcept>
#include <string>

namespace kavrel {

CompositionRejection::CompositionRejection(Eigen::Index n_reactions) {
  if (n_reactions < 0 || n_reactions > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("the reaction count must lie in [0, 2^31), not " +
                                std::to_string(n_reactions));
  }
  const auto count = static_cast<std::size_t>(n_reactions);
  if (count == 0) {
    return;  // no member ever: no group is read (the placeholder of an unused selection)
  }
  members_.resize(static_cast<std::size_t>(kGroups));
  sum_.assign(static_cast<std::size_t>(kGroups), 0.0);
  value_.assign(count, 0.0);
  group_.assign(count, kNoGroup);
  slot_.assign(count, 0);
}

std::int32_t CompositionRejection::GroupOf(double propensity) {
  if (!(propensity > 0.0)) {
    return kNoGroup;
  }
  if (propensity == std::numeric_limits<double>::infinity()) {
    return kInfiniteGroup;
  }
  int exponent = 0;
  static_cast<void>(std::frexp(propensity, &exponent));
  return exponent + kExponentOffset;
}

void CompositionRejection::Assign(const RealVector& propensities) {
  if (propensities.size() != ReactionCount()) {
    throw std::invalid_argument(std::to_string(propensities.size()) + " propensities for " +
                                std::to_string(ReactionCount()) + " reactions");
  }
  // Built afresh in reaction order, so that the order of the members of each
  // group, which Select's draws map to, depends on these values alone.
  for (int g = lowest_; g <= highest_; ++g) {
    members_[static_cast<std::size_t>(g)].clear();
    sum_[static_cast<std::size_t>(g)] = 0.0;
  }
  lowest_ = kGroups;
  highest_ = -1;
  infinite_count_ = 0;
  updates_ = 0;
  total_known_ = false;
  for (Eigen::Index reaction = 0; reaction < propensities.size(); ++reaction) {
    const auto index = static_cast<std::size_t>(reaction);
    group_[index] = kNoGroup;
    value_[index] = 0.0;
    const double propensity = propensities[reaction];
    Insert(static_cast<std::int32_t>(reaction), GroupOf(propensity), propensity);
  }
}

void CompositionRejection::Set(Eigen::Index reaction, double propensity) {
  const auto index = static_cast<std::size_t>(reaction);
  const std::int32_t group = GroupOf(propensity);
  const std::int32_t old_group = group_[index];
  total_known_ = false;
  if (group == old_group && group >= 0) {
    sum_[static_cast<std::size_t>(group)] += propensity - value_[index];
    value_[index] = propensity;
    int exponent = 0;
    members_[static_cast<std::size_t>(group)][static_cast<std::size_t>(slot_[index])].mantissa =
        std::frexp(propensity, &exponent);
  } else {
    Remove(static_cast<std::int32_t>(reaction));
    Insert(static_cast<std::int32_t>(reaction), group, propensity);
  }
  if (++updates_ >= std::max<std::int64_t>(static_cast<std::int64_t>(value_.size()), 64)) {
    Resum();
  }
}

void CompositionRejection::Remove(std::int32_t reaction) {
  const auto index = static_cast<std::size_t>(reaction);
  const std::int32_t group = group_[index];
  if (group == kInfiniteGroup) {
    --infinite_count_;
  } else if (group >= 0) {
    std::vector<Member>& members = members_[static_cast<std::size_t>(group)];
    const Member moved = members.back();
    members[static_cast<std::size_t>(slot_[index])] = moved;
    slot_[static_cast<std::size_t>(moved.reaction)] = slot_[index];
    members.pop_back();
    double& sum = sum_[static_cast<std::size_t>(group)];
    sum = members.empty() ? 0.0 : sum - value_[index];
    // The range of groups with members shrinks from the ends only.
    while (highest_ >= lowest_ && members_[static_cast<std::size_t>(highest_)].empty()) {
      --highest_;
    }
    while (lowest_ <= highest_ && members_[static_cast<std::size_t>(lowest_)].empty()) {
      ++lowest_;
    }
    if (highest_ < lowest_) {
      lowest_ = kGroups;
      highest_ = -1;
    }
  }
  group_[index] = kNoGroup;
  value_[index] = 0.0;
}

void CompositionRejection::Insert(std::int32_t reaction, std::int32_t group, double propensity) {
  const auto index = static_cast<std::size_t>(reaction);
  group_[index] = group;
  if (group == kInfiniteGroup) {
    ++infinite_count_;
    return;
  }
  if (group == kNoGroup) {
    return;
  }
  std::vector<Member>& members = members_[static_cast<std::size_t>(group)];
  slot_[index] = static_cast<std::int32_t>(members.size());
  int exponent = 0;
  members.push_back({.reaction = reaction, .mantissa = std::frexp(propensity, &exponent)});
  value_[index] = propensity;
  sum_[static_cast<std::size_t>(group)] += propensity;
  lowest_ = std::min(lowest_, static_cast<int>(group));
  highest_ = std::max(highest_, static_cast<int>(group));
}

void CompositionRejection::Resum() {
  updates_ = 0;
  total_known_ = false;
  for (int g = lowest_; g <= highest_; ++g) {
    double sum = 0.0;
    for (const Member& member : members_[static_cast<std::size_t>(g)]) {
      sum += value_[static_cast<std::size_t>(member.reaction)];
    }
    sum_[static_cast<std::size_t>(g)] = sum;
  }
}

double CompositionRejection::Total() const {
  if (infinite_count_ > 0) {
    return std::numeric_limits<double>::infinity();
  }
  if (!total_known_) {
    double total = 0.0;
    for (int g = highest_; g >= lowest_; --g) {
      total += sum_[static_cast<std::size_t>(g)];
    }
    total_ = total;
    total_known_ = true;
  }
  return total_;
}

}  // namespace kavrel
