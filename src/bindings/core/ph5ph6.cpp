// The PH5/PH6 engine classes: PH5PH6Config, PH5PH6Metrics, PH5PH6Engine.
#include "bindings/core/registrations.hpp"

namespace kelvo::bindings::core {

void register_ph5ph6(pybind11::module_& /*m*/) {}

}  // namespace kelvo::bindings::core
