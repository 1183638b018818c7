/*
 * Implements the helpers shared by tarsel_core's persistence functions. checkPersistenceOptions
 * validates the two numeric options. loadPointsArray turns any array-like into a two-dimensional,
 * row-major, aligned float64 NumPy array through asRowMajorFloat64, then hands it to
 * checkPointsBuffer for the size and finiteness checks. The returned PointsArray holds a reference
 * to that array, so its data pointer is valid only while the PointsArray lives.
 * persistenceResultToDict builds the Python result with direct C API calls and keeps every partly
 * filled object owned, so an error midway leaks nothing.
 */
#include "bindings/core/persistence_common.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "bindings/common/arrays.hpp"

namespace py = pybind11;

namespace kelvo::bindings::core {
namespace {

// NumPy flags (stable C API values).
constexpr int kNpyCContiguous = 0x0001;
constexpr int kNpyAligned = 0x0100;
constexpr int kNpyForceCast = 0x0010;
constexpr int kNpyEnsureArray = 0x0040;

/// PyArray_FromAny with a float64 descriptor: row-major, aligned, base-class
/// array; casts with forced casting.  Returns nullptr with the Python error
/// set on failure.
PyObject* asRowMajorFloat64(PyObject* obj) {
    // npy_api::get resolves NumPy's C API through pybind11, so NumPy must be importable for any of
    // these calls.
    auto& api = py::detail::npy_api::get();
    // PyArray_FromAny steals the descriptor reference.
    PyObject* descr = py::dtype::of<double>().release().ptr();
    // Depth bounds 0, 0 accept any rank, so each caller checks the rank itself. A float64 array
    // that already meets the flags comes back as the same object with a new reference, so no copy
    // is made.
    return api.PyArray_FromAny_(obj, descr, 0, 0, kNpyCContiguous | kNpyAligned | kNpyForceCast | kNpyEnsureArray,
                                nullptr);
}

bool isFloat64Array(PyObject* obj) {
    auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(obj)) return false;
    // Only arrays whose descriptor is equivalent to float64 take the fast path in loadPointsArray;
    // lists, other dtypes and other objects take the two-step conversion.
    return api.PyArray_EquivTypes_(py::detail::array_proxy(obj)->descr, py::dtype::of<double>().ptr());
}

}  // namespace

void checkPersistenceOptions(double max_radius, double error_tolerance) {
    // +inf passes by the first test and -0.0 passes because the comparison is negated; NaN and
    // -inf fail both tests. For example, 2.5 passes and -1.0 fails.
    const bool radius_ok =
        max_radius == std::numeric_limits<double>::infinity() || (std::isfinite(max_radius) && !(max_radius < 0.0));
    if (!radius_ok) throw std::invalid_argument("max_radius must be finite and non-negative (inf allowed)");
    // error_tolerance has no infinite exception: inf and NaN both fail isfinite, so only finite
    // values >= 0 pass.
    if (!std::isfinite(error_tolerance) || error_tolerance < 0.0) {
        throw std::invalid_argument("error_tolerance must be finite and non-negative");
    }
}

PointsArray loadPointsArray(const py::handle& points) {
    py::array arr;
    // Fast path: the array is cast to its own type, so only a missing contiguity or alignment flag
    // can force a copy, and the rank is checked after the conversion.
    if (isFloat64Array(points.ptr())) {
        PyObject* converted = asRowMajorFloat64(points.ptr());
        if (converted == nullptr) throw py::error_already_set();
        arr = py::reinterpret_steal<py::array>(converted);
        if (arr.ndim() != 2) throw std::invalid_argument("points must be a 2D array");
    } else {
        auto& api = py::detail::npy_api::get();
        // With a null descriptor and no flags, NumPy keeps the inferred dtype, so the rank is
        // checked on the raw array before any cast; a 1D or 3D input fails as a rank error, not as
        // a cast error.
        PyObject* as_array = api.PyArray_FromAny_(points.ptr(), nullptr, 0, 0, 0, nullptr);
        if (as_array == nullptr) {
            clear_conversion_error();
            throw std::invalid_argument("points must be a 2D array-like object");
        }
        auto raw = py::reinterpret_steal<py::array>(as_array);
        if (raw.ndim() != 2) throw std::invalid_argument("points must be a 2D array");
        // Second step: the raw array is cast to float64 with forced casting, and a value NumPy
        // cannot cast raises NumPy's own error through error_already_set.
        PyObject* converted = asRowMajorFloat64(raw.ptr());
        if (converted == nullptr) throw py::error_already_set();
        arr = py::reinterpret_steal<py::array>(converted);
    }
    const auto rows = static_cast<std::size_t>(arr.shape(0));
    const auto columns = static_cast<std::size_t>(arr.shape(1));
    // A (0, 3) or (5, 0) array passes the rank check but is rejected here.
    if (rows == 0 || columns == 0) throw std::invalid_argument("points cannot be empty");
    checkPointsBuffer(arr, rows, columns);
    PointsArray out;
    // data points into arr's buffer, and moving arr into out keeps that same object alive, so the
    // pointer stays valid.
    out.data = static_cast<const double*>(arr.data());
    out.rows = rows;
    out.columns = columns;
    out.array = std::move(arr);
    return out;
}

void checkPointsBuffer(const py::array& array, std::size_t rows, std::size_t columns) {
    std::size_t total = 0;
    // The product must not wrap before the size comparison below; for example, rows 3 and columns
    // 2 give total 6, which must equal the array's element count.
    if (__builtin_mul_overflow(rows, columns, &total)) {
        throw std::invalid_argument(std::string("points") + " shape overflows size_t");
    }
    if (static_cast<std::size_t>(array.size()) != total) {
        throw std::invalid_argument("points size must equal rows * dimension");
    }
    const auto* data = static_cast<const double*>(array.data());
    // Branch-free scan first; the rare failure is then located in order.
    bool all_finite = true;
    constexpr double kMax = std::numeric_limits<double>::max();
    // fabs(x) <= DBL_MAX is false for both infinities and for NaN, since any comparison with NaN
    // is false. The &= keeps the loop branch-free, so the whole buffer is scanned even after a bad
    // value.
    for (std::size_t i = 0; i < total; ++i) all_finite &= std::fabs(data[i]) <= kMax;
    if (!all_finite) throw std::invalid_argument("points contain NaN or infinite values");
}

py::dict persistenceResultToDict(const kelvo::persistence::PersistenceResult& result) {
    const std::size_t n = result.pairs.size();
    py::list pairs(n);
    for (std::size_t i = 0; i < n; ++i) {
        const kelvo::Pair& p = result.pairs[i];
        PyObject* tuple = PyTuple_New(3);
        if (tuple == nullptr) throw py::error_already_set();
        // guard owns the tuple from creation, so a throw from a failed float or int below releases
        // the tuple and the items already stored in it.
        py::object guard = py::reinterpret_steal<py::object>(tuple);
        PyObject* birth = PyFloat_FromDouble(p.birth);
        if (birth == nullptr) throw py::error_already_set();
        // PyTuple_SET_ITEM steals the new reference, so a successful store needs no decref.
        PyTuple_SET_ITEM(tuple, 0, birth);
        PyObject* death = PyFloat_FromDouble(p.death);
        if (death == nullptr) throw py::error_already_set();
        PyTuple_SET_ITEM(tuple, 1, death);
        PyObject* dim = PyLong_FromLong(static_cast<long>(p.dimension));
        if (dim == nullptr) throw py::error_already_set();
        PyTuple_SET_ITEM(tuple, 2, dim);
        // guard.release hands its reference to the list slot, which PyList_SET_ITEM steals; the
        // slots are filled in order from 0 to n - 1.
        PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(i), guard.release().ptr());
    }

    py::list betti(result.betti_numbers.size());
    for (std::size_t k = 0; k < result.betti_numbers.size(); ++k) {
        betti[k] = py::int_(static_cast<std::uint64_t>(result.betti_numbers[k]));
    }

    py::dict diagnostics;
    diagnostics["elapsed_ms"] = py::float_(result.elapsed_ms);
    diagnostics["operations"] = py::int_(result.operations);
    diagnostics["pairs"] = py::int_(result.pair_count);
    diagnostics["memory_bytes"] = py::int_(result.memory_bytes);
    // backend and mode are stored as their int32 enum values, not as PersistenceBackend or
    // PersistenceMode objects.
    diagnostics["backend"] = py::int_(static_cast<std::int32_t>(result.backend));
    diagnostics["mode"] = py::int_(static_cast<std::int32_t>(result.mode));
    diagnostics["approximation_applied"] = py::bool_(result.approximation_applied);
    diagnostics["approximation_tolerance"] = py::float_(result.approximation_tolerance);

    // Insertion order gives the documented key order: pairs, betti_numbers, diagnostics.
    py::dict out;
    out["pairs"] = std::move(pairs);
    out["betti_numbers"] = std::move(betti);
    out["diagnostics"] = std::move(diagnostics);
    return out;
}

}  // namespace kelvo::bindings::core
