/*
 * Rasterises a diagram into a resolution × resolution grid of summed Gaussians. Usable pairs are
 * kept as birth and persistence while the minima and maxima of both are tracked. Each pair is
 * mapped to cell coordinates, with the column from birth and the row from persistence. A Gaussian
 * of width sigma, measured in cells, is then added over the cells within three sigma, as cut by
 * cell_window.
 */
#include "analytics/persistence_image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/output_limits.hpp"
#include "core/simd/dispatch.hpp"

namespace kelvo::algorithms {

namespace {

/// The cells first .. last (inclusive) of a window, or none.
struct Window {
    int first = 0;
    int last = -1;
    bool empty() const noexcept { return last < first; }
};

/// Window trunc(centre - radius) .. trunc(centre + radius) cut to 0 .. top.
/// Everything is decided in double: a NaN end, or ends that cross after the
/// cut, give an empty window, so only values within 0 .. top are converted.
Window cell_window(double centre, double radius, int top) {
    // trunc rounds toward zero. Centre 2.4 with radius 1.5 gives cells 0 .. 3. Centre -5 with
    // radius 1 gives -6 .. -4, cut to 0 .. -4, so the window is empty.
    const double lo_end = std::trunc(centre - radius);
    const double hi_end = std::trunc(centre + radius);
    Window w;
    if (std::isnan(lo_end) || std::isnan(hi_end)) {
        return w;
    }
    const double lo = std::max(0.0, lo_end);
    const double hi = std::min(static_cast<double>(top), hi_end);
    if (hi < lo) {
        return w;
    }
    w.first = static_cast<int>(lo);
    w.last = static_cast<int>(hi);
    return w;
}

}  // namespace

template <typename T>
PersistenceImage compute_persistence_image(std::span<const T> diagram, std::size_t n, int resolution, double sigma) {
    PersistenceImage result;
    result.resolution = resolution;
    result.sigma = sigma;
    // A negative resolution throws here, naming resolution, before the image is built.
    detail::require_rows_fit(resolution, resolution, "resolution", "resolution");

    constexpr T kMaxFinite = std::numeric_limits<T>::max();
    const T* data = diagram.data();
    T birth_min = kMaxFinite;
    T birth_max = -kMaxFinite;
    T pers_min = kMaxFinite;
    T pers_max = -kMaxFinite;
    struct Kept {
        double birth;
        double persistence;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < n; ++i) {
        const T b = data[2 * i];
        const T d = data[2 * i + 1];
        if (!(std::fabs(d) <= kMaxFinite) || !(d > b)) {
            continue;
        }
        const T p = d - b;
        birth_min = std::min(birth_min, b);
        birth_max = std::max(birth_max, b);
        pers_min = std::min(pers_min, p);
        pers_max = std::max(pers_max, p);
        kept.push_back({static_cast<double>(b), static_cast<double>(p)});
    }

    const auto res = static_cast<std::size_t>(resolution);
    result.image.assign(res, std::vector<double>(res, 0.0));
    // With no usable pair the image stays zero and the bounds keep their defaults.
    if (kept.empty()) {
        return result;
    }
    result.birth_min = static_cast<double>(birth_min);
    result.birth_max = static_cast<double>(birth_max);
    result.persistence_min = static_cast<double>(pers_min);
    result.persistence_max = static_cast<double>(pers_max);
    double rb = result.birth_max - result.birth_min;
    double rp = result.persistence_max - result.persistence_min;
    // A single pair, or all-equal values, gives zero spread. Using 1 keeps the division defined
    // and maps every pair to cell 0.
    if (rb <= 0.0) rb = 1.0;
    if (rp <= 0.0) rp = 1.0;
    // With resolution 0 the bounds are recorded but there is no cell to fill.
    if (resolution == 0) {
        return result;
    }

    const int top = resolution - 1;
    const double steps = static_cast<double>(top);
    const double radius = 3.0 * sigma;
    // exp(dcoef * d²) equals exp(-d² / (2 sigma²)), an unnormalised Gaussian that peaks at 1.
    const double dcoef = -1.0 / (2.0 * sigma * sigma);
    std::vector<double> scratch(res);
    for (const Kept& pair : kept) {
        // Example: resolution 10 with births from 0 to 2 maps birth 1 to v = 0.5 * 9 = 4.5.
        const double v = (pair.birth - result.birth_min) / rb * steps;
        const double w = (pair.persistence - result.persistence_min) / rp * steps;
        const Window cols = cell_window(v, radius, top);
        const Window rows = cell_window(w, radius, top);
        if (cols.empty() || rows.empty()) {
            continue;
        }
        const auto count = static_cast<std::size_t>(rows.last - rows.first + 1);
        for (int j = cols.first; j <= cols.last; ++j) {
            const double dj = static_cast<double>(j) - v;
            const double c = std::exp(dcoef * (dj * dj));
            for (int k = rows.first; k <= rows.last; ++k) {
                const double dk = static_cast<double>(k) - w;
                // Only the window's count rows are written, and scratch holds resolution entries.
                // After the SIMD exp, multiplying by c gives exp(dcoef * (dj² + dk²)).
                scratch[static_cast<std::size_t>(k - rows.first)] = dcoef * (dk * dk);
            }
            simd::simd_init();
            simd::SIMD.exp(scratch.data(), count);
            for (int k = rows.first; k <= rows.last; ++k) {
                // Row k is the persistence cell and column j the birth cell; overlapping pairs add
                // up.
                result.image[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] +=
                    scratch[static_cast<std::size_t>(k - rows.first)] * c;
            }
        }
    }
    return result;
}

template PersistenceImage compute_persistence_image<float>(std::span<const float>, std::size_t, int, double);
template PersistenceImage compute_persistence_image<double>(std::span<const double>, std::size_t, int, double);

}  // namespace kelvo::algorithms
