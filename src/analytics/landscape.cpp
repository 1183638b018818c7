/*
 * Builds the landscape in two passes over the usable pairs. The first pass turns each pair into a
 * Tent and tracks the lowest birth and highest death, which fix the grid. The sample count comes
 * from landscape_sample_count, and require_rows_fit checks the result size before any row is
 * allocated. The second pass evaluates each tent on the samples where it can be positive. Each
 * positive value goes to TopLevels, which sorts it into the result rows in place.
 */
#include "analytics/landscape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/output_limits.hpp"

namespace kelvo::algorithms {

namespace {

// The fewest samples a grid gets, and the fallback for any unusable quotient.
constexpr int kMinSamples = 100;

struct Tent {
    double birth;
    double death;
    double mid;

    /// The tent's value at x, evaluated exactly as defined (0 outside).
    double at(double x) const noexcept {
        if (birth <= x && x <= mid) return x - birth;
        if (mid < x && x <= death) return death - x;
        return 0.0;
    }
};

/// Keeps, per sample, the `levels` largest positive values in descending
/// order across the rows (row i holds the (i + 1)-th largest).
class TopLevels {
public:
    // Keeps raw pointers to the rows' data, so the rows must not be resized while this is in use.
    // At least one row is needed, because offer reads the last.
    explicit TopLevels(std::vector<std::vector<double>>& rows) {
        rows_.reserve(rows.size());
        for (auto& r : rows) rows_.push_back(r.data());
    }

    void offer(std::size_t k, double value) noexcept {
        const std::size_t levels = rows_.size();
        // A value must beat the smallest kept one, and rows start at 0, so only positives enter.
        // With two levels holding 5 and 3, offering 4 gives 5 and 4. Offering 5 to 5 and 0 gives 5
        // and 5.
        if (!(value > rows_[levels - 1][k])) {
            return;
        }
        std::size_t pos = levels - 1;
        while (pos > 0 && rows_[pos - 1][k] < value) {
            rows_[pos][k] = rows_[pos - 1][k];
            --pos;
        }
        rows_[pos][k] = value;
    }

private:
    std::vector<double*> rows_;
};

}  // namespace

int landscape_sample_count(double range, double resolution) noexcept {
    // Example: range 300 with resolution 0.5 gives 600 samples. A zero resolution with a positive
    // range gives an infinite quotient, and a negative resolution gives a negative one; both fall
    // back to 100.
    const double q = std::trunc(range / resolution);
    // Only a quotient inside the signed 32-bit range is converted.
    if (std::isnan(q) || q < static_cast<double>(kMinSamples) || q > 2147483647.0) {
        return kMinSamples;
    }
    return static_cast<int>(q);
}

template <typename T>
PersistenceLandscape compute_landscape(std::span<const T> diagram, std::size_t n, int num_levels, double resolution) {
    PersistenceLandscape result;
    result.num_levels = num_levels;
    if (num_levels < 0) {
        detail::require_rows_fit(num_levels, 0, "num_levels", "num_levels");
    }

    constexpr T kMaxFinite = std::numeric_limits<T>::max();
    const T* data = diagram.data();
    T lowest_birth = kMaxFinite;
    T highest_death = -kMaxFinite;
    std::vector<Tent> tents;
    for (std::size_t i = 0; i < n; ++i) {
        const T b = data[2 * i];
        const T d = data[2 * i + 1];
        // A NaN or infinite death fails the first test. A NaN birth, or a death not above its
        // birth, fails the second.
        if (!(std::fabs(d) <= kMaxFinite) || !(d > b)) {
            continue;
        }
        lowest_birth = std::min(lowest_birth, b);
        highest_death = std::max(highest_death, d);
        const auto bd = static_cast<double>(b);
        const auto dd = static_cast<double>(d);
        tents.push_back({bd, dd, (bd + dd) / 2.0});
    }
    if (tents.empty()) {
        result.x_min = 0.0;
        result.x_max = 1.0;
        detail::require_rows_fit(num_levels, 0, "num_levels", "num_levels");
        result.landscape_levels.resize(static_cast<std::size_t>(num_levels));
        return result;
    }

    result.x_min = static_cast<double>(lowest_birth);
    result.x_max = static_cast<double>(highest_death);
    double range = result.x_max - result.x_min;
    if (range <= 0.0) range = 1.0;
    const int samples = landscape_sample_count(range, resolution);
    detail::require_rows_fit(num_levels, samples, "num_levels", "resolution");
    const auto count = static_cast<std::size_t>(samples);
    result.landscape_levels.assign(static_cast<std::size_t>(num_levels), std::vector<double>(count, 0.0));
    // Zero levels leave no row for TopLevels, so return here.
    if (num_levels == 0) {
        return result;
    }

    // S is at least 100, so S - 1 is never 0. With R = 1 and S = 100 the step is 1/99.
    const double step = range / static_cast<double>(samples - 1);
    std::vector<double> xs(count);
    // An infinite range makes 0 * step NaN. The searches are then skipped and every tent is tested
    // on every sample.
    bool ordered = true;
    for (std::size_t k = 0; k < count; ++k) {
        xs[k] = static_cast<double>(k) * step + result.x_min;
        ordered = ordered && !std::isnan(xs[k]);
    }

    TopLevels top(result.landscape_levels);
    for (const Tent& tent : tents) {
        // x_k never decreases with k when no sample is NaN, so the samples
        // where the tent can be positive (x > birth, and x < death or
        // x <= mid) form one run found by two binary searches.
        std::size_t first = 0;
        std::size_t last = count;
        if (ordered) {
            first = static_cast<std::size_t>(
                std::partition_point(xs.begin(), xs.end(), [&](double x) { return x <= tent.birth; }) - xs.begin());
            // Both predicates only turn false as x grows. Example: a tent 0..2 with mid 1 on
            // samples 0, 0.5, 1, 1.5, 2, 2.5 gives first 1 and last 4, so only 0.5, 1 and 1.5 are
            // evaluated.
            last = static_cast<std::size_t>(
                std::partition_point(xs.begin() + static_cast<std::ptrdiff_t>(first), xs.end(),
                                     [&](double x) { return x < tent.death || x <= tent.mid; }) -
                xs.begin());
        }
        for (std::size_t k = first; k < last; ++k) {
            const double value = tent.at(xs[k]);
            // Zero values are skipped; they could not enter rows that start at 0 anyway.
            if (value > 0.0) {
                top.offer(k, value);
            }
        }
    }
    return result;
}

template PersistenceLandscape compute_landscape<float>(std::span<const float>, std::size_t, int, double);
template PersistenceLandscape compute_landscape<double>(std::span<const double>, std::size_t, int, double);

}  // namespace kelvo::algorithms
