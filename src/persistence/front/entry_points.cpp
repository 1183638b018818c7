/*
 * Validates options and a flat point buffer, translates the options into a VR configuration, runs
 * the VR front, and post-processes its pairs into a filled PersistenceResult. compute checks
 * options before points, filters near-zero pairs (and, in APPROX mode, pairs below the error
 * tolerance), then derives Betti numbers and bookkeeping fields. The Ph4, Ph5 and Ph6 variants
 * only lower max_dim before calling compute. The cohomology variant swaps in the
 * adaptive-acceleration backend, which switches on all four acceleration flags. Exhausted memory
 * propagates, while any other exception from the front becomes an error result.
 */
#include "persistence/front/entry_points.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "persistence/front/vr_front.hpp"

namespace kelvo::persistence {
namespace {

constexpr std::uint64_t kTwoPow31 = std::uint64_t{1} << 31;

PersistenceOutcome invalid(std::string_view message) {
    return PersistenceOutcome::error(kelvo::errors::kPersistenceInvalidInput, message);
}

std::string boundMessage(std::size_t dimension) {
    char bound[64];
    // Prints the long double bound with 16 significant digits so the message shows the exact limit
    // used in the comparison.
    std::snprintf(bound, sizeof bound, "%.16Lg", vrCoordinateBound(dimension));
    return std::string("point coordinate magnitude exceeds the safe distance range (at most ") + bound +
           " for dimension " + std::to_string(dimension) + ")";
}

PersistenceOutcome checkPoints(kelvo::core::BufferView<const double> points, std::size_t dimension) {
    if (dimension == 0) return invalid("point dimension must be positive");
    if (points.size == 0) return invalid("point buffer must not be empty");
    // For example, 6 values with dimension 2 give 3 points, while 7 values with dimension 2 are
    // refused.
    if (points.size % dimension != 0) return invalid("point buffer size must be divisible by point dimension");
    // Point counts must fit below 2^31.
    if (points.size / dimension >= kTwoPow31) return invalid("point count must be below 2147483648");
    // One pass: a non-finite coordinate anywhere wins over a coordinate out
    // of range.
    const long double bound = vrCoordinateBound(dimension);
    bool out_of_range = false;
    for (std::size_t i = 0; i < points.size; ++i) {
        const double x = points.data[i];
        if (!std::isfinite(x)) return invalid("point coordinates must be finite");
        // The scan keeps going after an out-of-range value so that a later non-finite coordinate
        // still gets the finiteness message.
        if (static_cast<long double>(std::fabs(x)) > bound) out_of_range = true;
    }
    if (out_of_range) return invalid(boundMessage(dimension));
    // An empty result marks success; callers only test failed().
    return PersistenceOutcome(PersistenceResult{});
}

PersistenceOptions withMaxDimCap(const PersistenceOptions& options, std::uint64_t cap) {
    PersistenceOptions capped = options;
    // The cap only lowers max_dim. For example, max_dim 9 with cap 4 becomes 4, while 2 stays 2.
    capped.max_dim = std::min<std::uint64_t>(capped.max_dim, cap);
    return capped;
}

}  // namespace

PersistenceOutcome validatePersistenceOptions(double max_radius, double error_tolerance) {
    // A finite negative radius gets its own message; +infinity passes every test here.
    if (std::isfinite(max_radius) && max_radius < 0.0) {
        return invalid("persistence max_radius must be non-negative");
    }
    // NaN and -infinity fail the first test and are caught here.
    if (std::isnan(max_radius) || max_radius == -std::numeric_limits<double>::infinity()) {
        return invalid("persistence max_radius must be finite and non-negative");
    }
    // The radius is checked before the tolerance, so a bad radius is reported even if the
    // tolerance is also bad.
    if (!std::isfinite(error_tolerance) || error_tolerance < 0.0) {
        return invalid("persistence error_tolerance must be finite and non-negative");
    }
    return PersistenceOutcome(PersistenceResult{});
}

void filterPairsByPersistence(std::vector<kelvo::Pair>& pairs, double tolerance) {
    const double inf = std::numeric_limits<double>::infinity();
    std::erase_if(pairs, [tolerance, inf](const kelvo::Pair& p) {
        // Only pairs with death other than +inf and a gap strictly below the tolerance are
        // removed. A tolerance of 0 removes nothing, and a NaN gap is kept because the comparison
        // is false. For example, birth 0.3 and death 0.3 are removed at 1e-12.
        return p.death != inf && tolerance > std::fabs(p.death - p.birth);
    });
}

std::vector<std::size_t> bettiNumbersFromPairs(const std::vector<kelvo::Pair>& pairs) {
    std::int32_t top = 0;
    for (const kelvo::Pair& p : pairs) top = std::max(top, p.dimension);
    // The vector is sized from the highest dimension present even if that dimension has no
    // infinite pair; an empty pair list gives {0}.
    std::vector<std::size_t> betti(static_cast<std::size_t>(top) + 1, 0);
    const double inf = std::numeric_limits<double>::infinity();
    for (const kelvo::Pair& p : pairs) {
        // Only pairs that never die count, and pairs with negative dimension are skipped.
        if (p.dimension >= 0 && p.death == inf) ++betti[static_cast<std::size_t>(p.dimension)];
    }
    return betti;
}

PersistenceOutcome compute(kelvo::core::BufferView<const double> points, std::size_t dimension,
                           const PersistenceOptions& options) {
    PersistenceOutcome checked = validatePersistenceOptions(options.max_radius, options.error_tolerance);
    if (checked.failed()) return checked;
    // Checked after the radius and tolerance, and before the points.
    if (options.max_dim >= kTwoPow31) return invalid("persistence max_dim must be below 2147483648");
    checked = checkPoints(points, dimension);
    if (checked.failed()) return checked;

    const auto start = std::chrono::steady_clock::now();

    const bool accelerated = options.backend == PersistenceBackend::CPU_ADAPTIVE_ACCELERATION ||
                             options.backend == PersistenceBackend::CUDA_HYBRID;
    const bool approx = options.mode == PersistenceMode::APPROX;
    kelvo::common::VRConfig config;
    // The front caps max_dim at n - 1 for the engine; the options themselves
    // are echoed unchanged.
    config.max_dim = options.max_dim;
    config.max_radius = options.max_radius;
    config.threads = options.threads;
    config.strategy = kStrategySmallInput;
    // All four flags take the same value, so acceleration is either fully on or fully off.
    config.acceleration_flags = {accelerated, accelerated, accelerated, accelerated};
    config.approximate = approx;
    config.approximation_tolerance = options.error_tolerance;
    config.relative_tolerance = options.error_tolerance;

    PersistenceResult result;
    try {
        // The points and options passed the checks above, which are the
        // front's own: it need not scan the points again.
        result.pairs = computeVrPersistenceValidated(points, dimension, config);
    } catch (const std::bad_alloc&) {
        // Exhausted memory is not a failure of this input: the caller sees
        // it as it is (MemoryError in Python), not as an error result.
        throw;
    } catch (const std::exception& e) {
        // Any other exception becomes an exception-coded error carrying its what() text.
        return PersistenceOutcome::error(kelvo::errors::kPersistenceException, e.what());
    }

    // The fixed 1e-12 filter always runs; APPROX mode adds a second pass at the caller's
    // tolerance.
    filterPairsByPersistence(result.pairs, 1e-12);
    if (approx) filterPairsByPersistence(result.pairs, options.error_tolerance);
    result.betti_numbers = bettiNumbersFromPairs(result.pairs);

    const std::uint64_t pair_count = result.pairs.size();
    result.operations = pair_count;
    result.pair_count = pair_count;
    // Estimates memory as 8 bytes per coordinate plus 32 per pair. For example, 6 coordinates and
    // 2 pairs give 8 * (6 + 8) = 112.
    result.memory_bytes = 8 * (static_cast<std::uint64_t>(points.size) + 4 * pair_count);
    result.backend = static_cast<std::uint32_t>(options.backend);
    result.mode = static_cast<std::uint32_t>(options.mode);
    result.approximation_applied = approx;
    result.approximation_tolerance = options.error_tolerance;
    const auto end = std::chrono::steady_clock::now();
    // The elapsed time includes filtering and Betti counting, not just the front call.
    result.elapsed_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
    return PersistenceOutcome(std::move(result));
}

PersistenceOutcome computePersistencePh4(kelvo::core::BufferView<const double> points, std::size_t dimension,
                                         const PersistenceOptions& options) {
    return compute(points, dimension, withMaxDimCap(options, 4));
}

PersistenceOutcome computePersistencePh5(kelvo::core::BufferView<const double> points, std::size_t dimension,
                                         const PersistenceOptions& options) {
    return compute(points, dimension, withMaxDimCap(options, 5));
}

PersistenceOutcome computePersistencePh6(kelvo::core::BufferView<const double> points, std::size_t dimension,
                                         const PersistenceOptions& options) {
    return compute(points, dimension, withMaxDimCap(options, 6));
}

PersistenceOutcome computePersistenceCohomology(kelvo::core::BufferView<const double> points, std::size_t dimension,
                                                const PersistenceOptions& options) {
    PersistenceOptions cohomology = options;
    // Only the backend changes; mode, max_dim and tolerances pass through unchanged.
    cohomology.backend = PersistenceBackend::CPU_ADAPTIVE_ACCELERATION;
    return compute(points, dimension, cohomology);
}

}  // namespace kelvo::persistence
