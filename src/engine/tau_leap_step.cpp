// The constrained tau-leap step (see tau_leap_step.h).

#include "tau_leap_step.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/message_text.h"
#include "poisson_sampler.h"
#include "rounding.h"

namespace kavrel {
namespace {

void Require(bool holds, const char* message) {
  if (!holds) {
    throw std::invalid_argument(message);
  }
}

// Whether two vectors of one size hold the same bits (NaNs and signed zeros
// included).
bool SameBits(const RealVector& first, const RealVector& second) {
  return first.size() == 0 ||
         std::memcmp(first.data(), second.data(),
                     static_cast<std::size_t>(first.size()) * sizeof(double)) == 0;
}

}  // namespace

TauLeapStep::TauLeapStep(std::shared_ptr<const Stoichiometry> stoichiometry)
    : stoichiometry_(std::move(stoichiometry)) {
  Require(stoichiometry_ != nullptr, "a tau-leap step needs a stoichiometry");
  // Zeros, not indeterminate values, in every scratch vector.
  firings_.setZero(stoichiometry_->ReactionCount());
  candidate_.setZero(stoichiometry_->SpeciesCount());
  work_amounts_.setZero(stoichiometry_->SpeciesCount());
}

TauLeapStep::TauLeapStep(RealVector stoich_data, IndexVector stoich_indices,
                         IndexVector stoich_indptr, Eigen::Index n_species)
    : TauLeapStep(std::make_shared<const Stoichiometry>(
          std::move(stoich_data), std::move(stoich_indices), std::move(stoich_indptr), n_species)) {
}

UncountableFirings::UncountableFirings(Eigen::Index reaction, double mean)
    : std::overflow_error("reaction " + std::to_string(reaction) + " (counted from 0) would fire " +
                          NumberText(mean) +
                          " times on average in one step, above 2^53, where counts are no "
                          "longer exact: take shorter steps"),
      reaction_(reaction),
      mean_(mean) {}

void TauLeapStep::Advance(RealVector& state, const RealVector& propensities, double tau,
                          Mt19937& rng) {
  {
    Mt19937::Cursor draws(rng);
    Eigen::Index reaction = 0;
    try {
      for (; reaction < firings_.size(); ++reaction) {
        firings_[reaction] = PoissonCount(propensities[reaction] * tau, draws);
      }
    } catch (const std::overflow_error&) {
      throw UncountableFirings(reaction, propensities[reaction] * tau);
    }
  }
  ApplyFirings(state);
}

void TauLeapStep::Apply(RealVector& state, const RealVector& firings) {
  if (firings.size() != firings_.size()) {
    throw std::invalid_argument("firings size must match the number of reactions");
  }
  for (const double count : firings) {
    Require(count >= 0.0 && std::isfinite(count) && count == std::floor(count),
            "firings must be whole numbers of at least 0");
  }
  firings_ = firings;
  ApplyFirings(state);
}

void TauLeapStep::Fire(RealVector& state, Eigen::Index reaction) {
  if (reaction < 0 || reaction >= firings_.size()) {
    throw std::out_of_range("reaction index out of range");
  }
  firings_.setZero();
  firings_[reaction] = 1.0;
  ApplyFirings(state);
}

void TauLeapStep::ApplyFirings(RealVector& state) {
  // Most steps start from the previous step's candidate, unchanged: when that
  // was built without rounding, it holds again, with no pass over the amounts,
  // and the candidate needs no fresh copy of them.
  const bool previous_candidate = candidate_sums_ == Sums::Whole && SameBits(state, candidate_);
  const Sums sums = previous_candidate ? Sums::Whole : SumsFor(state);
  if (!BuildCandidate(state, sums, previous_candidate)) {
    std::copy_n(candidate_.data(), candidate_.size(), state.data());  // nothing to clamp
    return;
  }
  ReactionCapPass(state);
  if (BuildCandidate(state, sums)) {
    SequentialReactantPass(state);
    BuildCandidate(state, sums);
  }
  // Only values strictly below zero are replaced: -0 and NaN are kept.
  state.array() = (candidate_.array() < 0.0).select(0.0, candidate_.array());
}

// Which sums BuildCandidate may use from `amounts`, found in one pass. The
// plain sum needs finite coefficients and no amount at -0.0; the rounding may
// be left out when besides the coefficients and the amounts are whole numbers
// (or infinite; a NaN is neither).
TauLeapStep::Sums TauLeapStep::SumsFor(const RealVector& amounts) const {
  constexpr double kTwoToThe52 = 0x1p52;
  bool negative_zero = false;
  bool whole = true;
  for (const double amount : amounts) {
    const double magnitude = std::fabs(amount);
    negative_zero |= amount == 0.0 && std::signbit(amount);
    // Below 2^52, adding and subtracting 2^52 gives the nearest whole number;
    // from 2^52 on every float64 is whole.
    whole &= magnitude >= kTwoToThe52 || (magnitude + kTwoToThe52) - kTwoToThe52 == magnitude;
  }
  if (!stoichiometry_->FiniteCoefficients() || negative_zero) {
    return Sums::Masked;
  }
  return stoichiometry_->WholeCoefficients() && whole ? Sums::Whole : Sums::Plain;
}

// candidate_ = round(amounts + stoichiometry * firings_), halves away from zero.
//
// One loop over the entries, in reaction order and storage order within a
// reaction, so the sums are formed in exactly the order of a loop over
// reactions, without a branch on the number of entries per reaction or on the
// random counts for the processor to mispredict. A reaction that did not fire
// is skipped in effect, not in control flow:
// - Plainly adding its 0 * coefficient (+-0.0) changes nothing as long as the
//   coefficients are finite and no element starts as -0.0: x + +-0.0 is x for
//   every other x, and sums from such a start never become -0.0.
// - Otherwise it adds -0.0, chosen with bit masks (a plain conditional may be
//   compiled back into the branch): x + -0.0 is x for every x but a
//   signalling NaN, which it quiets, as the rounding below does anyway.
// With whole coefficients and amounts that are whole, infinite or quiet NaNs
// the rounding is left out: the firings are whole in every pass (counts, caps
// that are products of whole numbers, floors), so every product and sum is
// whole, infinite or a quiet NaN, and the rounding gives each of those back as
// it is. Such a candidate qualifies in turn: it has no -0.0 either.
// Returns whether an element of the candidate is below zero (NaN never is).
bool TauLeapStep::BuildCandidate(const RealVector& amounts, Sums sums, bool holds_amounts) {
  const RealVector& stoich_data = stoichiometry_->Data();
  const IndexVector& stoich_indices = stoichiometry_->Indices();
  const IndexVector& entry_reactions = stoichiometry_->EntryReactions();
  if (!holds_amounts) {
    std::copy_n(amounts.data(), amounts.size(), candidate_.data());  // the sizes are equal
  }
  candidate_sums_ = sums;
  if (sums != Sums::Masked) {
    for (Eigen::Index entry = 0; entry < entry_reactions.size(); ++entry) {
      candidate_[stoich_indices[entry]] += firings_[entry_reactions[entry]] * stoich_data[entry];
    }
  } else {
    constexpr auto kNegativeZero = std::bit_cast<std::uint64_t>(-0.0);
    for (Eigen::Index entry = 0; entry < entry_reactions.size(); ++entry) {
      const double count = firings_[entry_reactions[entry]];
      const std::uint64_t keep = 0U - static_cast<std::uint64_t>(count != 0.0);
      const auto change = std::bit_cast<std::uint64_t>(count * stoich_data[entry]);
      candidate_[stoich_indices[entry]] +=
          std::bit_cast<double>((change & keep) | (kNegativeZero & ~keep));
    }
  }
  bool negative = false;
  if (sums == Sums::Whole) {
    for (const double amount : candidate_) {
      negative |= amount < 0.0;
    }
  } else {
    for (double& amount : candidate_) {
      amount = RoundHalfAwayFromZero(amount);
      negative |= amount < 0.0;
    }
  }
  return negative;
}

// Caps each reaction's count at the smallest nonzero |amount * coefficient| over
// all of its entries, produced species included. Reactions are independent.
void TauLeapStep::ReactionCapPass(const RealVector& amounts) {
  const RealVector& stoich_data = stoichiometry_->Data();
  const IndexVector& stoich_indices = stoichiometry_->Indices();
  const IndexVector& stoich_indptr = stoichiometry_->Indptr();
  for (Eigen::Index reaction = 0; reaction < firings_.size(); ++reaction) {
    double cap = std::numeric_limits<double>::infinity();
    for (Eigen::Index entry = stoich_indptr[reaction]; entry < stoich_indptr[reaction + 1];
         ++entry) {
      const double bound = std::fabs(amounts[stoich_indices[entry]] * stoich_data[entry]);
      if (bound > 0.0 && bound < cap) {  // zero and NaN bounds are passed over
        cap = bound;
      }
    }
    if (std::isfinite(cap) && cap < firings_[reaction]) {
      firings_[reaction] = cap;
    }
  }
}

// Walks the reactions in index order; each takes the whole number of firings
// that the working amounts of its consumed species allow, and those amounts are
// lowered for the reactions after it. Products are not credited within a step.
void TauLeapStep::SequentialReactantPass(const RealVector& amounts) {
  const RealVector& stoich_data = stoichiometry_->Data();
  const IndexVector& stoich_indices = stoichiometry_->Indices();
  const IndexVector& stoich_indptr = stoichiometry_->Indptr();
  work_amounts_ = amounts;
  for (Eigen::Index reaction = 0; reaction < firings_.size(); ++reaction) {
    double budget = firings_[reaction];
    if (budget <= 0.0) {
      continue;
    }
    const Eigen::Index first = stoich_indptr[reaction];
    const Eigen::Index last = stoich_indptr[reaction + 1];
    for (Eigen::Index entry = first; entry < last; ++entry) {
      if (stoich_data[entry] < 0.0) {
        // std::min keeps `budget` unless `limit` is below it, so a NaN limit is ignored.
        budget = std::min(budget, work_amounts_[stoich_indices[entry]] / -stoich_data[entry]);
      }
    }
    // The tolerance lets a budget a hair below a whole number count as that number.
    double count = std::floor(budget + 1e-12);
    if (!(count > 0.0)) {
      count = 0.0;
    }
    firings_[reaction] = count;
    for (Eigen::Index entry = first; entry < last; ++entry) {
      if (stoich_data[entry] < 0.0) {
        double& amount = work_amounts_[stoich_indices[entry]];
        amount = std::max(amount - -stoich_data[entry] * count, 0.0);
      }
    }
  }
}

}  // namespace kavrel
