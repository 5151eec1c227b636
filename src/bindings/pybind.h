#pragma once

// The one place that includes pybind11, so every binding file sees it the same way.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
