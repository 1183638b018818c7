#include "bindings/mapper/registrations.hpp"

namespace kelvo::bindings::mapper {

void bind_diagram_convs(pybind11::module_& /*m*/) {}

}  // namespace kelvo::bindings::mapper
