#pragma once
#include <pybind11/pybind11.h>

namespace kelvo::bindings::core {

/// Registers everything after the module docstring and the environment step,
/// in the module's fixed order.
void register_persistence_api(pybind11::module_& m);

}  // namespace kelvo::bindings::core
