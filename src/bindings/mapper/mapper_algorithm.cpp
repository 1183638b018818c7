#include "bindings/mapper/registrations.hpp"

namespace kelvo::bindings::mapper {

void bind_mapper_algorithms(pybind11::module_& /*m*/) {}

}  // namespace kelvo::bindings::mapper
