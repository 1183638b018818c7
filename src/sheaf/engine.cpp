/*
 * Checks a configuration when the engine is constructed, then checks each stalk layout against it
 * in buildSheaf. Storage comes from the parallel builder when use_parallel is set and all
 * dimensions are equal; otherwise it is built serially, one record per stalk. New storage,
 * positions and dimensions go into Impl only after every check and allocation has succeeded.
 * computeCohomology and applyMorphism throw until a build has set built. Both answer from the
 * stored dimensions: the first returns the cocycle with a timing, the second copies a stalk's
 * input onto itself.
 */
#include "sheaf/engine.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "sheaf/limits.hpp"
#include "sheaf/parallel.hpp"

namespace kelvo::sheaf {

namespace {
constexpr const char* kNotBuilt = "SheafEngine::buildSheaf must be called before computation";
}

// built stays false until the first successful buildSheaf; total_dimension is the checked sum of
// the dimensions, which computeCohomology compares with the cocycle length.
struct SheafEngine::Impl {
    SheafConfig config;
    std::vector<Point> positions;
    std::vector<std::int32_t> dimensions;
    parallel::StalkVector stalks;
    std::uint64_t total_dimension = 0;
    bool built = false;
};

SheafEngine::SheafEngine(const SheafConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    // gpu_batch_size must be at least 1, while the other three fields may be zero; num_threads is
    // then bounded from above.
    if (config.num_stalks < 0 || config.stalk_dimension < 0 || config.num_threads < 0 || config.gpu_batch_size < 1) {
        throw std::invalid_argument("SheafConfig contains an invalid negative or zero field");
    }
    detail::requireThreadBound(config.num_threads, "num_threads");
}

SheafEngine::~SheafEngine() = default;

void SheafEngine::buildSheaf(const std::vector<Point>& stalk_positions,
                             const std::vector<std::int32_t>& stalk_dimensions) {
    const SheafConfig& cfg = impl_->config;
    if (stalk_positions.size() != stalk_dimensions.size()) {
        throw std::invalid_argument("stalk_positions and stalk_dimensions sizes differ");
    }
    // A num_stalks of 0 accepts any count; with num_stalks 3, four positions throw.
    if (cfg.num_stalks > 0 && stalk_positions.size() != static_cast<std::size_t>(cfg.num_stalks)) {
        throw std::invalid_argument("stalk count does not match SheafConfig::num_stalks");
    }
    if (cfg.stalk_dimension > 0) {
        for (std::int32_t d : stalk_dimensions) {
            if (d != cfg.stalk_dimension) {
                throw std::invalid_argument("stalk dimensions do not match SheafConfig::stalk_dimension");
            }
        }
    }
    // Negative dimensions are rejected in this pass, after the stalk_dimension check, and the sum
    // is kept in 64 bits with overflow checked.
    std::uint64_t total = 0;
    for (std::int32_t d : stalk_dimensions) {
        if (d < 0) {
            throw std::invalid_argument("Stalk dimensions must be non-negative");
        }
        if (!detail::checkedAdd(total, static_cast<std::uint64_t>(d), total)) {
            throw std::length_error("Total stalk dimension exceeds size_t limits");
        }
    }

    const std::size_t count = stalk_dimensions.size();
    bool uniform = true;
    // uniform stays true for zero or one stalk; for dimensions {4, 4, 5} the loop stops at i = 2
    // with uniform false, so the serial path is taken even with use_parallel.
    for (std::size_t i = 1; i < count && uniform; ++i) {
        uniform = stalk_dimensions[i] == stalk_dimensions[0];
    }

    // New storage first; the previous sheaf is replaced only on success.
    parallel::StalkVector stalks;
    if (cfg.use_parallel && uniform) {
        // The builder takes an int32 count, so a larger count throws before the builder is
        // configured.
        if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::length_error("stalk count exceeds int range");
        }
        parallel::ParallelSheafBuilder::SheafConfig builder_config;
        builder_config.num_stalks = static_cast<std::int32_t>(count);
        // With no stalks there is no first dimension to read, so 0 is passed.
        builder_config.stalk_dimension = count == 0 ? 0 : stalk_dimensions[0];
        builder_config.use_simd = true;
        builder_config.num_threads = cfg.num_threads;
        parallel::ParallelSheafBuilder builder(builder_config);
        builder.build();
        stalks = builder.getStalks();
    } else {
        // Values, one record per stalk, and the copies of both lists.
        std::uint64_t bytes = 0;
        // Estimate: total * sizeof(float) bytes of values plus count * (sizeof(StalkData) + 16); a
        // failing checked product or sum is reported as bad_alloc, as is exceeding physical memory
        // in requireMemory.
        if (!detail::checkedMul(total, sizeof(float), bytes) ||
            !detail::checkedAdd(bytes, static_cast<std::uint64_t>(count) * (sizeof(parallel::StalkData) + 16), bytes)) {
            throw std::bad_alloc();
        }
        detail::requireMemory(bytes);
        stalks.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Ids from 2^31 on do not fit the int32 id of a record.
            if (i >= 2147483648ULL) {
                throw std::length_error("stalk id exceeds int range");
            }
            stalks.emplace_back(static_cast<std::int32_t>(i), stalk_dimensions[i]);
        }
    }
    // The copies are made before any swap, so a failed copy leaves the previous sheaf as it was;
    // the swaps and the flag below cannot throw.
    std::vector<Point> positions(stalk_positions);
    std::vector<std::int32_t> dimensions(stalk_dimensions);

    impl_->total_dimension = total;
    impl_->positions.swap(positions);
    impl_->dimensions.swap(dimensions);
    impl_->stalks.swap(stalks);
    impl_->built = true;
}

SheafResult SheafEngine::computeCohomology(const std::vector<float>& cocycle) const {
    if (!impl_->built) {
        throw std::runtime_error(kNotBuilt);
    }
    const auto start = std::chrono::steady_clock::now();
    // A build with no stalks has total dimension 0, so only an empty cocycle is accepted.
    if (cocycle.size() != impl_->total_dimension) {
        throw std::invalid_argument("cocycle length does not match total stalk dimension");
    }
    SheafResult result;
    result.cohomology = cocycle;
    result.success = true;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // Nanoseconds divided by 1e6 give milliseconds.
    result.computation_time_ms = static_cast<double>(ns) / 1000000.0;
    return result;
}

void SheafEngine::applyMorphism(std::int32_t from_stalk, std::int32_t to_stalk, const std::vector<float>& input,
                                std::vector<float>& output) const {
    if (!impl_->built) {
        throw std::runtime_error(kNotBuilt);
    }
    // Ids are compared in 64-bit signed arithmetic; with 3 stalks, the ids -1 and 3 both throw
    // out_of_range.
    const auto count = static_cast<std::int64_t>(impl_->dimensions.size());
    if (from_stalk < 0 || from_stalk >= count || to_stalk < 0 || to_stalk >= count) {
        throw std::out_of_range("stalk id is out of range");
    }
    // Only the identity map exists: any two distinct valid ids throw.
    if (from_stalk != to_stalk) {
        throw std::invalid_argument("No restriction map is registered between the requested stalks");
    }
    if (input.size() != static_cast<std::size_t>(impl_->dimensions[static_cast<std::size_t>(from_stalk)])) {
        throw std::invalid_argument("morphism input length does not match the stalk dimension");
    }
    // When input and output are the same vector, the input already holds the result, so no copy is
    // made.
    if (&input != &output) {
        output = input;
    }
}

const parallel::StalkVector& SheafEngine::stalks() const noexcept { return impl_->stalks; }

std::uint64_t SheafEngine::totalDimension() const noexcept { return impl_->total_dimension; }

SheafHardwareInfo detectSheafHardware() {
    // hardware_concurrency returns 0 when the count is unknown, which is stored as num_cores 0;
    // the three flags stay false.
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores > static_cast<unsigned>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("hardware concurrency exceeds int range");
    }
    SheafHardwareInfo info;
    info.num_cores = static_cast<std::int32_t>(cores);
    return info;
}

}  // namespace kelvo::sheaf
