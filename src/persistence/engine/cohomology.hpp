#pragma once
// Vietoris-Rips persistent cohomology over Z2 of a radius graph.
//
// The engine takes the radius graph of a point cloud (every edge with its
// exact length) and returns the persistence pairs of the Vietoris-Rips
// filtration up to a maximal homology dimension, with Betti counts of the
// classes that never die.
//
// Output contract (identical bits on every run):
//   * a simplex enters at the largest of its edge lengths, vertices at 0;
//   * births in every dimension and deaths in dimension 0 are exact edge
//     lengths;
//   * deaths in dimension 1 and up are quantised: q = trunc(f * 1e6 + 0.5)
//     (64-bit integer), reported as (double)q * 0.000001;
//   * pairs with finite death and |death - birth| < 0.00001 are dropped; in
//     dimension 2 and up only deaths more than 1e-12 above the birth are
//     produced; no pair ever has death < birth;
//   * betti_numbers[k] counts the kept pairs of dimension k that never die.
//
// Order of the returned pairs: dimension 0 deaths in merge order, then the
// essential dimension 0 classes by smallest vertex, then dimension 1, 2, ...
// Within a dimension >= 1 the order is deterministic but callers that need a
// particular order sort the pairs themselves.
//
// Threads: the sort of the edge lengths, the assembly of the columns of each
// dimension and its reduction may share their work with helper threads.  The
// limit is the caller's (`threads` > 0) or, by default, the OpenMP thread
// count of the calling context (omp_get_max_threads(), so OMP_NUM_THREADS
// applies; 1 inside a parallel region).  Within the limit the team follows
// the work and the machine: each step starts on the calling thread alone and
// takes helpers only when the measured pace leaves every thread at least
// about 4 ms of work, and never more than the cores free at that moment, so
// small inputs never start a thread.  Helpers are plain threads that end with
// their step; none waits or spins while the calling thread works alone, so
// no OpenMP wait policy or spin count matters.  The output is identical, bit
// for bit, for every thread count.  No state is shared between calls:
// concurrent calls are independent.
//
// Three entry points, bit-identical for the same graph (an edge list as a
// third form, the one the Vietoris-Rips front hands over):
//   * the adjacency-list / edge-map form (edge key = (min << 32) | max, both
//     vertex ids as unsigned), for library callers; it is turned into the
//     edge list of the CSR form first;
//   * a compact CSR form (CohomologyGraph) without the hash map and the
//     per-vertex vectors; the Vietoris-Rips front builds this form, and it
//     has no limit on the vertex count beyond 2^32 - 1.
//
// Tie rule: edge lengths that chain within 1e-12 of each other form one tie
// group; inside a group, lower dimensions come first and, within a
// dimension, the larger combinatorial index is the older simplex.  This one
// order serves every role (dimension-0 merges, pivots, clearing), so the
// pairing is that of a genuine filtration.
//
// Limits and errors: simplex indices are 64-bit integers, widened to 128
// bits when C(n, max_dim + 2) does not fit in 64 (max_dim first capped by the
// largest vertex degree; e.g. n > ~145000 with max_dim 2); beyond 128 bits
// the call throws std::length_error before any work.  Vertex ids are 32-bit
// (n <= 2^32 - 2).  std::bad_alloc on exhausted memory.  The adjacency form throws std::invalid_argument for a negative
// n, adjacency lists shorter than n, or a kept edge with a negative or non-finite length; rows that are unsorted,
// duplicated, hold foreign ids or self loops are canonicalised.  Edges missing from the edge map count as absent
// (longer than any radius).  The CSR form throws std::invalid_argument for inconsistent arrays (sizes, unsorted rows,
// loops, asymmetry).
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "persistence/records.hpp"

namespace kelvo::persistence {

/// Pairs and Betti counts of one cohomology call.
struct CohomologyResult {
    std::vector<kelvo::Pair> pairs;            // birth_simplex/death_simplex are -1
    std::vector<std::uint64_t> betti_numbers;  // max_dim + 1 entries (none when max_dim < 0)
};

/// Compact radius graph: row v of the adjacency is
/// neighbors[offsets[v] .. offsets[v+1]), strictly ascending, never v itself,
/// symmetric; lengths[i] is the length of the edge {v, neighbors[i]}
/// (finite, >= 0, equal in both directions).  offsets has n + 1 entries.
struct CohomologyGraph {
    std::uint64_t n = 0;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> neighbors;
    std::vector<double> lengths;
};

/// Lengths that chain within this tolerance of each other form one tie
/// group of the filtration (see Tie rule above).
inline constexpr double kCohomologyTieTolerance = 1e-12;

/// One edge {a, b} of a radius graph (a < b) with its length.
struct RadiusEdge {
    std::uint32_t a, b;
    double length;
};

/// Vietoris-Rips cohomology of the radius graph given as adjacency lists and
/// an edge-length map keyed by (min(u,v) << 32) | max(u,v).  Edges longer than
/// `radius` or missing from the map are left out.
CohomologyResult computeExactCohomologyZ2Fast(std::int32_t n, std::int32_t max_dim, double radius,
                                              const std::vector<std::vector<std::int32_t>>& adjacency,
                                              const std::unordered_map<std::uint64_t, double>& edge_lengths);

/// Same computation over a compact CSR graph (see CohomologyGraph).  Edges
/// longer than `radius` are left out.  Throws std::invalid_argument when the
/// CSR arrays are inconsistent in size.
CohomologyResult computeExactCohomologyZ2Fast(const CohomologyGraph& graph, std::int32_t max_dim, double radius);

/// Same, with a thread limit: 0 chooses automatically (see Threads above),
/// k > 0 uses at most k threads (at most 256); 1 keeps the whole call on the
/// calling thread.  The result does not depend on it.
CohomologyResult computeExactCohomologyZ2Fast(const CohomologyGraph& graph, std::int32_t max_dim, double radius,
                                              std::uint64_t threads);

/// Same computation over the edge list of a radius graph on n vertices:
/// every edge once, a < b < n, ordered by a, then b.  Edges longer than
/// `radius` are left out.  The list is consumed (its memory is reused).
/// Throws std::invalid_argument for a list out of that order or a kept edge
/// with a negative or non-finite length.
CohomologyResult computeExactCohomologyZ2Fast(std::uint64_t n, std::vector<RadiusEdge>&& edges, std::int32_t max_dim,
                                              double radius, std::uint64_t threads);

namespace detail {

/// How the engine holds the radius graph: a dense n x n table or sorted rows.
/// Automatic is the rule of the entry points (the table when at least a
/// third of all vertex pairs are edges).  The result is the same, bit for
/// bit, for every choice; the choice exists so that tests can check that.
enum class Adjacency { Automatic, Dense, Sparse };

/// How a step sizes its team: by the measured work (the rule of the entry
/// points), or with the full thread limit from its second chunk on, so that
/// tests exercise the shared path on small inputs.
enum class Team { ByWork, EveryStep };

/// The CSR entry point with the adjacency, the thread limit and the team
/// rule chosen by the caller.
CohomologyResult computeCohomologyWithAdjacency(const CohomologyGraph& graph, std::int32_t max_dim, double radius,
                                                Adjacency adjacency, std::uint64_t threads = 0,
                                                Team team = Team::ByWork);

}  // namespace detail

// ---------------------------------------------------------------------------
// Combinatorial number system helpers for callers that work with simplex
// indices.  A simplex x0 < x1 < ... < xk has index
// C(x0, 1) + C(x1, 2) + ... + C(xk, k + 1).  The engine does not use them:
// it keeps its own table per call (64- or 128-bit entries, no thread-local
// state), so concurrent calls share nothing.
// ---------------------------------------------------------------------------

/// Makes the calling thread's binomial table hold rows 0 .. n (columns 0 .. row).
/// Grows only; a smaller n leaves the table unchanged.  Values wrap modulo 2^64.
void initBinomialTable(std::int32_t n);

/// C(row, column) from the calling thread's table (0 when column > row).
/// Throws std::out_of_range when row is outside the table or column < 0.
std::uint64_t binomialCoefficient(std::int32_t row, std::int32_t column);

/// Index of the edge {u, v} (any order): C(min, 1) + C(max, 2).
std::uint64_t edgeIndex(std::int32_t u, std::int32_t v);

/// Index of the triangle {a, b, c} (any order).
std::uint64_t triangleIndex(std::int32_t a, std::int32_t b, std::int32_t c);

}  // namespace kelvo::persistence
