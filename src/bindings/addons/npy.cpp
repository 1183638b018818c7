#include "bindings/addons/registrations.hpp"

namespace kelvo::bindings::addons {

void register_npy(pybind11::module_& /*m*/) {}

}  // namespace kelvo::bindings::addons
