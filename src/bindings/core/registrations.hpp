#pragma once
#include <pybind11/pybind11.h>

namespace kelvo::bindings::core {

// The module body calls these in this order, after the module docstring and
// the environment step; each registers its objects in the module's fixed
// order.

/// PersistenceMode, PersistenceBackend (members exported to the module),
/// PersistenceOptions, then compute_persistence, compute_persistence_ph4,
/// compute_persistence_ph5, compute_persistence_ph6 and
/// compute_persistence_cohomology.
void register_persistence_api(pybind11::module_& m);

/// update_persistence (event streams).  Needs PersistenceOptions registered.
void register_event_streams(pybind11::module_& m);

/// PH5PH6Config, PH5PH6Metrics and PH5PH6Engine.
void register_ph5ph6(pybind11::module_& m);

/// determinism_seed, the last object of the module.
void register_determinism_seed(pybind11::module_& m);

}  // namespace kelvo::bindings::core
