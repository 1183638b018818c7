/*
 * Turns each diagram of a batch into a row of output_dim values: either a Betti curve resampled to
 * that length (mode 1) or repeated persistence statistics (any other mode). forward runs the
 * shared layout check and then one stage. Each stage can also be called alone, so it repeats its
 * own size checks before allocating. Both stages return a zero-filled batch_size * output_dim
 * vector. A row stays zero when its diagram has no pairs, or, for the statistics, no pair with
 * positive persistence.
 */
#include "nn/diagram_vectorizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/layer_checks.hpp"

namespace kelvo::nn {

namespace {
constexpr const char* kCtor = "DiagramVectorizer::DiagramVectorizer";
constexpr const char* kForward = "DiagramVectorizer::forward";
constexpr const char* kBetti = "DiagramVectorizer::betti_curve";
constexpr const char* kStats = "DiagramVectorizer::persistence_stats";

/// output_dim * batch_size, checked against the largest vector of T.
template <typename T>
std::uint64_t feature_count(std::int32_t output_dim, std::size_t batch_size, const char* where) {
    std::uint64_t count = 0;
    // A negative output_dim is reported as an overflow too, before the cast could turn it into a
    // huge count.
    if (output_dim < 0 || !detail::checked_mul(static_cast<std::uint64_t>(output_dim), batch_size, count) ||
        count > detail::kMaxVectorCount<T>) {
        detail::throw_length_error(where, "feature size overflows");
    }
    return count;
}

/// The stages may be called without the layout check: refuse a span that
/// cannot hold the batch instead of reading past its end.
template <typename T>
void require_batch_span(std::span<const T> diagram, std::size_t batch_size, std::size_t n_pairs, const char* where) {
    std::uint64_t needed = 0;
    const bool fits = detail::checked_mul(batch_size, n_pairs, needed) && detail::checked_mul(needed, 3, needed);
    detail::require_span_at_least(diagram.size(), fits, needed, where, "diagram");
}
}  // namespace

template <typename T>
DiagramVectorizer<T>::DiagramVectorizer(Config config) : config_(config) {
    if (config_.output_dim < 1) detail::throw_invalid_argument(kCtor, "output_dim must be positive");
}

template <typename T>
std::vector<T> DiagramVectorizer<T>::forward(std::span<const T> diagram, std::size_t batch_size,
                                             std::size_t n_pairs) const {
    detail::check_diagram_layout(diagram, batch_size, n_pairs, kForward);
    // Repeated after the layout check, so a bad dimension is reported under forward's name.
    if (config_.output_dim < 1) detail::throw_invalid_argument(kForward, "output_dim must be positive");
    // Any mode other than 1 selects the statistics.
    return config_.mode == 1 ? betti_curve(diagram, batch_size, n_pairs)
                             : persistence_stats(diagram, batch_size, n_pairs);
}

template <typename T>
std::vector<T> DiagramVectorizer<T>::betti_curve(std::span<const T> diagram, std::size_t batch_size,
                                                 std::size_t n_pairs) const {
    const std::uint64_t count = feature_count<T>(config_.output_dim, batch_size, kBetti);
    require_batch_span(diagram, batch_size, n_pairs, kBetti);
    std::vector<T> out(count, T(0));
    if (n_pairs == 0 || batch_size == 0) return out;

    const auto dim = static_cast<std::size_t>(config_.output_dim);
    // At least two samples, so last_sample is never 0 and the division by it below is defined.
    const std::size_t samples = static_cast<std::size_t>(std::max<std::int32_t>(config_.n_samples, 2));
    const T last_sample = static_cast<T>(samples - 1);
    // With output_dim 1 the divisor is 1 and the only output is curve[0].
    const T resample_div = static_cast<T>(std::max<std::size_t>(dim - 1, 1));
    const T pair_count = static_cast<T>(n_pairs);
    std::vector<T> curve(samples);

    for (std::size_t b = 0; b < batch_size; ++b) {
        const T* tri = diagram.data() + b * n_pairs * 3;
        T lo = std::numeric_limits<T>::max();
        T hi = -std::numeric_limits<T>::max();
        for (std::size_t p = 0; p < n_pairs; ++p) {
            if (tri[p * 3] < lo) lo = tri[p * 3];
            if (tri[p * 3 + 1] > hi) hi = tri[p * 3 + 1];
        }
        // When no death exceeds the smallest birth, a unit range starting at lo keeps the sample
        // times distinct.
        if (!(hi > lo)) hi = lo + T(1);
        const T range = hi - lo;

        // Fraction of all pairs alive at t: born at or before t, dead after t.
        for (std::size_t i = 0; i < samples; ++i) {
            // Sample times run evenly from lo toward hi; for example, lo 0, hi 4 and 5 samples
            // give 0, 1, 2, 3, 4.
            const T t = (static_cast<T>(i) * range) / last_sample + lo;
            std::size_t alive = 0;
            for (std::size_t p = 0; p < n_pairs; ++p) {
                // Half-open interval: a pair counts at its birth but not at its death, and a pair
                // with death <= birth never counts, though it stays in pair_count.
                alive += (tri[p * 3] <= t && t < tri[p * 3 + 1]) ? 1 : 0;
            }
            curve[i] = static_cast<T>(alive) / pair_count;
        }

        T* row = out.data() + b * dim;
        for (std::size_t k = 0; k < dim; ++k) {
            // Worked example: 4 samples and output_dim 3 give pos 0, 1.5 and 3, so row[1] = 0.5 *
            // curve[1] + 0.5 * curve[2].
            const T pos = (static_cast<T>(k) * last_sample) / resample_div;
            // pos is finite and non-negative; rounding may carry it past the
            // last sample, hence the clamp.
            const auto floor_pos = static_cast<std::uint64_t>(std::floor(pos));
            const std::size_t i0 = std::min<std::uint64_t>(floor_pos, samples - 1);
            // At the last sample i1 equals i0 and f is 0, so no read goes past curve.
            const std::size_t i1 = std::min<std::size_t>(i0 + 1, samples - 1);
            const T f = pos - static_cast<T>(i0);
            const T left = (T(1) - f) * curve[i0];
            const T right = f * curve[i1];
            row[k] = left + right;
        }
    }
    return out;
}

template <typename T>
std::vector<T> DiagramVectorizer<T>::persistence_stats(std::span<const T> diagram, std::size_t batch_size,
                                                       std::size_t n_pairs) const {
    const std::uint64_t count = feature_count<T>(config_.output_dim, batch_size, kStats);
    require_batch_span(diagram, batch_size, n_pairs, kStats);
    std::vector<T> out(count, T(0));
    if (batch_size == 0 || n_pairs == 0) return out;

    const auto dim = static_cast<std::size_t>(config_.output_dim);
    std::vector<T> kept;
    kept.reserve(n_pairs);
    for (std::size_t b = 0; b < batch_size; ++b) {
        // clear keeps the capacity reserved above, so later batch items do not reallocate.
        kept.clear();
        const T* tri = diagram.data() + b * n_pairs * 3;
        for (std::size_t p = 0; p < n_pairs; ++p) {
            const T d = tri[p * 3 + 1] - tri[p * 3];
            // Only strictly positive persistences are kept; zero-length and reversed pairs are
            // dropped.
            if (d > T(0)) kept.push_back(d);
        }
        if (kept.empty()) continue;

        T sum = T(0);
        for (const T d : kept) {
            sum = sum + d;
            // Checked after every addition, so a sum that overflows to infinity throws instead of
            // giving an infinite mean.
            if (!std::isfinite(sum)) detail::throw_invalid_argument(kStats, "persistence sum is non-finite");
        }
        const T n = static_cast<T>(kept.size());
        const T mean = sum / n;
        T total = T(0);
        T largest = kept.front();
        for (const T d : kept) {
            const T q = (d - mean) * (d - mean);
            total = total + q;
            if (!std::isfinite(q) || !std::isfinite(total)) {
                detail::throw_invalid_argument(kStats, "persistence variance is non-finite");
            }
            if (d > largest) largest = d;
        }
        // Count, mean, population standard deviation (divided by n) and maximum; for example,
        // persistences 1 and 3 give 2, 2, 1, 3.
        const T stats[4] = {n, mean, std::sqrt(total / n), largest};
        T* row = out.data() + b * dim;
        // The four statistics repeat across the row: output_dim 6 gives count, mean, std, max,
        // count, mean, and a dimension below 4 keeps only the first ones.
        for (std::size_t k = 0; k < dim; ++k) row[k] = stats[k % 4];
    }
    return out;
}

template class DiagramVectorizer<float>;
template class DiagramVectorizer<double>;

}  // namespace kelvo::nn
