/*
 * Builds Vietoris-Rips complexes by enumerating cliques of a radius graph, and wraps the fast VR
 * front with an optional edge-collapse pre-pass. ParallelCliqueExpander validates its borrowed
 * graph and matrix, then adds vertices and edges. For each clique size from 3 upward, it runs
 * expandCliquesThread from every root in parallel into per-root buffers, then merges those buffers
 * serially through the caller's visited set. computeVrPersistenceDispatch builds the radius graph
 * and its edge lengths, asks collapseEdges how many points survive, and runs the front on the kept
 * points only when enough were removed. benchmarkVrDispatch times that path against a plain front
 * run and compares the diagrams.
 */
#include "persistence/strategies/clique_expansion.hpp"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/determinism/determinism_contract.hpp"
#include "core/parallel/team_size.hpp"
#include "persistence/front/vr_front.hpp"
#include "persistence/strategies/edge_collapse.hpp"

namespace kelvo::persistence {

// Only nested_ is set, and flat_ stays null; distance() picks its source by testing flat_.
ParallelCliqueExpander::ParallelCliqueExpander(const Graph& graph, const std::vector<std::vector<double>>& matrix,
                                               std::uint64_t max_dim, double max_radius)
    : graph_(graph), nested_(&matrix), max_dim_(max_dim), max_radius_(max_radius) {}

// stride_ is the row length of the flat matrix, and expand checks it against n.
ParallelCliqueExpander::ParallelCliqueExpander(const Graph& graph, const double* flat_matrix, std::size_t n,
                                               std::uint64_t max_dim, double max_radius)
    : graph_(graph), flat_(flat_matrix), stride_(n), max_dim_(max_dim), max_radius_(max_radius) {}

// R is extended and restored by push/pop, so it is unchanged on return. P is taken by value
// because each level narrows its own copy. The graph lists must be sorted ascending for the
// binary_search.
void ParallelCliqueExpander::expandCliquesThread(
    std::vector<std::int32_t>& R, std::vector<std::int32_t> P, std::size_t k,
    std::vector<std::pair<std::vector<std::int32_t>, double>>& found) const {
    if (R.size() < k) {
        // Taking v from the back and keeping only the remaining candidates adjacent to v means a
        // vertex set is never built twice from one root.
        while (!P.empty()) {
            const std::int32_t v = P.back();
            P.pop_back();
            const auto& nv = graph_[static_cast<std::size_t>(v)];
            std::vector<std::int32_t> next;
            next.reserve(P.size());
            for (std::int32_t c : P)
                if (std::binary_search(nv.begin(), nv.end(), c)) next.push_back(c);
            R.push_back(v);
            expandCliquesThread(R, std::move(next), k, found);
            R.pop_back();
        }
        return;
    }
    // The filtration value is the longest edge among R's pairs. A clique with a non-finite longest
    // edge, or one beyond the radius, is dropped.
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < R.size(); ++a)
        for (std::size_t b = a + 1; b < R.size(); ++b) m = std::max(m, distance(R[a], R[b]));
    if (!std::isfinite(m) || m > max_radius_) return;
    // A sorted copy is stored so that keys compare equal in the visited set; R itself keeps
    // insertion order for the backtracking.
    std::vector<std::int32_t> sorted = R;
    std::sort(sorted.begin(), sorted.end());
    found.emplace_back(std::move(sorted), m);
}

void ParallelCliqueExpander::expand(std::uint64_t n, kelvo::algebra::SimplicialComplex& complex,
                                    detail::VisitedSet& visited) {
    // With no vertices, nothing is validated or added.
    if (n == 0) return;
    // The graph and the matrix are borrowed: check that they cover n vertices
    // before anything is read or added, so that a mismatched pair is an error
    // rather than a read past their ends.
    if (graph_.size() < n) throw std::invalid_argument("clique expansion graph has fewer lists than vertices");
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::int32_t j : graph_[i])
            if (j < 0 || static_cast<std::uint64_t>(j) >= n)
                throw std::invalid_argument("clique expansion graph names a vertex outside 0 .. n-1");
    // The flat matrix is checked through its stride, and the nested one through its row count and
    // then each row's length.
    if (flat_ != nullptr ? stride_ < n : nested_->size() < n)
        throw std::invalid_argument("clique expansion distance matrix is smaller than n x n");
    if (flat_ == nullptr)
        for (std::uint64_t i = 0; i < n; ++i)
            if ((*nested_)[i].size() < n)
                throw std::invalid_argument("clique expansion distance matrix is smaller than n x n");
    const kelvo::core::DeterminismContract contract;
    for (std::uint64_t v = 0; v < n; ++v)
        complex.addSimplexWithFiltration(kelvo::algebra::Simplex({static_cast<int>(v)}), 0.0, contract);
    // Each edge is added once, from its lower endpoint, at its matrix distance. Edges are not
    // checked against max_radius and are not entered into the visited set.
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::int32_t j : graph_[i])
            if (j > static_cast<std::int32_t>(i))
                complex.addSimplexWithFiltration(kelvo::algebra::Simplex({static_cast<int>(i), j}),
                                                 distance(static_cast<std::int32_t>(i), j), contract);

    // min(max_dim + 2, n) without the wrap of max_dim + 2 for a huge max_dim.
    const std::uint64_t S = max_dim_ >= n ? n : std::min<std::uint64_t>(max_dim_ + 2, n);
    // One buffer per root: workers never share a container, and the cliques
    // enter the complex in root order whatever the thread count.
    std::vector<std::vector<std::pair<std::vector<std::int32_t>, double>>> per_root(n);
    // Sizes run in ascending order, and each size is merged into the complex before the next is
    // searched, so faces always precede their cofaces.
    for (std::uint64_t k = 3; k <= S; ++k) {
        std::exception_ptr failure;
        const kelvo::core::OmpRegion region = kelvo::core::omp_team_unsized();
#pragma omp parallel num_threads(region.team())
        {
            region.enter();
#pragma omp for schedule(dynamic, 16) nowait
            // The loop index is signed for the OpenMP loop. Chunks of 16 roots are handed out
            // dynamically because neighbourhood sizes vary.
            for (std::int64_t si = 0; si < static_cast<std::int64_t>(n); ++si) {
                try {
                    const auto i = static_cast<std::size_t>(si);
                    std::vector<std::int32_t> R{static_cast<std::int32_t>(i)};
                    std::vector<std::int32_t> P;
                    // Only neighbours above the root are candidates, so each clique is found only
                    // from its smallest vertex.
                    for (std::int32_t c : graph_[i])
                        if (c > static_cast<std::int32_t>(i)) P.push_back(c);
                    // per_root[i] is written only by the thread running root i, so no lock is
                    // needed.
                    expandCliquesThread(R, std::move(P), static_cast<std::size_t>(k), per_root[i]);
                } catch (...) {
#pragma omp critical(kelvo_clique_failure)
                    if (!failure) failure = std::current_exception();
                }
            }
        }
        // A worker failure ends the expansion before this size is merged. Sizes merged earlier
        // stay in the complex.
        if (failure) std::rethrow_exception(failure);
        for (auto& found : per_root) {
            for (auto& [key, m] : found) {
                // The visited set belongs to the caller and may already hold keys; a clique
                // already present is skipped.
                if (!visited.insert(key).second) continue;
                complex.addSimplexWithFiltration(kelvo::algebra::Simplex(std::vector<int>(key.begin(), key.end())), m,
                                                 contract);
            }
            // Buffers are emptied and released between sizes so that only one size's cliques are
            // held at a time.
            found.clear();
            found.shrink_to_fit();
        }
    }
}

// The dimension is ignored. Collapse is switched on from 100 points; every other field matches the
// struct defaults.
VRDispatchConfig getVrDispatchConfig(std::size_t n, std::size_t /*dim*/) {
    VRDispatchConfig c;
    c.max_dim = 2;
    c.max_radius = 1.0;
    c.enable_edge_collapse = n >= 100;
    c.enable_apparent_pairs = true;
    c.enable_clearing = true;
    c.enable_profiling = true;
    c.enable_verbose = false;
    c.threads = 0;
    c.collapse_min_points = 100;
    c.collapse_min_reduction = 0.15;
    return c;
}

std::vector<kelvo::Pair> computeVrPersistenceDispatch(kelvo::core::BufferView<const double> points, std::size_t dim,
                                                      const VRDispatchConfig& cfg) {
    // A trailing partial point is ignored, and a dimension of 0 gives no points.
    const std::size_t n = dim == 0 ? 0 : points.size / dim;
    kelvo::common::VRConfig run = getOptimalFastvrConfig(n, dim);
    run.max_dim = cfg.max_dim;
    run.max_radius = cfg.max_radius;
    run.threads = static_cast<std::uint64_t>(static_cast<std::int64_t>(cfg.threads));
    run.strategy = 0;
    run.simd_level = 0;
    run.batch_size = cfg.collapse_min_points;
    run.enable_prefetch = false;
    run.profile = true;
    run.acceleration_flags[0] = true;
    run.acceleration_flags[2] = true;
    run.use_sparse_filtration = false;
    run.use_edge_collapse_hint = false;
    run.use_landmark_hint = cfg.enable_profiling;
    run.approximate = false;

    // Without collapse, the run configuration built above goes straight to the front on the full
    // cloud.
    if (!cfg.enable_edge_collapse || n < cfg.collapse_min_points) return computeVrPersistenceFast(points, dim, run);

    const double* p = points.data;
    const double r2 = cfg.max_radius * cfg.max_radius;
    std::vector<std::vector<std::int32_t>> lists(n);
    // All pairs are tested, comparing squared distances with r2. Outer index i fills every list in
    // ascending order, which keeps each list sorted.
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < dim; ++k) {
                const double d = p[i * dim + k] - p[j * dim + k];
                s += d * d;
            }
            if (r2 >= s) {
                lists[i].push_back(static_cast<std::int32_t>(j));
                lists[j].push_back(static_cast<std::int32_t>(i));
            }
        }
    // Weights follow the edge order (i, then j > i in list order) and hold the true lengths.
    std::vector<double> weights;
    for (std::size_t i = 0; i < n; ++i)
        for (std::int32_t j : lists[i])
            if (static_cast<std::size_t>(j) > i) {
                double s = 0.0;
                for (std::size_t k = 0; k < dim; ++k) {
                    const double d = p[i * dim + k] - p[static_cast<std::size_t>(j) * dim + k];
                    s += d * d;
                }
                weights.push_back(std::sqrt(s));
            }
    // collapseEdges throws std::invalid_argument for a non-finite or non-positive max_radius, and
    // that exception leaves this function.
    const EdgeCollapseResult collapse = collapseEdges(lists, weights, cfg.max_radius);
    const double b = collapse.vertices_before;
    const double a = collapse.vertices_after;
    // Example: 200 points before and 160 after give 1 - 0.8 = 0.2 >= 0.15, so the reduced cloud is
    // used; 180 after gives 0.1 and falls back. a > 0 prevents running on an empty cloud.
    if (1.0 - a / b >= cfg.collapse_min_reduction && a > 0) {
        std::vector<double> reduced;
        reduced.reserve(static_cast<std::size_t>(a) * dim);
        // Kept points are copied in their original index order.
        for (std::size_t u = 0; u < n; ++u)
            if (collapse.kept_vertices[u]) reduced.insert(reduced.end(), p + u * dim, p + (u + 1) * dim);
        return computeVrPersistenceFast(kelvo::core::BufferView<const double>(reduced.data(), reduced.size()), dim,
                                        run);
    }
    return computeVrPersistenceFast(points, dim, run);
}

namespace {

// Canonical order for comparing two diagrams: dimension, birth, death.
void canonicalSort(std::vector<kelvo::Pair>& pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const kelvo::Pair& x, const kelvo::Pair& y) {
        if (x.dimension != y.dimension) return x.dimension < y.dimension;
        if (x.birth != y.birth) return x.birth < y.birth;
        return x.death < y.death;
    });
}

}  // namespace

VRDispatchBenchmark benchmarkVrDispatch(kelvo::core::BufferView<const double> points, std::size_t dim,
                                        const VRDispatchConfig& cfg) {
    VRDispatchBenchmark r;
    r.num_points = dim == 0 ? 0 : points.size / dim;
    r.dimension = dim;
    // The baseline overrides only max_dim and max_radius of the preset, so it differs from the
    // dispatch run in every other field that the dispatch sets.
    const auto t0 = std::chrono::system_clock::now();
    kelvo::common::VRConfig base = getOptimalFastvrConfig(r.num_points, dim);
    base.max_dim = cfg.max_dim;
    base.max_radius = cfg.max_radius;
    std::vector<kelvo::Pair> baseline = computeVrPersistenceFast(points, dim, base);
    const auto t1 = std::chrono::system_clock::now();
    std::vector<kelvo::Pair> dispatched = computeVrPersistenceDispatch(points, dim, cfg);
    const auto t2 = std::chrono::system_clock::now();
    r.baseline_ms = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1e6;
    r.dispatch_ms = std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count() / 1e6;
    // A zero dispatch time reports a speedup of 1.0 instead of dividing by zero.
    r.speedup = r.dispatch_ms > 0 ? r.baseline_ms / r.dispatch_ms : 1.0;
    r.baseline_pairs = baseline.size();
    r.dispatch_pairs = dispatched.size();
    canonicalSort(baseline);
    canonicalSort(dispatched);
    // Counts must be equal before any pair is compared.
    bool match = baseline.size() == dispatched.size();
    for (std::size_t i = 0; match && i < baseline.size(); ++i) {
        const auto& x = baseline[i];
        const auto& y = dispatched[i];
        // Births must agree within 1e-9. Written with a negated <=, a NaN on either side counts as
        // a mismatch.
        if (x.dimension != y.dimension || !(std::fabs(x.birth - y.birth) <= 1e-9)) match = false;
        // Deaths beyond DBL_MAX in magnitude are infinite. Both must be infinite, or both finite
        // and within 1e-9.
        const bool xinf = std::fabs(x.death) > DBL_MAX, yinf = std::fabs(y.death) > DBL_MAX;
        if (xinf != yinf || (!xinf && !(std::fabs(x.death - y.death) <= 1e-9))) match = false;
    }
    r.results_match = match;
    return r;
}

}  // namespace kelvo::persistence
