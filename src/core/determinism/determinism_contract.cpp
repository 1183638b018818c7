/*
 * Implements the contract record. The constructors fill defaults, setRngSeed and computeParamsHash
 * fill the seed and the parameter digest, and validationErrors cross-checks the fields and asks
 * DeterminismEnforcer about threading. serialize and deserialize share one fixed layout. putLe and
 * getLe do all integer encoding, so both directions agree byte for byte.
 */
#include "core/determinism/determinism_contract.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/determinism/determinism_enforcer.hpp"
#include "core/determinism/sha256.hpp"

namespace kelvo::core {
namespace {

// The fixed part is 2 header bytes, a 16-byte seed, a 32-byte digest, two 8-byte limits and a
// 4-byte name length, which is 70. Both serialize and deserialize depend on this sum.
constexpr std::size_t kFixedRecordBytes = 70;  // everything before the name

void putLe(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    // Byte i carries bits 8i..8i+7, so putLe(out, 0x0102, 2) appends 0x02 then 0x01. getLe below
    // reverses this.
    for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

std::uint64_t getLe(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

DeterminismContract::DeterminismContract() : created_at(std::chrono::steady_clock::now()) {}

DeterminismContract::DeterminismContract(DeterminismLevel lvl, const std::string& name)
    : level(lvl), component_name(name), created_at(std::chrono::steady_clock::now()) {
    require_deterministic_threading = (lvl == DeterminismLevel::STRICT);
    if (lvl == DeterminismLevel::FULL) strict_flags = {true, true, true, true};
}

void DeterminismContract::setRngSeed(std::uint64_t seed) {
    // Clearing first zeroes bytes 8..15, so nothing from an earlier 16-byte seed survives. For
    // example, 0x0102 gives 02 01 followed by fourteen zeros.
    rng_seed.fill(0);
    for (int i = 0; i < 8; ++i) rng_seed[i] = std::uint8_t(seed >> (8 * i));
    has_rng_seed = true;
}

void DeterminismContract::setRngSeed(const std::array<std::uint8_t, 16>& seed) {
    rng_seed = seed;
    has_rng_seed = true;
}

void DeterminismContract::computeParamsHash(const std::vector<std::pair<std::string, std::string>>& params) {
    // std::string comparison goes through char_traits<char>::compare, which
    // compares as unsigned char: byte-wise lexicographic, a proper prefix first.
    std::vector<std::pair<std::string, std::string>> sorted(params);
    // Sorting makes the digest independent of the caller's order: {("b","1"),("a","2")} and
    // {("a","2"),("b","1")} hash the same.
    std::sort(sorted.begin(), sorted.end());
    Sha256 h;
    // The zero separators keep boundaries apart. ("ab","c") feeds ab 00 c 00 while ("a","bc")
    // feeds a 00 bc 00, so the two digests differ.
    const std::uint8_t zero = 0;
    for (const auto& [key, value] : sorted) {
        h.update(key);
        h.update(&zero, 1);
        h.update(value);
        h.update(&zero, 1);
    }
    params_hash = h.finish();
    params_hash_finalized = true;
}

void DeterminismContract::finalizeParamsHash() { params_hash_finalized = true; }

std::vector<std::string> DeterminismContract::validationErrors() const {
    std::vector<std::string> errors;
    // Comparing the raw byte lets levels above FULL, such as ones read by deserialize, be
    // reported.
    const auto lvl = static_cast<std::uint8_t>(level);
    if (lvl > 3) errors.emplace_back("Invalid determinism level");
    if (component_name.empty() && lvl != 0)
        errors.emplace_back("Component name required for determinism level BASIC and above");
    if (max_execution_time <= 0) errors.emplace_back("Max execution time must be positive");
    if (max_memory_usage == 0) errors.emplace_back("Max memory usage must be positive");
    if (require_deterministic_random && !has_rng_seed)
        errors.emplace_back("RNG seed required when deterministic random is enabled");
    // lvl > 1 means STRICT or FULL, so a BASIC contract passes without a finalized digest even
    // with checksum validation on.
    if (enable_checksum_validation && !params_hash_finalized && lvl > 1)
        errors.emplace_back("Params hash required when checksum validation is enabled");
    if (require_deterministic_threading && !DeterminismEnforcer::supportsDeterministicThreading())
        errors.emplace_back("Deterministic threading not supported on this system");
    return errors;
}

bool DeterminismContract::isValid() const { return validationErrors().empty(); }

std::vector<std::uint8_t> DeterminismContract::serialize() const {
    // The name length is stored in a 4-byte field, so longer names cannot be encoded.
    if (component_name.size() > 0xFFFFFFFFull) throw std::length_error("Determinism component name too long");
    std::vector<std::uint8_t> out;
    out.reserve(kFixedRecordBytes + component_name.size());
    out.push_back(static_cast<std::uint8_t>(level));
    std::uint8_t flags = 0;
    if (enable_checksum_validation) flags |= 1u << 0;
    if (require_deterministic_threading) flags |= 1u << 1;
    if (require_deterministic_random) flags |= 1u << 2;
    if (has_rng_seed) flags |= 1u << 3;
    if (params_hash_finalized) flags |= 1u << 4;
    if (strict_flags[0]) flags |= 1u << 5;
    if (strict_flags[1]) flags |= 1u << 6;
    if (strict_flags[2]) flags |= 1u << 7;
    out.push_back(flags);
    out.insert(out.end(), rng_seed.begin(), rng_seed.end());
    out.insert(out.end(), params_hash.begin(), params_hash.end());
    // The signed limit is stored as its two's-complement bit pattern; for example, -1 becomes
    // eight 0xFF bytes.
    putLe(out, static_cast<std::uint64_t>(max_execution_time), 8);
    putLe(out, max_memory_usage, 8);
    putLe(out, component_name.size(), 4);
    out.insert(out.end(), component_name.begin(), component_name.end());
    return out;
}

bool DeterminismContract::deserialize(const std::vector<std::uint8_t>& bytes) {
    const std::uint64_t len = bytes.size();
    const std::uint8_t* p = bytes.data();
    // Each check below covers exactly the bytes the next field needs, so nothing is read past the
    // input. Fields already read keep their new values when it returns false.
    if (len == 0) return false;
    level = static_cast<DeterminismLevel>(p[0]);
    if (len < 2) return false;
    const std::uint8_t flags = p[1];
    enable_checksum_validation = (flags >> 0) & 1u;
    require_deterministic_threading = (flags >> 1) & 1u;
    require_deterministic_random = (flags >> 2) & 1u;
    has_rng_seed = (flags >> 3) & 1u;
    params_hash_finalized = (flags >> 4) & 1u;
    strict_flags[0] = (flags >> 5) & 1u;
    strict_flags[1] = (flags >> 6) & 1u;
    strict_flags[2] = (flags >> 7) & 1u;
    if (len < 18) return false;
    std::memcpy(rng_seed.data(), p + 2, 16);
    if (len < 50) return false;
    std::memcpy(params_hash.data(), p + 18, 32);
    if (len < 58) return false;
    max_execution_time = static_cast<std::int64_t>(getLe(p + 50, 8));
    if (len < 66) return false;
    max_memory_usage = getLe(p + 58, 8);
    if (len < kFixedRecordBytes) return false;
    // N is at most 2^32 - 1, so 70 + N cannot overflow 64 bits.
    const std::uint64_t name_len = getLe(p + 66, 4);
    // A declared name length larger than the remaining bytes fails and keeps the old name. For
    // example, a name length of 3 needs at least 73 bytes.
    if (len < kFixedRecordBytes + name_len) return false;
    component_name.assign(reinterpret_cast<const char*>(p + kFixedRecordBytes), static_cast<std::size_t>(name_len));
    return true;
}

}  // namespace kelvo::core
