#include "bindings/mapper/registrations.hpp"

namespace kelvo::bindings::mapper {

void bind_module_functions(pybind11::module_& /*m*/) {}

}  // namespace kelvo::bindings::mapper
