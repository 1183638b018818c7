// migrateWithExtension with a fuzzed hex option (and migrateToExtended) on
// arbitrary legacy data.  The first input byte sets how many of the following
// bytes form the option text; the rest is the data.  A migration succeeds
// exactly when the text is even-length hex, and then appends its bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serialization/artifacts/schema_migrator.hpp"

namespace ser = kelvo::serialization;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t hex_length = std::min<std::size_t>(data[0], size - 1);
    const std::string hex(reinterpret_cast<const char*>(data + 1), hex_length);
    const ser::Bytes raw(data + 1 + hex_length, data + size);
    // "15HP" followed by the same bytes, filled by position into a vector of
    // its final size.
    ser::Bytes legacy(4 + raw.size());
    std::memcpy(legacy.data(), "15HP", 4);
    std::copy(raw.begin(), raw.end(), legacy.begin() + 4);

    ser::SerializationContext context(ser::SerializationFormat::FLATBUFFERS, ser::SchemaVersion(1, 3, 0));
    context.options["highdim_extension_payload_hex"] = hex;
    ser::PH5PH6ArtifactMetadata metadata;
    metadata.artifact_type = "PH6";
    metadata.has_highdim_extension = true;
    metadata.max_supported_dimension = 6;

    bool decodable = hex.size() % 2 == 0;
    for (char c : hex) decodable = decodable && isHex(c);
    const ser::Bytes* inputs[] = {&legacy, &raw};
    for (const ser::Bytes* input : inputs) {
        const bool is_legacy = ser::PH5PH6SchemaMigrator::validateData(*input);
        const auto r = ser::PH5PH6SchemaMigrator::migrateWithExtension(*input, metadata, context);
        check(r.success == (is_legacy && decodable));
        if (r.success) {
            check(r.migrated_data.size() == 133 + (input->size() - 4) + hex.size() / 2);
            check(std::memcmp(r.migrated_data.data() + 133, input->data() + 4, input->size() - 4) == 0);
            check(ser::PH5PH6SchemaMigrator::validateExtendedData(r.migrated_data, r.metadata));
        } else {
            check(r.migrated_data.empty() && !r.error_message.empty());
        }
        const auto plain = ser::PH5PH6SchemaMigrator::migrateToExtended(*input, context);
        check(plain.success == is_legacy);
        if (plain.success) check(plain.migrated_data.size() == 133 + input->size() - 4);
    }
    return 0;
}
