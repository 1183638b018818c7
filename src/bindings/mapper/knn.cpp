#include "bindings/mapper/registrations.hpp"

namespace kelvo::bindings::mapper {

void bind_knn_computers(pybind11::module_& /*m*/) {}

}  // namespace kelvo::bindings::mapper
