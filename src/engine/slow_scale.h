#pragma once

#include <cstdint>
#include <vector>

#include "loaded_model.h"
#include "mersenne_twister.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// Whether the adaptive kind reduces fast reversible pairs (SlowScale): where
// their time scales are apart from the rest (Auto), never (Off), or wherever
// the network allows it, whatever the rates (Force).
enum class SlowScaleUse : std::int32_t { Auto = 0, Off = 1, Force = 2 };

// A reversible pair of the network: two reactions whose changes are opposite,
// `forward` changing `species[i]` by `change[i]` and `reverse` by its negative.
// With the rest of the state held, the pair moves the state along one line,
// x + k * change for whole k, and so forms a one-dimensional chain.
struct ReversiblePair {
  std::int32_t forward = 0;
  std::int32_t reverse = 0;
  std::vector<std::int32_t> species;
  std::vector<double> change;
  // The other reactions whose rate reads, or whose firing changes, a species
  // of the pair (ascending).
  std::vector<std::int32_t> touching;
};

// The reversible pairs of a model that the slow-scale steps can reduce:
// pairs of whole changes, each consuming some species and making some (so
// that the pair conserves a total and its chain is finite), whose rate laws are products of
// constants and species factors (ModelData::propensity_monotone) reading, of the pair's species,
// only those their own reaction consumes, with no species in two pairs, no
// rate law reading the time and no continuous variable (rate rule). Empty when the model does not
// say what its rate laws read. A fast subsystem of another shape (a species in two reversible
// pairs, several reactions with one change, a chain of isomers) is not
// reduced: its reactions keep exact steps or leaps.
std::vector<ReversiblePair> ReducibleReversiblePairs(const ModelData& data,
                                                     const ModelFunctions& functions);

// The slow-scale stochastic simulation algorithm of Cao, Gillespie and
// Petzold (2005), "The slow-scale stochastic simulation algorithm", J. Chem.
// Phys. 122, 014116, for fast subsystems that are single reversible pairs.
//
// A pair is fast when, with its chain at the mode of its stationary
// distribution given the rest of the state, both its reactions' rates are at
// least kFastFactor times the sum of the rates of the other reactions that
// touch its species, and its relaxation rate (the decay rate of a
// displacement from the mode, the difference of the drift a_forward - a_reverse
// between neighbouring states) is at least kRelaxationFactor times the
// relative rate at which the other reactions change its species (the largest,
// over the pair's species s, of sum_j |change_js| a_j / x_s), and, when the
// pair is not yet reduced, kSettleFactor times the inverse of the time left to
// the step's limit (so that the pair has relaxed from where it stands, to
// within exp(-kSettleFactor), by the next sample). The check is repeated
// before every step; where the pair's relaxation rate and relative rate of
// change at the current state already fail the bound, no table is made.
//
// The reduced steps simulate the other reactions only, those that read a
// pair's species with their rates averaged over the pair's stationary
// distribution, and draw the pair's species from that distribution after
// every firing and at the limit. The stationary distribution of a
// one-dimensional chain follows from detailed balance, pi(k + 1) / pi(k) =
// a_forward(k) / a_reverse(k + 1), whatever the rate laws: binomial for an
// isomerisation, and for dimerisation and binding the distributions that
// Gillespie et al. (2009), J. Chem. Phys. 130, 064103, analyse, here computed
// exactly, term by term from the mode outwards until the terms fall below
// kTailWeight of the mode's. What is approximate is the reduction itself:
// its bias is of the order of the ratio of the time scales.
class SlowScale {
 public:
  static constexpr double kFastFactor = 100.0;
  static constexpr double kRelaxationFactor = 1000.0;
  static constexpr double kSettleFactor = 30.0;
  // Terms below this fraction of the mode's are left out: together they hold
  // less than 1e-13 of the mass for the chains here.
  static constexpr double kTailWeight = 1e-14;
  // A chain whose stationary distribution spans more states than this is
  // not reduced (its table would cost more than the steps it saves).
  static constexpr std::int64_t kMostStates = 65536;

  // `model` must outlive the object.
  SlowScale(const LoadedModel& model, SlowScaleUse use);

  // Whether any pair may be reduced.
  [[nodiscard]] bool Enabled() const { return !pairs_.empty(); }
  [[nodiscard]] const std::vector<ReversiblePair>& Pairs() const { return pairs_; }

  // A new trajectory: nothing reduced.
  void Reset();

  // Decides which pairs are reduced at `point`, where `rates` are the exact
  // steps' rates (FiringRate's); `limit` is the next sample or event time.
  // Returns whether any is. Draws nothing.
  bool Partition(const TrajectoryPoint& point, const RealVector& rates, double limit);

  // One reduced step towards `limit` after Partition returned true: the
  // clock moves to the next firing of a reaction outside the reduced pairs,
  // or to `limit`, and the reduced pairs' species are drawn. Returns whether
  // the clock reached `limit`.
  bool Step(double limit, TrajectoryPoint& point, Mt19937& rng);

  // Per pair, how many reduced steps it took part in since Reset.
  [[nodiscard]] const std::vector<std::int64_t>& ReducedSteps() const { return reduced_steps_; }

 private:
  // A pair's stationary distribution on its current line: the weights of the
  // states base + k * change, k = 0, 1, ..., and the averages of the rates of
  // the reactions that touch it.
  struct Table {
    std::vector<double> base;  // the pair's species at k = 0
    std::vector<double> weights;
    double total_weight = 0.0;
    RealVector averages;  // by touching reaction
    // At the mode: the pair's rates, the relaxation rate, the touching
    // reactions' rate sum and relative rate of change of the pair's species.
    double forward_rate = 0.0;
    double reverse_rate = 0.0;
    double relaxation = 0.0;
    double touching_sum = 0.0;
    double relative_change = 0.0;
    bool valid = false;
  };

  // The table of pair `p` at `point`; invalid where it cannot be made.
  void BuildTable(std::size_t p, const TrajectoryPoint& point);
  // Whether pair p's table says it is fast (the checks above).
  [[nodiscard]] bool Fast(std::size_t p, double horizon) const;
  // Whether pair p may be fast at `point` with `rates` there: its rates
  // against those of the reactions touching it, and its relaxation rate
  // against the relative rate of change, at the current state.
  bool MayBeFast(std::size_t p, const TrajectoryPoint& point, const RealVector& rates);
  // The propensities (as rates) at `point` with pair p's species at line
  // position k from its table's base, into scratch_rates_.
  void EvaluateAt(std::size_t p, double k);
  // Sets pair p's species to the state of its table drawn by `rng`.
  void Draw(std::size_t p, TrajectoryPoint& point, Mt19937& rng) const;
  // Places pair p on a state of its line at which `reaction` can fire.
  void PlaceFor(std::size_t p, Eigen::Index reaction, TrajectoryPoint& point);
  // Rebuilds the reduced pairs' tables at `point` and checks them again.
  bool Repartition(const TrajectoryPoint& point, double limit);
  void Remember(const TrajectoryPoint& point);
  [[nodiscard]] bool Remembered(const TrajectoryPoint& point) const;

  const LoadedModel* model_;
  SlowScaleUse use_;
  std::vector<ReversiblePair> pairs_;
  // Pairs that must not be reduced together: some reaction touches both.
  std::vector<std::vector<std::uint8_t>> conflicts_;
  // By reaction: the pair whose species its rate reads or consumes, of the
  // reduced ones, or -1 (scratch of Partition).
  std::vector<std::int32_t> averaged_by_;
  std::vector<std::int32_t> touch_index_;  // its position in that pair's touching
  std::vector<Table> tables_;
  std::vector<std::uint8_t> reduced_;
  std::vector<std::int64_t> reduced_steps_;
  RealVector slow_rates_;
  TrajectoryPoint scratch_;
  RealVector scratch_propensities_;
  RealVector scratch_rates_;
  // The point the tables were made at, after the last reduced step.
  TrajectoryPoint remembered_;
  bool remembered_valid_ = false;
};

}  // namespace kavrel
