/*
 * Picks deterministic landmark subsets of a flat row-major point buffer, where point i occupies
 * entries i*dim to i*dim+dim-1. LandmarkRandom turns Mersenne Twister outputs into bounded
 * integers, reals in [0, 1) and shuffles with its own arithmetic, so a seed gives the same draws
 * everywhere. selectLandmarks checks the buffer and clamps k to n before dispatching. Each
 * selector seeds its own generator (42, or a seed derived from k and n for the grid fill-up), so
 * equal input always yields equal landmarks.
 */
#include "persistence/strategies/landmarks.hpp"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <limits>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include "core/parallel/team_size.hpp"

namespace kelvo::persistence {

// ---------------------------------------------------------------------------
// Random draws
// ---------------------------------------------------------------------------
std::uint32_t LandmarkRandom::uniform32(std::uint32_t r) {
    // A range covering all 2^32 values needs no rejection, because one raw output is already
    // uniform.
    if (r == UINT32_MAX) return raw();
    const std::uint64_t s = static_cast<std::uint64_t>(r) + 1;
    // The 64-bit product of a raw output and s = r + 1 spreads [0, 2^32) over s buckets. Its high
    // half is the result in [0, r], and its low half shows where in the bucket the draw fell.
    std::uint64_t p = static_cast<std::uint64_t>(raw()) * s;
    // Only low halves below t = 2^32 mod s cause bias. Since t < s, the cheap test against s
    // avoids the modulo on most draws. Example r = 2: s = 3 and t = 1, so only a low half of 0 is
    // redrawn.
    if (static_cast<std::uint32_t>(p) < s) {
        const std::uint64_t t = ((std::uint64_t{1} << 32) - s) % s;
        while (static_cast<std::uint32_t>(p) < t) p = static_cast<std::uint64_t>(raw()) * s;
    }
    return static_cast<std::uint32_t>(p >> 32);
}

std::uint64_t LandmarkRandom::uniform(std::uint64_t r) {
    // Wider ranges combine a uniform high word in [0, r >> 32] with a raw low word, and redraw
    // whenever the result exceeds r. Example r = 2^32 + 5: a high word of 1 with a low word above
    // 5 is redrawn.
    if (r <= UINT32_MAX) return uniform32(static_cast<std::uint32_t>(r));
    std::uint64_t ret = 0, tmp = 0;
    do {
        tmp = (std::uint64_t{1} << 32) * uniform(r >> 32);
        ret = tmp + raw();
    } while (ret > r || ret < tmp);
    return ret;
}

double LandmarkRandom::uniformReal() {
    // Two outputs give 64 random bits scaled by 2^-64. Rounding to double can reach exactly 1.0,
    // so that value is pulled back below 1.
    const double x1 = raw();
    const double x2 = raw();
    double v = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
    if (v >= 1.0) v = std::nextafter(1.0, 0.0);
    return v;
}

void LandmarkRandom::shuffle(std::vector<std::size_t>& a) {
    const std::uint64_t L = a.size();
    if (L < 2) return;
    // While L*L fits in 32 bits, one draw serves two positions. x, uniform in [0, (i+1)(i+2) - 1],
    // splits into x / (i+2) in [0, i] and x % (i+2) in [0, i+1].
    if (L <= UINT32_MAX / L) {  // L*L <= 2^32 - 1
        std::uint64_t i = 1;
        // Positions 1 to L-1 are handled in pairs, so for even L position 1 goes alone first.
        // Example L = 4: position 1 swaps with uniform(1), then one x in [0, 11] serves positions
        // 2 and 3.
        if (L % 2 == 0) {
            std::swap(a[1], a[uniform(1)]);
            i = 2;
        }
        while (i < L) {
            const std::uint64_t b0 = i + 1, b1 = i + 2;
            const std::uint64_t x = uniform(b0 * b1 - 1);
            std::swap(a[i], a[x / b1]);
            std::swap(a[i + 1], a[x % b1]);
            i += 2;
        }
    } else {
        for (std::uint64_t i = 1; i < L; ++i) std::swap(a[i], a[uniform(i)]);
    }
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------
namespace {

// Squared Euclidean distance in coordinate order; false when it overflows.
bool squaredDistance(const double* a, const double* b, std::size_t dim, double& out) {
    double s = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
        const double d = a[k] - b[k];
        const double sq = d * d;
        // The negated test also rejects NaN.
        if (!(sq <= DBL_MAX)) return false;
        if (s > DBL_MAX - sq) return false;
        s += sq;
    }
    out = s;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
std::vector<std::size_t> LandmarkSelector::selectLandmarks(const std::vector<double>& points, std::size_t dim,
                                                           std::size_t n, std::size_t k, Strategy strategy) {
    if (k == 0 || n == 0 || dim == 0) return {};
    std::size_t total = 0;
    if (__builtin_mul_overflow(dim, n, &total)) throw std::length_error("landmark point buffer size overflows");
    if (points.size() != total) throw std::invalid_argument("landmark point buffer size does not match point count");
    for (double x : points)
        if (!std::isfinite(x)) throw std::invalid_argument("landmark points must contain only finite coordinates");
    // Strategy values other than the three named ones fall through to farthest-point sampling.
    const std::size_t m = std::min(k, n);
    switch (strategy) {
        case Strategy::GRID:
            return selectGrid(points, dim, n, m);
        case Strategy::DENSITY_WEIGHTED:
            return selectDensityWeighted(points, dim, n, m);
        case Strategy::RANDOM:
            return selectRandom(n, m);
        default:
            return selectMaxmin(points, dim, n, m);
    }
}

std::vector<std::size_t> LandmarkSelector::selectMaxmin(const std::vector<double>& points, std::size_t dim,
                                                        std::size_t n, std::size_t k) {
    std::vector<std::size_t> chosen;
    if (n == 0) return chosen;
    chosen.reserve(std::max<std::size_t>(k, 1));
    LandmarkRandom rng(42);
    chosen.push_back(static_cast<std::size_t>(rng.uniform(n - 1)));
    std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
    if (k < 2) return chosen;
    // Membership by mask instead of scanning the chosen list: same landmarks.
    std::vector<char> is_landmark(n, 0);
    is_landmark[chosen.back()] = 1;
    const double* pts = points.data();
    // Each step only lowers nearest[i] by the distance to the newest landmark, because older
    // landmarks are already folded in. The next landmark is the point with the largest nearest
    // value.
    for (std::size_t step = 1; step < k; ++step) {
        const std::size_t c = chosen.back();
        // Landmarks are set to minus infinity so the argmax never picks them again.
        nearest[c] = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            if (is_landmark[i]) continue;
            double sq = 0.0;
            // A pair whose squared distance overflows leaves nearest unchanged.
            if (!squaredDistance(pts + i * dim, pts + c * dim, dim, sq)) continue;
            const double d = std::sqrt(sq);
            if (d < nearest[i]) nearest[i] = d;
        }
        // The strict comparison keeps the lowest index among ties.
        std::size_t best = 0;
        for (std::size_t i = 1; i < n; ++i)
            if (nearest[i] > nearest[best]) best = i;
        chosen.push_back(best);
        is_landmark[best] = 1;
    }
    return chosen;
}

std::vector<std::size_t> LandmarkSelector::selectRandom(std::size_t n, std::size_t k) {
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    LandmarkRandom rng(42);
    rng.shuffle(perm);
    perm.resize(std::min(k, n));
    return perm;
}

std::vector<std::size_t> LandmarkSelector::selectDensityWeighted(const std::vector<double>& points, std::size_t dim,
                                                                 std::size_t n, std::size_t k) {
    // With fewer than two points there are no neighbour distances, so the random selector is used.
    if (n < 2) return selectRandom(n, k);
    std::vector<double> density(n, 0.0);
    const double* pts = points.data();
    std::exception_ptr failure;
    const kelvo::core::OmpRegion region = kelvo::core::omp_team_unsized();
#pragma omp parallel num_threads(region.team())
    {
        region.enter();
#pragma omp for schedule(static) nowait
        // Each iteration writes only density[j]; the failure slot is the only state the threads
        // share.
        for (std::int64_t sj = 0; sj < static_cast<std::int64_t>(n); ++sj) {
            try {
                const auto j = static_cast<std::size_t>(sj);
                // The max-heap is capped at 10 squared distances, so it keeps the 10 nearest. Its
                // top is the 10th nearest, or the farthest neighbour when n <= 10.
                std::priority_queue<std::pair<double, std::size_t>> heap;
                for (std::size_t i = 0; i < n; ++i) {
                    if (i == j) continue;
                    double sq = 0.0;
                    if (!squaredDistance(pts + j * dim, pts + i * dim, dim, sq)) continue;
                    heap.emplace(sq, i);
                    if (heap.size() > 10) heap.pop();
                }
                if (!heap.empty()) {
                    const double r = std::sqrt(heap.top().first);
                    // The 1e-10 keeps duplicate points (radius 0) finite, giving them density
                    // 1e10.
                    density[j] = std::isfinite(r) ? 1.0 / (r + 1e-10) : 0.0;
                }
            } catch (...) {
#pragma omp critical(kelvo_landmark_failure)
                if (!failure) failure = std::current_exception();
            }
        }
    }
    if (failure) std::rethrow_exception(failure);

    const std::size_t target = std::min(k, n);
    std::vector<std::size_t> chosen;
    chosen.reserve(target);
    std::vector<char> taken(n, 0);

    double total = 0.0;
    for (double d : density) total += d;
    LandmarkRandom rng(42);
    // Without a positive finite total, no draws happen and the index-order completion picks every
    // landmark.
    if (total > 0.0 && std::isfinite(total)) {
        std::vector<double> cumulative(n);
        double run = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // Example: densities 1, 1, 2 give running sums 0.25, 0.5, 1.0, and a draw u = 0.3 then
            // selects index 1.
            run += density[i] / total;
            cumulative[i] = run;
        }
        // Forcing the last sum to 1.0 removes any rounding shortfall, so lower_bound for u < 1
        // finds an index below n.
        cumulative[n - 1] = 1.0;
        // Only points whose interval of the cumulative sums is not empty can
        // be drawn (density 0, or a share too small to move the sum, never
        // is), and a tiny share is drawn only after astronomically many
        // tries, as with a few duplicates (density 1e10) among spread points.
        // Drawing therefore stops once the drawable points are exhausted or
        // after a fixed budget of draws, far beyond what ordinary densities
        // need; the selection is then completed below.
        std::size_t drawable = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (cumulative[i] > (i == 0 ? 0.0 : cumulative[i - 1])) ++drawable;
        drawable = std::min(target, drawable);
        // Example n = 1000 gives at most 2,072,576 draws.
        const std::uint64_t budget = (std::uint64_t{1} << 20) + 1024 * static_cast<std::uint64_t>(n);
        for (std::uint64_t draws = 0; chosen.size() < drawable && draws < budget; ++draws) {
            const double u = rng.uniformReal();
            const std::size_t idx = static_cast<std::size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), u) -
                                                             cumulative.begin());
            if (idx >= n || taken[idx]) continue;
            chosen.push_back(idx);
            taken[idx] = 1;
        }
    }
    // Complete deterministically from the remaining points, in index order.
    for (std::size_t i = 0; i < n && chosen.size() < target; ++i)
        if (!taken[i]) {
            chosen.push_back(i);
            taken[i] = 1;
        }
    return chosen;
}

std::vector<std::size_t> LandmarkSelector::selectGrid(const std::vector<double>& points, std::size_t dim, std::size_t n,
                                                      std::size_t k) {
    std::vector<double> lo(dim, std::numeric_limits<double>::infinity());
    std::vector<double> hi(dim, -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dim; ++d) {
            const double x = points[i * dim + d];
            lo[d] = std::min(lo[d], x);
            hi[d] = std::max(hi[d], x);
        }
    // The grid has sqrt(k) cells per axis. Example k = 4 on an axis spanning [0, 10]: cells are 5
    // wide, so x = 7 gives q = 1.4, which falls in cell 1.
    const double cells = std::sqrt(static_cast<double>(k));
    std::vector<double> size(dim);
    for (std::size_t d = 0; d < dim; ++d) {
        size[d] = (hi[d] - lo[d]) / cells;
        // A zero span would divide by zero; width 1 puts every point in cell 0 on that axis.
        if (size[d] == 0.0) size[d] = 1.0;
    }
    // Cells in first-seen order: a deterministic iteration order of the table.
    std::unordered_map<std::uint64_t, std::size_t> slot;
    slot.reserve(2 * k);
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t h = 0;
        for (std::size_t d = 0; d < dim; ++d) {
            const double q = (points[i * dim + d] - lo[d]) / size[d];
            // Within one axis q lies in [0, sqrt(k)], but a span beyond the
            // largest double (points near both ends of the double range)
            // makes it inf/inf: such a point lies at the far end, in the last
            // cell, instead of an undefined float-to-integer conversion.
            const auto c =
                q < 18446744073709551616.0 ? static_cast<std::uint64_t>(q) : static_cast<std::uint64_t>(cells);
            // The per-axis cell indices are folded into one 64-bit key with unsigned wraparound,
            // and points sharing a key form one group.
            h = h * 73856093ULL + c * 19349663ULL;
        }
        // emplace keeps the existing slot for a repeated key, so groups are numbered in the order
        // their first point appears.
        auto [it, inserted] = slot.emplace(h, groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    std::vector<std::size_t> chosen;
    chosen.reserve(k);
    std::vector<char> taken(n, 0);
    for (const auto& g : groups) {
        if (chosen.size() >= k) break;
        // The middle member in index order stands for its group; example members 3, 7, 9 give 7.
        const std::size_t idx = g[g.size() / 2];
        chosen.push_back(idx);
        taken[idx] = 1;
    }
    if (chosen.size() < k) {
        std::vector<std::size_t> rest;
        for (std::size_t i = 0; i < n; ++i)
            if (!taken[i]) rest.push_back(i);
        // The fill-up seed depends only on k and n, so a repeated request adds the same extra
        // points.
        const std::uint32_t seed =
            static_cast<std::uint32_t>(k) * 2135587861u ^ static_cast<std::uint32_t>(n) * 2654435761u;
        LandmarkRandom rng(seed);
        rng.shuffle(rest);
        const std::size_t need = k - chosen.size();
        for (std::size_t i = 0; i < need && i < rest.size(); ++i) chosen.push_back(rest[i]);
    }
    return chosen;
}

}  // namespace kelvo::persistence
