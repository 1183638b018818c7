#include "bindings/addons/registrations.hpp"

namespace kelvo::bindings::addons {

void register_algorithms(pybind11::module_& /*m*/) {}

}  // namespace kelvo::bindings::addons
