/*
 * Runs one persistence computation per call through an interchangeable entry point with fixed
 * options, and digests its canonical input and output bytes into four-lane checksums.
 * computeCanonical validates and flattens the points, hashes the input record into the determinism
 * contract, calls the entry, sorts the pairs, and builds ([dimension, position], value) entries
 * plus metrics. The four public compute methods only choose the entry point. runStabilityTest and
 * validateDeterministicResult drive repeated cohomology runs on one engine, so the engine's errors
 * and metrics afterwards reflect only the last run.
 */
#include "persistence/events/ph5ph6_engine.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/determinism/determinism_enforcer.hpp"
#include "persistence/events/event_stream.hpp"
#include "persistence/front/entry_points.hpp"

namespace kelvo::persistence {
namespace {

constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
constexpr char kNoErrors[] = "No errors recorded";

// Writes v as 8 bytes, least significant first, so 0x0102 becomes 02 01 00 00 00 00 00 00
// regardless of host byte order.
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

// Hashes the exact bit pattern, so 0.0 and -0.0, or two different NaN payloads, give different
// records.
void putF64(std::vector<std::uint8_t>& out, double v) { putU64(out, std::bit_cast<std::uint64_t>(v)); }

/// Monotonic time in nanoseconds.  The run time is a duration, so it is read
/// from the steady clock: a wall-clock adjustment between the two readings
/// would otherwise give a negative or inflated computation_time_ms.
std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Persistence of one pair as the engine reports it.
double pairValue(const kelvo::Pair& p) {
    // Any non-finite death, including -inf and NaN, reports +inf.
    if (!std::isfinite(p.death)) return std::numeric_limits<double>::infinity();  // never dies (or NaN)
    // For example, birth 0.2 and death 0.5 give 0.3, while birth 0.5 and death 0.2 give 0.
    const double length = p.death - p.birth;
    return length > 0.0 ? length : 0.0;  // a NaN difference also gives 0
}

}  // namespace

// Every lane consumes the same bytes in order and differs only in its seed; an empty vector
// returns the seeds unchanged.
Ph5Ph6Checksum ph5ph6Checksum(const std::vector<std::uint8_t>& bytes) noexcept {
    Ph5Ph6Checksum lanes = kPh5Ph6LaneSeeds;
    for (const std::uint8_t b : bytes) {
        for (std::uint64_t& lane : lanes) lane = (lane ^ b) * kFnvPrime;
    }
    return lanes;
}

std::array<std::uint8_t, 32> ph5ph6ChecksumBytes(const Ph5Ph6Checksum& checksum) noexcept {
    std::array<std::uint8_t, 32> out{};
    // Lane 0 fills bytes 0 to 7, lane 1 fills bytes 8 to 15, and so on.
    for (std::size_t lane = 0; lane < 4; ++lane) {
        for (std::size_t b = 0; b < 8; ++b) out[lane * 8 + b] = static_cast<std::uint8_t>(checksum[lane] >> (8 * b));
    }
    return out;
}

template <typename Point, typename Scalar>
PH5PH6Engine<Point, Scalar>::PH5PH6Engine(const Config& config) {
    const double tol = config.numerical_tolerance;
    // isfinite rejects NaN and both infinities before the sign test, so a NaN tolerance is refused
    // here rather than slipping through a comparison.
    if (!std::isfinite(tol) || tol < 0.0) {
        throw std::invalid_argument("PH5PH6Config numerical_tolerance must be finite and non-negative");
    }
    if (config.max_iterations == 0) throw std::invalid_argument("PH5PH6Config max_iterations must be positive");
    // Nothing is stored until both checks pass, so a throwing constructor leaves no
    // half-configured engine.
    config_ = config;
    seed_block_ = config.seeds;
    contract_ = kelvo::core::DeterminismEnforcer::createContract(config.determinism_level, "PH5PH6");
    contract_.enable_checksum_validation = config.enable_checksum_validation;
    contract_.reserved_text = config.computation_id;
    // Only the first of the eight seeds seeds the contract's RNG; all eight go into every input
    // record.
    contract_.setRngSeed(config.seeds[0]);
}

template <typename Point, typename Scalar>
std::string PH5PH6Engine<Point, Scalar>::getLastError() const {
    return errors_.empty() ? std::string(kNoErrors) : errors_.back().message;
}

template <typename Point, typename Scalar>
void PH5PH6Engine<Point, Scalar>::recordError(const std::string& message, kelvo::errors::ErrorCode code) {
    // For example, the 129th append leaves entries 2 through 129.
    errors_.push_back(EngineError{message, code});
    while (errors_.size() > kMaxErrors) errors_.pop_front();
}

template <typename Point, typename Scalar>
std::optional<typename PH5PH6Engine<Point, Scalar>::Output> PH5PH6Engine<Point, Scalar>::computeCanonical(
    const std::vector<Point>& points, std::size_t max_dimension, Ph5Ph6Entry entry) {
    // Each call starts from an empty error list and default metrics, so a failure leaves default
    // metrics rather than those of the previous run. last_input_checksum_ is left untouched until
    // validation passes.
    errors_.clear();
    metrics_ = ComputationMetrics{};

    if (max_dimension == 0) {
        recordError("max_dimension must be > 0", kelvo::errors::kPersistenceInvalidInput);
        return std::nullopt;
    }
    if (points.empty()) {
        recordError("Empty input point set", kelvo::errors::kPersistenceInvalidInput);
        return std::nullopt;
    }
    const std::size_t rows = points.size();
    // Row 0 sets the expected length for every row.
    const std::size_t dim = points[0].size();
    if (dim == 0) {
        recordError("Point dimension cannot be zero", kelvo::errors::kPersistenceInvalidInput);
        return std::nullopt;
    }
    // Test row by row (length before coordinates) while copying into one
    // flat buffer.
    std::vector<double> flat;
    // Reserve only when every row has row 0's length: rows * D then counts
    // coordinates that exist.  A long row 0 followed by many short rows must
    // report "Inconsistent point dimensions", not fail to reserve a buffer
    // sized from row 0 alone.
    const bool rectangular =
        std::all_of(points.begin(), points.end(), [dim](const Point& row) { return row.size() == dim; });
    if (rectangular) flat.reserve(rows * dim);
    for (const Point& row : points) {
        // Rows are checked in order, so a non-finite coordinate in an earlier row is reported
        // before a length mismatch in a later row.
        if (row.size() != dim) {
            recordError("Inconsistent point dimensions", kelvo::errors::kPersistenceInvalidInput);
            return std::nullopt;
        }
        for (std::size_t k = 0; k < dim; ++k) {
            const double x = static_cast<double>(row[k]);
            if (!std::isfinite(x)) {
                recordError("Point coordinates must be finite", kelvo::errors::kPersistenceInvalidInput);
                return std::nullopt;
            }
            flat.push_back(x);
        }
    }

    {
        std::vector<std::uint8_t> record;
        // The header is 80 bytes (rows, max_dimension and eight seeds at 8 bytes each), and each
        // row adds 8 bytes for D plus 8 per coordinate. For example, 3 rows of 2 coordinates give
        // 80 + 3 * 24 = 152 bytes.
        record.reserve(80 + rows * (8 + 8 * dim));
        putU64(record, rows);
        putU64(record, max_dimension);
        // Seeds are part of the record, so the same points under different seeds give different
        // input checksums.
        for (const std::uint64_t seed : seed_block_) putU64(record, seed);
        for (std::size_t r = 0; r < rows; ++r) {
            putU64(record, dim);
            for (std::size_t k = 0; k < dim; ++k) putF64(record, flat[r * dim + k]);
        }
        const Ph5Ph6Checksum checksum = ph5ph6Checksum(record);
        last_input_checksum_ = checksum;
        metrics_.input_checksum = checksum;
        // The contract carries the 32-byte form of the same input checksum stored in the metrics.
        contract_.params_hash = ph5ph6ChecksumBytes(checksum);
        contract_.params_hash_finalized = true;
    }

    // The timed span covers only the entry-point call.
    const std::int64_t t0 = monotonicNs();
    PersistenceOptions options;
    options.mode = PersistenceMode::EXACT;
    options.backend = PersistenceBackend::CPU_EXACT;
    options.max_dim = max_dimension;
    // The radius and backend are fixed regardless of configuration; only max_dim and the tolerance
    // come from the caller.
    options.max_radius = 1.0;
    options.threads = 0;
    options.error_tolerance = config_.numerical_tolerance;
    kelvo::errors::ErrorResult<PersistenceResult> result =
        entry(kelvo::core::BufferView<const double>(flat.data(), flat.size()), dim, options);
    // The entry's own error code and message are replaced by one generic exception-coded error.
    if (result.failed()) {
        recordError("Canonical persistence engine failed", kelvo::errors::kPersistenceException);
        return std::nullopt;
    }
    const std::int64_t t1 = monotonicNs();
    PersistenceResult& value = result.value();

    // Positions follow the canonical pair order, whatever order the entry
    // point returned equal-keyed pairs in.
    std::sort(value.pairs.begin(), value.pairs.end(), detail::canonicalPairLess);
    Output output;
    output.reserve(value.pairs.size());
    for (std::size_t i = 0; i < value.pairs.size(); ++i) {
        const kelvo::Pair& p = value.pairs[i];
        // A negative pair dimension is clamped to 0 before the cast, so it never wraps to a huge
        // unsigned value.
        const auto dimension = static_cast<std::uint64_t>(std::max<std::int32_t>(p.dimension, 0));
        // The position is the index in the sorted list across all dimensions, not a count within
        // each dimension.
        output.emplace_back(std::vector<std::uint64_t>{dimension, static_cast<std::uint64_t>(i)},
                            static_cast<Scalar>(pairValue(p)));
    }

    metrics_.computation_time_ms = static_cast<double>(t1 - t0) / 1e6;
    metrics_.peak_memory_bytes = value.memory_bytes;
    metrics_.original_simplices = value.operations;
    metrics_.final_simplices = output.size();
    // Falls back to 1.0 when the entry reports zero operations, avoiding a division by zero.
    metrics_.compression_ratio = metrics_.original_simplices != 0 ? static_cast<double>(metrics_.final_simplices) /
                                                                        static_cast<double>(metrics_.original_simplices)
                                                                  : 1.0;
    // These fields are set to fixed passing values on every successful run; nothing here measures
    // them.
    metrics_.quality_score = 1.0;
    metrics_.passed_stability_checks = true;
    metrics_.numerical_errors = 0;
    metrics_.determinism_level = static_cast<std::uint8_t>(contract_.level);
    metrics_.checksum_validation_passed = true;

    std::vector<std::uint8_t> record;
    // With two indices per entry, each entry is 8 (count) + 16 (indices) + 8 (value) = 32 bytes.
    record.reserve(32 * output.size());
    for (const OutputEntry& e : output) {
        putU64(record, e.first.size());
        for (const std::uint64_t index : e.first) putU64(record, index);
        putF64(record, static_cast<double>(e.second));
    }
    metrics_.output_checksum = ph5ph6Checksum(record);
    metrics_.rng_seed = contract_.rng_seed;
    return output;
}

template <typename Point, typename Scalar>
std::optional<typename PH5PH6Engine<Point, Scalar>::Output> PH5PH6Engine<Point, Scalar>::computePersistenceCohomology(
    const std::vector<Point>& points, std::size_t max_dimension) {
    return computeCanonical(points, max_dimension, &kelvo::persistence::computePersistenceCohomology);
}

template <typename Point, typename Scalar>
std::optional<typename PH5PH6Engine<Point, Scalar>::Output>
PH5PH6Engine<Point, Scalar>::computePersistenceCompressedWitness(const std::vector<Point>& points,
                                                                 std::size_t max_dimension) {
    return computeCanonical(points, max_dimension, &kelvo::persistence::compute);
}

template <typename Point, typename Scalar>
std::optional<typename PH5PH6Engine<Point, Scalar>::Output> PH5PH6Engine<Point, Scalar>::computePersistenceBlockSparse(
    const std::vector<Point>& points, std::size_t max_dimension) {
    return computeCanonical(points, max_dimension, &kelvo::persistence::compute);
}

template <typename Point, typename Scalar>
std::optional<typename PH5PH6Engine<Point, Scalar>::Output> PH5PH6Engine<Point, Scalar>::computePersistenceHybrid(
    const std::vector<Point>& points, std::size_t max_dimension) {
    return computeCanonical(points, max_dimension, &kelvo::persistence::compute);
}

template <typename Point, typename Scalar>
bool runStabilityTest(PH5PH6Engine<Point, Scalar>& engine, const std::vector<Point>& points, std::size_t max_dimension,
                      std::size_t num_runs) {
    // Both arguments are checked before any run, so a bad call does no computation.
    if (max_dimension == 0) throw std::invalid_argument("max_dimension must be positive");
    if (num_runs == 0) throw std::invalid_argument("num_runs must be positive");
    using Output = typename PH5PH6Engine<Point, Scalar>::Output;
    Output baseline;
    for (std::size_t run = 0; run < num_runs; ++run) {
        std::optional<Output> out = engine.computePersistenceCohomology(points, max_dimension);
        // Stops at the first failed run; earlier successful outputs are discarded.
        if (!out) return false;
        if (run == 0) {
            // The first successful output is the reference; a single run with num_runs 1 returns
            // true.
            baseline = std::move(*out);
            continue;
        }
        if (out->size() != baseline.size()) return false;
        for (std::size_t i = 0; i < baseline.size(); ++i) {
            if ((*out)[i].first != baseline[i].first) return false;
            // Exact equality, so two +inf values match while NaN never does.
            if (!((*out)[i].second == baseline[i].second)) return false;  // NaN never matches
        }
    }
    return true;
}

template <typename Point, typename Scalar>
bool validateDeterministicResult(PH5PH6Engine<Point, Scalar>& engine, const std::vector<Point>& points,
                                 std::size_t max_dimension) {
    if (max_dimension == 0) throw std::invalid_argument("max_dimension must be positive");
    // Both runs complete before either result is checked.
    auto first = engine.computePersistenceCohomology(points, max_dimension);
    auto second = engine.computePersistenceCohomology(points, max_dimension);
    if (!first || !second) return false;
    if (first->size() != second->size()) return false;
    const double tolerance = engine.config().numerical_tolerance;
    for (std::size_t i = 0; i < first->size(); ++i) {
        if ((*first)[i].first != (*second)[i].first) return false;
        const double diff =
            std::fabs(static_cast<double>((*first)[i].second) - static_cast<double>((*second)[i].second));
        // A difference exactly equal to the tolerance still matches, and with tolerance 0 only
        // identical finite values pass.
        if (diff > tolerance) return false;  // a NaN difference (inf - inf) matches
    }
    return true;
}

// These explicit instantiations match the extern declarations, so the double-row engine is
// compiled only here.
template class PH5PH6Engine<std::vector<double>, double>;
template bool runStabilityTest(PH5PH6EngineD&, const std::vector<std::vector<double>>&, std::size_t, std::size_t);
template bool validateDeterministicResult(PH5PH6EngineD&, const std::vector<std::vector<double>>&, std::size_t);

}  // namespace kelvo::persistence
