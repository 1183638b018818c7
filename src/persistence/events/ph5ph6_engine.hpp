#pragma once
// PH5/PH6 engine: a reproducible, self-describing persistence computation.
//
// Every run uses fixed options (EXACT, CPU_EXACT, radius 1.0, the requested
// max dimension, the configured tolerance), carries a determinism contract
// named "PH5PH6", digests its exact input and output bytes with a four-lane
// FNV-1a 64-bit checksum, records its own metrics and reports bad input
// through a bounded error list and an empty result instead of throwing.
//
// Output: one entry per persistence pair, ([dimension, position], value) with
// value = death - birth (0 when not positive, +inf for a class that never
// dies).  The pairs are put in the canonical order (dimension, birth, death,
// simplex indices) before positions are assigned, so positions and the output
// checksum do not depend on the order in which an entry point happened to
// return equal-keyed pairs.
//
// Canonical input record (all integers u64 little-endian, coordinates as
// IEEE-754 binary64 bit patterns, little-endian):
//   R (rows) | max_dimension | 8 seeds | per row: D, then D coordinates
// Canonical output record: per entry 32 bytes: 2, dimension, position, value.
//
// Not synchronized: one engine must not be used by two threads at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/determinism/determinism_contract.hpp"
#include "core/error_result.hpp"
#include "persistence/records.hpp"

namespace kelvo::persistence {

/// Four FNV-1a 64-bit lanes over the same bytes, each from its own start.
using Ph5Ph6Checksum = std::array<std::uint64_t, 4>;

/// The four lane starting values (distinct; the first is the published FNV
/// 64-bit offset basis).
inline constexpr Ph5Ph6Checksum kPh5Ph6LaneSeeds = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9e3779b97f4a7c15ULL,
                                                    0xd6e8feb86659fd93ULL};

/// Checksum of `bytes`: for each lane, lane = (lane ^ b) * 1099511628211
/// (mod 2^64) for every byte b in order.
Ph5Ph6Checksum ph5ph6Checksum(const std::vector<std::uint8_t>& bytes) noexcept;

/// The checksum as 32 bytes, each lane least significant byte first.
std::array<std::uint8_t, 32> ph5ph6ChecksumBytes(const Ph5Ph6Checksum& checksum) noexcept;

/// The entry points the engine can drive (signature of compute and its
/// variants).
using Ph5Ph6Entry = kelvo::errors::ErrorResult<PersistenceResult> (*)(kelvo::core::BufferView<const double>,
                                                                      std::size_t, const PersistenceOptions&);

template <typename Point, typename Scalar>
class PH5PH6Engine {
public:
    /// validate_results and require_bitwise_reproducibility are fixed by the
    /// interface and stored, but nothing reads them; max_iterations is only
    /// checked to be positive.
    struct Config {
        double numerical_tolerance = 1e-12;  ///< entry error tolerance; tolerance of the determinism check
        std::uint64_t max_iterations = 10000;
        bool validate_results = true;
        kelvo::core::DeterminismLevel determinism_level = kelvo::core::DeterminismLevel::BASIC;
        bool require_bitwise_reproducibility = false;
        bool enable_checksum_validation = true;  ///< copied into the contract
        std::string computation_id;              ///< copied into the contract's reserved text
        std::array<std::uint64_t, 8> seeds = {42, 43, 44, 45, 46, 47, 48, 49};
    };

    struct ComputationMetrics {
        double computation_time_ms = 0.0;
        std::uint64_t peak_memory_bytes = 0;
        std::uint64_t original_simplices = 0;
        std::uint64_t final_simplices = 0;
        double compression_ratio = 1.0;
        double quality_score = 1.0;
        bool passed_stability_checks = true;
        std::uint64_t numerical_errors = 0;
        Ph5Ph6Checksum input_checksum{};
        Ph5Ph6Checksum output_checksum{};
        std::array<std::uint8_t, 16> rng_seed{};
        std::uint8_t determinism_level = 1;
        bool checksum_validation_passed = true;
        std::vector<std::string> messages;
    };

    struct EngineError {
        std::string message;
        kelvo::errors::ErrorCode code = 0;
    };

    /// Output entry: ([dimension, position], persistence).
    using OutputEntry = std::pair<std::vector<std::uint64_t>, Scalar>;
    using Output = std::vector<OutputEntry>;

    /// Most entries the error list holds; an append beyond it drops the oldest.
    static constexpr std::size_t kMaxErrors = 128;

    /// Throws std::invalid_argument "PH5PH6Config numerical_tolerance must be
    /// finite and non-negative", then "PH5PH6Config max_iterations must be
    /// positive".
    explicit PH5PH6Engine(const Config& config = Config());

    /// The four compute operations: computePersistenceCohomology runs the
    /// cohomology entry point, the other three run compute.  An empty
    /// optional means failure; the reason is the newest entry of errors().
    /// Exhausted memory (std::bad_alloc, from the engine or from the entry
    /// point) is no failed run: it propagates, here and from the two checks
    /// below.
    std::optional<Output> computePersistenceCohomology(const std::vector<Point>& points, std::size_t max_dimension);
    std::optional<Output> computePersistenceCompressedWitness(const std::vector<Point>& points,
                                                              std::size_t max_dimension);
    std::optional<Output> computePersistenceBlockSparse(const std::vector<Point>& points, std::size_t max_dimension);
    std::optional<Output> computePersistenceHybrid(const std::vector<Point>& points, std::size_t max_dimension);

    /// One canonical run with the given entry point.
    std::optional<Output> computeCanonical(const std::vector<Point>& points, std::size_t max_dimension,
                                           Ph5Ph6Entry entry);

    bool hasErrors() const noexcept { return !errors_.empty(); }
    /// Message of the newest error; "No errors recorded" when there is none.
    std::string getLastError() const;
    ComputationMetrics getComputationMetrics() const { return metrics_; }
    /// Appends an error, dropping the oldest beyond kMaxErrors.
    void recordError(const std::string& message, kelvo::errors::ErrorCode code);

    const Config& config() const noexcept { return config_; }
    const kelvo::core::DeterminismContract& contract() const noexcept { return contract_; }
    const std::deque<EngineError>& errors() const noexcept { return errors_; }
    const std::array<std::uint64_t, 8>& seedBlock() const noexcept { return seed_block_; }
    const Ph5Ph6Checksum& lastInputChecksum() const noexcept { return last_input_checksum_; }

private:
    Config config_;
    ComputationMetrics metrics_;
    kelvo::core::DeterminismContract contract_;
    std::deque<EngineError> errors_;
    std::array<std::uint64_t, 8> seed_block_;
    Ph5Ph6Checksum last_input_checksum_{};
};

/// Runs computePersistenceCohomology `num_runs` times and requires every
/// output to equal the first exactly (NaN never equals anything).  Throws
/// std::invalid_argument "max_dimension must be positive", then "num_runs
/// must be positive"; a failed run returns false.
template <typename Point, typename Scalar>
bool runStabilityTest(PH5PH6Engine<Point, Scalar>& engine, const std::vector<Point>& points, std::size_t max_dimension,
                      std::size_t num_runs);

/// Two runs of computePersistenceCohomology; equal index lists and values no
/// more than the configured tolerance apart (a NaN difference matches).
/// Throws std::invalid_argument "max_dimension must be positive"; a failed
/// run returns false.
template <typename Point, typename Scalar>
bool validateDeterministicResult(PH5PH6Engine<Point, Scalar>& engine, const std::vector<Point>& points,
                                 std::size_t max_dimension);

/// The instance the system uses: a point is a row of doubles.
using PH5PH6EngineD = PH5PH6Engine<std::vector<double>, double>;

extern template class PH5PH6Engine<std::vector<double>, double>;
extern template bool runStabilityTest(PH5PH6EngineD&, const std::vector<std::vector<double>>&, std::size_t,
                                      std::size_t);
extern template bool validateDeterministicResult(PH5PH6EngineD&, const std::vector<std::vector<double>>&, std::size_t);

}  // namespace kelvo::persistence
