#pragma once
// Determinism contract: the value record every contract-governed operation of
// the algebra and the persistence engine receives.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::core {

/// Requested determinism level. Valid values are 0..3; other values can be
/// stored and are reported by DeterminismContract::validationErrors().
enum class DeterminismLevel : std::uint8_t {
    NONE = 0,    ///< no requirement; no component name needed
    BASIC = 1,   ///< default; a component name is required
    STRICT = 2,  ///< the level constructor also requires deterministic threading
    FULL = 3,    ///< the level constructor also sets the four strict flags
};

/// Plain copyable value describing what a computation must guarantee: level,
/// requirement flags, a 16-byte random seed, a 32-byte SHA-256 digest of the
/// computation's parameters, two resource limits (carried and validated, never
/// enforced) and a component name.
///
/// Serialized form (little-endian, 70 + N bytes, N = component name length):
///   0 level | 1 flag bits (0 checksum, 1 threading, 2 random, 3 has seed,
///   4 digest finalized, 5..7 strict flags 1..3) | 2 seed[16] | 18 digest[32] |
///   50 max_execution_time (i64) | 58 max_memory_usage (u64) | 66 N (u32) |
///   70 name bytes.
/// The fourth strict flag, reserved_flag, reserved_text and created_at are not
/// serialized.
struct DeterminismContract {
    DeterminismLevel level = DeterminismLevel::BASIC;
    bool enable_checksum_validation = true;
    bool require_deterministic_threading = false;
    bool require_deterministic_random = true;
    std::array<std::uint8_t, 16> rng_seed{};
    bool has_rng_seed = true;
    std::array<std::uint8_t, 32> params_hash{};
    bool params_hash_finalized = false;
    std::int64_t max_execution_time = 1000;  ///< unit left to the caller
    std::uint64_t max_memory_usage = 1024;   ///< unit left to the caller
    std::array<bool, 4> strict_flags{};      ///< carried; the first three are serialized
    bool reserved_flag = true;               ///< carried, never serialized
    std::string reserved_text;               ///< carried, never serialized
    std::string component_name = "default";
    std::chrono::steady_clock::time_point created_at;  ///< construction time, never serialized

    /// Default contract: level BASIC, checksum validation and deterministic
    /// random on, an all-zero seed counted as present, limits 1000 and 1024,
    /// component "default"; created_at = now.
    DeterminismContract();

    /// Contract of the given level (stored unchecked) and component name.
    /// Level STRICT also requires deterministic threading; level FULL sets all
    /// four strict flags. Everything else as in the default constructor.
    DeterminismContract(DeterminismLevel level, const std::string& component_name);

    /// Seed bytes 0..7 = `seed`, least significant byte first; bytes 8..15 = 0;
    /// has_rng_seed = true.
    void setRngSeed(std::uint64_t seed);

    /// Copies the 16 seed bytes; has_rng_seed = true.
    void setRngSeed(const std::array<std::uint8_t, 16>& seed);

    /// params_hash = SHA-256 over the (key, value) pairs sorted by key then
    /// value (byte-wise), each fed as key bytes, 0x00, value bytes, 0x00.
    /// Duplicates are kept; an empty list gives the digest of empty input.
    /// Sets params_hash_finalized. The caller's list is not modified.
    void computeParamsHash(const std::vector<std::pair<std::string, std::string>>& params);

    /// Marks the current params_hash as final without changing it.
    void finalizeParamsHash();

    /// Messages of every failed validation check, in this order: invalid level,
    /// missing component name, non-positive time limit, zero memory limit,
    /// missing seed, missing digest (level above BASIC with checksum
    /// validation), deterministic threading on a multi-threaded machine.
    /// Never throws (except on memory exhaustion).
    std::vector<std::string> validationErrors() const;

    /// True exactly when validationErrors() is empty.
    bool isValid() const;

    /// The 70 + N byte record described above. Throws std::length_error
    /// "Determinism component name too long" when the name exceeds 0xFFFFFFFF bytes.
    std::vector<std::uint8_t> serialize() const;

    /// Reads a serialized record into this contract, field by field. Returns
    /// false when the input ends early; fields read before that point keep
    /// their new values (level, flags, seed, digest, limits in that order; the
    /// name only when all its bytes are present). Bytes after 70 + N are
    /// ignored. Never reads past the input and never throws on malformed input.
    bool deserialize(const std::vector<std::uint8_t>& bytes);
};

}  // namespace kelvo::core
