#pragma once
// Helpers shared by the persistence functions of tarsel_core: the option
// check, the conversion of point clouds to row-major float64 arrays, the
// RuntimeError text of a failed engine result and the result dict.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "core/error_result.hpp"
#include "persistence/records.hpp"

namespace kelvo::bindings::core {

/// A point cloud as a row-major contiguous float64 array.  `array` keeps the
/// memory alive (the caller's own array when no conversion was needed).
struct PointsArray {
    pybind11::array array;
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
};

/// Throws std::invalid_argument (ValueError) unless max_radius is +inf or
/// finite and >= 0, and error_tolerance is finite and >= 0.
void checkPersistenceOptions(double max_radius, double error_tolerance);

/// Converts `points` to a two-dimensional row-major contiguous float64 array
/// (no copy when it already is one) and checks it with checkPointsBuffer.
/// ValueError "points must be a 2D array-like object" when NumPy cannot make
/// an array of it, "points must be a 2D array" for any other rank, "points
/// cannot be empty" for zero rows or columns; a failed cast to float64, and
/// a conversion that runs out of memory, propagate NumPy's error.
PointsArray loadPointsArray(const pybind11::handle& points);

/// Shape and value checks of a converted array: the element count must be
/// rows * columns without overflow, and every element finite.
void checkPointsBuffer(const pybind11::array& array, std::size_t rows, std::size_t columns);

/// {"pairs": [(birth, death, dimension)], "betti_numbers": [...],
///  "diagnostics": {...}}, keys in this order.
pybind11::dict persistenceResultToDict(const kelvo::persistence::PersistenceResult& result);

}  // namespace kelvo::bindings::core
