#include "bindings/core/registrations.hpp"

namespace kelvo::bindings::core {

void register_persistence_api(pybind11::module_& /*m*/) {}

}  // namespace kelvo::bindings::core
