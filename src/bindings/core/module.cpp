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
    kelvo::bindings::core::register_persistence_api(m);
}
