/*
 * Implements the stateless enforcer. Capability answers come from
 * std::thread::hardware_concurrency and a fixed no-GPU answer, and violations combine them with
 * the contract's level and seed flags. Checksums go through Sha256. Each random call builds a
 * fresh generator from the contract's 16 seed bytes, so repeated calls with one contract return
 * one value, not a sequence.
 */
#include "core/determinism/determinism_enforcer.hpp"

#include <random>
#include <thread>

#include "core/determinism/sha256.hpp"

namespace kelvo::core {

bool DeterminismEnforcer::supportsDeterministicThreading() {
    const unsigned n = std::thread::hardware_concurrency();
    // A report of 0 (count unknown) is treated like a single hardware thread.
    return n == 0 || n == 1;
}

bool DeterminismEnforcer::supportsDeterministicGpu() { return false; }

bool DeterminismEnforcer::supportsBitwiseReproducibility() {
    // Because supportsDeterministicGpu() always returns false, this reduces to the threading
    // answer.
    return supportsDeterministicThreading() && !supportsDeterministicGpu();
}

SystemCapabilities DeterminismEnforcer::getSystemCapabilities() {
    SystemCapabilities caps;
    caps.deterministic_threading = supportsDeterministicThreading();
    caps.deterministic_gpu = supportsDeterministicGpu();
    caps.bitwise_reproducibility = supportsBitwiseReproducibility();
    caps.reserved_capability = false;
    caps.architecture = "x86_64";
    caps.gpu_backend = caps.deterministic_gpu ? "CUDA" : "None";
    return caps;
}

DeterminismContract DeterminismEnforcer::createContract(DeterminismLevel level, const std::string& component_name) {
    return DeterminismContract(level, component_name);
}

DeterminismContract DeterminismEnforcer::create(std::uint64_t seed_word, std::uint64_t hash_word, bool strict,
                                                std::uint8_t hash_byte_8, std::uint8_t hash_byte_9) {
    DeterminismContract c;
    c.enable_checksum_validation = true;
    c.level = strict ? DeterminismLevel::STRICT : DeterminismLevel::BASIC;
    c.require_deterministic_random = true;
    c.strict_flags[3] = strict;
    c.setRngSeed(seed_word);
    // The digest is cleared first, so bytes 10..31 are zero. For example, hash_word 0x0A0B with
    // bytes 0xFF and 0xEE gives 0B 0A, then six zeros, then FF EE, then 22 zeros.
    c.params_hash.fill(0);
    for (int i = 0; i < 8; ++i) c.params_hash[i] = std::uint8_t(hash_word >> (8 * i));
    c.params_hash[8] = hash_byte_8;
    c.params_hash[9] = hash_byte_9;
    c.params_hash_finalized = true;
    return c;
}

std::vector<std::string> DeterminismEnforcer::getContractViolations(const DeterminismContract& contract) {
    std::vector<std::string> v;
    // Levels are compared as raw bytes, so an out-of-range level such as 7 also counts as above
    // BASIC.
    const bool above_basic = static_cast<std::uint8_t>(contract.level) > 1;
    if (contract.require_deterministic_threading && !supportsDeterministicThreading())
        v.emplace_back("Deterministic threading required but not supported");
    if (above_basic && !supportsBitwiseReproducibility())
        v.emplace_back("Bitwise reproducibility required but not supported");
    if (contract.require_deterministic_random && !contract.has_rng_seed)
        v.emplace_back("Deterministic random required but no seed provided");
    if (above_basic) v.emplace_back("Strict determinism requires careful floating-point handling");
    return v;
}

bool DeterminismEnforcer::canSatisfyContract(const DeterminismContract& contract) {
    return getContractViolations(contract).empty();
}

std::array<std::uint8_t, 32> DeterminismEnforcer::computeChecksum(const std::vector<std::uint8_t>& bytes) {
    return Sha256::digest(bytes.data(), bytes.size());
}

bool DeterminismEnforcer::validateComputationResult(const DeterminismContract& contract,
                                                    const std::vector<std::uint8_t>& bytes,
                                                    const std::array<std::uint8_t, 32>& expected) {
    if (!contract.enable_checksum_validation) return true;
    return computeChecksum(bytes) == expected;
}

bool DeterminismEnforcer::validateRngSeed(const std::array<std::uint8_t, 16>& seed) {
    for (std::uint8_t b : seed)
        if (b != 0) return true;
    return false;
}

namespace {

// std::seed_seq and std::mt19937 are both fully specified by the C++
// standard, so the draws are the same with every conforming library.
std::mt19937 seededGenerator(const DeterminismContract& contract) {
    // Each of the 16 bytes becomes one seed_seq entry, so every seed byte feeds into the generator
    // state.
    std::seed_seq seq(contract.rng_seed.begin(), contract.rng_seed.end());
    return std::mt19937(seq);
}

bool drawsRandom(const DeterminismContract& contract) {
    // Both flags are needed. A seed without the requirement, or the requirement without a seed,
    // gives the fixed results 0 and 0.0.
    return contract.require_deterministic_random && contract.has_rng_seed;
}

}  // namespace

std::uint32_t DeterminismEnforcer::deterministicRandomUint32(const DeterminismContract& contract) {
    if (!drawsRandom(contract)) return 0;
    std::mt19937 gen = seededGenerator(contract);
    return static_cast<std::uint32_t>(gen());
}

double DeterminismEnforcer::deterministicRandomDouble(const DeterminismContract& contract) {
    if (!drawsRandom(contract)) return 0.0;
    std::mt19937 gen = seededGenerator(contract);
    // x1 forms the low 32 bits and x2 the high 32 bits of a 64-bit value. For example, x1 = 0 and
    // x2 = 2^31 give 2^63 * 2^-64 = 0.5.
    const double x1 = static_cast<double>(static_cast<std::uint32_t>(gen()));
    const double x2 = static_cast<double>(static_cast<std::uint32_t>(gen()));
    // x2 * 2^32 is exact; the sum rounds to nearest; scaling by 2^-64 is exact.
    const double sum = x1 + x2 * 4294967296.0;
    // The largest sum, 2^64 - 1, rounds to 2^64 in double precision and gives exactly 1.0. The
    // next line replaces that with the largest double below 1.
    const double r = sum * 0x1p-64;
    return r >= 1.0 ? 0x1.fffffffffffffp-1 : r;
}

}  // namespace kelvo::core
