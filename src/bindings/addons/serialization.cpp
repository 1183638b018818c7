// kelvo_addons.serialization: schema versions, contexts, version
// negotiation, the framed serializers and the process-wide manager.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/addons/registrations.hpp"
#include "bindings/addons/serialization_artifacts.hpp"
#include "bindings/addons/serialization_common.hpp"
#include "bindings/common/containers.hpp"
#include "bindings/common/error_text.hpp"
#include "bindings/common/paths.hpp"
#include "serialization/core/framed_serializers.hpp"
#include "serialization/core/serialization_manager.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

namespace {

namespace ser = kelvo::serialization;
using ser::Bytes;
using ser::SchemaMetadata;
using ser::SchemaVersion;
using ser::SerializationContext;
using ser::SerializationFormat;

// Registers the value types that later signatures refer to. SchemaVersion and SerializationFormat
// must be registered before SerializationContext, because pybind11 converts the default arguments
// there to Python objects when the method is defined.
void registerSchemaRecords(py::module_& m) {
    // With the defaults below, calling SchemaVersion() from Python builds 1.0.0, and
    // SchemaVersion(2) builds 2.0.0. The comparisons are delegated to the C++ operators. There is
    // no __gt__, so for a > b Python falls back to the reflected b.__lt__(a).
    py::class_<SchemaVersion>(m, "SchemaVersion")
        .def(py::init<std::uint32_t, std::uint32_t, std::uint32_t>(), "Create a schema version (major.minor.patch)",
             py::arg("major") = 1, py::arg("minor") = 0, py::arg("patch") = 0)
        .def_readwrite("major", &SchemaVersion::major)
        .def_readwrite("minor", &SchemaVersion::minor)
        .def_readwrite("patch", &SchemaVersion::patch)
        .def("to_string", &SchemaVersion::toString, "Format as 'major.minor.patch' string")
        .def("is_compatible_with", &SchemaVersion::isCompatibleWith, "Check if this version is compatible with another",
             py::arg("other").none(false))
        // Plain methods (not operators): another type raises TypeError instead
        // of falling back to NotImplemented; __eq__ without a hash makes the
        // class unhashable.
        .def(
            "__eq__", [](const SchemaVersion& a, const SchemaVersion& b) { return a == b; },
            py::arg("other").none(false))
        .def(
            "__lt__", [](const SchemaVersion& a, const SchemaVersion& b) { return a < b; },
            py::arg("other").none(false))
        .def(
            "__le__", [](const SchemaVersion& a, const SchemaVersion& b) { return a <= b; },
            py::arg("other").none(false))
        .def(
            "__ge__", [](const SchemaVersion& a, const SchemaVersion& b) { return a >= b; },
            py::arg("other").none(false))
        .def_static(
            "from_string", [](const std::string& text) { return SchemaVersion::fromString(text); },
            "Parse a 'major.minor.patch' string into a SchemaVersion", py::arg("version_str"))
        .def("__repr__", [](const SchemaVersion& v) { return "SchemaVersion(" + v.toString() + ")"; });

    // The version, the compatible-version bounds and the custom fields are plain read-write
    // attributes. is_version_compatible and the to_string/to_map conversions are left entirely to
    // the C++ SchemaMetadata.
    py::class_<SchemaMetadata>(m, "SchemaMetadata")
        .def(py::init<>())
        .def_readwrite("version", &SchemaMetadata::version)
        .def_readwrite("min_compatible_version", &SchemaMetadata::min_compatible_version)
        .def_readwrite("max_compatible_version", &SchemaMetadata::max_compatible_version)
        .def_readwrite("schema_name", &SchemaMetadata::schema_name)
        .def_readwrite("description", &SchemaMetadata::description)
        .def_readwrite("custom_fields", &SchemaMetadata::custom_fields)
        .def("is_version_compatible", &SchemaMetadata::isVersionCompatible,
             "Check if a version is compatible with this schema", py::arg("check_version").none(false))
        .def("to_string", &SchemaMetadata::toString, "Serialize metadata to string")
        .def("to_map", &SchemaMetadata::toMap, "Convert metadata to a string map");

    // export_values also places FLATBUFFERS, ARROW, JSON, BINARY and PROTOBUF directly in the
    // submodule, so they can be used without the SerializationFormat prefix.
    py::enum_<SerializationFormat>(m, "SerializationFormat")
        .value("FLATBUFFERS", SerializationFormat::FLATBUFFERS)
        .value("ARROW", SerializationFormat::ARROW)
        .value("JSON", SerializationFormat::JSON)
        .value("BINARY", SerializationFormat::BINARY)
        .value("PROTOBUF", SerializationFormat::PROTOBUF)
        .export_values();

    // Both defaults are evaluated once, at definition time, so they depend on SerializationFormat
    // and SchemaVersion already being bound above. Passing None for either argument raises
    // TypeError instead of using the default.
    py::class_<SerializationContext>(m, "SerializationContext")
        .def(py::init<SerializationFormat, const SchemaVersion&>(), "Create a serialization context",
             py::arg("format").none(false) = SerializationFormat::FLATBUFFERS,
             py::arg("version").none(false) = SchemaVersion())
        .def_readwrite("format", &SerializationContext::format)
        .def_readwrite("schema_version", &SerializationContext::schema_version)
        .def_readwrite("options", &SerializationContext::options);

    using ser::errors::SerializationErrorCode;
    // As with SerializationFormat, export_values puts each error code into the submodule namespace
    // next to the format names.
    py::enum_<SerializationErrorCode>(m, "SerializationErrorCode")
        .value("SUCCESS", SerializationErrorCode::SUCCESS)
        .value("INCOMPATIBLE_SCHEMA_VERSION", SerializationErrorCode::INCOMPATIBLE_SCHEMA_VERSION)
        .value("UNSUPPORTED_SCHEMA_VERSION", SerializationErrorCode::UNSUPPORTED_SCHEMA_VERSION)
        .value("SCHEMA_VERSION_NEGOTIATION_FAILED", SerializationErrorCode::SCHEMA_VERSION_NEGOTIATION_FAILED)
        .value("SCHEMA_NOT_FOUND", SerializationErrorCode::SCHEMA_NOT_FOUND)
        .value("UNSUPPORTED_SERIALIZATION_FORMAT", SerializationErrorCode::UNSUPPORTED_SERIALIZATION_FORMAT)
        .value("SERIALIZATION_FORMAT_MISMATCH", SerializationErrorCode::SERIALIZATION_FORMAT_MISMATCH)
        .value("INVALID_SERIALIZATION_DATA", SerializationErrorCode::INVALID_SERIALIZATION_DATA)
        .value("DESERIALIZATION_FAILED", SerializationErrorCode::DESERIALIZATION_FAILED)
        .value("METADATA_MISSING", SerializationErrorCode::METADATA_MISSING)
        .export_values();
}

// Binds the negotiation result record and the standalone negotiator. Their signatures use
// SchemaVersion and SchemaMetadata, so this must run after registerSchemaRecords.
void registerNegotiation(py::module_& m) {
    using ser::VersionNegotiationResult;
    using ser::VersionNegotiator;
    // The result fields stay writable, and success_result and error_result are the C++ factories.
    // Python code can therefore build results by hand or through the factories.
    py::class_<VersionNegotiationResult>(m, "VersionNegotiationResult")
        .def(py::init<>())
        .def_readwrite("success", &VersionNegotiationResult::success)
        .def_readwrite("negotiated_version", &VersionNegotiationResult::negotiated_version)
        .def_readwrite("error_message", &VersionNegotiationResult::error_message)
        .def_readwrite("requires_conversion", &VersionNegotiationResult::requires_conversion)
        .def_readwrite("conversion_strategy", &VersionNegotiationResult::conversion_strategy)
        .def_static("success_result", &VersionNegotiationResult::successResult, "Create a success result",
                    py::arg("version").none(false), py::arg("needs_conversion") = false,
                    py::arg("strategy") = std::string())
        .def_static("error_result", &VersionNegotiationResult::errorResult, "Create an error result", py::arg("error"))
        .def("__repr__", [](const VersionNegotiationResult& r) {
            // For a successful result holding version 1.2.0, the repr is
            // "VersionNegotiationResult(success, v1.2.0)". The error message is not shown in that
            // case.
            if (r.success) return "VersionNegotiationResult(success, v" + r.negotiated_version.toString() + ")";
            // A failed result shows only its error_message; the negotiated_version field is
            // ignored.
            return "VersionNegotiationResult(error: " + r.error_message + ")";
        });

    // VersionNegotiator has two C++ overloads of negotiateVersion. overload_cast picks each one by
    // its exact parameter list and gives it a distinct Python name, because pybind11 would
    // otherwise try the overloads in order on a single name.
    py::class_<VersionNegotiator>(m, "VersionNegotiator")
        .def(py::init<>())
        .def("register_schema", &VersionNegotiator::registerSchema, "Register a schema with its metadata",
             py::arg("metadata").none(false))
        .def("unregister_schema", &VersionNegotiator::unregisterSchema, "Unregister a schema by name",
             py::arg("schema_name"))
        .def("negotiate_version",
             py::overload_cast<const std::string&, const SchemaVersion&, const std::vector<SchemaVersion>&>(
                 &VersionNegotiator::negotiateVersion),
             "Negotiate a version against supported versions", py::arg("schema_name"),
             py::arg("requested_version").none(false), py::arg("supported_versions").none(false))
        .def("negotiate_version_simple",
             py::overload_cast<const std::string&, const SchemaVersion&>(&VersionNegotiator::negotiateVersion),
             "Negotiate a version against registered schema", py::arg("schema_name"),
             py::arg("requested_version").none(false))
        .def("get_schema_metadata", &VersionNegotiator::getSchemaMetadata, "Get metadata for a registered schema",
             py::arg("schema_name"))
        .def("get_registered_schemas", &VersionNegotiator::getRegisteredSchemas, "Get names of all registered schemas")
        .def("get_supported_versions", &VersionNegotiator::getSupportedVersions, "Get supported versions for a schema",
             py::arg("schema_name"))
        .def("is_version_supported", &VersionNegotiator::isVersionSupported, "Check if a version is supported",
             py::arg("schema_name"), py::arg("version").none(false))
        .def("are_versions_compatible", &VersionNegotiator::areVersionsCompatible,
             "Check if two versions are compatible", py::arg("schema_name"), py::arg("version1").none(false),
             py::arg("version2").none(false));
}

/// serialize/deserialize/get_format_name/get_format of one framed serializer
/// class; every call goes through the library's virtual interface.
template <typename T>
void registerFramedSerializer(py::module_& m, const char* name, const char* label, const char* prefix_name) {
    // The prefixes are built once per class at registration and captured by value, so no string is
    // assembled on each call. For prefix_name "Arrow", a failing serialize uses "Arrow
    // serialization failed: ", while the docstring uses the separate label "Apache Arrow".
    const std::string serialize_prefix = std::string(prefix_name) + " serialization failed: ";
    const std::string deserialize_prefix = std::string(prefix_name) + " deserialization failed: ";
    // The class is declared with py::classh, pybind11's smart-holder form. Each method body casts
    // self to ser::Serializer before calling into it.
    py::classh<T>(m, name)
        .def(py::init<>())
        .def(
            "serialize",
            [serialize_prefix](T& self, const PayloadBytes& data, const SerializationContext& context) {
                // Raw input arrives as PayloadBytes and is read through a string_view. The Python
                // method name is passed along with it. The view's pointer and length are then
                // handed to the library as a plain buffer.
                const std::string_view view = payloadView(data, "serialize");
                // Calling through the base reference resolves serialize against the Serializer
                // declaration, whatever overloads T itself declares.
                auto result = static_cast<ser::Serializer&>(self).serialize(view.data(), view.size(), context);
                // result.value() is read only after throwIfFailed has checked the result with this
                // serializer's prefix.
                throwIfFailed(result, serialize_prefix);
                // The returned buffer is handed back to Python as a bytes object.
                return toPyBytes(result.value());
            },
            (std::string("Serialize raw bytes using ") + label).c_str(), py::arg("data").none(false),
            py::arg("context").none(false))
        .def(
            "deserialize",
            [deserialize_prefix](T& self, const py::bytes& data, const SerializationContext& context) {
                // Input that is already serialized arrives as py::bytes and is turned into a byte
                // vector by bytesVector, which is the form deserialize takes.
                auto result = static_cast<ser::Serializer&>(self).deserialize(bytesVector(data), context);
                throwIfFailed(result, deserialize_prefix);
                return toPyBytes(result.value());
            },
            (std::string("Deserialize to raw bytes using ") + label).c_str(), py::arg("data").none(false),
            py::arg("context").none(false))
        .def(
            "get_format_name", [](const T& self) { return static_cast<const ser::Serializer&>(self).getFormatName(); },
            "Get the format name")
        .def(
            "get_format", [](const T& self) { return static_cast<const ser::Serializer&>(self).getFormat(); },
            "Get the SerializationFormat");
}

// Fills in a SerializationManager class object that the caller has already created. Because the
// class lives in the module, the artifacts registration can later find it by name and add the
// PH5PH6 serializer registration to it.
void registerManager(ManagerClass& cls) {
    using ser::SerializationManager;
    // The reference policy stops Python from taking ownership of the singleton, so dropping the
    // last Python handle never deletes the process-wide manager.
    cls.def_static("instance", &SerializationManager::instance, "Get the global SerializationManager singleton",
                   py::return_value_policy::reference);
    // Adds the manager's registration binding for each framed serializer type, one call per type.
    // The PH5PH6 type is added separately in register_serialization_artifacts.
    addSerializerRegistration<ser::FlatBuffersSerializer>(cls);
    addSerializerRegistration<ser::ArrowSerializer>(cls);
    // Serializers are removed by format, not by type, so one call drops whatever serializer is
    // registered under that format.
    cls.def("unregister_serializer", &SerializationManager::unregisterSerializer, "Unregister a serializer by format",
            py::arg("format").none(false))
        .def(
            "serialize",
            [](SerializationManager& self, const std::string& schema_name, const PayloadBytes& data,
               const SerializationContext& context) {
                // This follows the same view-then-check pattern as the framed serializers. The
                // difference is that the manager also takes the schema name, and failures use the
                // fixed prefix "Serialization failed: ".
                const std::string_view view = payloadView(data, "serialize");
                auto result = self.serialize(schema_name, view.data(), view.size(), context);
                // The prefix says only that the manager failed, not which format failed.
                throwIfFailed(result, "Serialization failed: ");
                return toPyBytes(result.value());
            },
            "Serialize data through the manager", py::arg("schema_name"), py::arg("data").none(false),
            py::arg("context").none(false))
        .def(
            "deserialize",
            [](SerializationManager& self, const std::string& schema_name, const py::bytes& data,
               const SerializationContext& context) {
                // The data is copied into a vector and passed together with the schema name. Any
                // failure is raised with the prefix "Deserialization failed: ".
                auto result = self.deserialize(schema_name, bytesVector(data), context);
                throwIfFailed(result, "Deserialization failed: ");
                return toPyBytes(result.value());
            },
            "Deserialize data through the manager", py::arg("schema_name"), py::arg("data").none(false),
            py::arg("context").none(false))
        .def(
            "load_from_file",
            [](SerializationManager& self, const std::string& path, const std::string& schema_name,
               SerializationFormat format) {
                // The Python path string goes through checked_path before the manager receives it.
                // The loaded content is returned as bytes.
                auto result = self.loadFromFile(checked_path(path), schema_name, format);
                throwIfFailed(result, "Load from file failed: ");
                return toPyBytes(result.value());
            },
            "Load serialized data from a file", py::arg("path"), py::arg("schema_name"), py::arg("format").none(false))
        .def(
            "save_to_file",
            [](SerializationManager& self, const std::string& path, const std::string& schema_name,
               const PayloadBytes& data, SerializationFormat format) {
                // The method name passed here is "save_to_file", so any message from payloadView
                // names this method and not serialize.
                const std::string_view view = payloadView(data, "save_to_file");
                auto result = self.saveToFile(checked_path(path), schema_name, view.data(), view.size(), format);
                throwIfFailed(result, "Save to file failed: ");
                // Unlike load_from_file, the successful value is returned as the manager produced
                // it and is not converted to bytes.
                return result.value();
            },
            "Save serialized data to a file", py::arg("path"), py::arg("schema_name"), py::arg("data").none(false),
            py::arg("format").none(false))
        .def("negotiate_version", &SerializationManager::negotiateVersion, "Negotiate a schema version",
             py::arg("schema_name"), py::arg("requested_version").none(false), py::arg("format").none(false))
        .def("register_schema", &SerializationManager::registerSchema, "Register a schema with the manager",
             py::arg("metadata").none(false))
        .def("get_schema_metadata", &SerializationManager::getSchemaMetadata, "Get metadata for a schema",
             py::arg("schema_name"))
        .def("get_supported_formats", &SerializationManager::getSupportedFormats,
             "Get list of supported serialization formats")
        .def("is_format_supported", &SerializationManager::isFormatSupported, "Check if a format is supported",
             py::arg("format").none(false));
}

// Binds the module-level helpers. None of these calls goes through the SerializationManager
// binding; each forwards straight to a library function.
void registerFunctions(py::module_& m) {
    // The string conversions come in both directions: format to string here, and string to format
    // just below.
    m.def("serialization_format_to_string", &ser::serialization_format_to_string,
          "Convert a SerializationFormat to its string representation", py::arg("format").none(false));
    m.def("string_to_serialization_format", &ser::stringToSerializationFormat,
          "Parse a string into a SerializationFormat", py::arg("format_str"));
    // is_schema_version_valid checks a single version, while is_version_compatible below compares
    // a current version against a target version.
    m.def("is_schema_version_valid", &ser::isSchemaVersionValid, "Check if a SchemaVersion is valid",
          py::arg("version").none(false));
    m.def("is_version_compatible", &ser::isVersionCompatible, "Check if two versions are compatible",
          py::arg("current").none(false), py::arg("target").none(false));
    // The raw payload is read through payloadView. The round-trip check is carried out by
    // ser::testRoundTripCompatibility for the given schema, version and format.
    m.def(
        "test_round_trip_compatibility",
        [](const std::string& schema_name, const PayloadBytes& data, const SchemaVersion& version,
           SerializationFormat format) {
            const std::string_view view = payloadView(data, "test_round_trip_compatibility");
            auto result = ser::testRoundTripCompatibility(schema_name, view.data(), view.size(), version, format);
            throwIfFailed(result, "Round-trip test failed: ");
            // The successful value is returned unconverted, not as bytes.
            return result.value();
        },
        "Test round-trip serialization compatibility", py::arg("schema_name"), py::arg("data").none(false),
        py::arg("version").none(false), py::arg("format").none(false));
    // Migration works on already-serialized data, so it takes py::bytes rather than PayloadBytes.
    // Its argument order differs from test_round_trip_compatibility: the schema name comes last.
    m.def(
        "migrate_schema",
        [](const py::bytes& data, const SchemaVersion& from_version, const SchemaVersion& to_version,
           const std::string& schema_name) {
            // The from and to versions are passed through as given. The result is checked before
            // the migrated buffer is turned into bytes.
            auto result = ser::migrateSchema(bytesVector(data), from_version, to_version, schema_name);
            throwIfFailed(result, "Schema migration failed: ");
            return toPyBytes(result.value());
        },
        "Migrate serialized data between schema versions", py::arg("data").none(false),
        py::arg("from_version").none(false), py::arg("to_version").none(false), py::arg("schema_name"));
}

}  // namespace

// The order matters. The value types come first because later signatures and defaults use them.
// The SerializationManager class must exist in m before register_serialization_artifacts runs,
// because that function looks it up with m.attr and adds to it.
void register_serialization(py::module_& m) {
    registerSchemaRecords(m);
    registerNegotiation(m);
    registerFramedSerializer<ser::FlatBuffersSerializer>(m, "FlatBuffersSerializer", "FlatBuffers", "FlatBuffers");
    registerFramedSerializer<ser::ArrowSerializer>(m, "ArrowSerializer", "Apache Arrow", "Arrow");
    // The class object is created here, not inside registerManager, so that it is registered in m
    // under this name before any later lookup.
    ManagerClass manager(m, "SerializationManager");
    registerManager(manager);
    registerFunctions(m);
    // This runs last. It depends on SerializationContext and the SerializationManager class, both
    // registered above.
    register_serialization_artifacts(m);
}

}  // namespace kelvo::bindings::addons
