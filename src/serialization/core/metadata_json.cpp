#include "serialization/core/metadata_json.hpp"

#include <cstdint>
#include <cstring>

namespace kelvo::serialization::detail {

std::string escapeJsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The output is never shorter than the input, so the input size is a lower bound for the
    // reservation.
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so bytes of 0x80 and above are not negative and fall to the pass-through
        // branch; multi-byte UTF-8 sequences are copied unchanged.
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case 0x22:
                out += "\\\"";
                break;
            case 0x5C:
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

namespace {

// Returns -1 for any non-hex byte so that the caller can refuse the whole field.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool readJsonStringField(const std::string& json, std::string_view key, std::string& out) {
    std::string pattern;
    pattern.reserve(key.size() + 4);
    pattern += '"';
    pattern.append(key.data(), key.size());
    pattern += "\":\"";
    // Only the first match counts. In text from packMetadataJson, each quote inside a value is
    // preceded by a backslash, so the pattern can only match a real member name there; in other
    // input the first match wins.
    const std::size_t found = json.find(pattern);
    if (found == std::string::npos) return false;
    const std::size_t n = json.size();
    // i now indexes the first byte of the value, just past the opening quote.
    std::size_t i = found + pattern.size();
    std::string value;
    while (i < n) {
        const auto c = static_cast<unsigned char>(json[i]);
        // An unescaped quote closes the value; `out` is assigned only here, so each false return
        // leaves it as it was.
        if (c == '"') {
            out = std::move(value);
            return true;
        }
        if (c == '\\') {
            // A backslash as the last byte is a truncated escape.
            if (i + 1 >= n) return false;
            const auto e = static_cast<unsigned char>(json[i + 1]);
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    value += static_cast<char>(e);
                    i += 2;
                    continue;
                case 'b':
                    value += '\x08';
                    i += 2;
                    continue;
                case 'f':
                    value += '\x0C';
                    i += 2;
                    continue;
                case 'n':
                    value += '\x0A';
                    i += 2;
                    continue;
                case 'r':
                    value += '\x0D';
                    i += 2;
                    continue;
                case 't':
                    value += '\x09';
                    i += 2;
                    continue;
                case 'u': {
                    if (n - (i + 2) < 4) return false;
                    std::uint32_t cp = 0;
                    for (std::size_t k = 0; k < 4; ++k) {
                        const int h = hexValue(static_cast<unsigned char>(json[i + 2 + k]));
                        if (h < 0) return false;
                        cp = (cp << 4) | static_cast<std::uint32_t>(h);
                    }
                    // Lone surrogate halves are refused and pairs are not combined, so no code
                    // point above 0xFFFF can be expressed.
                    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
                    if (cp <= 0x7F) {
                        value += static_cast<char>(cp);
                    } else if (cp <= 0x7FF) {
                        value += static_cast<char>(0xC0 | (cp >> 6));
                        value += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        value += static_cast<char>(0xE0 | (cp >> 12));
                        value += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        value += static_cast<char>(0x80 | (cp & 0x3F));
                    }
                    i += 6;
                    continue;
                }
                default:
                    return false;
            }
        }
        // Raw control bytes inside a value are refused; escapeJsonString never emits them.
        if (c < 0x20) return false;
        value += static_cast<char>(c);
        ++i;
    }
    // The input ended before a closing quote.
    return false;
}

Bytes packMetadataJson(const SchemaMetadata& metadata) {
    std::string text = "{";
    // Appends "name":"value", with a comma before every member but the first.
    const auto member = [&text](const char* name, std::string_view value, bool first) {
        if (!first) text += ',';
        text += '"';
        text += name;
        text += "\":\"";
        text += escapeJsonString(value);
        text += '"';
    };
    member("schema_name", metadata.schema_name, true);
    // Versions travel as "major.minor.patch" text and are read back through
    // SchemaVersion::fromString.
    member("version", metadata.version.toString(), false);
    member("min_compatible", metadata.min_compatible_version.toString(), false);
    member("max_compatible", metadata.max_compatible_version.toString(), false);
    // created_at and custom_fields are not written, so they read back as the defaults of a fresh
    // SchemaMetadata.
    member("description", metadata.description, false);
    text += '}';
    return Bytes(text.begin(), text.end());
}

SchemaMetadata unpackMetadataJson(const Bytes& bytes) {
    SchemaMetadata metadata;
    const std::string text(bytes.begin(), bytes.end());
    std::string value;
    // A missing or undecodable member keeps its default: schema_name stays "default", and version
    // text that does not parse becomes 1.0.0 through fromString.
    if (readJsonStringField(text, "schema_name", value)) metadata.schema_name = value;
    if (readJsonStringField(text, "version", value)) metadata.version = SchemaVersion::fromString(value);
    if (readJsonStringField(text, "min_compatible", value)) {
        metadata.min_compatible_version = SchemaVersion::fromString(value);
    }
    if (readJsonStringField(text, "max_compatible", value)) {
        metadata.max_compatible_version = SchemaVersion::fromString(value);
    }
    if (readJsonStringField(text, "description", value)) metadata.description = value;
    return metadata;
}

BytesResult writeMetadataEnvelope(Serializer& self, const void* data, std::size_t size, const SchemaMetadata& metadata,
                                  const SerializationContext& context, const char* too_large_message) {
    const Bytes json = packMetadataJson(metadata);
    // The length prefix is 32 bits; this is checked before the inner frame is built.
    if (json.size() > UINT32_MAX) return BytesResult::error(kCodeMalformed, too_large_message);
    BytesResult frame = self.serialize(data, size, context);
    // Only the frame's code is carried over; its message is replaced by an empty one.
    if (frame.failed()) return BytesResult::error(frame.code, "");
    const Bytes& inner = frame.value();
    Bytes out;
    out.reserve(4 + json.size() + inner.size());
    const auto length = static_cast<std::uint32_t>(json.size());
    // Little-endian prefix: a length of 300 is written as 2C 01 00 00.
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(length >> (8 * k)));
    out.insert(out.end(), json.begin(), json.end());
    out.insert(out.end(), inner.begin(), inner.end());
    return BytesResult::success(std::move(out));
}

BytesWithMetadataResult readMetadataEnvelope(Serializer& self, const Bytes& bytes,
                                             const SerializationContext& context) {
    if (bytes.size() < 4) return BytesWithMetadataResult::error(kCodeMalformed, "Invalid data: too small for metadata");
    const std::uint32_t length = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                 (static_cast<std::uint32_t>(bytes[2]) << 16) |
                                 (static_cast<std::uint32_t>(bytes[3]) << 24);
    // size is at least 4 here, so the subtraction cannot wrap; a 10-byte input with length 6
    // leaves an empty frame for deserialize to judge.
    if (bytes.size() - 4 < length) {
        return BytesWithMetadataResult::error(kCodeMalformed, "Invalid data: metadata size mismatch");
    }
    const auto json_begin = bytes.begin() + 4;
    const auto json_end = json_begin + static_cast<std::ptrdiff_t>(length);
    // The metadata text never causes a failure; only the inner frame can.
    SchemaMetadata metadata = unpackMetadataJson(Bytes(json_begin, json_end));
    BytesResult inner = self.deserialize(Bytes(json_end, bytes.end()), context);
    if (inner.failed()) return BytesWithMetadataResult::error(inner.code, "");
    return BytesWithMetadataResult::success(BytesWithMetadata(std::move(inner).value(), std::move(metadata)));
}

}  // namespace kelvo::serialization::detail
