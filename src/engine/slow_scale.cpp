// The slow-scale steps: the reversible pairs a network allows, their
// stationary distributions, the averaged rates of the other reactions and the
// draws of the pairs' species.

#include "slow_scale.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "exact_run.h"
#include "exact_step.h"
#include "poisson_sampler.h"

namespace kavrel {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

using Change = std::vector<std::pair<std::int32_t, double>>;

// Reaction j's net change per species, ascending, without zeros.
Change NetChange(const Stoichiometry& stoichiometry, Eigen::Index j) {
  std::map<std::int32_t, double> net;
  for (Eigen::Index entry = stoichiometry.Indptr()[j]; entry < stoichiometry.Indptr()[j + 1];
       ++entry) {
    net[stoichiometry.Indices()[entry]] += stoichiometry.Data()[entry];
  }
  Change change;
  for (const auto& [species, coefficient] : net) {
    if (coefficient != 0.0) {
      change.emplace_back(species, coefficient);
    }
  }
  return change;
}

// Flags that do not cover exactly one entry per reaction count as a possible read of the time, so
// missing information rules the reduction out.
bool NoTimeRead(const ModelData& data, const ModelFunctions& functions) {
  if (functions.propensities == nullptr) {
    return true;  // a library without the timed export has no clock
  }
  const auto n_reactions = static_cast<std::size_t>(data.n_reactions);
  return data.propensity_time.size() == n_reactions &&
         std::ranges::none_of(data.propensity_time, [](std::uint8_t flag) { return flag != 0; });
}

}  // namespace

// Works by elimination: reactions are grouped by net change, groups with exactly opposite changes
// become candidates, and candidates that share a species or whose rate laws could spoil the single
// mode are dropped. The survivors get their list of touching reactions, which the averaging and
// the conflict table rely on.
std::vector<ReversiblePair> ReducibleReversiblePairs(const ModelData& data,
                                                     const ModelFunctions& functions) {
  const auto n_reactions = static_cast<std::size_t>(data.n_reactions);
  const Stoichiometry& stoichiometry = *data.stoichiometry;
  // The size checks come before any indexing by reaction below. Whole coefficients matter twice:
  // changes are compared exactly as map keys, and a chain of counts needs whole steps.
  if (data.propensity_reads.size() != n_reactions ||
      data.propensity_monotone.size() != n_reactions || !stoichiometry.WholeCoefficients() ||
      !NoTimeRead(data, functions) || !data.continuous.empty()) {
    // Continuous variables move between firings and their rates may read the
    // pair's species, which these steps draw rather than follow.
    return {};
  }
  std::vector<Change> changes(n_reactions);
  std::map<Change, std::vector<std::int32_t>> by_change;
  for (std::size_t j = 0; j < n_reactions; ++j) {
    changes[j] = NetChange(stoichiometry, static_cast<Eigen::Index>(j));
    // A reaction without a net change cannot move the state along a line, so it joins no group,
    // though it may still touch a pair by reading its species.
    if (!changes[j].empty()) {
      by_change[changes[j]].push_back(static_cast<std::int32_t>(j));
    }
  }
  // Pairs: one reaction of a change and one of its opposite; more than one
  // reaction along a line makes a fast subsystem these steps do not reduce.
  std::vector<ReversiblePair> candidates;
  for (const auto& [change, reactions] : by_change) {
    Change opposite = change;
    for (auto& entry : opposite) {
      entry.second = -entry.second;
    }
    const auto found = by_change.find(opposite);
    // A change of one sign (a birth and its death) has no conserved total: its
    // chain is unbounded, and it is not reduced.
    const bool both_signs =
        std::ranges::any_of(change, [](const auto& entry) { return entry.second < 0.0; }) &&
        std::ranges::any_of(change, [](const auto& entry) { return entry.second > 0.0; });
    // Each pair is met twice, once from either change. Keeping it where the lower index comes
    // first admits it once: for opposite reactions 2 and 5 the visit from 2 gives forward = 2,
    // reverse = 5, and the visit from 5 is skipped.
    if (found == by_change.end() || reactions.size() != 1 || found->second.size() != 1 ||
        reactions[0] > found->second[0] || !both_signs) {
      continue;
    }
    ReversiblePair pair;
    pair.forward = reactions[0];
    pair.reverse = found->second[0];
    for (const auto& [species, coefficient] : change) {
      pair.species.push_back(species);
      pair.change.push_back(coefficient);
    }
    candidates.push_back(std::move(pair));
  }
  // A species in two pairs joins them into a larger fast subsystem.
  std::vector<int> pairs_of(static_cast<std::size_t>(data.n_species), 0);
  for (const ReversiblePair& pair : candidates) {
    for (const std::int32_t species : pair.species) {
      ++pairs_of[static_cast<std::size_t>(species)];
    }
  }
  // Species of candidates that are refused further down are marked as well, so reading one of them
  // still disqualifies another pair.
  std::vector<std::uint8_t> on_line(pairs_of.size(), 0);
  for (std::size_t s = 0; s < pairs_of.size(); ++s) {
    on_line[s] = pairs_of[s] > 0 ? 1 : 0;
  }
  // Of the species on some pair's line, each reaction of a pair reads only
  // those it consumes: its rate then never grows along its own direction, so
  // the chain's stationary distribution has one mode.
  const auto reads_only_consumed = [&](std::int32_t reaction) {
    const Change& change = changes[static_cast<std::size_t>(reaction)];
    for (const std::int32_t species : data.propensity_reads[static_cast<std::size_t>(reaction)]) {
      // Species on no candidate's line stay fixed while the pair moves, so reading them cannot
      // upset the order of the rates along the chain.
      if (species < 0 || species >= data.n_species ||
          on_line[static_cast<std::size_t>(species)] == 0) {
        continue;
      }
      const auto consumed = std::ranges::find_if(change, [species](const auto& entry) {
        return entry.first == species && entry.second < 0.0;
      });
      if (consumed == change.end()) {
        return false;
      }
    }
    return true;
  };
  std::vector<ReversiblePair> pairs;
  for (ReversiblePair& pair : candidates) {
    // A count of 1 is the pair's own entry; 2 or more means another candidate moves the same
    // species, and then every candidate sharing it is refused.
    const bool alone = std::ranges::all_of(
        pair.species, [&](std::int32_t s) { return pairs_of[static_cast<std::size_t>(s)] == 1; });
    if (!alone || data.propensity_monotone[static_cast<std::size_t>(pair.forward)] == 0 ||
        data.propensity_monotone[static_cast<std::size_t>(pair.reverse)] == 0 ||
        !reads_only_consumed(pair.forward) || !reads_only_consumed(pair.reverse)) {
      continue;
    }
    const auto mine = [&pair](std::int32_t species) {
      return std::ranges::find(pair.species, species) != pair.species.end();
    };
    // Walking the reactions in index order leaves `touching` ascending, which the set intersection
    // in the SlowScale constructor requires.
    for (std::size_t j = 0; j < n_reactions; ++j) {
      const auto reaction = static_cast<std::int32_t>(j);
      if (reaction == pair.forward || reaction == pair.reverse) {
        continue;
      }
      // Both tests are needed: a catalysed reaction may read a species whose net change is zero,
      // and a reaction may make a species that its rate does not read.
      const bool reads = std::ranges::any_of(data.propensity_reads[j], mine);
      const bool changes_it =
          std::ranges::any_of(changes[j], [&mine](const auto& entry) { return mine(entry.first); });
      if (reads || changes_it) {
        pair.touching.push_back(reaction);
      }
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// With Off the pair list stays empty, so Enabled() is false and Partition returns at once. The
// scratch vectors are sized here for all reactions because EvaluateAt writes into them by reaction
// index.
SlowScale::SlowScale(const LoadedModel& model, SlowScaleUse use) : model_(&model), use_(use) {
  const ModelData& data = model.Data();
  if (use != SlowScaleUse::Off) {
    pairs_ = ReducibleReversiblePairs(data, model.Functions());
  }
  const std::size_t n_pairs = pairs_.size();
  conflicts_.assign(n_pairs, std::vector<std::uint8_t>(n_pairs, 0));
  for (std::size_t p = 0; p < n_pairs; ++p) {
    for (std::size_t q = p + 1; q < n_pairs; ++q) {
      // A reaction touching two reduced pairs would need its rate averaged over both distributions
      // together, whereas each table averages over one line. Such pairs are marked symmetrically,
      // and Partition admits at most one of two in conflict.
      std::vector<std::int32_t> common;
      std::ranges::set_intersection(pairs_[p].touching, pairs_[q].touching,
                                    std::back_inserter(common));
      const std::uint8_t conflict = common.empty() ? 0 : 1;
      conflicts_[p][q] = conflict;
      conflicts_[q][p] = conflict;
    }
  }
  tables_.resize(n_pairs);
  for (std::size_t p = 0; p < n_pairs; ++p) {
    tables_[p].averages.setZero(static_cast<Eigen::Index>(pairs_[p].touching.size()));
  }
  reduced_.assign(n_pairs, 0);
  reduced_steps_.assign(n_pairs, 0);
  averaged_by_.assign(static_cast<std::size_t>(data.n_reactions), -1);
  slow_rates_.setZero(data.n_reactions);
  scratch_propensities_.setZero(data.n_reactions);
  scratch_rates_.setZero(data.n_reactions);
}

// Clearing `remembered_valid_` forces the next Partition to examine the pairs afresh, even if the
// new trajectory starts at the point where the last one stopped. The old tables may then stay as
// they are.
void SlowScale::Reset() {
  std::ranges::fill(reduced_, 0);
  std::ranges::fill(reduced_steps_, 0);
  remembered_valid_ = false;
}

// The caller must first copy the current point into `scratch_`, since only the pair's species are
// overwritten here. Rates are refreshed for the pair and its touching reactions alone; other
// entries of `scratch_rates_` are stale. `scratch_.state` is left at position k, which BuildTable
// and PlaceFor read afterwards.
void SlowScale::EvaluateAt(std::size_t p, double k) {
  const ReversiblePair& pair = pairs_[p];
  const Table& table = tables_[p];
  for (std::size_t i = 0; i < pair.species.size(); ++i) {
    scratch_.state[pair.species[i]] = table.base[i] + k * pair.change[i];
  }
  PropensitiesAt(model_->Functions(), scratch_, scratch_propensities_);
  const Stoichiometry& stoichiometry = *model_->Data().stoichiometry;
  const auto rate = [&](std::int32_t j) {
    scratch_rates_[j] =
        FiringRate(scratch_propensities_[j], stoichiometry, j, scratch_.state.data());
  };
  rate(pair.forward);
  rate(pair.reverse);
  for (const std::int32_t j : pair.touching) {
    rate(j);
  }
}

// The chain's states are base + k * change for k = 0 ... n - 1, every amount
// whole and not below zero. Its mode is the first k at which a_forward(k) <
// a_reverse(k + 1) (the ratio pi(k + 1) / pi(k) falls below 1 there and stays
// below, since a_forward does not grow with k and a_reverse does not shrink),
// found by bisection; the weights are then multiplied out from the mode in
// both directions until they fall below kTailWeight.
void SlowScale::BuildTable(std::size_t p, const TrajectoryPoint& point) {
  const ReversiblePair& pair = pairs_[p];
  Table& table = tables_[p];
  // Stays false through every early return below, so a chain abandoned halfway is never taken as
  // fast, not even under Force.
  table.valid = false;
  double low = -kInfinity;
  double high = kInfinity;
  for (std::size_t i = 0; i < pair.species.size(); ++i) {
    const double amount = point.state[pair.species[i]];
    const double change = pair.change[i];
    // Below 2^53 every whole number is exact in a double, so steps along the line lose nothing. A
    // NaN fails the comparisons and is refused too.
    const bool count = amount >= 0.0 && amount < 0x1p53 && amount == std::floor(amount);
    if (!count) {
      return;  // amounts that are not counts have no chain
    }
    // Limits how far the line runs before a species goes below zero. With changes -2 and +1 and
    // amounts 5 and 1, high = floor(5 / 2) = 2 and low = -1, which gives 4 states.
    if (change < 0.0) {
      high = std::min(high, std::floor(amount / -change));
    } else {
      low = std::max(low, -std::floor(amount / change));
    }
  }
  const double states = high - low + 1.0;
  // A single state means neither reaction can move the pair, so there is nothing to average.
  const bool finite_chain = states >= 2.0 && states < 0x1p53;
  if (!finite_chain) {
    return;
  }
  // Position 0 is the low end of the line: amounts 5 and 1 with changes -2 and +1 and low = -1
  // give the base 7 and 0, and k = 0 ... 3 takes the first species through 7, 5, 3, 1.
  table.base.resize(pair.species.size());
  for (std::size_t i = 0; i < pair.species.size(); ++i) {
    table.base[i] = point.state[pair.species[i]] + low * pair.change[i];
  }
  scratch_ = point;
  const Eigen::Index forward = pair.forward;
  const Eigen::Index reverse = pair.reverse;
  // The mode.
  double first = 0.0;
  double last = states - 1.0;
  // The mode stays within [first, last], and middle + 1 never passes last. With a_forward(k) = 5 -
  // k and a_reverse(k) = k on 6 states, the middles 2, 4 and 3 lead to mode 3. If the forward rate
  // never falls below, the search ends at the last state.
  while (first < last) {
    const double middle = std::floor(0.5 * (first + last));
    EvaluateAt(p, middle);
    const double forward_rate = scratch_rates_[forward];
    EvaluateAt(p, middle + 1.0);
    if (forward_rate < scratch_rates_[reverse]) {
      last = middle;
    } else {
      first = middle + 1.0;
    }
  }
  const double mode = first;
  const auto n_touching = static_cast<Eigen::Index>(pair.touching.size());
  RealVector sums = RealVector::Zero(n_touching);
  const auto add = [&](double weight) {
    for (Eigen::Index i = 0; i < n_touching; ++i) {
      sums[i] += weight * scratch_rates_[pair.touching[static_cast<std::size_t>(i)]];
    }
  };
  const auto finite = [&] {
    if (!std::isfinite(scratch_rates_[forward]) || !std::isfinite(scratch_rates_[reverse])) {
      return false;
    }
    return std::ranges::all_of(pair.touching,
                               [this](std::int32_t j) { return std::isfinite(scratch_rates_[j]); });
  };
  // The bisection leaves the scratch rates at some other state, so the mode is evaluated again
  // before its rates are stored.
  EvaluateAt(p, mode);
  if (!finite()) {
    return;
  }
  table.forward_rate = scratch_rates_[forward];
  table.reverse_rate = scratch_rates_[reverse];
  table.touching_sum = 0.0;
  for (const std::int32_t j : pair.touching) {
    table.touching_sum += scratch_rates_[j];
  }
  table.relative_change = 0.0;
  for (std::size_t i = 0; i < pair.species.size(); ++i) {
    const std::int32_t species = pair.species[i];
    double change = 0.0;
    const Stoichiometry& stoichiometry = *model_->Data().stoichiometry;
    for (const std::int32_t j : pair.touching) {
      for (Eigen::Index entry = stoichiometry.Indptr()[j]; entry < stoichiometry.Indptr()[j + 1];
           ++entry) {
        if (stoichiometry.Indices()[entry] == species) {
          change += std::abs(stoichiometry.Data()[entry]) * scratch_rates_[j];
        }
      }
    }
    // The floor of 1 on the amount keeps an empty species from dividing by zero.
    table.relative_change =
        std::max(table.relative_change, change / std::max(scratch_.state[species], 1.0));
  }
  // The relaxation rate is the fall in drift from one state to the next. For a_forward = 5 - k and
  // a_reverse = k the drift is -1 at mode 3 and -3 at k = 4, giving 2.
  const double mode_drift = table.forward_rate - table.reverse_rate;
  table.relaxation = 0.0;
  // Must run while the scratch rates still belong to the mode, whose weight is 1 by definition;
  // the loops below overwrite them.
  add(1.0);
  std::vector<double> upper;
  std::vector<double> lower;
  double weight = 1.0;
  double previous = table.forward_rate;  // a_forward(k - 1)
  for (std::int64_t step = 1; mode + static_cast<double>(step) < states; ++step) {
    const double k = mode + static_cast<double>(step);
    EvaluateAt(p, k);
    if (!finite()) {
      return;
    }
    if (step == 1) {
      table.relaxation = mode_drift - (scratch_rates_[forward] - scratch_rates_[reverse]);
    }
    // Detailed balance upwards: a_forward(k - 1) / a_reverse(k). Continuing the example from mode
    // 3, k = 4 gets 2 / 4 = 0.5 and k = 5 gets 0.5 * 1 / 5 = 0.1.
    weight *= previous / scratch_rates_[reverse];
    // Written as a negation so that a NaN weight ends the loop as well. Beyond the mode the ratios
    // keep falling, so no later term could rise above the bound again.
    if (!(weight >= kTailWeight)) {
      break;
    }
    add(weight);
    upper.push_back(weight);
    previous = scratch_rates_[forward];
    if (std::cmp_greater(upper.size(), kMostStates)) {
      return;
    }
  }
  weight = 1.0;
  previous = table.reverse_rate;  // a_reverse(k + 1)
  for (std::int64_t step = 1; mode - static_cast<double>(step) >= 0.0; ++step) {
    const double k = mode - static_cast<double>(step);
    // A zero reverse rate means the state below cannot be reached from here, so its weight would
    // be zero; stopping now also avoids a possible 0 / 0.
    if (!(previous > 0.0)) {
      break;
    }
    EvaluateAt(p, k);
    if (!finite()) {
      return;
    }
    // With the mode at the top end the upward loop never ran, so the drift difference is taken
    // with the state below instead.
    if (step == 1 && mode + 1.0 >= states) {
      table.relaxation = (scratch_rates_[forward] - scratch_rates_[reverse]) - mode_drift;
    }
    // The same balance downwards, a_reverse(k + 1) / a_forward(k). In the example k = 2, 1, 0 get
    // 3 / 3 = 1, then 2 / 4 = 0.5, then 0.1.
    weight *= previous / scratch_rates_[forward];
    if (!(weight >= kTailWeight)) {
      break;
    }
    add(weight);
    lower.push_back(weight);
    previous = scratch_rates_[reverse];
    if (std::cmp_greater(lower.size() + upper.size(), kMostStates)) {
      return;
    }
  }
  // The table starts at the lowest state kept.
  const auto below = static_cast<double>(lower.size());
  // Moves position 0 from the end of the line to the lowest state kept, so that index k of
  // `weights` and position k in EvaluateAt, Draw and PlaceFor mean the same state.
  for (std::size_t i = 0; i < pair.species.size(); ++i) {
    table.base[i] += (mode - below) * pair.change[i];
  }
  // `lower` was filled from the mode downwards and is reversed to ascend. The example ends as 0.1,
  // 0.5, 1, 1, 0.5, 0.1 with total 3.2, in proportion to the binomial 1, 5, 10, 10, 5, 1.
  table.weights.assign(lower.rbegin(), lower.rend());
  table.weights.push_back(1.0);
  table.weights.insert(table.weights.end(), upper.begin(), upper.end());
  table.total_weight = 0.0;
  for (const double w : table.weights) {
    table.total_weight += w;
  }
  // Weights are left unnormalised, so the sums are divided here. A rate equal to k averages 8 /
  // 3.2 = 2.5 in the example.
  table.averages = sums / table.total_weight;
  table.valid = true;
}

bool SlowScale::Fast(std::size_t p, double horizon) const {
  const Table& table = tables_[p];
  if (!table.valid) {
    return false;
  }
  // Force skips the time scale tests, but a valid table is still required above.
  if (use_ == SlowScaleUse::Force) {
    return true;
  }
  const double slower = std::min(table.forward_rate, table.reverse_rate);
  // With a touching sum of 2, the slower of the pair's rates must reach 200; with a relative
  // change of 0.04, the relaxation rate must reach 40. A pair not yet reduced with relaxation rate
  // 50 also needs a horizon of at least 0.6, a test waived once it is reduced so that it is not
  // dropped merely because the limit draws near.
  return slower > 0.0 && slower >= kFastFactor * table.touching_sum &&
         table.relaxation >= kRelaxationFactor * table.relative_change &&
         (reduced_[p] != 0 || table.relaxation * horizon >= kSettleFactor);
}

// Costs one evaluation of the propensities where BuildTable may need thousands. It uses the pair's
// table as scratch and leaves it invalid, so a pair that passes must still go through BuildTable.
bool SlowScale::MayBeFast(std::size_t p, const TrajectoryPoint& point, const RealVector& rates) {
  const ReversiblePair& pair = pairs_[p];
  double touching = 0.0;
  for (const std::int32_t j : pair.touching) {
    touching += rates[j];
  }
  // The sum of both rates is compared here, not the smaller one, because away from the mode one
  // direction may be slow although the two balance at the mode.
  const double own = rates[pair.forward] + rates[pair.reverse];
  const bool apart = own > 0.0 && own >= kFastFactor * touching;
  if (!apart) {
    return false;
  }
  // The drift a_forward - a_reverse here and one firing of the pair away.
  Table& table = tables_[p];
  table.valid = false;
  table.base.resize(pair.species.size());
  for (std::size_t i = 0; i < pair.species.size(); ++i) {
    table.base[i] = point.state[pair.species[i]];
  }
  // Steps in a direction the pair can fire. The sum of its rates is above zero here, so if the
  // forward rate is not positive the reverse one is.
  const double step = rates[pair.forward] > 0.0 ? 1.0 : -1.0;
  const double drift = rates[pair.forward] - rates[pair.reverse];
  scratch_ = point;
  EvaluateAt(p, step);
  const double relaxation =
      step * (drift - (scratch_rates_[pair.forward] - scratch_rates_[pair.reverse]));
  double relative = 0.0;
  const Stoichiometry& stoichiometry = *model_->Data().stoichiometry;
  for (const std::int32_t species : pair.species) {
    double change = 0.0;
    for (const std::int32_t j : pair.touching) {
      for (Eigen::Index entry = stoichiometry.Indptr()[j]; entry < stoichiometry.Indptr()[j + 1];
           ++entry) {
        if (stoichiometry.Indices()[entry] == species) {
          change += std::abs(stoichiometry.Data()[entry]) * rates[j];
        }
      }
    }
    relative = std::max(relative, change / std::max(point.state[species], 1.0));
  }
  return relaxation >= kRelaxationFactor * relative;
}

// Must precede each Step, because it loads the exact rates that Step then partly replaces by
// averages. Pairs are taken in index order, so of two in conflict the earlier one wins if it is
// fast, even when the later one was reduced before.
bool SlowScale::Partition(const TrajectoryPoint& point, const RealVector& rates, double limit) {
  if (pairs_.empty()) {
    return false;
  }
  slow_rates_ = rates;
  // The state is where the last Step left it, so the flags and tables from that step still hold
  // and no table is rebuilt.
  if (Remembered(point)) {
    return std::ranges::any_of(reduced_, [](std::uint8_t flag) { return flag != 0; });
  }
  bool any = false;
  for (std::size_t p = 0; p < pairs_.size(); ++p) {
    const bool was = reduced_[p] != 0;
    // Cleared before the tests so that a pair skipped for a clash or by the cheap look counts as
    // not reduced.
    reduced_[p] = 0;
    bool clash = false;
    for (std::size_t q = 0; q < p; ++q) {
      clash = clash || (reduced_[q] != 0 && conflicts_[p][q] != 0);
    }
    if (clash) {
      continue;
    }
    if (use_ == SlowScaleUse::Auto && !MayBeFast(p, point, rates)) {
      continue;  // a cheap look first, at the state as it stands
    }
    BuildTable(p, point);
    reduced_[p] = was ? 1 : 0;  // Fast asks no horizon of a pair already reduced
    reduced_[p] = Fast(p, limit - point.time) ? 1 : 0;
    any = any || reduced_[p] != 0;
  }
  return any;
}

// Looks at the pairs already reduced and can drop them but not add any. Their flags are still set
// when Fast is asked, so the settling time is not required again.
bool SlowScale::Repartition(const TrajectoryPoint& point, double limit) {
  bool any = false;
  for (std::size_t p = 0; p < pairs_.size(); ++p) {
    if (reduced_[p] == 0) {
      continue;
    }
    BuildTable(p, point);
    reduced_[p] = Fast(p, limit - point.time) ? 1 : 0;
    any = any || reduced_[p] != 0;
  }
  return any;
}

// Inverts the cumulative weights with one uniform number. For weights 0.1, 0.5, 1, 1, 0.5, 0.1 and
// a number of 0.25 the target is 0.8, and the running sums 0.1, 0.6, 1.6 pick k = 2. The index
// bound keeps rounding in the sums from running past the last state.
void SlowScale::Draw(std::size_t p, TrajectoryPoint& point, Mt19937& rng) const {
  const ReversiblePair& pair = pairs_[p];
  const Table& table = tables_[p];
  const double target = UniformSource(rng) * table.total_weight;
  std::size_t k = 0;
  double cumulative = table.weights[0];
  while (cumulative <= target && k + 1 < table.weights.size()) {
    ++k;
    cumulative += table.weights[k];
  }
  for (std::size_t i = 0; i < pair.species.size(); ++i) {
    point.state[pair.species[i]] = table.base[i] + static_cast<double>(k) * pair.change[i];
  }
}

// Needed because the last drawn state may not allow the chosen reaction, whose rate was an average
// over the whole line: firing it there could take an amount below zero.
void SlowScale::PlaceFor(std::size_t p, Eigen::Index reaction, TrajectoryPoint& point) {
  const ReversiblePair& pair = pairs_[p];
  const Table& table = tables_[p];
  const auto heaviest = std::ranges::max_element(table.weights) - table.weights.begin();
  scratch_ = point;
  const auto n_states = static_cast<std::ptrdiff_t>(table.weights.size());
  // From the mode outwards, the first state at which the reaction can fire;
  // its averaged rate is above zero, so some state of the table has one.
  for (std::ptrdiff_t distance = 0; distance < n_states; ++distance) {
    for (const std::ptrdiff_t k : {heaviest - distance, heaviest + distance}) {
      if (k < 0 || k >= n_states || (distance == 0 && k != heaviest)) {
        continue;
      }
      EvaluateAt(p, static_cast<double>(k));
      if (scratch_rates_[reaction] > 0.0) {
        for (const std::int32_t species : pair.species) {
          point.state[species] = scratch_.state[species];
        }
        return;
      }
    }
  }
}

// Uses the flags, tables and exact rates left by Partition. A firing goes through placing the
// pair, applying the change, rebuilding the tables on the new line and drawing; reaching the limit
// needs just the draw, as nothing outside the pairs has changed.
bool SlowScale::Step(double limit, TrajectoryPoint& point, Mt19937& rng) {
  // Clears the marks of the previous step, since a pair may have been dropped since then.
  // Reactions that touch no pair keep the -1 set in the constructor.
  for (const ReversiblePair& pair : pairs_) {
    for (const std::int32_t j : pair.touching) {
      averaged_by_[static_cast<std::size_t>(j)] = -1;
    }
  }
  for (std::size_t p = 0; p < pairs_.size(); ++p) {
    if (reduced_[p] == 0) {
      continue;
    }
    const ReversiblePair& pair = pairs_[p];
    // The pair's own firings are already accounted for by its distribution; left in, they would
    // dominate the total and the choice below.
    slow_rates_[pair.forward] = 0.0;
    slow_rates_[pair.reverse] = 0.0;
    for (std::size_t i = 0; i < pair.touching.size(); ++i) {
      const std::int32_t j = pair.touching[i];
      // No reaction is overwritten twice, because reduced pairs share no touching reaction.
      slow_rates_[j] = tables_[p].averages[static_cast<Eigen::Index>(i)];
      averaged_by_[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(p);
    }
    ++reduced_steps_[p];
  }
  double total = 0.0;
  for (const double rate : slow_rates_) {
    total += rate;
  }
  // An exponential waiting time by inversion. With no other reaction able to fire it is infinite,
  // and the clock goes straight to the limit.
  const double wait = total > 0.0 ? -std::log1p(-UniformSource(rng)) / total : kInfinity;
  if (!(point.time + wait < limit)) {
    point.time = limit;
    for (std::size_t p = 0; p < pairs_.size(); ++p) {
      if (reduced_[p] != 0) {
        Draw(p, point, rng);
      }
    }
    Remember(point);
    return true;
  }
  // The direct method's choice among the other reactions.
  const double target = UniformSource(rng) * total;
  Eigen::Index reaction = -1;
  double cumulative = 0.0;
  for (Eigen::Index j = 0; j < slow_rates_.size(); ++j) {
    // Reactions with rate zero are passed over, so if rounding leaves the target at or above the
    // final sum, the last reaction that can fire is taken. The total is above zero here, so
    // `reaction` is set.
    if (slow_rates_[j] > 0.0) {
      reaction = j;
      cumulative += slow_rates_[j];
      if (target < cumulative) {
        break;
      }
    }
  }
  const std::int32_t averaged = averaged_by_[static_cast<std::size_t>(reaction)];
  if (averaged >= 0) {
    PlaceFor(static_cast<std::size_t>(averaged), reaction, point);
  }
  const Stoichiometry& stoichiometry = *model_->Data().stoichiometry;
  for (Eigen::Index entry = stoichiometry.Indptr()[reaction];
       entry < stoichiometry.Indptr()[reaction + 1]; ++entry) {
    point.state[stoichiometry.Indices()[entry]] += stoichiometry.Data()[entry];
  }
  const double after = point.time + wait;
  // A wait too small to change the clock at this magnitude still moves it to the next double, so
  // time strictly advances with every firing. That next double may be the limit itself, which the
  // return value reports.
  point.time = after > point.time ? after : std::nextafter(point.time, kInfinity);
  // Has to come before the draws: the firing may have moved a pair onto another line or changed
  // what its rates read, and the old table would then restore amounts from before the firing. A
  // pair dropped here is not drawn and keeps its present state.
  Repartition(point, limit);
  for (std::size_t p = 0; p < pairs_.size(); ++p) {
    if (reduced_[p] != 0) {
      Draw(p, point, rng);
    }
  }
  Remember(point);
  return point.time == limit;
}

// Called after the draws, so the stored state includes them. The tables still fit it, because a
// draw moves a pair along its own line and the line's distribution does not depend on the
// position.
void SlowScale::Remember(const TrajectoryPoint& point) {
  remembered_ = point;
  remembered_valid_ = true;
}

// Compares exactly, parameters and compartments included, so a change to any of them between steps
// makes Partition decide anew.
bool SlowScale::Remembered(const TrajectoryPoint& point) const {
  return remembered_valid_ && remembered_.time == point.time && remembered_.state == point.state &&
         remembered_.parameters == point.parameters &&
         remembered_.compartments == point.compartments;
}

}  // namespace kavrel
