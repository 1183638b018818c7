/*
 * Keeps a process-wide registry that maps each SerializationFormat to one owned Serializer, and
 * forwards schema-checked serialize and deserialize requests to it, plus file save and load,
 * round-trip and migration helpers. One mutex guards both the registry and the schema negotiator;
 * findSerializer and findWriter read them without locking and are called only while it is held.
 * Each request first picks the serializer by the context's format, then checks schema and version
 * with the negotiator, then delegates. The file helpers re-enter serialize or deserialize, which
 * take the lock themselves.
 */
#include "serialization/core/serialization_manager.hpp"

#include <cstring>
#include <string>

#include "serialization/core/framed_serializers.hpp"
#include "serialization/files/file_access.hpp"
#include "serialization/files/mmap_file.hpp"

namespace kelvo::serialization {

namespace {

using errors::SerializationErrorCode;

/// The format BINARY: the serialized bytes are the payload itself.
class BinaryPassthroughSerializer : public Serializer {
public:
    // A size of 0 skips memcpy, so null data with size 0 is accepted.
    BytesResult serialize(const void* data, std::size_t size, const SerializationContext&) override {
        Bytes out(size);  // length_error above max_size(), before data is read
        if (size != 0) std::memcpy(out.data(), data, size);
        return BytesResult::success(std::move(out));
    }
    BytesResult serializeWithMetadata(const void* data, std::size_t size, const SchemaMetadata&,
                                      const SerializationContext& context) override {
        // The metadata is discarded; BINARY frames carry none.
        return serialize(data, size, context);
    }
    BytesResult deserialize(const Bytes& bytes, const SerializationContext&) override {
        return BytesResult::success(bytes);
    }
    BytesWithMetadataResult deserializeWithMetadata(const Bytes& bytes, const SerializationContext&) override {
        // No metadata is in the frame, so a default SchemaMetadata is returned (schema_name
        // "default", version 1.0.0); the manager's deserializeWithMetadata then passes it only for
        // the schema "default".
        return BytesWithMetadataResult::success(BytesWithMetadata(bytes, SchemaMetadata()));
    }
    std::string getFormatName() const override { return "BinaryPassthrough"; }
    SerializationFormat getFormat() const override { return SerializationFormat::BINARY; }
};

kelvo::errors::ErrorCode codeOf(SerializationErrorCode code) { return serializationErrorToErrorCode(code); }

/// The enumeration member's name, as callers spell the format.
std::string formatMemberName(SerializationFormat format) {
    switch (format) {
        case SerializationFormat::FLATBUFFERS:
            return "FLATBUFFERS";
        case SerializationFormat::ARROW:
            return "ARROW";
        case SerializationFormat::JSON:
            return "JSON";
        case SerializationFormat::BINARY:
            return "BINARY";
        case SerializationFormat::PROTOBUF:
            return "PROTOBUF";
    }
    // Values outside the named members: a cast 7 gives "format 7".
    return "format " + std::to_string(static_cast<unsigned>(format));
}

/// "Unsupported serialization format", then which format has no serializer
/// and how to provide one.
template <typename T>
kelvo::errors::ErrorResult<T> unsupportedFormat(SerializationFormat format) {
    // For example FLATBUFFERS, once unregistered, yields a message naming "FLATBUFFERS" and the
    // registration call.
    const std::string name = formatMemberName(format);
    std::string message = "Unsupported serialization format: no serializer is registered for " + name + "; ";
    switch (format) {
        case SerializationFormat::FLATBUFFERS:
            message +=
                "register one first: SerializationManager.instance().register_serializer(FlatBuffersSerializer())";
            break;
        case SerializationFormat::ARROW:
            message += "register one first: SerializationManager.instance().register_serializer(ArrowSerializer())";
            break;
        case SerializationFormat::BINARY:
            message +=
                "the built-in pass-through was unregistered; only C++ code can register another (registerSerializer)";
            break;
        default:
            message += "the library ships none for " + name + "; C++ code can register its own (registerSerializer)";
            break;
    }
    return kelvo::errors::ErrorResult<T>::error(codeOf(SerializationErrorCode::UNSUPPORTED_SERIALIZATION_FORMAT),
                                                message);
}

}  // namespace

SerializationManager& SerializationManager::instance() {
    // Built on the first call; the constructor registers BINARY and FLATBUFFERS, so ARROW, JSON
    // and PROTOBUF are unsupported until a serializer is registered for them.
    static SerializationManager manager;
    return manager;
}

SerializationManager::SerializationManager() {
    // registerSerializer takes mutex_ itself, so the constructor must not hold it.
    registerSerializer(std::make_unique<BinaryPassthroughSerializer>());
    registerSerializer(std::make_unique<FlatBuffersSerializer>());
}

Serializer* SerializationManager::findSerializer(SerializationFormat format) const {
    const auto it = serializers_.find(format);
    return it == serializers_.end() ? nullptr : it->second.get();
}

void SerializationManager::registerSerializer(std::unique_ptr<Serializer> serializer) {
    // A null serializer is ignored without error.
    if (!serializer) return;
    const SerializationFormat format = serializer->getFormat();
    std::unique_ptr<Serializer> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Subscripting inserts an empty slot for a new format; a serializer already held for the
        // same format is replaced.
        auto& slot = serializers_[format];
        previous = std::move(slot);
        slot = std::move(serializer);
    }
    // `previous` is destroyed here, outside the lock.
}

void SerializationManager::unregisterSerializer(SerializationFormat format) {
    std::unique_ptr<Serializer> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = serializers_.find(format);
        // Unknown format: nothing to remove.
        if (it == serializers_.end()) return;
        // Moved out so that its destruction happens when this block's scope ends, after the lock
        // is released.
        previous = std::move(it->second);
        serializers_.erase(it);
    }
}

bool SerializationManager::isFormatSupported(SerializationFormat format) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // findSerializer reads the map unlocked, so the lock is taken here.
    return findSerializer(format) != nullptr;
}

std::vector<SerializationFormat> SerializationManager::getSupportedFormats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SerializationFormat> formats;
    formats.reserve(serializers_.size());
    // The order follows the map's iteration, not the order of registration.
    for (const auto& entry : serializers_) formats.push_back(entry.first);
    return formats;
}

void SerializationManager::registerSchema(const SchemaMetadata& metadata) {
    std::lock_guard<std::mutex> lock(mutex_);
    negotiator_.registerSchema(metadata);
}

SchemaMetadata SerializationManager::getSchemaMetadata(const std::string& schema_name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return negotiator_.getSchemaMetadata(schema_name);
}

VersionNegotiationResult SerializationManager::negotiateVersion(const std::string& schema_name,
                                                                const SchemaVersion& version,
                                                                SerializationFormat format) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The format is checked before the negotiator; a missing serializer fails whatever the schema.
    if (findSerializer(format) == nullptr) {
        return VersionNegotiationResult::errorResult("Unsupported serialization format");
    }
    return negotiator_.negotiateVersion(schema_name, version);
}

// Success with empty bytes means nothing refused; `serializer` is then non-null and `metadata`
// holds the registered schema. The caller must hold mutex_.
BytesResult SerializationManager::findWriter(const std::string& schema_name, const SerializationContext& context,
                                             Serializer*& serializer, SchemaMetadata& metadata) const {
    serializer = findSerializer(context.format);
    if (serializer == nullptr) return unsupportedFormat<Bytes>(context.format);
    if (!negotiator_.findSchema(schema_name, metadata)) {
        return BytesResult::error(codeOf(SerializationErrorCode::SCHEMA_NOT_FOUND), "Schema not found: " + schema_name);
    }
    return BytesResult::success(Bytes());
}

BytesResult SerializationManager::serialize(const std::string& schema_name, const void* data, std::size_t size,
                                            const SerializationContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    Serializer* serializer = nullptr;
    SchemaMetadata metadata;
    BytesResult refused = findWriter(schema_name, context, serializer, metadata);
    if (refused.failed()) return refused;
    // The range is inclusive and counts patch: a schema with range 1.0.0 to 1.2.0 refuses 1.2.1
    // despite the same major.
    if (!metadata.isVersionCompatible(context.schema_version)) {
        return BytesResult::error(codeOf(SerializationErrorCode::INCOMPATIBLE_SCHEMA_VERSION),
                                  "Schema version not compatible: " + schema_name);
    }
    return serializer->serialize(data, size, context);
}

BytesResult SerializationManager::serializeWithMetadata(const std::string& schema_name, const void* data,
                                                        std::size_t size, const SchemaVersion& version,
                                                        const SerializationContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    Serializer* serializer = nullptr;
    SchemaMetadata metadata;
    BytesResult refused = findWriter(schema_name, context, serializer, metadata);
    if (refused.failed()) return refused;
    // The registered version is replaced by the caller's, so the written metadata carries
    // `version`; no range check is made here.
    metadata.version = version;
    return serializer->serializeWithMetadata(data, size, metadata, context);
}

BytesResult SerializationManager::deserialize(const std::string& schema_name, const Bytes& bytes,
                                              const SerializationContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    Serializer* serializer = findSerializer(context.format);
    if (serializer == nullptr) return unsupportedFormat<Bytes>(context.format);
    // The negotiator judges both existence and version; either failure is reported as
    // SCHEMA_NOT_FOUND.
    if (!negotiator_.isVersionSupported(schema_name, context.schema_version)) {
        return BytesResult::error(codeOf(SerializationErrorCode::SCHEMA_NOT_FOUND),
                                  "Schema not found or incompatible: " + schema_name);
    }
    return serializer->deserialize(bytes, context);
}

BytesWithMetadataResult SerializationManager::deserializeWithMetadata(const std::string& schema_name,
                                                                      const Bytes& bytes,
                                                                      const SerializationContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    Serializer* serializer = findSerializer(context.format);
    if (serializer == nullptr) return unsupportedFormat<BytesWithMetadata>(context.format);
    BytesWithMetadataResult result = serializer->deserializeWithMetadata(bytes, context);
    if (result.failed()) return result;
    const SchemaMetadata& metadata = result.value().second;
    // The embedded name must equal the requested one, and the version checked is the embedded one,
    // not context.schema_version.
    if (metadata.schema_name == schema_name && negotiator_.isVersionSupported(schema_name, metadata.version)) {
        return result;
    }
    return BytesWithMetadataResult::error(codeOf(SerializationErrorCode::SCHEMA_NOT_FOUND),
                                          "Serialized schema does not match requested schema: " + schema_name);
}

kelvo::errors::ErrorResult<bool> SerializationManager::saveToFile(const std::string& path,
                                                                  const std::string& schema_name, const void* data,
                                                                  std::size_t size, SerializationFormat format) {
    using BoolResult = kelvo::errors::ErrorResult<bool>;
    kelvo::io::detail::requirePathWithoutNul(path);
    // The context version is 1.0.0, so the schema's registered range must include 1.0.0 or the
    // save fails with INCOMPATIBLE_SCHEMA_VERSION.
    BytesResult frame = serialize(schema_name, data, size, SerializationContext(format, SchemaVersion()));
    if (frame.failed()) {
        const kelvo::errors::ErrorInfo info = frame.errorInfo();
        return BoolResult::error(info.code, info.message);
    }
    // Outside the lock: the frame goes into a new file that replaces `path`
    // only once complete; a zero-length frame is refused by the mapping and
    // leaves an existing file as it was.
    const Bytes& bytes = frame.value();
    kelvo::io::MmapFile file = kelvo::io::mmapWriteFile(path, bytes.size());
    std::memcpy(file.data, bytes.data(), bytes.size());
    file.commit();
    return BoolResult::success(true);
}

BytesResult SerializationManager::loadFromFile(const std::string& path, const std::string& schema_name,
                                               SerializationFormat format) {
    // Takes no lock itself; deserialize takes it.
    Bytes bytes;
    {
        // Scoped so that the mapping is released before deserialization.
        kelvo::io::MmapFile file = kelvo::io::mmapReadFile(path);
        if (file.data == nullptr) {
            // Only an empty regular file maps to nothing; the other failures
            // were thrown by the mapping with the system's reason.
            return BytesResult::error(
                codeOf(SerializationErrorCode::INVALID_SERIALIZATION_DATA),
                "Cannot read file: " + path + ": the file is empty (0 bytes), so it holds no frame");
        }
        const auto* begin = static_cast<const std::uint8_t*>(file.data);
        bytes.assign(begin, begin + file.size);
    }
    // Uses version 1.0.0, as saveToFile does.
    return deserialize(schema_name, bytes, SerializationContext(format, SchemaVersion()));
}

kelvo::errors::ErrorResult<bool> testRoundTripCompatibility(const std::string& schema_name, const void* data,
                                                            std::size_t size, const SchemaVersion& version,
                                                            SerializationFormat format) {
    using BoolResult = kelvo::errors::ErrorResult<bool>;
    const SerializationContext context(format, version);
    SerializationManager& manager = SerializationManager::instance();
    // Both calls lock separately; a registry change between them can affect the second.
    BytesResult frame = manager.serialize(schema_name, data, size, context);
    if (frame.failed()) return BoolResult::error(frame.code, "");
    BytesResult payload = manager.deserialize(schema_name, frame.value(), context);
    if (payload.failed()) return BoolResult::error(payload.code, "");
    const Bytes& back = payload.value();
    // Size 0 skips memcmp, so null data with size 0 is allowed; a 3-byte result for size 4 is a
    // mismatch.
    const bool same = back.size() == size && (size == 0 || std::memcmp(back.data(), data, size) == 0);
    if (!same)
        return BoolResult::error(codeOf(SerializationErrorCode::INVALID_SERIALIZATION_DATA),
                                 "Round-trip data mismatch");
    return BoolResult::success(true);
}

BytesResult migrateSchema(const Bytes& bytes, const SchemaVersion& from_version, const SchemaVersion& to_version,
                          const std::string& schema_name) {
    // Same major returns the input unchanged, for example 2.3.0 to 2.5.1 or a downgrade within the
    // major; the bytes are not inspected.
    if (from_version.major == to_version.major) return BytesResult::success(bytes);
    return BytesResult::error(codeOf(SerializationErrorCode::UNSUPPORTED_SCHEMA_MIGRATION),
                              "Schema migration across major versions is unsupported for " + schema_name);
}

}  // namespace kelvo::serialization
