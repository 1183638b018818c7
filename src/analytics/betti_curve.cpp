#include "analytics/betti_curve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvo::algorithms {

namespace {

constexpr double kGroupTolerance = 1e-10;

/// Walks events in (value, delta) order and emits one point per group.
class GroupWalker {
public:
    explicit GroupWalker(std::vector<std::pair<double, int>>& out) : out_(out) {}

    void add(double value, int delta) {
        if (started_ && value > last_ + kGroupTolerance) {
            out_.emplace_back(last_, static_cast<int>(count_));
        }
        started_ = true;
        last_ = value;
        count_ += delta;
    }

    /// Closes the open group, if any.
    void flush() {
        if (started_) {
            out_.emplace_back(last_, static_cast<int>(count_));
        }
        started_ = false;
    }

    /// A whole group of events of one value, emitted at once.
    void add_group(double value, std::int64_t total_delta) {
        count_ += total_delta;
        out_.emplace_back(value, static_cast<int>(count_));
    }

private:
    std::vector<std::pair<double, int>>& out_;
    bool started_ = false;
    double last_ = 0.0;
    // Counted in 64 bits; a point carries it as a 32-bit value.
    std::int64_t count_ = 0;
};

}  // namespace

template <typename T>
std::vector<std::pair<double, int>> compute_betti_curve(std::span<const T> diagram, std::size_t n, int /*max_dim*/) {
    std::vector<std::pair<double, int>> points;
    if (n == 0) {
        return points;
    }
    constexpr T kMaxFinite = std::numeric_limits<T>::max();
    const T* data = diagram.data();

    // Births and finite deaths are sorted apart and merged, deaths first at
    // equal values: the (value, delta) order without sorting pairs.  NaN
    // births are only counted: they form the final group.
    std::vector<double> births;
    std::vector<double> deaths;
    births.reserve(n);
    deaths.reserve(n);
    std::size_t nan_births = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const T b = data[2 * i];
        const T d = data[2 * i + 1];
        if (std::isnan(b)) {
            ++nan_births;
        } else {
            births.push_back(static_cast<double>(b));
        }
        if (std::fabs(d) <= kMaxFinite) {
            deaths.push_back(static_cast<double>(d));
        }
    }
    std::sort(births.begin(), births.end());
    std::sort(deaths.begin(), deaths.end());

    points.reserve(births.size() + deaths.size() + (nan_births > 0 ? 1 : 0));
    GroupWalker walker(points);
    std::size_t bi = 0;
    std::size_t di = 0;
    while (bi < births.size() || di < deaths.size()) {
        if (di < deaths.size() && (bi == births.size() || deaths[di] <= births[bi])) {
            walker.add(deaths[di++], -1);
        } else {
            walker.add(births[bi++], +1);
        }
    }
    walker.flush();
    if (nan_births > 0) {
        // Every NaN event is a birth: the last group ends with all of them.
        walker.add_group(std::numeric_limits<double>::quiet_NaN(), static_cast<std::int64_t>(nan_births));
    }
    return points;
}

template std::vector<std::pair<double, int>> compute_betti_curve<float>(std::span<const float>, std::size_t, int);
template std::vector<std::pair<double, int>> compute_betti_curve<double>(std::span<const double>, std::size_t, int);

}  // namespace kelvo::algorithms
