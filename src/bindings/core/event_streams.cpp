// update_persistence: persistence of complexes built from add/remove events.
#include "bindings/core/registrations.hpp"

namespace kelvo::bindings::core {

void register_event_streams(pybind11::module_& /*m*/) {}

}  // namespace kelvo::bindings::core
