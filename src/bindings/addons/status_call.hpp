#pragma once
// Status codes for native callers that cannot take C++ exceptions.
//
//   0  the call returned normally
//   1  it threw std::invalid_argument, std::length_error or std::out_of_range
//      (or a type derived from one of them)
//   2  it threw std::bad_alloc (or a derived type)
//   3  it threw any other std::exception
//   4  it threw something not derived from std::exception
//
// The exception's text is discarded.  A thread-cancellation unwind
// (abi::__forced_unwind, raised by pthread_cancel and pthread_exit) is not an
// error of the call: it is passed on, so the thread still ends as asked
// instead of the runtime aborting the process over a swallowed unwind.
#include <cxxabi.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace kelvo::bindings::addons {

/// Status of the exception being handled; call only inside a catch handler
/// of a std::exception.  Dynamic type tests in the order of the table above.
inline int statusFromCurrentException() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
            dynamic_cast<const std::length_error*>(&e) != nullptr ||
            dynamic_cast<const std::out_of_range*>(&e) != nullptr) {
            return 1;
        }
        if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
            return 2;
        }
        return 3;
    } catch (...) {
        return 4;
    }
}

/// Runs `call()` and returns its status; no exception leaves, except a
/// thread-cancellation unwind.  (The unwind carries no C++ object: its
/// handler binds a null reference by design, which the undefined-behaviour
/// sanitizer must not report; the called code keeps its own checks.)
template <typename Call>
__attribute__((no_sanitize_undefined)) int callWithStatus(Call&& call) {
    try {
        std::forward<Call>(call)();
        return 0;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception&) {
        return statusFromCurrentException();
    } catch (...) {
        return 4;
    }
}

}  // namespace kelvo::bindings::addons
