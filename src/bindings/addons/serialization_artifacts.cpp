// kelvo_addons.serialization: PH5/PH6 artifact metadata, compact summaries,
// the artifact serializer, the artifact-type registry and the migrator.
#include "bindings/addons/serialization_artifacts.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/addons/serialization_common.hpp"
#include "bindings/common/containers.hpp"
#include "bindings/common/error_text.hpp"
#include "serialization/artifacts/artifact_metadata.hpp"
#include "serialization/artifacts/compact_summary.hpp"
#include "serialization/artifacts/schema_migrator.hpp"
#include "serialization/artifacts/schema_registry.hpp"
#include "serialization/artifacts/schema_serializer.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

namespace {

namespace ser = kelvo::serialization;
using kelvo::summary::CompactEntry;
using kelvo::summary::CompactPair;
using kelvo::summary::CompactSummary;
using HighDimExtension = CompactSummary::HighDimExtension;
using ser::PH5PH6ArtifactMetadata;
using ser::SerializationContext;

using PairTuple = std::tuple<float, float, std::uint8_t, float>;
using EntryTuple = std::tuple<float, std::uint16_t>;

// ---------------------------------------------------------------- list fields
//
// A list property reads the counted (or fixed) elements as a new list and is
// replaced whole on assignment; a list that is too long, or not of the fixed
// length, raises ValueError before anything changes.

void requireAtMost(std::size_t size, std::size_t capacity, const char* name) {
    // Raises std::invalid_argument, which pybind11 turns into ValueError. For example,
    // requireAtMost(5, 4, "pairs") gives "pairs holds at most 4 elements".
    if (size > capacity) {
        throw std::invalid_argument(std::string(name) + " holds at most " + std::to_string(capacity) + " elements");
    }
}

// Used for fixed-length arrays, where both shorter and longer lists are rejected. For example, a
// 3-element list for an array of 4 fails with "... needs exactly 4 elements".
void requireExactly(std::size_t size, std::size_t length, const char* name) {
    if (size != length) {
        throw std::invalid_argument(std::string(name) + " needs exactly " + std::to_string(length) + " elements");
    }
}

// Copies the first count elements of a fixed array into a vector, clamping count to N.
template <typename T, std::size_t N>
std::vector<T> head(const std::array<T, N>& values, std::size_t count) {
    // The clamp keeps a stored count larger than the array from reading past its end. With N = 8,
    // a count of 10 yields 8 elements and a count of 3 yields 3.
    return std::vector<T>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(count, N)));
}

/// A counted array property: `values` holds at most N elements, `count`
/// tells how many are meaningful.
template <typename Owner, typename T, std::size_t N>
void addCountedList(py::class_<Owner>& cls, const char* name, std::array<T, N> Owner::*values,
                    std::uint8_t Owner::*count) {
    // The member pointers and the name pointer are captured by value. name must outlive the
    // binding, which holds for the string literals passed in this file.
    cls.def_property(
        name, [values, count](const Owner& self) { return head(self.*values, self.*count); },
        [values, count, name](Owner& self, const std::vector<T>& given) {
            // For example, for a 16-slot array, assigning 17 values raises before the copy, so the
            // old values and count stay as they were.
            requireAtMost(given.size(), N, name);
            // Slots beyond given.size() keep their old contents. If 5 values were stored and 2 are
            // assigned, slots 2 to 4 are unchanged, but the count of 2 hides them from the getter.
            std::copy(given.begin(), given.end(), (self.*values).begin());
            self.*count = static_cast<std::uint8_t>(given.size());
        });
}

/// A fixed-length array property.
template <typename Owner, typename T, std::size_t N>
void addFixedList(py::class_<Owner>& cls, const char* name, std::array<T, N> Owner::*values) {
    // The getter always returns all N elements; there is no count to limit it.
    cls.def_property(
        name, [values](const Owner& self) { return std::vector<T>((self.*values).begin(), (self.*values).end()); },
        [values, name](Owner& self, const std::vector<T>& given) {
            // Checking first means a wrong-length list leaves every element untouched.
            requireExactly(given.size(), N, name);
            std::copy(given.begin(), given.end(), (self.*values).begin());
        });
}

// The metadata record is bound with plain read-write fields plus its own byte and string
// conversions.
void registerArtifactMetadata(py::module_& m) {
    py::class_<PH5PH6ArtifactMetadata>(m, "PH5PH6ArtifactMetadata")
        .def(py::init<>())
        .def("serialize_metadata", &PH5PH6ArtifactMetadata::serializeMetadata, "Serialize metadata to bytes")
        .def(
            "deserialize_metadata",
            [](PH5PH6ArtifactMetadata& self, const py::bytes& data) {
                // The bytes are copied into a vector and decoded into this object. Whatever
                // deserializeMetadata returns is passed back to Python unchanged.
                return self.deserializeMetadata(bytesVector(data));
            },
            "Deserialize metadata from bytes", py::arg("data").none(false))
        .def("to_string", &PH5PH6ArtifactMetadata::toString, "Serialize metadata to string")
        .def_readwrite("schema_version", &PH5PH6ArtifactMetadata::schema_version)
        .def_readwrite("artifact_type", &PH5PH6ArtifactMetadata::artifact_type)
        .def_readwrite("algorithm_variant", &PH5PH6ArtifactMetadata::algorithm_variant)
        .def_readwrite("has_highdim_extension", &PH5PH6ArtifactMetadata::has_highdim_extension)
        .def_readwrite("max_supported_dimension", &PH5PH6ArtifactMetadata::max_supported_dimension)
        .def_readwrite("extension_fields", &PH5PH6ArtifactMetadata::extension_fields)
        .def_readwrite("min_compatible_version", &PH5PH6ArtifactMetadata::min_compatible_version)
        .def_readwrite("deprecated_fields", &PH5PH6ArtifactMetadata::deprecated_fields)
        .def_readwrite("new_fields", &PH5PH6ArtifactMetadata::new_fields);
}

void registerCompactSummary(py::module_& m) {
    // Both classes exist before any member is added, so every signature names them.
    py::class_<CompactSummary> summary(m, "CompactSummary");
    py::class_<HighDimExtension> extension(m, "HighDimExtension");

    summary.def(py::init<>());
    // Each pair crosses into Python as a tuple (birth, death, dimension, persistence), and the
    // setter expects the same order.
    summary.def_property(
        "pairs",
        [](const CompactSummary& self) {
            std::vector<PairTuple> out;
            // Only the first pairCount() slots are read, so stale slots past the count never
            // appear in the list.
            for (std::size_t i = 0; i < self.pairCount(); ++i) {
                const CompactPair& p = self.pairs[i];
                out.emplace_back(p.birth, p.death, p.dimension, p.persistence);
            }
            return out;
        },
        [](CompactSummary& self, const std::vector<PairTuple>& given) {
            requireAtMost(given.size(), CompactSummary::kMaxPairs, "pairs");
            for (std::size_t i = 0; i < given.size(); ++i) {
                // persistence is stored as given and not recomputed from birth and death.
                // Assigning [(0.0, 1.5, 0, 9.0)] stores 9.0 and sets num_pairs to 1.
                const auto& [birth, death, dimension, persistence] = given[i];
                self.pairs[i] = CompactPair{birth, death, dimension, persistence};
            }
            // As with the counted lists, slots after the new count keep their old pairs.
            self.num_pairs = static_cast<std::uint8_t>(given.size());
        });
    addCountedList(summary, "betti_numbers", &CompactSummary::betti_numbers, &CompactSummary::num_betti);
    // Entries are tuples (value, key), with the float first and the 16-bit key second; the setter
    // uses the same order.
    summary.def_property(
        "entries",
        [](const CompactSummary& self) {
            std::vector<EntryTuple> out;
            for (std::size_t i = 0; i < self.entryCount(); ++i)
                out.emplace_back(self.entries[i].value, self.entries[i].key);
            return out;
        },
        [](CompactSummary& self, const std::vector<EntryTuple>& given) {
            requireAtMost(given.size(), CompactSummary::kMaxEntries, "entries");
            for (std::size_t i = 0; i < given.size(); ++i) {
                // pybind11 rejects a key outside the uint16 range with TypeError before this
                // setter runs, so nothing is changed.
                self.entries[i] = CompactEntry{std::get<0>(given[i]), std::get<1>(given[i])};
            }
            self.num_entries = static_cast<std::uint8_t>(given.size());
        });
    addFixedList(summary, "real_values", &CompactSummary::real_values);
    addFixedList(summary, "u64_values", &CompactSummary::u64_values);
    // highdim_extension is a def_readwrite of a class type, so pybind11 returns a reference tied
    // to the summary. Changing its fields changes the summary in place, unlike the list
    // properties. has_highdim_extension is a separate flag, and nothing here ties it to the
    // extension's contents.
    summary.def_readwrite("u32_value", &CompactSummary::u32_value)
        .def_readwrite("u16_value", &CompactSummary::u16_value)
        .def_readwrite("trailing_real", &CompactSummary::trailing_real)
        .def_readwrite("has_highdim_extension", &CompactSummary::has_highdim_extension)
        .def_readwrite("highdim_extension", &CompactSummary::highdim_extension);

    extension.def(py::init<>());
    addCountedList(extension, "highdim_betti", &HighDimExtension::highdim_betti, &HighDimExtension::num_highdim_betti);
    // The setter takes a list of groups: exactly kDimensions groups, each holding 4 floats.
    extension.def_property(
        "lifetime_stats",
        [](const HighDimExtension& self) {
            std::vector<std::vector<float>> out;
            for (const auto& group : self.lifetime_stats) out.emplace_back(group.begin(), group.end());
            return out;
        },
        [](HighDimExtension& self, const std::vector<std::vector<float>>& given) {
            requireExactly(given.size(), HighDimExtension::kDimensions, "lifetime_stats");
            // Every group is checked before any is copied. If the third group has 3 floats, the
            // first two groups are left unchanged as well.
            for (const auto& group : given) requireExactly(group.size(), 4, "each lifetime_stats group");
            for (std::size_t d = 0; d < given.size(); ++d) {
                std::copy(given[d].begin(), given[d].end(), self.lifetime_stats[d].begin());
            }
        });
    // dimension_complexity, dimension_aux and aux_reals are fixed-length, so each must be assigned
    // a list of its exact array length.
    addFixedList(extension, "dimension_complexity", &HighDimExtension::dimension_complexity);
    addFixedList(extension, "dimension_aux", &HighDimExtension::dimension_aux);
    extension.def_readwrite("aux_flag", &HighDimExtension::aux_flag)
        .def_readwrite("aux_byte", &HighDimExtension::aux_byte)
        .def_readwrite("aux_u32", &HighDimExtension::aux_u32);
    addFixedList(extension, "aux_reals", &HighDimExtension::aux_reals);
}

// A shared tail for PH5PH6 byte results. It checks the result with the given prefix and only then
// converts the value to bytes.
py::bytes bytesOrRaise(const ser::BytesResult& result, const char* prefix) {
    throwIfFailed(result, prefix);
    return toPyBytes(result.value());
}

void registerSchemaSerializer(py::module_& m) {
    using ser::PH5PH6SchemaSerializer;
    // Uses the same smart-holder declaration and base-interface calls as the framed serializers.
    // It adds the artifact-specific methods, each with its own failure prefix.
    py::classh<PH5PH6SchemaSerializer>(m, "PH5PH6SchemaSerializer")
        .def(py::init<>())
        .def(
            "serialize",
            [](PH5PH6SchemaSerializer& self, const PayloadBytes& data, const SerializationContext& context) {
                const std::string_view view = payloadView(data, "serialize");
                // The result goes straight into bytesOrRaise, so a failure raises with the "PH5PH6
                // serialization failed: " prefix.
                return bytesOrRaise(static_cast<ser::Serializer&>(self).serialize(view.data(), view.size(), context),
                                    "PH5PH6 serialization failed: ");
            },
            "Serialize data using PH5PH6 schema", py::arg("data").none(false), py::arg("context").none(false))
        .def(
            "deserialize",
            [](PH5PH6SchemaSerializer& self, const py::bytes& data, const SerializationContext& context) {
                return bytesOrRaise(static_cast<ser::Serializer&>(self).deserialize(bytesVector(data), context),
                                    "PH5PH6 deserialization failed: ");
            },
            "Deserialize data using PH5PH6 schema", py::arg("data").none(false), py::arg("context").none(false))
        .def(
            "serialize_ph5_artifact",
            [](PH5PH6SchemaSerializer& self, const PayloadBytes& data, const PH5PH6ArtifactMetadata& metadata,
               const SerializationContext& context) {
                // The PH5 and PH6 paths differ only in the serializer method and the prefix. Both
                // read the raw payload through payloadView.
                const std::string_view view = payloadView(data, "serialize_ph5_artifact");
                return bytesOrRaise(self.serializePh5Artifact(view.data(), view.size(), metadata, context),
                                    "PH5 artifact serialization failed: ");
            },
            "Serialize a PH5 artifact", py::arg("data").none(false), py::arg("artifact_metadata").none(false),
            py::arg("context").none(false))
        .def(
            "serialize_ph6_artifact",
            [](PH5PH6SchemaSerializer& self, const PayloadBytes& data, const PH5PH6ArtifactMetadata& metadata,
               const SerializationContext& context) {
                const std::string_view view = payloadView(data, "serialize_ph6_artifact");
                return bytesOrRaise(self.serializePh6Artifact(view.data(), view.size(), metadata, context),
                                    "PH6 artifact serialization failed: ");
            },
            "Serialize a PH6 artifact", py::arg("data").none(false), py::arg("artifact_metadata").none(false),
            py::arg("context").none(false))
        .def(
            "serialize_compact_summary",
            [](PH5PH6SchemaSerializer& self, const CompactSummary& summary, const PH5PH6ArtifactMetadata& metadata,
               const SerializationContext& context) {
                // The summary is passed as the C++ object itself; no byte buffer is built on the
                // Python side.
                return bytesOrRaise(self.serializeCompactSummary(summary, metadata, context),
                                    "CompactSummary serialization failed: ");
            },
            "Serialize a CompactSummary as a PH5/PH6 artifact", py::arg("summary").none(false),
            py::arg("artifact_metadata").none(false), py::arg("context").none(false))
        .def(
            "deserialize_compact_summary",
            [](PH5PH6SchemaSerializer& self, const py::bytes& data, const SerializationContext& context) {
                // This result carries a CompactSummary, not bytes, so bytesOrRaise does not apply.
                ser::CompactSummaryResult result = self.deserializeCompactSummary(bytesVector(data), context);
                throwIfFailed(result, "CompactSummary deserialization failed: ");
                // The summary is moved out of the result, and Python receives it as a new
                // CompactSummary object.
                return std::move(result).value();
            },
            "Deserialize a CompactSummary from bytes", py::arg("data").none(false), py::arg("context").none(false))
        .def("is_version_compatible", &PH5PH6SchemaSerializer::isVersionCompatible,
             "Check if a schema version is compatible", py::arg("version").none(false))
        .def("get_min_compatible_version", &PH5PH6SchemaSerializer::getMinCompatibleVersion,
             "Get the minimum compatible schema version")
        .def("get_schema_version", &PH5PH6SchemaSerializer::getSchemaVersion, "Get the schema version")
        .def(
            "get_format_name",
            [](const PH5PH6SchemaSerializer& self) {
                return static_cast<const ser::Serializer&>(self).getFormatName();
            },
            "Get the format name");

    // Finds the class that register_serialization created, so this must run after it; m.attr fails
    // if SerializationManager is absent. The borrowed handle adds the PH5PH6 registration to that
    // same Python class.
    auto manager = py::reinterpret_borrow<ManagerClass>(m.attr("SerializationManager"));
    addSerializerRegistration<PH5PH6SchemaSerializer>(manager);
}

void registerRegistry(py::module_& m) {
    using ser::PH5PH6SchemaRegistry;
    // The registry binds its member functions directly, except for create_compatible_serializer,
    // which needs its base-class result converted.
    py::class_<PH5PH6SchemaRegistry>(m, "PH5PH6SchemaRegistry")
        .def(py::init<>())
        .def("register_artifact_type", &PH5PH6SchemaRegistry::registerArtifactType,
             "Register an artifact type with metadata", py::arg("artifact_type"), py::arg("metadata").none(false))
        .def("unregister_artifact_type", &PH5PH6SchemaRegistry::unregisterArtifactType, "Unregister an artifact type",
             py::arg("artifact_type"))
        .def("negotiate_version", &PH5PH6SchemaRegistry::negotiateVersion,
             "Negotiate schema version for an artifact type", py::arg("artifact_type"),
             py::arg("requested_version").none(false))
        .def("get_artifact_metadata", &PH5PH6SchemaRegistry::getArtifactMetadata, "Get metadata for an artifact type",
             py::arg("artifact_type"))
        .def("get_registered_artifact_types", &PH5PH6SchemaRegistry::getRegisteredArtifactTypes,
             "Get all registered artifact type names")
        .def("is_artifact_supported", &PH5PH6SchemaRegistry::isArtifactSupported,
             "Check if an artifact type supports a schema version", py::arg("artifact_type"),
             py::arg("version").none(false))
        .def("create_serializer", &PH5PH6SchemaRegistry::createSerializer, "Create a PH5PH6SchemaSerializer instance")
        .def(
            "create_compatible_serializer",
            [](const PH5PH6SchemaRegistry& self) {
                // The factory returns a base-class pointer. dynamic_cast checks whether it is
                // actually a PH5PH6SchemaSerializer.
                std::unique_ptr<ser::Serializer> created = self.createCompatibleSerializer();
                // Handed out under the Python class of its run-time type.
                std::unique_ptr<ser::PH5PH6SchemaSerializer> typed;
                if (auto* p = dynamic_cast<ser::PH5PH6SchemaSerializer*>(created.get())) {
                    // Ownership is released from created before typed takes the pointer, so the
                    // object has exactly one owner and is deleted once.
                    created.release();
                    typed.reset(p);
                }
                // If the cast failed, typed is empty and created deletes the object at scope end.
                // Python then receives None.
                return typed;
            },
            "Create a compatible Serializer instance");
}

// Migration results carry a success flag and an error_message rather than the result type used
// elsewhere. This helper raises RuntimeError with "Migration failed: " in front of the message.
py::tuple migrationOrRaise(const ser::PH5PH6MigrationResult& result) {
    if (!result.success) throw std::runtime_error("Migration failed: " + result.error_message);
    // On success Python receives a 2-tuple: the migrated data as bytes, and the resulting
    // metadata.
    return py::make_tuple(toPyBytes(result.migrated_data), result.metadata);
}

void registerMigrator(py::module_& m) {
    using ser::PH5PH6SchemaMigrator;
    // The class has no constructor binding; all four methods are static and take bytes.
    py::class_<PH5PH6SchemaMigrator>(m, "PH5PH6SchemaMigrator")
        .def_static(
            "migrate_to_extended",
            [](const py::bytes& data, const SerializationContext& context) {
                return migrationOrRaise(PH5PH6SchemaMigrator::migrateToExtended(bytesVector(data), context));
            },
            "Migrate data to extended format (returns (migrated_data, metadata))", py::arg("data").none(false),
            py::arg("context").none(false))
        .def_static(
            "migrate_with_extension",
            [](const py::bytes& data, const PH5PH6ArtifactMetadata& metadata, const SerializationContext& context) {
                return migrationOrRaise(
                    PH5PH6SchemaMigrator::migrateWithExtension(bytesVector(data), metadata, context));
            },
            "Migrate data with extension (returns (migrated_data, metadata))", py::arg("data").none(false),
            py::arg("extension_metadata").none(false), py::arg("context").none(false))
        .def_static(
            "validate_data",
            [](const py::bytes& data) { return PH5PH6SchemaMigrator::validateData(bytesVector(data)); },
            "Validate PH5/PH6 data integrity", py::arg("data").none(false))
        .def_static(
            "validate_extended_data",
            [](const py::bytes& data, const PH5PH6ArtifactMetadata& expected) {
                // The validation methods never raise on bad data; they return whatever the C++
                // check returns.
                return PH5PH6SchemaMigrator::validateExtendedData(bytesVector(data), expected);
            },
            "Validate extended PH5/PH6 data integrity", py::arg("data").none(false),
            py::arg("expected_metadata").none(false));
}

}  // namespace

// The metadata and summary types are registered before the serializer whose signatures use them.
// The serializer is registered before the registry, whose create_serializer returns it.
void register_serialization_artifacts(py::module_& m) {
    registerArtifactMetadata(m);
    registerCompactSummary(m);
    registerSchemaSerializer(m);
    registerRegistry(m);
    registerMigrator(m);
}

}  // namespace kelvo::bindings::addons
