/*
 * Writes and reads two fixed 12-byte frames that share helper functions. writeFrame puts the magic
 * and a version word at the front and, for FlatBuffers, a 32-bit payload length at offset 8.
 * Arrow's 8-byte magic fills that space instead, so its payload runs to the end of the data.
 * checkHeader applies the size, magic and version checks on read. The metadata variants delegate
 * to the shared envelope helpers, using JSON packing of SchemaMetadata.
 */
#include "serialization/core/framed_serializers.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "serialization/core/metadata_json.hpp"

namespace kelvo::serialization {

namespace {

constexpr std::uint8_t kFlatBuffersMagic[4] = {0x31, 0x4C, 0x42, 0x46};
constexpr std::uint8_t kArrowMagic[8] = {0xFF, 0xFF, 0x41, 0x52, 0x52, 0x4F, 0x57, 0x30};
constexpr std::size_t kHeaderSize = 12;

// Little-endian: the value 0x01020300 is written as the bytes 00 03 02 01.
void putU32(std::uint8_t* out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

std::uint32_t getU32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

// Each component has one byte in the version word, so values of 256 or more would spill into the
// neighbouring field.
bool fitsVersionWord(const SchemaVersion& v) { return v.major < 256 && v.minor < 256 && v.patch < 256; }

// The low byte is always zero. For example, 1.2.3 becomes 0x01020300, and readVersionWord takes it
// back to 1.2.3.
std::uint32_t versionWord(const SchemaVersion& v) { return (v.major << 24) | (v.minor << 16) | (v.patch << 8); }

SchemaVersion readVersionWord(std::uint32_t word) {
    return SchemaVersion(word >> 24, (word >> 16) & 0xFFu, (word >> 8) & 0xFFu);
}

/// Frame of `magic`, the version word, an optional length field and the payload.
/// `label` names the format in messages ("FlatBuffers", "Arrow").
BytesResult writeFrame(const std::uint8_t* magic, std::size_t magic_size, bool with_length, const void* data,
                       std::size_t size, const SerializationContext& context, const std::string& label) {
    // An empty payload with a null pointer is accepted, because memcpy is skipped when size is
    // zero.
    if (size != 0 && data == nullptr)
        return BytesResult::error(kCodeMalformed, "Invalid " + label + " data: null payload");
    const SchemaVersion& version = context.schema_version;
    if (!fitsVersionWord(version)) {
        return BytesResult::error(
            kCodeRefused, "Invalid " + label + " data: version " + version.toString() + " does not fit the frame");
    }
    // Checks before allocating, so kHeaderSize + size cannot wrap around for a huge size.
    if (size > Bytes().max_size() - kHeaderSize)
        throw std::length_error("cannot create std::vector larger than max_size()");
    Bytes out(kHeaderSize + size);
    std::memcpy(out.data(), magic, magic_size);
    putU32(out.data() + magic_size, versionWord(version));
    // The cast is lossless only because the FlatBuffers caller has already refused sizes above
    // UINT32_MAX. Arrow passes false and has no length field to overflow.
    if (with_length) putU32(out.data() + 8, static_cast<std::uint32_t>(size));
    if (size != 0) std::memcpy(out.data() + kHeaderSize, data, size);
    return BytesResult::success(std::move(out));
}

/// Magic and version checks shared by both frames; empty message on success.
BytesResult checkHeader(const Bytes& bytes, const std::uint8_t* magic, std::size_t magic_size,
                        const SerializationContext& context, const std::string& label) {
    // Checked first, so the magic comparison and the version read at offsets up to 11 never read
    // past the data.
    if (bytes.size() < kHeaderSize) {
        return BytesResult::error(
            kCodeMalformed, "Invalid " + label + " data: too small: " + std::to_string(bytes.size()) +
                                " bytes, shorter than a frame header (" + std::to_string(kHeaderSize) + " bytes)");
    }
    if (std::memcmp(bytes.data(), magic, magic_size) != 0) {
        return BytesResult::error(kCodeRefused, "Invalid " + label + " magic number");
    }
    const SchemaVersion frame_version = readVersionWord(getU32(bytes.data() + magic_size));
    if (!frame_version.isCompatibleWith(context.schema_version)) {
        return BytesResult::error(
            serializationErrorToErrorCode(errors::SerializationErrorCode::INCOMPATIBLE_SCHEMA_VERSION),
            "Schema version mismatch: expected " + context.schema_version.toString() + ", got " +
                frame_version.toString());
    }
    // Success carries no data; callers only test failed() and then read the frame themselves.
    return BytesResult::success(Bytes());
}

}  // namespace

// ---------------------------------------------------------------- FlatBuffers

BytesResult FlatBuffersSerializer::serialize(const void* data, std::size_t size, const SerializationContext& context) {
    // The 32-bit length field cannot represent larger payloads.
    if (size > UINT32_MAX) return BytesResult::error(kCodeMalformed, "Invalid FlatBuffers data: too large");
    return writeFrame(kFlatBuffersMagic, sizeof kFlatBuffersMagic, true, data, size, context, "FlatBuffers");
}

BytesResult FlatBuffersSerializer::deserialize(const Bytes& bytes, const SerializationContext& context) {
    BytesResult header = checkHeader(bytes, kFlatBuffersMagic, sizeof kFlatBuffersMagic, context, "FlatBuffers");
    if (header.failed()) return header;
    const std::uint32_t n = getU32(bytes.data() + 8);
    // Cannot underflow, because checkHeader has guaranteed at least kHeaderSize bytes. A longer
    // frame is accepted and its extra bytes are ignored.
    if (bytes.size() - kHeaderSize < n) {
        return BytesResult::error(kCodeMalformed, "Invalid FlatBuffers data: size mismatch: the header announces " +
                                                      std::to_string(n) + " payload bytes, " +
                                                      std::to_string(bytes.size() - kHeaderSize) +
                                                      " follow it (a truncated frame)");
    }
    const auto begin = bytes.begin() + kHeaderSize;
    // For a 20-byte frame announcing 5 bytes, the payload is bytes 12 to 16 and the last 3 are
    // dropped.
    return BytesResult::success(Bytes(begin, begin + static_cast<std::ptrdiff_t>(n)));
}

BytesResult FlatBuffersSerializer::serializeWithMetadata(const void* data, std::size_t size,
                                                         const SchemaMetadata& metadata,
                                                         const SerializationContext& context) {
    return detail::writeMetadataEnvelope(*this, data, size, metadata, context,
                                         "Invalid FlatBuffers metadata: too large");
}

BytesWithMetadataResult FlatBuffersSerializer::deserializeWithMetadata(const Bytes& bytes,
                                                                       const SerializationContext& context) {
    return detail::readMetadataEnvelope(*this, bytes, context);
}

Bytes FlatBuffersSerializer::packMetadata(const SchemaMetadata& metadata) const {
    return detail::packMetadataJson(metadata);
}

SchemaMetadata FlatBuffersSerializer::unpackMetadata(const Bytes& bytes) const {
    return detail::unpackMetadataJson(bytes);
}

// ---------------------------------------------------------------------- Arrow

BytesResult ArrowSerializer::serialize(const void* data, std::size_t size, const SerializationContext& context) {
    return writeFrame(kArrowMagic, sizeof kArrowMagic, false, data, size, context, "Arrow");
}

BytesResult ArrowSerializer::deserialize(const Bytes& bytes, const SerializationContext& context) {
    BytesResult header = checkHeader(bytes, kArrowMagic, sizeof kArrowMagic, context, "Arrow");
    if (header.failed()) return header;
    // With no length field, every byte after the header is payload, including an empty remainder.
    return BytesResult::success(Bytes(bytes.begin() + kHeaderSize, bytes.end()));
}

BytesResult ArrowSerializer::serializeWithMetadata(const void* data, std::size_t size, const SchemaMetadata& metadata,
                                                   const SerializationContext& context) {
    return detail::writeMetadataEnvelope(*this, data, size, metadata, context, "Invalid Arrow metadata: too large");
}

BytesWithMetadataResult ArrowSerializer::deserializeWithMetadata(const Bytes& bytes,
                                                                 const SerializationContext& context) {
    return detail::readMetadataEnvelope(*this, bytes, context);
}

Bytes ArrowSerializer::packMetadata(const SchemaMetadata& metadata) const { return detail::packMetadataJson(metadata); }

SchemaMetadata ArrowSerializer::unpackMetadata(const Bytes& bytes) const { return detail::unpackMetadataJson(bytes); }

}  // namespace kelvo::serialization
