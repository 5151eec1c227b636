#include "exact_selection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rounding.h"

namespace kavrel {
namespace {

// The limits of ChooseExactSelection.
constexpr Eigen::Index kDirectLimit = 64;
constexpr Eigen::Index kBracketedAbove = 200;

}  // namespace

ExactNetwork ExactNetworkOf(const ModelData& data, const ModelFunctions& functions) {
  const auto n_reactions = static_cast<std::size_t>(data.n_reactions);
  return {
      .n_reactions = data.n_reactions,
      .reads_listed =
          functions.update_propensities != nullptr && functions.propensities != nullptr &&
          data.propensity_reads.size() == n_reactions && data.propensity_time.size() == n_reactions,
      .reads_time =
          std::ranges::any_of(data.propensity_time, [](std::uint8_t time) { return time != 0; }),
      .n_monotone = std::ranges::count_if(data.propensity_monotone,
                                          [](std::uint8_t flag) { return flag != 0; }),
  };
}

ExactSelectionKind ChooseExactSelection(const ExactNetwork& network) {
  if (network.n_reactions > kBracketedAbove && network.reads_listed && !network.reads_time &&
      2 * network.n_monotone >= network.n_reactions) {
    return ExactSelectionKind::BracketedRejection;
  }
  return network.n_reactions <= kDirectLimit ? ExactSelectionKind::Direct
                                             : ExactSelectionKind::CompositionRejection;
}

double DirectMethod::Total(const RealVector& rates) {
  double total = 0.0;
  for (const double rate : rates) {
    // NaN passes through the sum; values not above zero count as zero.
    total += rate <= 0.0 ? 0.0 : rate;
  }
  return total;
}

namespace {

std::optional<CompositionMethod> CompositionFor(Eigen::Index n_reactions) {
  if (ChooseExactSelection({.n_reactions = n_reactions}) == ExactSelectionKind::Direct) {
    return std::nullopt;
  }
  return CompositionMethod(n_reactions);
}

}  // namespace

ExactSelection::ExactSelection(const ModelGraphs& graphs)
    : graphs_(&graphs),
      n_reactions_(graphs.Stoich().ReactionCount()),
      composition_(CompositionFor(graphs.Stoich().ReactionCount())),
      stoichiometry_(&graphs.Stoich()),
      whole_(graphs.Stoich().WholeCoefficients()),
      unique_(graphs.UniqueEntries()) {}

void ExactSelection::Assign(const RealVector& rates) {
  if (rates.size() != n_reactions_) {
    throw std::invalid_argument(std::to_string(rates.size()) + " propensities for " +
                                std::to_string(n_reactions_) + " reactions");
  }
  if (dependencies_ == nullptr) {
    dependencies_ = &graphs_->Dependencies();
  }
  if (composition_) {
    composition_->Assign(rates);
  }
}

Firing ExactSelection::Next(double horizon, double total, const RealVector& rates,
                            const TrajectoryPoint& /*point*/, Mt19937& rng) const {
  // U1 is a multiple of 2^-53 in [0, 1) (UniformSource), so 1 - U1 is exact and
  // its logarithm as accurate as log1p(-U1), at less cost (a fifth of a firing
  // of the direct method on small networks went into log1p).
  Firing firing{.wait = -std::log(1.0 - UniformSource(rng)) / total, .reaction = -1};
  if (!(firing.wait < horizon)) {
    return firing;
  }
  firing.reaction = Select(rng, total, rates);
  return firing;
}

bool ExactSelection::Fire(RealVector& state, Eigen::Index reaction) const {
  if (!whole_) {
    return false;
  }
  const RealVector& data = stoichiometry_->Data();
  const IndexVector& indices = stoichiometry_->Indices();
  const Eigen::Index first = stoichiometry_->Indptr()[reaction];
  const Eigen::Index last = stoichiometry_->Indptr()[reaction + 1];
  for (Eigen::Index entry = first; entry < last; ++entry) {
    double amount = state[indices[entry]] + data[entry];
    if (!unique_) {  // a species with several entries in one reaction: their sum counts
      for (Eigen::Index other = first; other < last; ++other) {
        if (other != entry && indices[other] == indices[entry]) {
          amount += data[other];
        }
      }
    }
    // Below zero, NaN or not whole (as only an amount never rounded can be): the
    // constraint passes decide, and round every amount.
    if (!(amount >= 0.0) || amount != RoundHalfAwayFromZero(amount)) {
      return false;
    }
  }
  for (Eigen::Index entry = first; entry < last; ++entry) {
    state[indices[entry]] += data[entry];
  }
  return true;
}

}  // namespace kavrel
