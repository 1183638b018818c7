/*
 * Helpers for framing PH5/PH6 artifacts: a four-byte magic test, a diagnostic line on standard
 * error, and a mapping from string context options onto metadata fields.
 */
#include "serialization/artifacts/artifact_options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace kelvo::serialization::artifacts {

bool startsWith(const Bytes& bytes, const std::uint8_t (&magic)[4]) {
    // The size test comes first, so memcmp never reads past a shorter buffer.
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

void reportError(std::string_view text) {
    // The line is built whole and written with one fwrite, then flushed so it appears at once.
    std::string line = "error: ";
    line.append(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void applyContextOptions(PH5PH6ArtifactMetadata& metadata, const SerializationContext& context) {
    const auto& options = context.options;
    const auto find = [&options](const char* key) -> const std::string* {
        const auto it = options.find(key);
        return it == options.end() ? nullptr : &it->second;
    };
    if (const std::string* v = find("artifact_type"); v != nullptr && !v->empty()) metadata.artifact_type = *v;
    if (const std::string* v = find("algorithm_variant"); v != nullptr && !v->empty()) {
        metadata.algorithm_variant = *v;
    }
    if (const std::string* v = find("has_highdim_extension"); v != nullptr) {
        // Any other text, an empty one included, sets the flag to false instead of leaving it as
        // it was.
        metadata.has_highdim_extension = *v == "1" || *v == "true" || *v == "TRUE" || *v == "yes";
    }
    if (const std::string* v = find("max_supported_dimension"); v != nullptr) {
        try {
            // std::stoul takes a leading number and ignores what follows. So "7x" gives 7 and
            // "300" is clamped to 255, while "abc" throws std::invalid_argument, which is reported
            // and leaves the dimension unchanged.
            const unsigned long parsed = std::stoul(*v);
            metadata.max_supported_dimension = static_cast<std::uint8_t>(std::min<unsigned long>(parsed, 255));
        } catch (const std::exception& e) {
            reportError(e.what());
        }
    }
    if (const std::string* v = find("extension_field"); v != nullptr && !v->empty()) {
        // find yields a single value, so each call appends at most one field.
        metadata.extension_fields.push_back(*v);
    }
}

}  // namespace kelvo::serialization::artifacts
