#include "mapper/cover.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

namespace kelvo::algorithms {

namespace {

template <typename T>
struct CoverTraits;
template <>
struct CoverTraits<float> {
    static constexpr float eps = 1e-6f;
};
template <>
struct CoverTraits<double> {
    static constexpr double eps = 1e-10;
};

template <typename T>
T checked(T value, const char* name) {
    if (!std::isfinite(value)) throw std::overflow_error(std::string(name) + " overflowed");
    return value;
}

template <typename T>
T clamp_overlap(T c) {
    if (c < T(0)) c = T(0);
    if (T(0.95) < c) c = T(0.95);
    return c;
}

template <typename T>
void require_finite_values(std::span<const T> values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            throw std::invalid_argument("filter values contains non-finite value");
        }
    }
}

// The intervals of one filter dimension.  Interval k is
// [(T(k)*iv + min) - ov, (T(k+1)*iv + min) + ov], every operation rounded to
// T.  Neighbouring intervals share the term T(k+1)*iv + min, so they always
// touch, and both bounds are non-decreasing in k (iv > 0 and rounding is
// monotone): the intervals holding a value form one contiguous run of k,
// which a binary search finds without materialising res intervals.
template <typename T>
struct Intervals {
    T min;
    T iv;
    T ov;
    int res;

    T start(int k) const { return (static_cast<T>(k) * iv + min) - ov; }
    T end(int k) const { return (static_cast<T>(k + 1) * iv + min) + ov; }

    // Reports the first non-finite bound in listing order (start(0), end(0),
    // start(1), end(1), ...) before any bound is used, without visiting all
    // res intervals.  The operands are finite with iv > 0 and ov >= 0, so no
    // bound is NaN; end(k) >= min is never -inf, and start(k) <= end(k).  As
    // both sequences are non-decreasing, only start(0) can be -inf, and the
    // first +inf of either sequence sits at the first k whose end is +inf:
    // start(k) = +inf forces end(k) = +inf.  A binary search finds that k.
    void validate() const {
        checked(start(0), "cover interval start");
        int lo = 0, hi = res;  // first k with end(k) = +inf, res if none
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (std::isfinite(end(mid)))
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < res) {
            checked(start(lo), "cover interval start");
            checked(end(lo), "cover interval end");
        }
    }

    // [first, last) = the intervals with start <= v <= end.
    std::pair<int, int> containing(T v) const {
        int lo = 0, hi = res;  // first k with end(k) >= v
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (end(mid) >= v)
                hi = mid;
            else
                lo = mid + 1;
        }
        const int first = lo;
        lo = first;
        hi = res;  // first k with start(k) > v
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (start(mid) > v)
                hi = mid;
            else
                lo = mid + 1;
        }
        return {first, lo};
    }

    // Interval for a value that rounding left outside every interval: the
    // nearest one by the normalised coordinate.
    int nearest(T v) const {
        const T x = checked((v - min) / iv, "cover normalized coordinate");
        if (x >= static_cast<T>(res - 1)) return res - 1;
        if (x > T(0)) return static_cast<int>(x);
        return 0;
    }
};

// Groups (interval, point) incidences, produced in ascending point order,
// into the non-empty interval sets in ascending interval order.
std::vector<std::vector<std::size_t>> group_by_interval(const std::vector<std::pair<int, std::size_t>>& incidences,
                                                        int res) {
    std::vector<std::vector<std::size_t>> result;
    if (static_cast<std::size_t>(res) <= 4 * incidences.size() + 64) {
        std::vector<std::size_t> counts(static_cast<std::size_t>(res), 0);
        for (const auto& [k, j] : incidences) ++counts[static_cast<std::size_t>(k)];
        std::vector<std::size_t> slot(static_cast<std::size_t>(res), SIZE_MAX);
        std::size_t occupied = 0;
        for (int k = 0; k < res; ++k) {
            if (counts[static_cast<std::size_t>(k)]) slot[static_cast<std::size_t>(k)] = occupied++;
        }
        result.resize(occupied);
        for (int k = 0; k < res; ++k) {
            const std::size_t s = slot[static_cast<std::size_t>(k)];
            if (s != SIZE_MAX) result[s].reserve(counts[static_cast<std::size_t>(k)]);
        }
        for (const auto& [k, j] : incidences) result[slot[static_cast<std::size_t>(k)]].push_back(j);
        return result;
    }
    // Very fine resolutions: sort instead of allocating per-interval counters.
    auto sorted = incidences;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t e = i;
        std::vector<std::size_t> set;
        while (e < sorted.size() && sorted[e].first == sorted[i].first) set.push_back(sorted[e++].second);
        result.push_back(std::move(set));
        i = e;
    }
    return result;
}

}  // namespace

template <typename T>
std::vector<std::vector<std::size_t>> Cover<T>::build(std::span<const T> filter_values, std::size_t n, int m) const {
    if (n == 0 || filter_values.empty() || m <= 0) return {};
    if (m == 1) return build_1d(filter_values, n);
    return build_nd(filter_values, n, m);
}

template <typename T>
std::vector<std::vector<std::size_t>> Cover<T>::build_1d(std::span<const T> filter_values, std::size_t n) const {
    if (n == 0 || filter_values.size() < n) return {};
    if (!std::isfinite(config_.overlap)) throw std::invalid_argument("cover overlap must be finite");
    require_finite_values(filter_values, n);

    T lo = filter_values[0], hi = filter_values[0];
    for (std::size_t j = 1; j < n; ++j) {
        lo = std::min(lo, filter_values[j]);
        hi = std::max(hi, filter_values[j]);
    }
    const T range = checked(static_cast<T>(hi - lo), "cover range");
    if (range < CoverTraits<T>::eps) {
        std::vector<std::size_t> all(n);
        for (std::size_t j = 0; j < n; ++j) all[j] = j;
        std::vector<std::vector<std::size_t>> result;
        result.push_back(std::move(all));
        return result;
    }

    Intervals<T> iv_set;
    iv_set.res = std::max(config_.resolution, 1);
    iv_set.min = lo;
    iv_set.iv = checked(static_cast<T>(range / static_cast<T>(iv_set.res)), "cover interval size");
    iv_set.ov = checked(static_cast<T>(clamp_overlap(config_.overlap) * iv_set.iv), "cover overlap size");
    iv_set.validate();

    std::vector<std::pair<int, std::size_t>> incidences;
    incidences.reserve(n + n / 2);
    for (std::size_t j = 0; j < n; ++j) {
        const T v = filter_values[j];
        const auto [first, last] = iv_set.containing(v);
        if (first < last) {
            for (int k = first; k < last; ++k) incidences.emplace_back(k, j);
        } else {
            // Only the top of the range can fall outside every interval
            // (the last end rounds below max when the overlap is tiny).
            incidences.emplace_back(iv_set.nearest(v), j);
        }
    }
    return group_by_interval(incidences, iv_set.res);
}

template <typename T>
std::vector<std::vector<std::size_t>> Cover<T>::build_nd(std::span<const T> filter_values, std::size_t n, int m) const {
    if (m <= 1) return build_1d(filter_values, n);
    std::size_t total = 0;
    if (n == 0 || __builtin_mul_overflow(n, static_cast<std::size_t>(m), &total) || filter_values.size() < total) {
        return {};
    }
    const int res = std::max(config_.resolution, 1);
    if (!std::isfinite(config_.overlap)) throw std::invalid_argument("cover overlap must be finite");
    const T c = clamp_overlap(config_.overlap);
    require_finite_values(filter_values, total);

    const std::size_t dims = static_cast<std::size_t>(m);
    std::vector<T> mins(dims, std::numeric_limits<T>::max());
    std::vector<T> maxs(dims, -std::numeric_limits<T>::max());
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t d = 0; d < dims; ++d) {
            const T v = filter_values[i * dims + d];
            if (v < mins[d]) mins[d] = v;
            if (v > maxs[d]) maxs[d] = v;
        }
    }
    std::vector<Intervals<T>> grid(dims);
    std::vector<char> spread(dims, 0);
    for (std::size_t d = 0; d < dims; ++d) {
        const T range = checked(static_cast<T>(maxs[d] - mins[d]), "cover range");
        grid[d] = Intervals<T>{mins[d], T(0), T(0), res};
        if (range > CoverTraits<T>::eps) {
            grid[d].iv = checked(static_cast<T>(range / static_cast<T>(res)), "cover interval size");
            grid[d].ov = checked(static_cast<T>(c * grid[d].iv), "cover overlap size");
        }
        // A dimension whose interval size does not exceed eps is treated as
        // flat: every point goes to its cell 0.
        spread[d] = grid[d].iv > CoverTraits<T>::eps;
    }
    for (std::size_t d = 0; d < dims; ++d) {
        if (spread[d]) grid[d].validate();
    }

    std::map<std::vector<int>, std::vector<std::size_t>> cells;
    std::vector<std::pair<int, int>> runs(dims);  // candidate cells per dimension: [first, last)
    std::vector<int> key(dims);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t d = 0; d < dims; ++d) {
            if (!spread[d]) {
                runs[d] = {0, 1};
                continue;
            }
            const T v = filter_values[i * dims + d];
            auto run = grid[d].containing(v);
            if (run.first >= run.second) {
                const int k = grid[d].nearest(v);
                run = {k, k + 1};
            }
            runs[d] = run;
        }
        // Odometer over the candidate combinations, last dimension fastest,
        // which visits keys in lexicographic order.
        for (std::size_t d = 0; d < dims; ++d) key[d] = runs[d].first;
        while (true) {
            cells[key].push_back(i);
            std::size_t d = dims;
            while (d > 0) {
                --d;
                if (++key[d] < runs[d].second) break;
                key[d] = runs[d].first;
                if (d == 0) {
                    d = dims + 1;
                    break;
                }
            }
            if (d == dims + 1) break;
        }
    }

    std::vector<std::vector<std::size_t>> result;
    result.reserve(cells.size());
    for (auto& [k, members] : cells) result.push_back(std::move(members));
    return result;
}

template class Cover<float>;
template class Cover<double>;

}  // namespace kelvo::algorithms
