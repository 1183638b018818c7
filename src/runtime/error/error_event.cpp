/*
 * Renders one error event as text in two forms, a whitespace-free JSON object and a single logfmt
 * line. Each form is built by appending to one string, and escaping and number formatting are left
 * to the text helpers.
 */
#include "runtime/error/error_event.hpp"

#include "runtime/error/error_text.hpp"

namespace kelvo::error {

std::string ErrorEvent::toJson() const {
    std::string out;
    // The reservation is only a capacity hint sized from the variable-length strings. A longer
    // result just reallocates.
    out.reserve(192 + operation_name.size() + error_message.size() + recovery_reason.size());
    out += "{\"error_code\":";
    // The code is written as its stored value in decimal, e.g. GPU_TIMEOUT (0x201) becomes 513.
    out += std::to_string(static_cast<std::uint32_t>(error_code));
    out += ",\"operation_name\":";
    text::appendJsonString(out, operation_name);
    out += ",\"params_hash\":";
    out += std::to_string(params_hash);
    out += ",\"window_start_ns\":";
    out += std::to_string(window_start_ns);
    out += ",\"window_end_ns\":";
    out += std::to_string(window_end_ns);
    out += ",\"duration_ms\":";
    text::appendJsonNumber(out, duration_ms);
    out += ",\"error_message\":";
    text::appendJsonString(out, error_message);
    out += ",\"recovery_reason\":";
    text::appendJsonString(out, recovery_reason);
    out += ",\"timestamp_ns\":";
    out += std::to_string(timestamp_ns);
    out += ",\"metadata\":{";
    // A comma goes before every entry but the first, so empty metadata gives "metadata":{}.
    bool first = true;
    for (const auto& [key, value] : metadata) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        text::appendJsonString(out, key);
        out.push_back(':');
        text::appendJsonString(out, value);
    }
    // Closes the metadata object and then the outer object.
    out += "}}";
    return out;
}

std::string ErrorEvent::toStructuredLog() const {
    // The logfmt form leaves out params_hash, the window bounds and timestamp_ns.
    std::string out;
    out += "error_code=";
    out += std::to_string(static_cast<std::uint32_t>(error_code));
    out += " operation=";
    text::appendLogfmtToken(out, operation_name);
    out += " duration_ms=";
    text::appendDouble(out, duration_ms);
    out += " error_message=";
    text::appendLogfmtQuoted(out, error_message);
    // Unlike the JSON form, an empty recovery reason drops the whole key.
    if (!recovery_reason.empty()) {
        out += " recovery_reason=";
        text::appendLogfmtQuoted(out, recovery_reason);
    }
    for (const auto& [key, value] : metadata) {
        out.push_back(' ');
        text::appendLogfmtToken(out, key);
        out.push_back('=');
        text::appendLogfmtQuoted(out, value);
    }
    return out;
}

}  // namespace kelvo::error
