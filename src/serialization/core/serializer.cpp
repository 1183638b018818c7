/*
 * Converts formats to and from display text, and folds the grouped serialization failure codes
 * into the three result codes that callers receive.
 */
#include "serialization/core/serializer.hpp"

namespace kelvo::serialization {

std::string serialization_format_to_string(SerializationFormat format) {
    switch (format) {
        case SerializationFormat::FLATBUFFERS:
            return "FlatBuffers";
        case SerializationFormat::ARROW:
            return "Apache Arrow";
        case SerializationFormat::JSON:
            return "JSON";
        case SerializationFormat::BINARY:
            return "Binary";
        case SerializationFormat::PROTOBUF:
            return "Protocol Buffers";
    }
    // Reached only when a byte outside the five enumerators has been cast into the enum, because
    // the switch returns for each named value.
    return "Unknown";
}

SerializationFormat stringToSerializationFormat(const std::string& text) {
    if (text == "arrow" || text == "Apache Arrow") return SerializationFormat::ARROW;
    if (text == "JSON" || text == "json") return SerializationFormat::JSON;
    if (text == "Binary" || text == "binary") return SerializationFormat::BINARY;
    if (text == "protobuf" || text == "Protocol Buffers") return SerializationFormat::PROTOBUF;
    return SerializationFormat::FLATBUFFERS;
}

kelvo::errors::ErrorCode serializationErrorToErrorCode(errors::SerializationErrorCode code) {
    const auto v = static_cast<std::uint32_t>(code);
    if (v == 0) return 0;
    // Example: 0x10003 splits into group 1 and index 3, misses the index limit below and falls to
    // the explicit 0x501 list; 0x10002 (index 2) stops at the first test as 0x401; 0x30001 matches
    // neither and becomes 0x101.
    const std::uint32_t group = v >> 16;
    const std::uint32_t index = v & 0xFFFFu;
    if ((group == 1 || group == 4 || group == 5) && index <= 2) return kCodeRefused;
    if (v == 0x10003 || v == 0x20000 || v == 0x20001) return kCodeMalformed;
    return kCodeUnreadable;
}

}  // namespace kelvo::serialization
