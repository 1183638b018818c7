#pragma once
// pybind11's conversions of standard containers (pybind11/stl.h), with
// results that run out of memory raising MemoryError.
//
// pybind11 reports a result that it could not build for lack of memory in two
// ways that hide the cause, both with Python's MemoryError already pending:
//   * a list, tuple, dict, str or bytes object it cannot allocate throws a
//     C++ runtime error ("Could not allocate list object!"), which would
//     reach Python as RuntimeError;
//   * an element it cannot create makes the container's conversion return
//     nothing, which the call reports as TypeError "Unable to convert
//     function return value to a Python type!".
// Here:
//   * `keep_pending_memory_error`, the first exception translator of every
//     module (KELVO_MODULE installs it), leaves a pending MemoryError in
//     place of any C++ exception thrown after it;
//   * a std::vector result whose element fails raises the pending error, and
//     a vector nested in another one passes it on.
// Only the outcome of a failed conversion changes; results that convert are
// the same objects as before.
//
// Every binding source includes this header instead of pybind11/stl.h, so that
// all of them convert vectors the same way (a test refuses a binding
// source that includes pybind11/stl.h itself).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace kelvo::bindings {

/// Installs, for the module being defined, the exception translator that
/// leaves a pending MemoryError as the call's outcome whatever C++ exception
/// followed it; every other exception goes on to the standard translation.
inline void keep_pending_memory_error() {
    pybind11::register_local_exception_translator([](std::exception_ptr error) {
        if (!error) return;
        if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) return;
        std::rethrow_exception(error);
    });
}

}  // namespace kelvo::bindings

namespace pybind11::detail {

/// std::vector as pybind11 converts it, except that a result whose element
/// cannot be converted raises the pending Python error instead of returning
/// nothing.
template <typename Value>
struct type_caster<std::vector<Value, std::allocator<Value>>> : list_caster<std::vector<Value>, Value> {
    using Base = list_caster<std::vector<Value>, Value>;
    using Base::cast;

    template <typename T>
    static handle cast(T&& src, return_value_policy policy, handle parent) {
        handle out = Base::cast(std::forward<T>(src), policy, parent);
        if (!out && PyErr_Occurred() != nullptr) throw error_already_set();
        return out;
    }
};

}  // namespace pybind11::detail
