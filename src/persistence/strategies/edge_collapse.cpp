/*
 * Folds dominated vertices of an undirected graph into a neighbour, and reports the graph that
 * remains. collapseEdges validates the radius, weights and ids, then repeats passes over a working
 * copy of the lists. Each pass snapshots the neighbour sets and collects pairs (u, c) where u's
 * other neighbours all lie in c's set. It then folds each pair whose endpoints both survive,
 * moving u's remaining neighbours onto c. Counts before and after are taken at the end;
 * analyzeCollapse turns them into ratios, and shouldUseEdgeCollapse is a separate density test.
 */
#include "persistence/strategies/edge_collapse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kelvo::persistence {

// Example: u's neighbours {v, a} against v's set {u, a, b} gives true. A vertex whose only
// neighbour is v is always dominated.
bool isEdgeDominated(std::int32_t u, std::int32_t v, const std::vector<std::vector<std::int32_t>>& lists,
                     const std::vector<std::unordered_set<std::int32_t>>& neighbour_sets) {
    const auto& set_v = neighbour_sets[static_cast<std::size_t>(v)];
    for (std::int32_t w : lists[static_cast<std::size_t>(u)]) {
        if (w == v) continue;
        if (set_v.find(w) == set_v.end()) return false;
    }
    return true;
}

EdgeCollapseResult collapseEdges(const std::vector<std::vector<std::int32_t>>& adjacency,
                                 const std::vector<double>& weights, double radius) {
    if (!std::isfinite(radius) || radius <= 0.0)
        throw std::invalid_argument("Maximum radius must be finite and greater than 0");
    for (double w : weights)
        if (!std::isfinite(w) || w < 0.0) throw std::invalid_argument("Edge weights must be finite and non-negative");

    EdgeCollapseResult result;
    // More lists than int32 ids can name gives an all-default result, with no error.
    if (adjacency.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return result;

    const std::size_t n = adjacency.size();
    // Every id indexes the per-vertex lists and sets below.
    for (const auto& list : adjacency)
        for (std::int32_t w : list)
            if (w < 0 || static_cast<std::size_t>(w) >= n)
                throw std::invalid_argument("Adjacency vertex ids must lie in [0, number of lists)");
    // Working on a copy leaves the caller's adjacency unchanged while folds add edges.
    std::vector<std::vector<std::int32_t>> lists = adjacency;
    // persistent mirrors lists for constant-time membership while folding, and is updated in step
    // with every push.
    std::vector<std::unordered_set<std::int32_t>> persistent(n);
    for (std::size_t v = 0; v < n; ++v) persistent[v].insert(lists[v].begin(), lists[v].end());
    std::vector<bool> kept(n, true);
    result.collapsed_pairs.reserve(n / 2);

    std::vector<std::pair<std::int32_t, std::int32_t>> candidates;
    // There are at most n passes; each one that proceeds removes at least one vertex.
    for (std::size_t pass = 0; pass < n; ++pass) {
        // Domination is judged against the lists as they stood at the start of the pass, not as
        // folds change them.
        std::vector<std::unordered_set<std::int32_t>> fresh(n);
        for (std::size_t v = 0; v < n; ++v) fresh[v].insert(lists[v].begin(), lists[v].end());

        candidates.clear();
        for (std::size_t j = 0; j < n; ++j) {
            const auto sj = static_cast<std::int32_t>(j);
            for (std::int32_t v : lists[j]) {
                // An edge listed on both sides is tested once, from its lower id. If both
                // directions dominate, the lower id is folded into the higher.
                if (v < sj) continue;
                if (isEdgeDominated(sj, v, lists, fresh))
                    candidates.emplace_back(sj, v);
                else if (isEdgeDominated(v, sj, lists, fresh))
                    candidates.emplace_back(v, sj);
            }
        }
        fresh.clear();
        if (candidates.empty()) break;

        // A pass that folds nothing changes no list, so every later pass would
        // produce the same candidates and fold nothing either: stop there.
        bool folded_any = false;
        for (const auto& [u, c] : candidates) {
            const auto su = static_cast<std::size_t>(u);
            const auto sc = static_cast<std::size_t>(c);
            // Candidates come from the pass snapshot, so a pair is skipped once either endpoint is
            // gone; a vertex is never folded twice and never receives edges.
            if (!kept[su] || !kept[sc]) continue;
            folded_any = true;
            result.collapsed_pairs.emplace_back(u, c);
            kept[su] = false;
            for (std::int32_t w : lists[su]) {
                const auto sw = static_cast<std::size_t>(w);
                if (!kept[sw] || w == c) continue;
                // Edges c already has are not duplicated. The neighbour lists still name u, and
                // later counting filters it out through kept.
                if (persistent[sc].count(w)) continue;
                lists[sc].push_back(w);
                lists[sw].push_back(c);
                persistent[sc].insert(w);
                persistent[sw].insert(c);
            }
            lists[su].clear();
            persistent[su].clear();
        }
        if (!folded_any) break;
    }

    result.vertices_before = static_cast<std::int32_t>(n);
    std::int64_t edges_before = 0;
    // The edge count before comes from the weights within the radius, not from the adjacency, and
    // is clamped to the int32 range.
    for (double w : weights)
        if (w <= radius) ++edges_before;
    result.edges_before =
        static_cast<std::int32_t>(std::min<std::int64_t>(edges_before, std::numeric_limits<std::int32_t>::max()));
    std::int64_t vertices_after = 0, edges_after = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!kept[i]) continue;
        ++vertices_after;
        // Surviving edges are counted once, from their lower endpoint.
        for (std::int32_t j : lists[i])
            if (j > static_cast<std::int32_t>(i) && kept[static_cast<std::size_t>(j)]) ++edges_after;
    }
    result.vertices_after = static_cast<std::int32_t>(vertices_after);
    result.edges_after =
        static_cast<std::int32_t>(std::min<std::int64_t>(edges_after, std::numeric_limits<std::int32_t>::max()));
    result.kept_vertices = std::move(kept);
    result.adjacency = std::move(lists);
    return result;
}

EdgeCollapseResult collapseEdgesGPU(const std::vector<std::vector<std::int32_t>>& adjacency,
                                    const std::vector<double>& weights, double radius) {
    // Returns exactly the CPU result.
    return collapseEdges(adjacency, weights, radius);
}

// Example: 200 to 160 vertices gives 0.2. 1000 to 600 edges gives 0.4, a keep of 0.6, and an
// estimated triangle reduction of 1 - 0.216 = 0.784. With no vertices before, vertex_reduction is
// left at its default.
CollapseStatistics analyzeCollapse(const EdgeCollapseResult& r) {
    CollapseStatistics s;
    auto clamp01 = [](double x) { return std::clamp(x, 0.0, 1.0); };
    if (r.vertices_before > 0)
        s.vertex_reduction =
            clamp01(1.0 - static_cast<double>(r.vertices_after) / static_cast<double>(r.vertices_before));
    if (r.edges_before > 0) {
        s.edge_reduction = clamp01(1.0 - static_cast<double>(r.edges_after) / static_cast<double>(r.edges_before));
        const double keep = 1.0 - s.edge_reduction;
        s.estimated_triangle_reduction = 1.0 - keep * keep * keep;
    } else {
        s.estimated_triangle_reduction = 0.0;
    }
    s.collapsed_count = r.collapsed_pairs.size();
    return s;
}

bool shouldUseEdgeCollapse(std::uint64_t n, std::uint64_t m, double ratio) {
    if (n < 100) return false;
    // Graphs with fewer edges than vertices are refused.
    if (m < n) return false;
    if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0) return false;
    const long double nn = static_cast<long double>(n);
    const long double p = nn * (nn - 1.0L) / 2.0L;
    if (!(p > 0.0L) || static_cast<long double>(m) > p) return false;
    const long double density = static_cast<long double>(m) / p;
    // Both the density and the ratio must exceed 0.3. Example: n = 100, m = 2000 gives p = 4950
    // and density 0.404, so a ratio of 0.5 yields true, while a ratio of 0.3 yields false.
    return std::min<long double>(density, static_cast<long double>(ratio)) > 0.3L;
}

}  // namespace kelvo::persistence
