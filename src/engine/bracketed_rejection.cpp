#include "bracketed_rejection.h"

#include <algorithm>

namespace kavrel {
namespace {

// A bracket reaches this fraction of the amount on either side of it, and at
// least the species' minimum width (measured on the receptor networks of the
// benchmark: narrower brackets are left more often, wider ones reject more
// trials).
constexpr double kBracketShare = 0.2;
// The minimum width of a species read by R monotone reactions: the largest
// whole w >= 1 with w^3 <= R / kReadersPerWidthCube. Leaving a bracket costs
// new bounds for all R readers, and an amount that moves by one at a time
// leaves a bracket of width w after about w^2 changes, while the rejected
// trials grow as w: the sum of R / w^2 and w is least for w in proportion to
// R^(1/3). So a species that a few reactions read (most complexes of a
// rule-generated network) keeps width 1 and a shared one (a free enzyme or
// adaptor that thousands of complexes bind) gets wider brackets (measured on
// fceri_gamma2, whose free Lyn, of a few molecules, is read by 3,612 reactions).
constexpr double kReadersPerWidthCube = 32.0;

}  // namespace

BracketedRejection::BracketedRejection(const ModelData& data, const ModelFunctions& functions,
                                       const ModelGraphs& graphs)
    : data_(&data),
      functions_(&functions),
      graphs_(&graphs),
      usable_(ChooseExactSelection(ExactNetworkOf(data, functions)) ==
              ExactSelectionKind::BracketedRejection),
      composition_(0) {
  if (!usable_) {
    return;  // nothing is built for a network that never uses this selection
  }
  composition_ = CompositionRejection(data.n_reactions);
  const auto n_reactions = static_cast<std::size_t>(data.n_reactions);
  bounds_.assign(n_reactions, Bounds{});
  upper_.setZero(data.n_reactions);
  low_state_.setZero(data.initial_state.size());
  high_state_.setZero(data.initial_state.size());
  propensities_.setZero(data.n_reactions);
  low_propensities_.setZero(data.n_reactions);
  high_propensities_.setZero(data.n_reactions);
  mark_.assign(n_reactions, 0);
}

double BracketedRejection::PropensityNow(Eigen::Index reaction, const TrajectoryPoint& point) {
  const auto one = static_cast<std::int32_t>(reaction);
  functions_->update_propensities(1, &one, point.time, point.state.data(), point.parameters.data(),
                                  point.compartments.data(), propensities_.data());
  return propensities_[reaction];
}

void BracketedRejection::Bracket(Eigen::Index species, double amount) {
  const double width = amount == 0.0 ? 0.0
                                     : std::max(std::floor(kBracketShare * amount),
                                                min_width_[static_cast<std::size_t>(species)]);
  low_state_[species] = std::max(amount - width, 0.0);
  high_state_[species] = amount + width;
}

bool BracketedRejection::Start(const RealVector& rates, const TrajectoryPoint& point) {
  if (tables_ == nullptr) {
    tables_ = &graphs_->Bracketed();
    TakeMinimumWidths();
  }
  const double time = point.time;
  const RealVector& state = point.state;
  const RealVector& parameters = point.parameters;
  const RealVector& compartments = point.compartments;
  for (Eigen::Index species = 0; species < state.size(); ++species) {
    const double amount = state[species];
    if (!(amount >= 0.0) || !std::isfinite(amount) || amount != std::floor(amount)) {
      return false;
    }
    Bracket(species, amount);
  }
  functions_->propensities(time, low_state_.data(), parameters.data(), compartments.data(),
                           low_propensities_.data());
  functions_->propensities(time, high_state_.data(), parameters.data(), compartments.data(),
                           high_propensities_.data());
  for (Eigen::Index j = 0; j < rates.size(); ++j) {
    Bounds& bounds = bounds_[static_cast<std::size_t>(j)];
    if (tables_->monotone[static_cast<std::size_t>(j)] == 0) {
      bounds = {.lower = rates[j], .upper = rates[j]};
    } else if (!SetBounds(j)) {
      return false;
    }
    upper_[j] = bounds.upper;
  }
  composition_.Assign(upper_);
  return !composition_.Infinite();
}

void BracketedRejection::TakeMinimumWidths() {
  const std::vector<std::int32_t>& indptr = tables_->reader_indptr;
  min_width_.assign(indptr.size() - 1, 1.0);
  for (std::size_t species = 0; species + 1 < indptr.size(); ++species) {
    const double readers = indptr[species + 1] - indptr[species];
    const double width = std::floor(std::cbrt(readers / kReadersPerWidthCube));
    min_width_[species] = std::max(width, 1.0);
  }
}

bool BracketedRejection::AfterFiring(Eigen::Index reaction, const RealVector& /*rates*/,
                                     std::span<const std::int32_t> /*changed*/,
                                     const TrajectoryPoint& point) {
  const double time = point.time;
  const RealVector& state = point.state;
  const RealVector& parameters = point.parameters;
  const RealVector& compartments = point.compartments;
  if (tables_ == nullptr) {
    return false;  // not started: not a network this selection serves (Usable)
  }
  const std::span<const std::int32_t> held = tables_->held_dependents.Dependents(reaction);
  if (!held.empty()) {
    functions_->update_propensities(static_cast<int>(held.size()), held.data(), time, state.data(),
                                    parameters.data(), compartments.data(), propensities_.data());
    for (const std::int32_t j : held) {
      if (!std::isfinite(propensities_[j])) {
        return false;
      }
      const double rate = FiringRate(propensities_[j], *data_->stoichiometry, j, state.data());
      bounds_[static_cast<std::size_t>(j)] = {.lower = rate, .upper = rate};
      composition_.Set(j, rate);
    }
  }
  if (++round_ == 0) {  // the marks wrapped around: none may match by chance
    std::ranges::fill(mark_, 0U);
    round_ = 1;
  }
  marked_.clear();
  const IndexVector& indptr = data_->stoichiometry->Indptr();
  for (Eigen::Index entry = indptr[reaction]; entry < indptr[reaction + 1]; ++entry) {
    const Eigen::Index species = data_->stoichiometry->Indices()[entry];
    const double amount = state[species];
    // An amount that leaves its bracket takes a new one; so does an amount
    // that falls to zero within a bracket of minimum width 1, whose readers'
    // upper bounds would otherwise stay above zero while the species is
    // absent: on networks of small counts, where most species go from one
    // molecule to none and stay there, those stale bounds made most trials
    // rejections. A species of wider minimum width (many readers) keeps its
    // bracket at zero, where new bounds for all its readers would cost more.
    if (amount >= low_state_[species] && amount <= high_state_[species] &&
        (amount > 0.0 || high_state_[species] == 0.0 ||
         min_width_[static_cast<std::size_t>(species)] > 1.0)) {
      continue;
    }
    Bracket(species, amount);
    const auto first =
        static_cast<std::size_t>(tables_->reader_indptr[static_cast<std::size_t>(species)]);
    const auto last =
        static_cast<std::size_t>(tables_->reader_indptr[static_cast<std::size_t>(species) + 1]);
    for (std::size_t k = first; k < last; ++k) {
      const std::int32_t j = tables_->readers[k];
      if (mark_[static_cast<std::size_t>(j)] != round_) {
        mark_[static_cast<std::size_t>(j)] = round_;
        marked_.push_back(j);
      }
    }
  }
  return marked_.empty() || Rebound(time, parameters, compartments);
}

// A reaction whose reactants are too few for one firing at a bracket end has
// the rate zero there whatever its propensity (FiringRate), so its propensity
// is computed only at the ends where it can fire: on networks of small counts
// most readers of a species that left its bracket pair it with a species at
// zero, and their bounds stay zero without a call into the library. (A
// propensity not finite at such an end, which would end the run, is not seen:
// the rate there is zero either way.)
bool BracketedRejection::Rebound(double time, const RealVector& parameters,
                                 const RealVector& compartments) {
  const Stoichiometry& stoichiometry = *data_->stoichiometry;
  at_low_.clear();
  at_high_.clear();
  // The reactions whose bounds may change, in the order of marked_: most
  // readers of a species that thousands of reactions read have bounds zero
  // that stay zero, and are left as they are.
  std::size_t kept = 0;
  for (const std::int32_t j : marked_) {
    if (FiringRate(1.0, stoichiometry, j, high_state_.data()) > 0.0) {
      at_high_.push_back(j);
      if (FiringRate(1.0, stoichiometry, j, low_state_.data()) > 0.0) {
        at_low_.push_back(j);
      } else {
        low_propensities_[j] = 0.0;
      }
    } else if (bounds_[static_cast<std::size_t>(j)].upper == 0.0) {
      continue;  // zero, and zero again
    } else {
      low_propensities_[j] = 0.0;
      high_propensities_[j] = 0.0;
    }
    marked_[kept++] = j;
  }
  marked_.resize(kept);
  Evaluate(at_low_, time, low_state_, parameters, compartments, low_propensities_);
  Evaluate(at_high_, time, high_state_, parameters, compartments, high_propensities_);
  // In the order of marked_: the composition's groups, which its draws read,
  // depend on the order of the changes.
  for (const std::int32_t j : marked_) {
    if (!SetBounds(j)) {
      return false;
    }
    composition_.Set(j, bounds_[static_cast<std::size_t>(j)].upper);
  }
  return !composition_.Infinite();
}

void BracketedRejection::Evaluate(std::span<const std::int32_t> reactions, double time,
                                  const RealVector& state, const RealVector& parameters,
                                  const RealVector& compartments, RealVector& propensities) const {
  if (!reactions.empty()) {
    functions_->update_propensities(static_cast<int>(reactions.size()), reactions.data(), time,
                                    state.data(), parameters.data(), compartments.data(),
                                    propensities.data());
  }
}

bool BracketedRejection::SetBounds(Eigen::Index reaction) {
  const double low = low_propensities_[reaction];
  const double high = high_propensities_[reaction];
  if (!std::isfinite(low) || !std::isfinite(high)) {
    return false;
  }
  Bounds& bounds = bounds_[static_cast<std::size_t>(reaction)];
  bounds = {
      .lower = FiringRate(low, *data_->stoichiometry, reaction, low_state_.data()),
      .upper = FiringRate(high, *data_->stoichiometry, reaction, high_state_.data()),
  };
  // A rate law not monotone after all: the direct method serves the run.
  return bounds.lower <= bounds.upper;
}

}  // namespace kavrel
