// deserialize and deserializeWithMetadata of the FlatBuffers and Arrow
// serializers on arbitrary bytes: each either fails with a result code or
// returns exactly the payload bytes its frame layout designates.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "serialization/core/framed_serializers.hpp"

namespace ser = kelvo::serialization;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

/// The payload a frame designates, for a successful read of `frame`.
void checkPayload(bool flatbuffers, const ser::Bytes& frame, const ser::Bytes& payload) {
    check(frame.size() >= 12);
    if (flatbuffers) {
        const std::uint32_t n = u32(frame.data() + 8);
        check(payload.size() == n && frame.size() - 12 >= n);
    } else {
        check(payload.size() == frame.size() - 12);
    }
    check(payload.empty() || std::memcmp(payload.data(), frame.data() + 12, payload.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ser::Bytes bytes(data, data + size);
    // The context version comes from the first byte, so version checks pass and fail.
    const std::uint32_t minor = size > 0 ? data[0] % 4 : 0;
    const ser::SerializationContext context(ser::SerializationFormat::FLATBUFFERS, ser::SchemaVersion(1, minor, 0));
    ser::FlatBuffersSerializer fb;
    ser::ArrowSerializer arrow;
    for (ser::Serializer* s : {static_cast<ser::Serializer*>(&fb), static_cast<ser::Serializer*>(&arrow)}) {
        const bool flatbuffers = s == &fb;
        auto plain = s->deserialize(bytes, context);
        check(plain.ok() != (plain.code != 0));
        if (plain.ok()) checkPayload(flatbuffers, bytes, plain.value());

        auto wrapped = s->deserializeWithMetadata(bytes, context);
        check(wrapped.ok() != (wrapped.code != 0));
        if (wrapped.ok()) {
            const std::uint32_t length = u32(bytes.data());
            const ser::Bytes frame(bytes.begin() + 4 + length, bytes.end());
            checkPayload(flatbuffers, frame, wrapped.value().first);
            // What was read travels unchanged through another envelope.
            const ser::SchemaMetadata& m = wrapped.value().second;
            const ser::Bytes& p = wrapped.value().first;
            auto again = s->serializeWithMetadata(p.data(), p.size(), m, context);
            if (again.ok()) {
                auto back = s->deserializeWithMetadata(again.value(), context);
                check(back.ok() && back.value().first == p);
                check(back.value().second.schema_name == m.schema_name &&
                      back.value().second.description == m.description && back.value().second.version == m.version);
            }
        }
    }
    return 0;
}
