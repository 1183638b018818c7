// The schema metadata JSON reader on arbitrary bytes: readJsonStringField
// never reads past the text, leaves its output alone when it answers false,
// and decodes exactly what escapeJsonString wrote; unpackMetadata output
// packs and reads back to the same five fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serialization/core/framed_serializers.hpp"
#include "serialization/core/metadata_json.hpp"

namespace ser = kelvo::serialization;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"schema_name", "version", "description", ""}) {
        std::string out = "sentinel";
        if (!ser::detail::readJsonStringField(text, key, out)) check(out == "sentinel");
    }
    // Any bytes survive escaping and reading back.
    std::string decoded;
    check(ser::detail::readJsonStringField("{\"k\":\"" + ser::detail::escapeJsonString(text) + "\"}", "k", decoded));
    check(decoded == text);

    ser::FlatBuffersSerializer fb;
    const ser::SchemaMetadata m = fb.unpackMetadata(ser::Bytes(data, data + size));
    const ser::SchemaMetadata back = fb.unpackMetadata(fb.packMetadata(m));
    check(back.schema_name == m.schema_name && back.description == m.description && back.version == m.version &&
          back.min_compatible_version == m.min_compatible_version &&
          back.max_compatible_version == m.max_compatible_version);
    return 0;
}
