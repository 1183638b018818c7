#pragma once
// Stateless services around DeterminismContract: machine capabilities,
// contract violations, SHA-256 checksums and seeded random numbers.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/determinism/determinism_contract.hpp"

namespace kelvo::core {

/// What the running machine can guarantee.
struct SystemCapabilities {
    bool deterministic_threading = false;
    bool deterministic_gpu = false;
    bool bitwise_reproducibility = false;
    bool reserved_capability = false;  ///< always false
    std::string architecture;          ///< "x86_64"
    std::string gpu_backend;           ///< "CUDA" with a deterministic GPU, else "None"
};

/// Static, thread-safe operations on determinism contracts.
class DeterminismEnforcer {
public:
    /// True when std::thread::hardware_concurrency() reports 0 or 1.
    static bool supportsDeterministicThreading();

    /// Always false: no computation runs on a GPU.
    static bool supportsDeterministicGpu();

    /// supportsDeterministicThreading() and not supportsDeterministicGpu().
    static bool supportsBitwiseReproducibility();

    /// The three support queries above, reserved_capability false,
    /// architecture "x86_64", gpu_backend "None" (no deterministic GPU).
    static SystemCapabilities getSystemCapabilities();

    /// Same as the level constructor DeterminismContract(level, component_name).
    static DeterminismContract createContract(DeterminismLevel level, const std::string& component_name);

    /// Default contract with checksum validation and deterministic random on,
    /// level STRICT when `strict` else BASIC, fourth strict flag = `strict`,
    /// seed bytes 0..7 = `seed_word` (LSB first), digest bytes 0..7 =
    /// `hash_word` (LSB first), digest bytes 8 and 9 = `hash_byte_8` and
    /// `hash_byte_9`, digest finalized. Deterministic threading stays off.
    static DeterminismContract create(std::uint64_t seed_word, std::uint64_t hash_word, bool strict,
                                      std::uint8_t hash_byte_8, std::uint8_t hash_byte_9);

    /// Reasons why `contract` cannot be met on this machine, in order:
    /// "Deterministic threading required but not supported",
    /// "Bitwise reproducibility required but not supported" (level above BASIC),
    /// "Deterministic random required but no seed provided",
    /// "Strict determinism requires careful floating-point handling" (level
    /// above BASIC; so no contract above BASIC is ever satisfiable).
    static std::vector<std::string> getContractViolations(const DeterminismContract& contract);

    /// True exactly when getContractViolations(contract) is empty.
    static bool canSatisfyContract(const DeterminismContract& contract);

    /// SHA-256 digest of `bytes`.
    static std::array<std::uint8_t, 32> computeChecksum(const std::vector<std::uint8_t>& bytes);

    /// True when the contract has checksum validation off (nothing is hashed);
    /// otherwise true exactly when computeChecksum(bytes) equals `expected`.
    static bool validateComputationResult(const DeterminismContract& contract, const std::vector<std::uint8_t>& bytes,
                                          const std::array<std::uint8_t, 32>& expected);

    /// True when at least one seed byte is non-zero.
    static bool validateRngSeed(const std::array<std::uint8_t, 16>& seed);

    /// First output of a fresh std::mt19937 seeded through std::seed_seq with
    /// the 16 seed bytes (each byte one seed value). 0 when the contract does
    /// not require deterministic random or has no seed. The same contract
    /// always yields the same number.
    static std::uint32_t deterministicRandomUint32(const DeterminismContract& contract);

    /// (x1 + x2 * 2^32) * 2^-64 in double precision from the first two outputs
    /// x1, x2 of the generator described above; a result of 1.0 or more
    /// becomes 0.9999999999999999. 0.0 when the contract does not require
    /// deterministic random or has no seed.
    static double deterministicRandomDouble(const DeterminismContract& contract);
};

}  // namespace kelvo::core
