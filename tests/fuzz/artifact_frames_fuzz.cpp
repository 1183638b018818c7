// PH5/PH6 artifact readers on arbitrary bytes: the metadata bytes, extended
// and legacy frames, compact-summary artifacts and validateExtendedData.
// Each either refuses the input or returns exactly what the layout
// designates; what was read writes and reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serialization/artifacts/schema_migrator.hpp"
#include "serialization/artifacts/schema_serializer.hpp"

namespace ser = kelvo::serialization;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ser::Bytes bytes(data, data + size);

    // Metadata bytes: a complete read encodes to a prefix-equal record.
    ser::PH5PH6ArtifactMetadata metadata;
    if (metadata.deserializeMetadata(bytes)) {
        const ser::Bytes again = metadata.serializeMetadata();
        check(again.size() <= bytes.size());
        ser::PH5PH6ArtifactMetadata back;
        check(back.deserializeMetadata(again) && back.serializeMetadata() == again);
    }

    const ser::SerializationContext context(ser::SerializationFormat::FLATBUFFERS, ser::SchemaVersion(1, 0, 0));
    ser::PH5PH6SchemaSerializer s;
    for (const char* magic : {"", "15HP", "25HP"}) {
        ser::Bytes input(magic, magic + std::strlen(magic));
        input.insert(input.end(), bytes.begin(), bytes.end());
        const auto read = s.deserializeWithMetadata(input, context);
        check(read.ok() || (read.code == 0x401 && read.message.empty()));
        if (read.ok()) {
            const ser::Bytes& payload = read.value().first;
            const bool legacy = std::memcmp(input.data(), "15HP", 4) == 0;
            const std::size_t start = legacy ? 4 : 5 + input[4];
            check(start <= input.size() && payload == ser::Bytes(input.begin() + start, input.end()));
            if (!legacy) {
                // The header lies inside its H bytes and matches validateExtendedData.
                check(input[4] >= 32 && input[4] <= 128);
                ser::PH5PH6ArtifactMetadata header;
                check(header.deserializeMetadata(ser::Bytes(input.begin() + 5, input.begin() + start)));
                check(!header.artifact_type.empty());
                check(read.value().second.description == header.toString());
                // A header stored exactly as a writer pads it validates against itself.
                ser::Bytes padded = header.serializeMetadata();
                padded.resize(input[4], 0);
                if (padded == ser::Bytes(input.begin() + 5, input.begin() + start)) {
                    check(ser::PH5PH6SchemaMigrator::validateExtendedData(input, header));
                }
            }
            check(s.deserialize(input, context).value() == payload);
        }
        const auto summary = s.deserializeCompactSummary(input, context);
        check(summary.ok() || (summary.code == 0x401 && summary.message.empty()));
        if (summary.ok()) {
            check(read.ok());
            const ser::Bytes encoded = summary.value().first.serialize();
            check(encoded.size() <= read.value().first.size());
            check(summary.value().first.sizeBytes() == encoded.size());
        }
        const bool valid = ser::PH5PH6SchemaMigrator::validateExtendedData(input, ser::PH5PH6ArtifactMetadata());
        check(!valid || (input.size() >= 5 && input.size() >= 5u + input[4]));
        if (size > 0) {
            ser::PH5PH6ArtifactMetadata expected;
            expected.artifact_type = std::string(1 + data[0] % 4, 'P');
            (void)ser::PH5PH6SchemaMigrator::validateExtendedData(input, expected);
        }
    }
    return 0;
}
