#pragma once
// The two framed byte serializers.
//
// FlatBuffers frame: "1LBF", u32 version word, u32 payload length N, N bytes
// (trailing bytes ignored on reading).  Arrow frame: FF FF "ARROW0", u32
// version word, payload up to the end of the input.  All integers
// little-endian.  Version word: major << 24 | minor << 16 | patch << 8; a
// component of 256 or more is refused on writing (it would not read back),
// reading takes the three upper bytes and ignores the low one.
#include <string>

#include "serialization/core/serializer.hpp"

namespace kelvo::serialization {

class FlatBuffersSerializer : public Serializer {
public:
    FlatBuffersSerializer() = default;
    BytesResult serialize(const void* data, std::size_t size, const SerializationContext& context) override;
    BytesResult serializeWithMetadata(const void* data, std::size_t size, const SchemaMetadata& metadata,
                                      const SerializationContext& context) override;
    BytesResult deserialize(const Bytes& bytes, const SerializationContext& context) override;
    BytesWithMetadataResult deserializeWithMetadata(const Bytes& bytes, const SerializationContext& context) override;
    std::string getFormatName() const override { return "FlatBuffers"; }
    SerializationFormat getFormat() const override { return SerializationFormat::FLATBUFFERS; }

    Bytes packMetadata(const SchemaMetadata& metadata) const;
    SchemaMetadata unpackMetadata(const Bytes& bytes) const;
};

class ArrowSerializer : public Serializer {
public:
    ArrowSerializer() = default;
    BytesResult serialize(const void* data, std::size_t size, const SerializationContext& context) override;
    BytesResult serializeWithMetadata(const void* data, std::size_t size, const SchemaMetadata& metadata,
                                      const SerializationContext& context) override;
    BytesResult deserialize(const Bytes& bytes, const SerializationContext& context) override;
    BytesWithMetadataResult deserializeWithMetadata(const Bytes& bytes, const SerializationContext& context) override;
    std::string getFormatName() const override { return "Apache Arrow"; }
    SerializationFormat getFormat() const override { return SerializationFormat::ARROW; }

    Bytes packMetadata(const SchemaMetadata& metadata) const;
    SchemaMetadata unpackMetadata(const Bytes& bytes) const;
};

}  // namespace kelvo::serialization
