#include "continuous_state.h"

#include <stdexcept>
#include <string>

#include "common/message_text.h"
#include "element_names.h"

namespace kavrel {
namespace {

// The dense output's fifth column (Hairer, Norsett and Wanner, section II.6).
constexpr double kD1 = -12715105075.0 / 11282082432.0;
constexpr double kD3 = 87487479700.0 / 32700410799.0;
constexpr double kD4 = -10690763975.0 / 1880347072.0;
constexpr double kD5 = 701980252875.0 / 199316789632.0;
constexpr double kD6 = -1453857185.0 / 822651844.0;
constexpr double kD7 = 69997945.0 / 29380423.0;

// The name of continuous variable `target` in messages.
std::string VariableName(const ModelData& data, const EventTarget& target) {
  switch (target.kind) {
    case TargetKind::Species:
      return SpeciesName(data, target.index);
    case TargetKind::Parameter:
      return ParameterName(data, target.index);
    case TargetKind::Compartment:
      break;
  }
  return "compartment " + std::to_string(target.index);
}

}  // namespace

void ThrowStepUnderflow(double time) {
  throw std::runtime_error("the rate rules cannot be integrated past time " + NumberText(time) +
                           ": the step size fell below what the clock resolves (derivatives "
                           "that are not finite ahead, or a singularity)");
}

double DenseStep::Theta(double time) const {
  const double h = end_ - begin_;
  return h > 0.0 ? std::clamp((time - begin_) / h, 0.0, 1.0) : 1.0;
}

void DenseStep::At(double time, RealVector& values) const {
  const double theta = Theta(time);
  const double rest = 1.0 - theta;
  values.head(coefficients_.rows()) =
      coefficients_.col(0) +
      theta * (coefficients_.col(1) +
               rest * (coefficients_.col(2) +
                       theta * (coefficients_.col(3) + rest * coefficients_.col(4))));
}

double DenseStep::ComponentAt(double time, Eigen::Index index) const {
  const double theta = Theta(time);
  const double rest = 1.0 - theta;
  const auto row = coefficients_.row(index);
  return row[0] + theta * (row[1] + rest * (row[2] + theta * (row[3] + rest * row[4])));
}

DormandPrince::DormandPrince(Eigen::Index size)
    : k_(7, RealVector::Zero(size)),
      stage_y_(RealVector::Zero(size)),
      y_new_(RealVector::Zero(size)),
      scratch_(RealVector::Zero(size)) {}

// stage_y_ = y + h * sum over j < stage of a_{stage+1, j+1} k_j.
void DormandPrince::Stage(const RealVector& y, double h, int stage) {
  using namespace dormand_prince;
  switch (stage) {
    case 1:
      stage_y_ = y + h * (kA21 * k_[0]);
      break;
    case 2:
      stage_y_ = y + h * (kA31 * k_[0] + kA32 * k_[1]);
      break;
    case 3:
      stage_y_ = y + h * (kA41 * k_[0] + kA42 * k_[1] + kA43 * k_[2]);
      break;
    case 4:
      stage_y_ = y + h * (kA51 * k_[0] + kA52 * k_[1] + kA53 * k_[2] + kA54 * k_[3]);
      break;
    case 5:
      stage_y_ = y + h * (kA61 * k_[0] + kA62 * k_[1] + kA63 * k_[2] + kA64 * k_[3] + kA65 * k_[4]);
      break;
    default:
      stage_y_ = y + h * (kA71 * k_[0] + kA73 * k_[2] + kA74 * k_[3] + kA75 * k_[4] + kA76 * k_[5]);
      break;
  }
}

double DormandPrince::ErrorNorm(const RealVector& y, double h) const {
  using namespace dormand_prince;
  double sum = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double error = h * (kE1 * k_[0][i] + kE3 * k_[2][i] + kE4 * k_[3][i] + kE5 * k_[4][i] +
                              kE6 * k_[5][i] + kE7 * k_[6][i]);
    const double scale =
        kAbsoluteTolerance + kRelativeTolerance * std::max(std::abs(y[i]), std::abs(y_new_[i]));
    sum += (error / scale) * (error / scale);
  }
  const auto n = static_cast<double>(std::max<Eigen::Index>(y.size(), 1));
  return std::sqrt(sum / n);  // NaN when a stage was not finite
}

void DormandPrince::Dense(double begin, double end, const RealVector& y0, double h,
                          DenseStep& dense) const {
  dense.begin_ = begin;
  dense.end_ = end;
  auto& c = dense.coefficients_;
  c.resize(y0.size(), 5);
  c.col(0) = y0;
  c.col(1) = y_new_ - y0;
  c.col(2) = h * k_[0] - c.col(1);
  c.col(3) = c.col(1) - h * k_[6] - c.col(2);
  c.col(4) =
      h * (kD1 * k_[0] + kD3 * k_[2] + kD4 * k_[3] + kD5 * k_[4] + kD6 * k_[5] + kD7 * k_[6]);
}

ContinuousState::ContinuousState(const LoadedModel& model)
    : model_(&model),
      targets_(&model.Data().continuous),
      path_integrator_(static_cast<Eigen::Index>(model.Data().continuous.size())),
      hazard_integrator_(static_cast<Eigen::Index>(model.Data().continuous.size()) + 1),
      stage_point_{
          .time = 0.0,
          .state = model.Data().initial_state,
          .parameters = model.Data().parameter_values,
          .compartments = model.Data().compartment_sizes,
      },
      values_(RealVector::Zero(static_cast<Eigen::Index>(model.Data().continuous.size()))) {}

void ContinuousState::Gather(const TrajectoryPoint& point, RealVector& values) const {
  for (std::size_t k = 0; k < targets_->size(); ++k) {
    const EventTarget& target = (*targets_)[k];
    double value = 0.0;
    switch (target.kind) {
      case TargetKind::Species:
        value = point.state[target.index];
        break;
      case TargetKind::Parameter:
        value = point.parameters[target.index];
        break;
      case TargetKind::Compartment:
        value = point.compartments[target.index];
        break;
    }
    values[static_cast<Eigen::Index>(k)] = value;
  }
}

void ContinuousState::Scatter(const RealVector& values, TrajectoryPoint& point) const {
  for (std::size_t k = 0; k < targets_->size(); ++k) {
    const EventTarget& target = (*targets_)[k];
    const double value = values[static_cast<Eigen::Index>(k)];
    switch (target.kind) {
      case TargetKind::Species:
        point.state[target.index] = value;
        break;
      case TargetKind::Parameter:
        point.parameters[target.index] = value;
        break;
      case TargetKind::Compartment:
        point.compartments[target.index] = value;
        break;
    }
  }
}

void ContinuousState::Derivatives(const TrajectoryPoint& point, double* out) const {
  model_->Functions().derivatives(point.time, point.state.data(), point.parameters.data(),
                                  point.compartments.data(), out);
}

void ContinuousState::CheckFinite(const RealVector& rates, double time) const {
  for (std::size_t k = 0; k < targets_->size(); ++k) {
    const double rate = rates[static_cast<Eigen::Index>(k)];
    if (!std::isfinite(rate)) {
      throw std::runtime_error("the rate rule of " + VariableName(model_->Data(), (*targets_)[k]) +
                               " gives " + (std::isnan(rate) ? "NaN" : NumberText(rate)) +
                               " at time " + NumberText(time) +
                               ": a rate rule must give a finite rate");
    }
  }
}

// Each stage sees the amounts at its time on the line from `from` to `to`,
// then the variables (a variable that is a species is the stage's value, not
// the line's).
void ContinuousState::Advance(TrajectoryPoint& point, double end, const RealVector& from,
                              const RealVector& to, bool keep) {
  if (!keep) {
    path_steps_ = 0;
  }
  if (Empty() || !(end > point.time)) {
    return;
  }
  const double start = point.time;
  const double span = end - start;
  const bool moving = &from != &to;
  stage_point_.parameters = point.parameters;
  stage_point_.compartments = point.compartments;
  if (!moving) {
    stage_point_.state = from;
  }
  auto rhs = [this, &from, &to, start, span, moving](double time, const RealVector& y,
                                                     RealVector& rates) {
    stage_point_.time = time;
    if (moving) {
      const double share = std::clamp((time - start) / span, 0.0, 1.0);
      stage_point_.state = from + share * (to - from);
    }
    Scatter(y, stage_point_);
    Derivatives(stage_point_, rates.data());
    CheckFinite(rates, time);
  };
  Gather(point, values_);
  // A variable that is a species starts from `from`: the leap that took the
  // amounts to `to` rounds every amount.
  for (std::size_t k = 0; k < targets_->size(); ++k) {
    if ((*targets_)[k].kind == TargetKind::Species) {
      values_[static_cast<Eigen::Index>(k)] = from[(*targets_)[k].index];
    }
  }
  if (!keep) {
    path_integrator_.NewPiece();  // a piece that goes on from the last keeps its last stage
  }
  double time = start;
  while (time < end) {
    if (path_steps_ == path_.size()) {
      path_.emplace_back();
    }
    path_integrator_.Step(rhs, time, values_, end, end - time, path_[path_steps_]);
    ++path_steps_;
  }
  Scatter(values_, point);
}

bool ContinuousState::Covers(double time) const {
  return path_steps_ > 0 && time >= path_.front().Begin() && time <= path_[path_steps_ - 1].End();
}

void ContinuousState::PlaceAt(double time, TrajectoryPoint& point) {
  if (!Covers(time)) {
    return;
  }
  // The first step that ends at or after `time` (the steps are in time order).
  std::size_t low = 0;
  std::size_t high = path_steps_ - 1;
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    if (path_[middle].End() < time) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  path_[low].At(time, values_);
  Scatter(values_, point);
}

}  // namespace kavrel
