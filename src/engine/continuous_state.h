#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "loaded_model.h"
#include "trajectory_point.h"
#include "vectors.h"

namespace kavrel {

// The error control of the continuous variables' integration: a step is
// accepted when its local error estimate e_i satisfies, in the root mean
// square over the components, |e_i| <= kAbsoluteTolerance + kRelativeTolerance
// * max(|y_i| at the step's start, |y_i| at its end).
inline constexpr double kRelativeTolerance = 1e-8;
inline constexpr double kAbsoluteTolerance = 1e-12;
// A trigger or a first-passage condition that turns true between two steps'
// ends is located by bisection on the dense output to within this fraction of
// max(1, |t|) in time.
inline constexpr double kLocateTolerance = 1e-10;

// The first time in (low, high] at which `holds` (a callable bool(double),
// true at `high`, false at `low`) holds, by bisection to within
// kLocateTolerance * max(1, |t|), or until the bracket's ends are neighbours.
template <typename Holds>
double FirstTimeHolding(double low, double high, Holds& holds) {
  while (high - low > kLocateTolerance * std::max(1.0, std::abs(high))) {
    const double middle = 0.5 * (low + high);
    if (middle <= low || middle >= high) {
      break;
    }
    (holds(middle) ? high : low) = middle;
  }
  return high;
}

// The dense output of one accepted step of DormandPrince over [Begin, End]:
// y(Begin + theta h) = c0 + theta (c1 + (1 - theta) (c2 + theta (c3 + (1 - theta) c4))),
// the continuous extension of order four of Shampine (1986), "Some practical
// Runge-Kutta formulas", Math. Comp. 46, 135-150, in the form of Hairer,
// Norsett and Wanner, "Solving Ordinary Differential Equations I" (2nd ed.,
// 1993), section II.6. It meets the step's values at both ends.
class DenseStep {
 public:
  [[nodiscard]] double Begin() const { return begin_; }
  [[nodiscard]] double End() const { return end_; }
  // The values at `time` (within the step; clamped to it) into `values`.
  void At(double time, RealVector& values) const;
  // Component `index` at `time` (within the step).
  [[nodiscard]] double ComponentAt(double time, Eigen::Index index) const;

 private:
  friend class DormandPrince;
  [[nodiscard]] double Theta(double time) const;

  double begin_ = 0.0;
  double end_ = 0.0;
  Eigen::Matrix<double, Eigen::Dynamic, 5> coefficients_;
};

// The embedded Runge-Kutta pair of Dormand and Prince (1980), "A family of
// embedded Runge-Kutta formulae", J. Comput. Appl. Math. 6, 19-26: seven
// stages, the last at the step's end and reused as the next step's first
// (first same as last), the fifth-order solution advanced and the
// fourth-order one giving the error estimate (local extrapolation). Step sizes
// follow the usual controller h_new = h * clamp(0.9 err^(-1/5), 0.2, 5), no
// growth right after a rejection, and the first step is chosen by the
// heuristic of Hairer, Norsett and Wanner (section II.4).
//
// `Rhs` is a callable void(double t, const RealVector& y, RealVector& dydt).
class DormandPrince {
 public:
  explicit DormandPrince(Eigen::Index size);

  [[nodiscard]] Eigen::Index Size() const { return y_new_.size(); }
  // The next call starts a new piece: its first stage is evaluated afresh
  // (the values or what the derivatives read changed), the step size kept.
  void NewPiece() { first_known_ = false; }
  // As NewPiece, and the step size chosen afresh (after an event, a new
  // trajectory or values set by the caller).
  void Restart() {
    first_known_ = false;
    proposal_ = 0.0;
  }

  // Component `index` of the derivatives at the start of the next step
  // (after a step of this piece; else 0).
  [[nodiscard]] double Slope(Eigen::Index index) const { return first_known_ ? k_[0][index] : 0.0; }

  // One accepted step from (time, y) of at most `longest` (above zero),
  // ending exactly at `end` when it reaches it: time and y move to its end
  // and `dense` receives its dense output. Throws std::runtime_error when the
  // step size falls below what the clock resolves or the derivatives stay
  // not finite.
  template <typename Rhs>
  void Step(Rhs& rhs, double& time, RealVector& y, double end, double longest, DenseStep& dense);

 private:
  template <typename Rhs>
  double FirstStep(Rhs& rhs, double time, const RealVector& y);
  [[nodiscard]] double ErrorNorm(const RealVector& y, double h) const;
  void Stage(const RealVector& y, double h, int stage);
  void Dense(double begin, double end, const RealVector& y0, double h, DenseStep& dense) const;

  double proposal_ = 0.0;  // the next step's size; 0: chosen afresh
  bool first_known_ = false;
  std::vector<RealVector> k_;  // the seven stages' derivatives
  RealVector stage_y_;
  RealVector y_new_;
  RealVector scratch_;
};

// The continuous variables of a model: the species amounts, parameter values
// and compartment sizes that rate rules move between firings
// (ModelData::continuous, in the order of the library's derivatives). Their
// values live in the TrajectoryPoint; this part holds the integrator, its
// scratch and the dense output of the piece integrated last, and integrates
// the variables over a span with the amounts given.
class ContinuousState {
 public:
  // `model` must outlive the state.
  explicit ContinuousState(const LoadedModel& model);

  [[nodiscard]] bool Empty() const { return targets_->empty(); }
  [[nodiscard]] Eigen::Index Size() const { return static_cast<Eigen::Index>(targets_->size()); }

  // The variables' values at `point` into the first Size() entries of `values`.
  void Gather(const TrajectoryPoint& point, RealVector& values) const;
  // The first Size() entries of `values` into the variables of `point`.
  void Scatter(const RealVector& values, TrajectoryPoint& point) const;
  // d v / dt at `point` into the first Size() entries of `out`.
  void Derivatives(const TrajectoryPoint& point, double* out) const;
  // Throws std::runtime_error, naming the variable and the time, for a
  // derivative among the first Size() of `rates` that is not finite.
  void CheckFinite(const RealVector& rates, double time) const;

  // A new trajectory, an event or values set from outside: the next piece
  // chooses its step size afresh.
  void Restart() {
    path_integrator_.Restart();
    hazard_integrator_.Restart();
  }

  // Integrates the variables of `point` from its clock to `end` with the
  // amounts moving linearly from `from` (at the clock) to `to` (at `end`)
  // (the same vector for amounts held fixed), the parameters and sizes as
  // `point` has them apart from the variables; `point` receives the values at
  // `end` (its clock unchanged) and the path keeps the dense output (see At).
  // With `keep` false the path is started anew, else this piece is added: it
  // goes on from the end of the last one, whose amounts there are `from`.
  void Advance(TrajectoryPoint& point, double end, const RealVector& from, const RealVector& to,
               bool keep);
  // Whether the path covers `time`, and the variables there written into `point`.
  [[nodiscard]] bool Covers(double time) const;
  void PlaceAt(double time, TrajectoryPoint& point);

  // The integrator and scratch of an exact step's augmented system (the
  // variables and the integrated hazard, Size() + 1 components).
  [[nodiscard]] DormandPrince& HazardIntegrator() { return hazard_integrator_; }

 private:
  const LoadedModel* model_;
  const std::vector<EventTarget>* targets_;
  DormandPrince path_integrator_;
  DormandPrince hazard_integrator_;
  std::vector<DenseStep> path_;
  std::size_t path_steps_ = 0;  // the steps of path_ in use
  TrajectoryPoint stage_point_;
  RealVector values_;
};

// ---------------------------------------------------------------------------

namespace dormand_prince {

// The tableau (Dormand and Prince 1980, Table 2, "RK5(4)7M").
inline constexpr double kC2 = 1.0 / 5.0;
inline constexpr double kC3 = 3.0 / 10.0;
inline constexpr double kC4 = 4.0 / 5.0;
inline constexpr double kC5 = 8.0 / 9.0;
inline constexpr double kA21 = 1.0 / 5.0;
inline constexpr double kA31 = 3.0 / 40.0;
inline constexpr double kA32 = 9.0 / 40.0;
inline constexpr double kA41 = 44.0 / 45.0;
inline constexpr double kA42 = -56.0 / 15.0;
inline constexpr double kA43 = 32.0 / 9.0;
inline constexpr double kA51 = 19372.0 / 6561.0;
inline constexpr double kA52 = -25360.0 / 2187.0;
inline constexpr double kA53 = 64448.0 / 6561.0;
inline constexpr double kA54 = -212.0 / 729.0;
inline constexpr double kA61 = 9017.0 / 3168.0;
inline constexpr double kA62 = -355.0 / 33.0;
inline constexpr double kA63 = 46732.0 / 5247.0;
inline constexpr double kA64 = 49.0 / 176.0;
inline constexpr double kA65 = -5103.0 / 18656.0;
inline constexpr double kA71 = 35.0 / 384.0;
inline constexpr double kA73 = 500.0 / 1113.0;
inline constexpr double kA74 = 125.0 / 192.0;
inline constexpr double kA75 = -2187.0 / 6784.0;
inline constexpr double kA76 = 11.0 / 84.0;
// The fifth-order weights minus the fourth-order ones.
inline constexpr double kE1 = 71.0 / 57600.0;
inline constexpr double kE3 = -71.0 / 16695.0;
inline constexpr double kE4 = 71.0 / 1920.0;
inline constexpr double kE5 = -17253.0 / 339200.0;
inline constexpr double kE6 = 22.0 / 525.0;
inline constexpr double kE7 = -1.0 / 40.0;
// Attempts of one step before its size is taken to have underflowed.
inline constexpr int kAttempts = 60;

}  // namespace dormand_prince

// Throws std::runtime_error: no step from `time` meets the tolerance.
[[noreturn]] void ThrowStepUnderflow(double time);

template <typename Rhs>
double DormandPrince::FirstStep(Rhs& rhs, double time, const RealVector& y) {
  const RealVector& f0 = k_[0];
  double d0 = 0.0;
  double d1 = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double scale = kAbsoluteTolerance + kRelativeTolerance * std::abs(y[i]);
    d0 += (y[i] / scale) * (y[i] / scale);
    d1 += (f0[i] / scale) * (f0[i] / scale);
  }
  const auto n = static_cast<double>(std::max<Eigen::Index>(y.size(), 1));
  d0 = std::sqrt(d0 / n);
  d1 = std::sqrt(d1 / n);
  double h0 = d0 < 1e-5 || d1 < 1e-5 ? 1e-6 : 0.01 * d0 / d1;
  h0 = std::max(h0, 1e-12 * std::max(1.0, std::abs(time)));
  stage_y_ = y + h0 * f0;
  rhs(time + h0, stage_y_, scratch_);
  double d2 = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double scale = kAbsoluteTolerance + kRelativeTolerance * std::abs(y[i]);
    const double difference = (scratch_[i] - f0[i]) / scale;
    d2 += difference * difference;
  }
  d2 = std::sqrt(d2 / n) / h0;
  const double largest = std::max(d1, d2);
  const double h1 = largest <= 1e-15 ? std::max(1e-6, h0 * 1e-3) : std::pow(0.01 / largest, 0.2);
  const double h = std::min(100.0 * h0, h1);
  return std::isfinite(h) && h > 0.0 ? h : h0;
}

template <typename Rhs>
void DormandPrince::Step(Rhs& rhs, double& time, RealVector& y, double end, double longest,
                         DenseStep& dense) {
  using namespace dormand_prince;
  if (!first_known_) {
    rhs(time, y, k_[0]);
    first_known_ = true;
  }
  if (!(proposal_ > 0.0)) {
    proposal_ = FirstStep(rhs, time, y);
  }
  bool rejected = false;
  double h = std::min(proposal_, longest);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const bool to_end = !(time + h < end);
    if (to_end) {
      h = end - time;
    }
    const double step_end = to_end ? end : time + h;
    if (!(step_end > time)) {
      break;  // the clock no longer resolves the step
    }
    Stage(y, h, 1);
    rhs(time + kC2 * h, stage_y_, k_[1]);
    Stage(y, h, 2);
    rhs(time + kC3 * h, stage_y_, k_[2]);
    Stage(y, h, 3);
    rhs(time + kC4 * h, stage_y_, k_[3]);
    Stage(y, h, 4);
    rhs(time + kC5 * h, stage_y_, k_[4]);
    Stage(y, h, 5);
    rhs(step_end, stage_y_, k_[5]);
    Stage(y, h, 6);
    y_new_ = stage_y_;
    rhs(step_end, y_new_, k_[6]);
    const double error = ErrorNorm(y, h);
    if (error <= 1.0) {
      Dense(time, step_end, y, h, dense);
      const double factor = error == 0.0 ? 5.0 : std::clamp(0.9 * std::pow(error, -0.2), 0.2, 5.0);
      proposal_ = h * (rejected ? std::min(factor, 1.0) : factor);
      time = step_end;
      y = y_new_;
      k_[0].swap(k_[6]);
      return;
    }
    // A NaN error (derivatives not finite along the step) shrinks it most.
    const double factor = error > 0.0 && std::isfinite(error)
                              ? std::clamp(0.9 * std::pow(error, -0.2), 0.2, 1.0)
                              : 0.2;
    h *= factor;
    rejected = true;
  }
  ThrowStepUnderflow(time);
}

}  // namespace kavrel
