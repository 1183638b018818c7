#pragma once
// One error event and its two text forms (JSON object, logfmt line).
#include <cstdint>
#include <string>
#include <unordered_map>

#include "runtime/error/error_codes.hpp"

namespace kelvo::error {

struct ErrorEvent {
    optimization::ErrorCode error_code = optimization::ErrorCode::SUCCESS;
    std::string operation_name;
    std::uint64_t params_hash = 0;
    std::int64_t window_start_ns = 0;
    std::int64_t window_end_ns = 0;
    double duration_ms = 0.0;
    std::string error_message;
    std::string recovery_reason;
    std::int64_t timestamp_ns = 0;  // steady-clock time of the event
    std::unordered_map<std::string, std::string> metadata;

    /// One JSON object without whitespace: error_code, operation_name,
    /// params_hash, window_start_ns, window_end_ns, duration_ms,
    /// error_message, recovery_reason, timestamp_ns, metadata (in the map's
    /// order).  Strings are escaped; a non-finite duration is written null.
    std::string toJson() const;
    /// One logfmt line: error_code=C operation=NAME duration_ms=D
    /// error_message="..." [recovery_reason="..."] then key="value" per
    /// metadata entry.  Quoted values are escaped; a bare operation name or
    /// metadata key holding a space, `=`, `"` or a control character is
    /// quoted as well, so an event is always one line.
    std::string toStructuredLog() const;
};

}  // namespace kelvo::error
