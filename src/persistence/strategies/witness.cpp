/*
 * Builds an approximate Vietoris–Rips complex on a subset of landmark points for clouds above
 * 10000 points, then reduces it over Z2. computeVrPersistenceLargeWitness validates the input,
 * sends smaller clouds to the medium strategy and picks landmarks by farthest-point sampling.
 * LazyWitnessComplex adds landmarks at filtration 0, landmark pairs within max_radius at their
 * distance, and larger cliques at their longest edge. Simplices name original point indices, while
 * clique search runs over landmark positions.
 */
#include "persistence/strategies/witness.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "core/determinism/determinism_contract.hpp"
#include "persistence/events/event_stream.hpp"
#include "persistence/strategies/medium_hybrid.hpp"

namespace kelvo::persistence {

namespace {

bool coordinatesSafe(const double* p, std::size_t count, std::size_t dim) {
    // Coordinates within 0.25 sqrt(DBL_MAX / dim) keep every squared-distance sum finite.
    const long double bound = 0.25L * std::sqrt(static_cast<long double>(DBL_MAX) / static_cast<long double>(dim));
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(p[i]) || std::fabs(static_cast<long double>(p[i])) > bound) return false;
    return true;
}

}  // namespace

LazyWitnessComplex::LazyWitnessComplex(std::vector<double> points, std::size_t dim, std::vector<std::size_t> landmarks,
                                       std::size_t max_dim, double max_radius)
    : points_(std::move(points)),
      dim_(dim),
      landmarks_(std::move(landmarks)),
      max_dim_(max_dim),
      max_radius_(max_radius) {}

bool LazyWitnessComplex::hasValidInput() const {
    if (dim_ == 0) return false;
    if (!std::isfinite(max_radius_) || max_radius_ < 0) return false;
    if (max_dim_ > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    if (points_.size() % dim_ != 0) return false;
    if (!coordinatesSafe(points_.data(), points_.size(), dim_)) return false;
    const std::size_t n = points_.size() / dim_;
    // Landmarks must name existing points and fit in an int, since simplexOf casts them.
    for (std::size_t l : landmarks_)
        if (l >= n || l >= (std::size_t{1} << 31)) return false;
    return true;
}

double LazyWitnessComplex::landmarkDistance(std::size_t p, std::size_t q) const {
    if (dim_ == 0) return 0.0;
    const double* a = points_.data() + p * dim_;
    const double* b = points_.data() + q * dim_;
    double s = 0.0;
    for (std::size_t k = 0; k < dim_; ++k) {
        const double d = a[k] - b[k];
        const double sq = d * d;
        // An overflowing sum becomes infinity, and callers treat infinity as no edge.
        if (!(sq <= DBL_MAX) || s > DBL_MAX - sq) return std::numeric_limits<double>::infinity();
        s += sq;
    }
    const double r = std::sqrt(s);
    return std::isfinite(r) ? r : std::numeric_limits<double>::infinity();
}

kelvo::algebra::Simplex LazyWitnessComplex::simplexOf(const std::vector<std::size_t>& positions) const {
    std::vector<int> v;
    v.reserve(positions.size());
    // Positions index landmarks_, and the simplex is built from the point indices stored there.
    for (std::size_t a : positions) v.push_back(static_cast<int>(landmarks_[a]));
    return kelvo::algebra::Simplex(v);
}

void LazyWitnessComplex::buildComplex(kelvo::algebra::SimplicialComplex& complex) const {
    if (!hasValidInput()) return;
    const std::size_t L = landmarks_.size();
    Adjacency adjacency(L);
    for (std::size_t a = 0; a < L; ++a)
        for (std::size_t b = a + 1; b < L; ++b) {
            const double d = landmarkDistance(landmarks_[a], landmarks_[b]);
            if (std::isfinite(d) && d <= max_radius_) {
                adjacency[a].push_back(b);
                adjacency[b].push_back(a);
            }
        }
    // Lists must be sorted because expandCliques looks up neighbours by binary search.
    for (auto& l : adjacency) std::sort(l.begin(), l.end());
    const kelvo::core::DeterminismContract contract;
    // Vertices are added first at 0, then each edge once (b > a) at its length.
    for (std::size_t a = 0; a < L; ++a) complex.addSimplexWithFiltration(simplexOf({a}), 0.0, contract);
    for (std::size_t a = 0; a < L; ++a)
        for (std::size_t b : adjacency[a]) {
            if (b <= a) continue;
            const double d = landmarkDistance(landmarks_[a], landmarks_[b]);
            if (std::isfinite(d)) complex.addSimplexWithFiltration(simplexOf({a, b}), d, contract);
        }
    if (L > 2) buildHigherSimplices(adjacency, complex);
}

void LazyWitnessComplex::buildHigherSimplices(const Adjacency& adjacency,
                                              kelvo::algebra::SimplicialComplex& complex) const {
    const std::size_t L = landmarks_.size();
    VisitedSet visited;
    visited.reserve(L);
    // Cliques run from 3 up to max_dim + 2 vertices, capped at L; example max_dim 1 gives only
    // triangles.
    const std::size_t S = std::min<std::size_t>(max_dim_ + 2, L);
    if (S <= 2) return;
    for (std::size_t s = 3; s <= S; ++s)
        for (std::size_t j = 0; j < L; ++j) {
            // Each clique is grown from its smallest position j, with candidates limited to
            // neighbours above j.
            std::vector<std::size_t> R{j};
            std::vector<std::size_t> P;
            for (std::size_t c : adjacency[j])
                if (c > j) P.push_back(c);
            expandCliques(R, std::move(P), s, adjacency, complex, visited);
        }
}

void LazyWitnessComplex::expandCliques(std::vector<std::size_t>& R, std::vector<std::size_t> P, std::size_t target,
                                       const Adjacency& adjacency, kelvo::algebra::SimplicialComplex& complex,
                                       VisitedSet& visited) const {
    // A full clique enters at its longest edge. It is skipped when above max_radius or when its
    // sorted key was already added.
    if (R.size() == target) {
        double m = -std::numeric_limits<double>::infinity();
        for (std::size_t a = 0; a < R.size(); ++a)
            for (std::size_t b = a + 1; b < R.size(); ++b)
                m = std::max(m, landmarkDistance(landmarks_[R[a]], landmarks_[R[b]]));
        if (!std::isfinite(m) || m > max_radius_) return;
        std::vector<std::size_t> key = R;
        std::sort(key.begin(), key.end());
        if (!visited.insert(key).second) return;
        complex.addSimplexWithFiltration(simplexOf(key), m, kelvo::core::DeterminismContract());
        return;
    }
    // Each candidate v is popped, and the remaining candidates are filtered to v's neighbours.
    // This keeps R a clique and keeps every candidate adjacent to all of R.
    while (!P.empty()) {
        const std::size_t v = P.back();
        P.pop_back();
        std::vector<std::size_t> next;
        for (std::size_t c : P)
            if (std::binary_search(adjacency[v].begin(), adjacency[v].end(), c)) next.push_back(c);
        R.push_back(v);
        expandCliques(R, std::move(next), target, adjacency, complex, visited);
        // R is restored so the next candidate starts from the same prefix.
        R.pop_back();
    }
}

std::size_t defaultWitnessLandmarkCount(std::size_t n) {
    // Takes 5% of n, clamped to [100, 5000]; example n = 20000 gives 1000, and n = 10^6 gives
    // 5000.
    const auto c = static_cast<std::size_t>(0.05 * static_cast<double>(n));
    return std::clamp<std::size_t>(c, 100, 5000);
}

std::vector<kelvo::Pair> computeVrPersistenceLargeWitness(kelvo::core::BufferView<const double> points, std::size_t dim,
                                                          const kelvo::common::VRConfig& config,
                                                          std::size_t landmark_count) {
    if (dim == 0 || points.size == 0 || points.size % dim != 0) return {};
    if (!std::isfinite(config.max_radius) || config.max_radius < 0) return {};
    if (config.max_dim >= (std::uint64_t{1} << 31)) return {};
    const std::size_t n = points.size / dim;
    if (n >= (std::size_t{1} << 31)) return {};
    if (!coordinatesSafe(points.data, points.size, dim)) return {};
    // Landmarks apply only above 10000 points; smaller clouds get the full medium strategy.
    if (n <= 10000) return computeVrPersistenceMediumHybrid(points, dim, config);

    // A landmark_count of 0 selects the default.
    const std::size_t count = landmark_count != 0 ? landmark_count : defaultWitnessLandmarkCount(n);
    std::vector<double> copy(points.data, points.data + points.size);
    std::vector<std::size_t> landmarks =
        LandmarkSelector::selectLandmarks(copy, dim, n, count, LandmarkSelector::Strategy::MAXMIN);
    LazyWitnessComplex witness(std::move(copy), dim, std::move(landmarks), config.max_dim, config.max_radius);
    kelvo::algebra::SimplicialComplex complex;
    witness.buildComplex(complex);
    const ExactPersistenceSnapshot snap = computeExactPersistenceZ2(complex, config.max_dim);
    std::vector<kelvo::Pair> out;
    const auto max_dim = static_cast<std::int32_t>(config.max_dim);
    for (const kelvo::Pair& p : snap.pairs)
        if (p.dimension <= max_dim) out.push_back(p);
    // A stable sort by dimension keeps the reduction's order within each dimension.
    std::stable_sort(out.begin(), out.end(),
                     [](const kelvo::Pair& a, const kelvo::Pair& b) { return a.dimension < b.dimension; });
    return out;
}

WitnessConfig getOptimalWitnessConfig(std::size_t n, std::size_t dim) {
    WitnessConfig c;
    if (n == 0 || dim == 0) return c;
    // Example counts: n = 30000 gives 10%, or 3000; n = 80000 gives 5%, or 4000; above 100000 the
    // count is 5000.
    if (n <= 10000) {
        c.landmark_count = n;
    } else if (n <= 50000) {
        c.landmark_count = std::min<std::size_t>(n, std::max<std::size_t>(100, static_cast<std::size_t>(0.1 * n)));
    } else if (n <= 100000) {
        c.landmark_count = std::min<std::size_t>(n, std::max<std::size_t>(100, static_cast<std::size_t>(0.05 * n)));
    } else {
        c.landmark_count = 5000;
    }
    c.method = dim > 3 ? LandmarkSelector::Strategy::DENSITY_WEIGHTED : LandmarkSelector::Strategy::MAXMIN;
    return c;
}

WitnessApproximationBounds computeWitnessApproximationBounds(std::size_t n, std::size_t k, double tolerance) {
    WitnessApproximationBounds b;
    b.landmark_count = std::min(k, n);
    const bool positive = b.landmark_count > 0 && n > 0;
    // All three factors are 3 when there are landmarks and points, and 1 otherwise.
    const double factor = positive ? 3.0 : 1.0;
    b.lower_factor = b.upper_factor = b.bottleneck_factor = factor;
    // The tolerance only decides whether the coverage ratio, the landmark share of n capped at 1,
    // is filled in.
    if (positive && std::isfinite(tolerance) && tolerance >= 0)
        b.coverage_ratio = std::min(static_cast<double>(b.landmark_count) / static_cast<double>(n), 1.0);
    return b;
}

}  // namespace kelvo::persistence
