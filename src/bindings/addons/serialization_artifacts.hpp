#pragma once
// Registration of the PH5/PH6 artifact classes of kelvo_addons.serialization.
#include <pybind11/pybind11.h>

namespace kelvo::bindings::addons {

/// Adds, in this order, PH5PH6ArtifactMetadata, CompactSummary,
/// HighDimExtension, PH5PH6SchemaSerializer (also accepted by
/// SerializationManager.register_serializer), PH5PH6SchemaRegistry and
/// PH5PH6SchemaMigrator.  Runs after the module function migrate_schema.
void register_serialization_artifacts(pybind11::module_& m);

}  // namespace kelvo::bindings::addons
