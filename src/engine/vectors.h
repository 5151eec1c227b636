#pragma once

#include <Eigen/Core>
#include <cstdint>

namespace kavrel {

using RealVector = Eigen::VectorXd;
using IndexVector = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>;

}  // namespace kavrel
