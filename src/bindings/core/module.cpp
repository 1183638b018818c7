// tarsel_core: persistent homology from Python.
#include <cstdlib>
#include <iostream>

#include "bindings/common/module_startup.hpp"
#include "bindings/core/registrations.hpp"

namespace py = pybind11;

KELVO_MODULE(tarsel_core, m) {
    m.doc() = "Kelvo persistence bindings";
    // Set once per process, before anything is registered.  Nothing in the
    // system reads it; it is kept for callers that pair this module with
    // GPU libraries expecting a deterministic workspace configuration.
    ::setenv("CUBLAS_WORKSPACE_CONFIG", ":4096:8", 1);
    // Registration order is part of the module's surface.
    kelvo::bindings::core::register_persistence_api(m);   // enums, options, point-cloud functions
    kelvo::bindings::core::register_event_streams(m);     // update_persistence
    kelvo::bindings::core::register_ph5ph6(m);            // PH5PH6Config, PH5PH6Metrics, PH5PH6Engine
    kelvo::bindings::core::register_determinism_seed(m);  // determinism_seed
}
