// Exhaustive k-nearest-neighbour search.
//
// Distances are measured a tile at a time (32 rows against chunks of 512
// candidates; float and double through the blocked kernels, long double by
// point_distance) and equal point_distance bit for bit.  Each row keeps a
// bounded max-heap in the candidate order (distance after the square root,
// then index); the heap's content is the k first candidates in that total
// order whatever order they are offered in, so the result does not depend
// on the thread count.  Candidates whose key cannot enter a full heap are
// dropped before the root is taken.
//
// Every search runs on the team its estimated work pays for
// (work_estimate.hpp).  Over one cloud with k <= 32 each unordered pair is
// measured once and offered to both of its rows (on one or two threads
// behind row-block locks, on more as square tiles of larger blocks listed in
// rounds of disjoint tiles, each behind the locks of its two blocks);
// otherwise (and for queries) every row scans all candidates in ascending
// index.  The symmetric search keeps its rows in the result arrays and
// computes its task list from the task number, so its memory beyond input
// and output is O(n) plus one tile per thread.  A full row takes a candidate whose index is above
// its worst entry's only at a strictly smaller distance; a row full of
// duplicates of its point (distance 0) therefore takes no such candidate,
// and duplicate-heavy clouds cost no more than random ones.
//
// Float and double Euclidean searches (dimension 1 and up) take the bounded
// path: a tile of rows against a chunk of candidates is first estimated as in
// a matrix product (|a|^2 + |b|^2 - 2 a.b, one multiply-add per component),
// and a pair is measured exactly, by the operation sequence of
// point_distance, only when its estimate lowered by a bound on its rounding
// error can reach the limit of its row (in the symmetric search: of either
// of its rows).  A row's limit is read when a tile starts, the strict one
// when every candidate of the tile lies beyond the row's worst index (so a
// row full of duplicates of its point skips them all); limits only ever
// tighten, so no pair that could enter a row is dropped.  Rows are loaded 128 at a
// time, so that each chunk of candidates streams from memory once per 128
// rows; neither the candidates nor the queries are copied beyond one tile.
// A thread whose tiles let most pairs through (rows still filling up, or a
// cloud whose spread is tiny against its distance from the origin) measures
// its next tiles exactly, packing each chunk of candidates once for all the
// row tiles of its span, so that such clouds cost what measuring every pair
// costs.
#include "distance/knn.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/parallel/parallel_trap.hpp"
#include "core/parallel/quiet_wait.hpp"
#include "distance/dense_kernels.hpp"
#include "distance/distance_checks.hpp"
#include "distance/knn_tree.hpp"
#include "distance/metrics.hpp"
#include "distance/work_estimate.hpp"

namespace kelvo::algorithms {

namespace {

constexpr std::size_t kRowTile = 32;
constexpr std::size_t kColChunk = 512;

/// `count` (at least 1) rounded up to a multiple of kRowTile, at most `cap`.
constexpr std::size_t tiles_up_to(std::size_t count, std::size_t cap) {
    return std::min(cap, (std::max<std::size_t>(count, 1) + kRowTile - 1) / kRowTile * kRowTile);
}

/// Row stride of a search's tiles of values, and the most candidates a
/// chunk holds: kColChunk, or every candidate (n_cand rounded up to a
/// multiple of kRowTile, hence of every panel width) when they are fewer.
/// Scratch memory thus follows the call (per thread, in double, about 30 KiB
/// for a few points and 120 KiB for a hundred, against the half megabyte of
/// full chunks, which glibc would hand back to the system after every call
/// on the main thread and fault in again on the next).
constexpr std::size_t tile_width(std::size_t n_cand) { return tiles_up_to(n_cand, kColChunk); }

// Up to this many neighbours the search measures each pair once and keeps a
// heap for every row; beyond it rows are searched one tile at a time.
constexpr std::size_t kSymmetricMaxK = 32;
constexpr int kSymmetricMaxThreads = 2;

/// Whether a search takes the bounded path (see the top of this file): its
/// error bound needs dim times the unit roundoff well below 1 (up to about
/// 10^6 components in float); without components there is nothing to bound.
template <typename T>
bool use_bounded(Metric metric, std::size_t dim) {
    return !std::is_same_v<T, long double> && metric == Metric::EUCLIDEAN && dim > 0 &&
           static_cast<long double>(dim) * static_cast<long double>(std::numeric_limits<T>::epsilon()) < 0.125L;
}

template <typename T>
struct Candidate {
    T distance;
    std::size_t index;
    T key;  // the value the scan filters on: the squared sum for Euclidean
};

/// Candidate order: smaller distance first, equal distances by smaller index.
template <typename T>
inline bool precedes(const Candidate<T>& x, const Candidate<T>& y) noexcept {
    return x.distance < y.distance || (x.distance == y.distance && x.index < y.index);
}

/// precedes() as a function object, so that the heap algorithms inline it.
struct Precedes {
    template <typename T>
    bool operator()(const Candidate<T>& x, const Candidate<T>& y) const noexcept {
        return precedes(x, y);
    }
};

/// The metric a search computes.
template <typename Config>
Metric search_metric(const Config& config) {
    return metric_from_code(config.metric, false);
}

/// Candidates of one search: the reference set (packed for the kernels) and
/// the per-row squared norms the cosine distance and the bounded path need.
template <typename T>
struct SearchSet {
    const T* rows = nullptr;
    std::size_t n = 0;
    std::vector<T> panels;  // empty: measured through ChunkPanels, a chunk at a time
    std::vector<T> sq_norms;
};

template <typename T>
std::vector<T> squared_norms(const T* rows, std::size_t n, std::size_t dim) {
    std::vector<T> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const T* a = rows + i * dim;
        T s = T(0);
        for (std::size_t k = 0; k < dim; ++k) {
            s = s + a[k] * a[k];
        }
        out[i] = s;
    }
    return out;
}

template <typename T>
SearchSet<T> make_set(const T* rows, std::size_t n, std::size_t dim, Metric metric, bool pack) {
    SearchSet<T> set;
    set.rows = rows;
    set.n = n;
    if constexpr (!std::is_same_v<T, long double>) {
        if (pack) {
            set.panels = dense::pack_panels(rows, n, dim);
        }
    }
    if (metric == Metric::COSINE || use_bounded<T>(metric, dim)) {
        set.sq_norms = squared_norms(rows, n, dim);
    }
    return set;
}

/// Candidates of a set that holds no packed panels, packed a chunk at a time
/// (at most the tile width of them) for the kernels.  The chunk stays until a
/// range it does not cover is asked for, so the tiles of rows that measure
/// one chunk after another (the row tiles of a span, or of a block) pack it
/// once.  Packing only moves values: which chunk is held changes no result.
template <typename T>
class ChunkPanels {
public:
    void allocate(std::size_t dim, std::size_t width) {
        panels_.resize(width * dim);  // a tile width is a multiple of the panel width
        rows_ = nullptr;
    }

    /// The panels holding candidates [c0, c1) of `rows` (c1 - c0 at most
    /// the width allocated) and the index of the candidate in their first
    /// lane: the chunk held when it covers them from a panel boundary on,
    /// else [c0, c1) packed now.
    std::pair<const T*, std::size_t> get(const T* rows, std::size_t c0, std::size_t c1, std::size_t dim) {
        if constexpr (!std::is_same_v<T, long double>) {
            constexpr std::size_t P = dense::kPanel<T>;
            if (rows != rows_ || c0 < first_ || c1 > end_ || (c0 - first_) % P != 0) {
                dense::pack_panels_into(rows + c0 * dim, c1 - c0, dim, panels_.data());
                rows_ = rows;
                first_ = c0;
                end_ = c1;
            }
        }
        return {panels_.data(), first_};
    }

private:
    std::vector<T> panels_;
    const T* rows_ = nullptr;  // the set of the chunk held (none: null)
    std::size_t first_ = 0;
    std::size_t end_ = 0;
};

/// Distances of query rows [q0, q1) to candidates [c0, c1) (at most ld of
/// them), into buf[(q - q0) * ld + (c - c0)], each equal to
/// point_distance(query row, candidate row, dim, metric) -- except that float
/// and double Euclidean rows hold the squared sums (see search()).  When the
/// set holds no packed panels, the candidates come from `chunk` (every lane
/// computes its own pair, so where a candidate sits in the panels changes
/// nothing).
template <typename T>
void measure(Metric metric, const T* queries, const std::vector<T>& query_sq_norms, std::size_t q0, std::size_t q1,
             const SearchSet<T>& cand, std::size_t c0, std::size_t c1, std::size_t dim, T* buf, std::size_t ld,
             ChunkPanels<T>* chunk_panels = nullptr) {
    const std::size_t rows = q1 - q0;
    if constexpr (std::is_same_v<T, long double>) {
        for (std::size_t q = q0; q < q1; ++q) {
            for (std::size_t c = c0; c < c1; ++c) {
                buf[(q - q0) * ld + (c - c0)] = point_distance(queries + q * dim, cand.rows + c * dim, dim, metric);
            }
        }
    } else {
        constexpr std::size_t P = dense::kPanel<T>;
        static const dense::BlockFn<T> short_kernel = dense::best_block_kernel<T>();
        static const dense::BlockFn<T> long_kernel = dense::long_sum_block_kernel<T>();
        // Every variant gives the same values; the choice is only about speed.
        const dense::BlockFn<T> kernel = dim >= 16 ? long_kernel : short_kernel;
        dense::Op op = dense::Op::SQDIFF;
        if (metric == Metric::MANHATTAN) {
            op = dense::Op::ABSDIFF;
        } else if (metric == Metric::COSINE) {
            op = dense::Op::DOT;
        }
        // One running sum for Manhattan: a single chunk covering every component.
        const std::size_t chunk = dim == 0 ? 1 : dim;
        // Candidate j sits at lane j - base of the panels.
        const auto [panels, base] = cand.panels.empty() ? chunk_panels->get(cand.rows, c0, c1, dim)
                                                        : std::pair<const T*, std::size_t>(cand.panels.data(), 0);
        kernel(op, chunk, queries + q0 * dim, rows, panels, (c0 - base) / P, (c1 - base + P - 1) / P, c1 - base, dim,
               buf, ld, dense::Epilogue<T>{});
        for (std::size_t r = 0; r < rows; ++r) {
            T* row = buf + r * ld;
            const std::size_t width = c1 - c0;
            if (metric == Metric::MANHATTAN) {
                for (std::size_t j = 0; j < width; ++j) {
                    row[j] = check_distance_result("manhattan distance", row[j]);
                }
            } else if (metric == Metric::COSINE) {
                const T na = query_sq_norms[q0 + r];
                for (std::size_t j = 0; j < width; ++j) {
                    row[j] = dim == 0 ? T(0) : cosine_from_sums(row[j], na, cand.sq_norms[c0 + j]);
                }
            }
            // Euclidean rows keep the squared sums: the scan takes the root
            // only of candidates that can still enter the heap.
        }
    }
}

/// Offers the candidates [c0, c1) of one row (values in `row`, column
/// `skip` excluded) to the row's bounded max-heap in the candidate order.
/// Candidates arrive in ascending index, so one whose key is not below the
/// worst kept key can never precede it: with squared keys (Euclidean) the
/// root is monotone, so only candidates that pass this test are rooted.
template <typename T>
void scan_row(dense::FindLeFn<T> find, const T* row, std::size_t c0, std::size_t c1, std::size_t skip,
              bool squared_keys, std::size_t k, std::vector<Candidate<T>>& heap) {
    bool full = heap.size() == k;
    T limit = full ? heap.front().key : T(0);
    std::size_t c = c0;
    while (c < c1) {
        if (full) {
            // Next c with row value < limit, found as <= the value just below
            // limit: the same test for every value, NaN included.
            const T below = std::nextafter(limit, -std::numeric_limits<T>::infinity());
            if constexpr (std::is_same_v<T, long double>) {
                while (c < c1 && !(row[c - c0] <= below)) {
                    ++c;
                }
            } else {
                c += find(row + (c - c0), nullptr, below, c1 - c);
            }
            if (c >= c1) {
                break;
            }
        }
        if (c != skip) {
            const T v = row[c - c0];
            const T d = squared_keys ? check_distance_result("euclidean distance", std::sqrt(v)) : v;
            const Candidate<T> cd{d, c, v};
            if (!full) {
                heap.push_back(cd);
                std::push_heap(heap.begin(), heap.end(), Precedes{});
                full = heap.size() == k;
            } else if (precedes(cd, heap.front())) {
                std::pop_heap(heap.begin(), heap.end(), Precedes{});
                heap.back() = cd;
                std::push_heap(heap.begin(), heap.end(), Precedes{});
            }
            if (full) {
                limit = heap.front().key;
            }
        }
        ++c;
    }
}

/// Rows the bounded path loads at once: several tiles of kRowTile rows run
/// against each chunk of candidates while it is in the cache, so that the
/// candidates stream from memory once per kBoundedSpan rows.
constexpr std::size_t kBoundedSpan = 4 * kRowTile;

/// Rows a thread of a search over `n_rows` rows loads at once on the bounded
/// path: kBoundedSpan, or all of them rounded up to a multiple of kRowTile
/// when they are fewer.
constexpr std::size_t span_rows(std::size_t n_rows) { return tiles_up_to(n_rows, kBoundedSpan); }

/// Per-thread memory of the bounded path: up to span_rows() rows (packed),
/// their squared norms and limits, the limits of a chunk of columns, and the
/// survivors of one tile with an ordering array, for tiles of `width`
/// columns (tile_width()).
template <typename T>
struct BoundedScratch {
    std::vector<T> rows;
    std::vector<T> row_sq;
    std::vector<T> row_lim;
    std::vector<T> col_lim;
    std::vector<std::uint32_t> sr;
    std::vector<std::uint32_t> sc;
    std::vector<std::uint32_t> order;
    std::vector<T> key;
    // The exact path's memory: a tile of values, column limits and the
    // packed panels of a chunk of candidates.
    std::vector<T> tile;
    std::vector<T> limits;
    ChunkPanels<T> panels;
    // A tile in which many pairs survive (an estimate too coarse for the
    // data, or rows still filling up) costs more than measuring it exactly;
    // after one, the next tiles of the thread are measured exactly, a run
    // that doubles while the survivors stay many.  Which path a tile takes
    // changes no result.
    std::size_t exact_left = 0;
    std::size_t exact_run = 4;

    bool take_exact() {
        if (exact_left == 0) {
            return false;
        }
        --exact_left;
        return true;
    }

    void observe(std::size_t survivors, std::size_t pairs) {
        if (survivors * 4 > pairs) {
            exact_left = exact_run;
            exact_run = std::min<std::size_t>(exact_run * 2, 256);
        } else {
            exact_run = 4;
        }
    }

    void allocate(std::size_t dim, std::size_t span, std::size_t width) {
        tile.resize(kRowTile * width);
        limits.resize(width);
        panels.allocate(dim, width);
        rows.resize(span * dim);  // kRowTile is a multiple of every panel width
        row_sq.resize(span);
        row_lim.resize(span);
        col_lim.resize(width);
        sr.resize(kRowTile * width);
        sc.resize(kRowTile * width);
        order.resize(kRowTile * width);
        key.resize(kRowTile * width);
    }

    /// Packs rows [q0, q1) of `points` (at most the span allocated) and their
    /// norms; zero points fill the last tile.
    void load_rows(const T* points, const std::vector<T>& sq, std::size_t q0, std::size_t q1, std::size_t dim) {
        constexpr std::size_t P = dense::kPanel<T>;
        const std::size_t n = q1 - q0;
        const std::size_t padded = (n + kRowTile - 1) / kRowTile * kRowTile;
        dense::pack_panels_into(points + q0 * dim, n, dim, rows.data());
        std::fill(rows.begin() + static_cast<std::ptrdiff_t>((n + P - 1) / P * P * dim),
                  rows.begin() + static_cast<std::ptrdiff_t>(padded * dim), T(0));
        std::copy(sq.begin() + static_cast<std::ptrdiff_t>(q0), sq.begin() + static_cast<std::ptrdiff_t>(q1),
                  row_sq.begin());
        std::fill(row_sq.begin() + static_cast<std::ptrdiff_t>(n), row_sq.end(), T(0));
        std::fill(row_lim.begin() + static_cast<std::ptrdiff_t>(n), row_lim.end(), T(0));
    }

    /// The survivors of the loaded rows [r0, r1) (relative to the first
    /// loaded row q0, r0 a multiple of kRowTile, r1 - r0 at most kRowTile,
    /// their limits set) against candidates [c0, c1) of `cand`; col_limits
    /// as in BoundedTile.  Survivor rows are relative to r0.
    std::size_t measure(dense::BoundedFn<T> kernel, const T* points, std::size_t q0, std::size_t r0, std::size_t r1,
                        const T* cand, const std::vector<T>& cand_sq, std::size_t c0, std::size_t c1,
                        const T* col_limits, std::size_t dim) {
        dense::BoundedTile<T> t;
        t.rows = rows.data() + r0 * dim;
        t.rows_rm = points + (q0 + r0) * dim;
        t.row_sq = row_sq.data() + r0;
        t.row_lim = row_lim.data() + r0;
        t.n_rows = r1 - r0;
        t.cols = cand + c0 * dim;
        t.col_sq = cand_sq.data() + c0;
        t.col_lim = col_limits;
        t.n_cols = c1 - c0;
        t.dim = dim;
        t.out_row = sr.data();
        t.out_col = sc.data();
        t.out_key = key.data();
        return kernel(t);
    }
};

/// Offers the survivors of one tile of queries (first query q0, heaps[r] the
/// heap of query q0 + r) against candidates from c0 to the rows' heaps (a
/// query's own index excluded with exclude_self).  The heaps keep the first
/// candidates in the total order whatever order the survivors come in.
template <typename T>
void offer_survivors(const BoundedScratch<T>& s, std::size_t count, std::size_t q0, std::size_t c0, bool exclude_self,
                     std::size_t k, std::vector<Candidate<T>>* heaps) {
    for (std::size_t q = 0; q < count; ++q) {
        const std::size_t r = s.sr[q];
        const std::size_t c = c0 + s.sc[q];
        if (exclude_self && c == q0 + r) {
            continue;
        }
        auto& heap = heaps[r];
        const T v = s.key[q];
        const Candidate<T> cd{check_distance_result("euclidean distance", std::sqrt(v)), c, v};
        if (heap.size() < k) {
            heap.push_back(cd);
            std::push_heap(heap.begin(), heap.end(), Precedes{});
        } else if (precedes(cd, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), Precedes{});
            heap.back() = cd;
            std::push_heap(heap.begin(), heap.end(), Precedes{});
        }
    }
}

/// The search loop shared by compute_brute_force (exclude_self) and
/// compute_query.
template <typename T>
void search(const typename KNNComputer<T>::Config& config, const T* queries, std::size_t n_query,
            const SearchSet<T>& cand, std::size_t dim, bool exclude_self, std::size_t k_eff, T* out_dist,
            std::size_t* out_idx) {
    const auto metric = search_metric(config);
    const bool bounded = use_bounded<T>(metric, dim);
    const std::vector<T> query_sq_norms = metric == Metric::COSINE || bounded
                                              ? (exclude_self ? cand.sq_norms : squared_norms(queries, n_query, dim))
                                              : std::vector<T>();
    const std::size_t rows_per_tile = bounded ? kBoundedSpan : kRowTile;
    const std::size_t tiles = (n_query + rows_per_tile - 1) / rows_per_tile;
    const std::size_t width = tile_width(cand.n);
    const bool squared_keys =
        !std::is_same_v<T, long double> && metric != Metric::MANHATTAN && metric != Metric::COSINE;
    dense::FindLeFn<T> find = nullptr;
    dense::BoundedFn<T> bounded_kernel = nullptr;
    if constexpr (!std::is_same_v<T, long double>) {
        find = dense::best_find_le<T>();
        bounded_kernel = dense::best_bounded_kernel<T>();
    }
    const core::OmpRegion region = detail::team_for(
        config.use_openmp, detail::as_double(n_query) * detail::as_double(cand.n) * detail::knn_pair_ns<T>(dim), tiles);
    core::ParallelTrap trap;
    core::QuietBarrier allocated;
    core::QuietEnd end;
#pragma omp parallel if (config.use_openmp) num_threads(region.team())
    {
        region.enter();
        std::vector<T> buf;
        BoundedScratch<T> scratch;
        std::vector<std::vector<Candidate<T>>> heaps;
        trap.run([&] {
            if (bounded) {
                scratch.allocate(dim, span_rows(n_query), width);
            } else {
                buf.resize(kRowTile * width);
            }
            heaps.resize(std::min(rows_per_tile, n_query));
            for (auto& h : heaps) {
                h.reserve(k_eff);
            }
        });
        // No row is stored before every thread has its memory: a failed
        // allocation leaves the output untouched (the trap skips the loop).
        allocated.arriveAndWait();
#pragma omp for schedule(nonmonotonic : dynamic, 1) nowait
        for (std::size_t t = 0; t < tiles; ++t) {
            trap.run([&] {
                const std::size_t q0 = t * rows_per_tile;
                const std::size_t q1 = std::min(n_query, q0 + rows_per_tile);
                for (std::size_t r = 0; r < q1 - q0; ++r) {
                    heaps[r].clear();
                }
                if constexpr (!std::is_same_v<T, long double>) {
                    if (bounded) {
                        scratch.load_rows(queries, query_sq_norms, q0, q1, dim);
                    }
                }
                for (std::size_t c0 = 0; c0 < cand.n; c0 += kColChunk) {
                    const std::size_t c1 = std::min(cand.n, c0 + kColChunk);
                    if constexpr (!std::is_same_v<T, long double>) {
                        if (bounded) {
                            // Once a heap is full, candidates (which come in
                            // ascending index, after every kept one) enter only
                            // with a distance strictly below the worst kept
                            // one, so with a key below both bounds here (none
                            // at all when that distance is 0).
                            for (std::size_t r = 0; r < q1 - q0; ++r) {
                                const auto& heap = heaps[r];
                                scratch.row_lim[r] =
                                    heap.size() == k_eff
                                        ? std::min(heap.front().key,
                                                   squared_key_limit(std::nextafter(
                                                       heap.front().distance, -std::numeric_limits<T>::infinity())))
                                        : std::numeric_limits<T>::infinity();
                            }
                            for (std::size_t r0 = 0; r0 < q1 - q0; r0 += kRowTile) {
                                const std::size_t r1 = std::min(q1 - q0, r0 + kRowTile);
                                // Rows still filling up keep every pair: with
                                // none full the estimate would only add work.
                                const bool filling =
                                    std::all_of(scratch.row_lim.begin() + static_cast<std::ptrdiff_t>(r0),
                                                scratch.row_lim.begin() + static_cast<std::ptrdiff_t>(r1),
                                                [](T lim) { return lim == std::numeric_limits<T>::infinity(); });
                                if (filling || scratch.take_exact()) {
                                    T* const tile = scratch.tile.data();
                                    measure(metric, queries, query_sq_norms, q0 + r0, q0 + r1, cand, c0, c1, dim, tile,
                                            width, &scratch.panels);
                                    for (std::size_t r = r0; r < r1; ++r) {
                                        const std::size_t skip =
                                            exclude_self ? q0 + r : std::numeric_limits<std::size_t>::max();
                                        scan_row(find, tile + (r - r0) * width, c0, c1, skip, true, k_eff, heaps[r]);
                                    }
                                    continue;
                                }
                                const std::size_t count =
                                    scratch.measure(bounded_kernel, queries, q0, r0, r1, cand.rows, cand.sq_norms, c0,
                                                    c1, nullptr, dim);
                                scratch.observe(count, (r1 - r0) * (c1 - c0));
                                offer_survivors(scratch, count, q0 + r0, c0, exclude_self, k_eff, heaps.data() + r0);
                            }
                            continue;
                        }
                    }
                    measure(metric, queries, query_sq_norms, q0, q1, cand, c0, c1, dim, buf.data(), width);
                    for (std::size_t r = 0; r < q1 - q0; ++r) {
                        const std::size_t skip = exclude_self ? q0 + r : std::numeric_limits<std::size_t>::max();
                        scan_row(find, buf.data() + r * width, c0, c1, skip, squared_keys, k_eff, heaps[r]);
                    }
                }
                for (std::size_t r = 0; r < q1 - q0; ++r) {
                    auto& heap = heaps[r];
                    std::sort_heap(heap.begin(), heap.end(), Precedes{});
                    const std::size_t base = (q0 + r) * k_eff;
                    for (std::size_t e = 0; e < k_eff; ++e) {
                        out_dist[base + e] = heap[e].distance;
                        out_idx[base + e] = heap[e].index;
                    }
                }
            });
        }
        end.finish();
    }
    trap.rethrow();
}

/// The best candidates of every row for the symmetric search, kept in the
/// result arrays themselves: k entries per row in ascending candidate order,
/// filled by clear() with the sentinel (+inf, SIZE_MAX) that every real
/// candidate precedes (real distances are finite).  Beside the result only
/// one bound per row is stored, so the search needs O(n) memory beyond its
/// input and output.
template <typename T>
struct RowTable {
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();

    std::size_t k;
    bool squared_keys;
    T* dist;
    std::size_t* idx;
    std::vector<T> bounds;  // keys above it can never enter the row
    // For the bounded search, which reads them for whole chunks of rows: the
    // worst index of each full row (kEmpty otherwise) and the bound for
    // candidates beyond it, kept beside the rows so that they are read
    // without touching the rows themselves.
    std::vector<std::size_t> tops;
    std::vector<T> strict_bounds;

    RowTable(std::size_t n, std::size_t k_eff, bool squared, T* out_dist, std::size_t* out_idx)
        : k(k_eff),
          squared_keys(squared),
          dist(out_dist),
          idx(out_idx),
          bounds(n, std::numeric_limits<T>::infinity()),
          tops(n, kEmpty),
          strict_bounds(n, std::numeric_limits<T>::infinity()) {}

    /// Empties every row: the first store into the result arrays, made once
    /// every allocation of the search has succeeded.
    void clear() {
        const std::size_t count = bounds.size() * k;
        std::fill(dist, dist + count, std::numeric_limits<T>::infinity());
        std::fill(idx, idx + count, kEmpty);
    }

    /// The largest key whose distance may be <= d (squared_key_limit for
    /// squared keys).
    T key_limit(T d) const { return squared_keys ? squared_key_limit(d) : d; }

    /// Index of the row's worst entry (kEmpty while the row is not full).
    std::size_t top_index(std::size_t row) const { return idx[row * k + k - 1]; }

    /// The bound for candidates whose index is above the worst entry's: such
    /// a candidate enters only with a strictly smaller distance.  A row full
    /// of zero distances (duplicates of its point) takes no such candidate,
    /// whatever its key.
    T bound_after_top(std::size_t row) const {
        const T top = dist[row * k + k - 1];
        return key_limit(std::nextafter(top, -std::numeric_limits<T>::infinity()));
    }

    /// Offers candidate `index` with key `key` to row `row` (callers test the
    /// key against a bound first; keys above it can never enter).  The
    /// result of a sequence of offers does not depend on their order: the
    /// row keeps the k first candidates in the total candidate order.
    [[gnu::noinline]] void offer(std::size_t row, T key, std::size_t index) {
        const T d = squared_keys ? check_distance_result("euclidean distance", std::sqrt(key)) : key;
        T* hd = dist + row * k;
        std::size_t* hi = idx + row * k;
        const auto before = [&](std::size_t pos) { return d < hd[pos] || (d == hd[pos] && index < hi[pos]); };
        if (!before(k - 1)) {
            return;
        }
        std::size_t pos = k - 1;
        while (pos > 0 && before(pos - 1)) {
            hd[pos] = hd[pos - 1];
            hi[pos] = hi[pos - 1];
            --pos;
        }
        hd[pos] = d;
        hi[pos] = index;
        if (hi[k - 1] != kEmpty) {
            bounds[row] = key_limit(hd[k - 1]);
            strict_bounds[row] = bound_after_top(row);
            tops[row] = hi[k - 1];
        }
    }

    /// A bound for every candidate of index `first` or above, now and later
    /// (read under the row's lock): the strict bound when they all lie
    /// beyond the worst entry.  The worst entry only ever moves down in the
    /// candidate order, so a candidate beyond today's worst index needs a
    /// distance below today's worst one at any later time too.
    T bound_from(std::size_t row, std::size_t first) const {
        const std::size_t top = tops[row];
        return top != kEmpty && first > top ? strict_bounds[row] : bounds[row];
    }
};

/// Offers survivor q of a bounded tile (pair of row i0 + sr[q] and column
/// c0 + sc[q]; only pairs with the column after the row count) to its row
/// (to_row) or to its column.
template <typename T>
inline void offer_survivor(RowTable<T>& table, const BoundedScratch<T>& s, std::size_t q, std::size_t i0,
                           std::size_t c0, bool to_row) {
    const std::size_t i = i0 + s.sr[q];
    const std::size_t c = c0 + s.sc[q];
    if (c <= i) {
        return;
    }
    const std::size_t row = to_row ? i : c;
    if (s.key[q] <= table.bounds[row]) {
        table.offer(row, s.key[q], to_row ? c : i);
    }
}

/// The bounds of rows [r0, r1) (r0 a block start) for candidates of index
/// `first` or above into out[0, r1 - r0), read under the locks of their
/// blocks (`locks` null: the caller holds them).
template <typename T>
void read_bounds(const RowTable<T>& table, std::mutex* locks, std::size_t r0, std::size_t r1, std::size_t first,
                 T* out) {
    for (std::size_t b0 = r0; b0 < r1; b0 += kRowTile) {
        std::unique_lock<std::mutex> guard;
        if (locks != nullptr) {
            guard = std::unique_lock<std::mutex>(locks[b0 / kRowTile]);
        }
        for (std::size_t r = b0; r < std::min(r1, b0 + kRowTile); ++r) {
            out[r - r0] = table.bound_from(r, first);
        }
    }
}

/// Offers the measured values v (rows [i0, i1) against columns [c0, c1),
/// row stride ld) of the pairs i < c to the rows i: row i takes the
/// columns after it, in ascending order.  Columns beyond the row's worst
/// index are tested against the strict bound, so a row complete with
/// duplicates of its point skips them all.
template <typename T>
void offer_to_rows(RowTable<T>& table, dense::FindLeFn<T> find, const T* v, std::size_t ld, std::size_t i0,
                   std::size_t i1, std::size_t c0, std::size_t c1) {
    for (std::size_t i = i0; i < i1; ++i) {
        const T* row = v + (i - i0) * ld - c0;
        std::size_t c = std::max(c0, i + 1);
        while (c < c1) {
            const std::size_t top = table.top_index(i);
            const bool after = top != RowTable<T>::kEmpty && c > top;
            const T limit = after ? table.bound_after_top(i) : table.bounds[i];
            const std::size_t end = after || top == RowTable<T>::kEmpty ? c1 : std::min(c1, top + 1);
            c += find(row + c, nullptr, limit, end - c);
            if (c < end) {
                table.offer(i, row[c], c);
                ++c;
            }
        }
    }
}

/// The same values offered to the columns c in [j0, j1): column c takes the
/// rows i < c, in ascending order.  `limits` (j1 - j0 entries) holds each
/// column's bound for the next row: the strict bound once the row index is
/// beyond the column's worst index.
template <typename T>
void offer_to_columns(RowTable<T>& table, dense::FindLeFn<T> find, const T* v, std::size_t ld, std::size_t i0,
                      std::size_t i1, std::size_t c0, std::size_t j0, std::size_t j1, T* limits) {
    const auto limit_for = [&](std::size_t c, std::size_t next_row) {
        const std::size_t top = table.top_index(c);
        return top != RowTable<T>::kEmpty && top < next_row ? table.bound_after_top(c) : table.bounds[c];
    };
    for (std::size_t c = j0; c < j1; ++c) {
        limits[c - j0] = limit_for(c, i0);
    }
    T* const lim = limits - j0;
    for (std::size_t i = i0; i < i1 && i + 1 < j1; ++i) {
        const T* row = v + (i - i0) * ld - c0;
        std::size_t c = std::max(j0, i + 1);
        while (c < j1) {
            c += find(row + c, lim + c, T(0), j1 - c);
            if (c >= j1) {
                break;
            }
            table.offer(c, row[c], i);
            lim[c] = limit_for(c, i + 1);
            ++c;
        }
    }
}

/// Per-thread memory of the symmetric searches: a tile of kRowTile rows of
/// a tile width of values, as many limits and the packed panels of as many
/// candidates.
template <typename T>
struct Scratch {
    std::vector<T> tile;
    std::vector<T> limits;
    ChunkPanels<T> panels;
    BoundedScratch<T> bounded;  // instead of the three above on the bounded path
};

/// The frame of both symmetric searches over n points: a parallel loop over
/// `n_tasks` tasks on the threads of `region` in which run(t, scratch)
/// measures and offers task t with its thread's scratch (tiles of `width`
/// columns).  The rows of `table` are emptied once every thread has its
/// scratch, so a failed allocation leaves the result arrays untouched.
template <typename T, typename Run>
void run_symmetric(const typename KNNComputer<T>::Config& config, const core::OmpRegion& region, std::size_t n,
                   std::size_t dim, std::size_t width, bool bounded, RowTable<T>& table, std::size_t n_tasks, Run run) {
    core::ParallelTrap trap;
    core::QuietBarrier ready;
    core::QuietEnd end;
#pragma omp parallel if (config.use_openmp) num_threads(region.team())
    {
        region.enter();
        Scratch<T> scratch;
        trap.run([&] {
            if (bounded) {
                scratch.bounded.allocate(dim, span_rows(n), width);
                return;
            }
            scratch.tile.resize(kRowTile * width);
            scratch.limits.resize(width);
            scratch.panels.allocate(dim, width);
        });
        ready.arriveAndWait();
        if (omp_get_thread_num() == 0) {
            trap.run([&] { table.clear(); });
        }
        ready.arriveAndWait();
#pragma omp for schedule(dynamic, 1) nowait
        for (std::size_t t = 0; t < n_tasks; ++t) {
            trap.run([&] { run(t, scratch); });
        }
        end.finish();
    }
    trap.rethrow();
}

/// Every point against the others, each unordered pair measured once: a task
/// measures a row block against a chunk of later columns and offers each
/// distance to both of its rows, holding the lock of one row block at a
/// time.  Tasks run in the order (row block, first column); task t is found
/// from a table of each block's first task, so the task list itself is
/// never stored.  Float and double only (the blocked kernels).
template <typename T>
void search_symmetric(const typename KNNComputer<T>::Config& config, const core::OmpRegion& region, const T* points,
                      std::size_t n, const SearchSet<T>& set, std::size_t dim, RowTable<T>& table,
                      dense::FindLeFn<T> find) {
    const auto metric = search_metric(config);
    const bool bounded = use_bounded<T>(metric, dim);
    const dense::BoundedFn<T> kernel = dense::best_bounded_kernel<T>();
    // Tasks: a span of rows (one row block; kBoundedSpan rows on the bounded
    // path) against a chunk of the columns from the span's first row on.
    const std::size_t span = bounded ? kBoundedSpan : kRowTile;
    const std::size_t spans = (n + span - 1) / span;
    std::vector<std::size_t> first_task(spans + 1, 0);
    for (std::size_t b = 0; b < spans; ++b) {
        first_task[b + 1] = first_task[b] + (n - b * span + kColChunk - 1) / kColChunk;
    }
    const std::size_t blocks = (n + kRowTile - 1) / kRowTile;
    const std::size_t width = tile_width(n);
    std::unique_ptr<std::mutex[]> locks(new std::mutex[blocks]);
    // Rows [i0, i1) of one block against columns [c0, c1) (c0 a block
    // start), every pair measured exactly and offered.
    const auto exact_block = [&](std::size_t i0, std::size_t i1, std::size_t c0, std::size_t c1, T* buf, T* limits,
                                 ChunkPanels<T>* panels) {
        measure(metric, points, set.sq_norms, i0, i1, set, c0, c1, dim, buf, width, panels);
        {
            std::lock_guard<std::mutex> guard(locks[i0 / kRowTile]);
            offer_to_rows(table, find, buf, width, i0, i1, c0, c1);
        }
        // Column c takes the rows before it, block by block.
        for (std::size_t j0 = c0; j0 < c1; j0 += kRowTile) {
            const std::size_t j1 = std::min(c1, j0 + kRowTile);
            std::lock_guard<std::mutex> guard(locks[j0 / kRowTile]);
            offer_to_columns(table, find, buf, width, i0, i1, c0, j0, j1, limits);
        }
    };
    const auto task = [&](std::size_t t, Scratch<T>& scratch) {
        T* const buf = scratch.tile.data();
        T* const limits = scratch.limits.data();
        const std::size_t b = static_cast<std::size_t>(std::upper_bound(first_task.begin(), first_task.end(), t) -
                                                       first_task.begin() - 1);
        const std::size_t i0 = b * span;
        const std::size_t i1 = std::min(n, i0 + span);
        const std::size_t c0 = i0 + (t - first_task[b]) * kColChunk;
        const std::size_t c1 = std::min(n, c0 + kColChunk);
        if (bounded) {
            BoundedScratch<T>& s = scratch.bounded;
            s.load_rows(points, set.sq_norms, i0, i1, dim);
            // The columns' bounds once for the whole span (candidates from
            // its first row on), s.col_lim[c - c0].
            const std::size_t cols0 = std::max(c0, i0);
            read_bounds(table, locks.get(), cols0, c1, i0, s.col_lim.data() + (cols0 - c0));
            for (std::size_t r0 = 0; r0 < i1 - i0; r0 += kRowTile) {
                const std::size_t r1 = std::min(i1 - i0, r0 + kRowTile);
                const std::size_t row0 = i0 + r0;
                const std::size_t col0 = std::max(c0, row0);  // a block start
                if (col0 >= c1) {
                    break;
                }
                if (s.take_exact()) {
                    exact_block(row0, i0 + r1, col0, c1, s.tile.data(), s.limits.data(), &s.panels);
                    continue;
                }
                read_bounds(table, locks.get(), row0, i0 + r1, col0, s.row_lim.data() + r0);
                const std::size_t count = s.measure(kernel, points, i0, r0, r1, points, set.sq_norms, col0, c1,
                                                    s.col_lim.data() + (col0 - c0), dim);
                s.observe(count, (r1 - r0) * (c1 - col0));
                if (count == 0) {
                    continue;
                }
                {
                    std::lock_guard<std::mutex> guard(locks[row0 / kRowTile]);
                    for (std::size_t q = 0; q < count; ++q) {
                        offer_survivor(table, s, q, row0, col0, true);
                    }
                }
                // The columns, block by block: survivors grouped by the block
                // of their column.
                const std::size_t nb = (c1 - col0 + kRowTile - 1) / kRowTile;
                std::size_t start[kColChunk / kRowTile + 1] = {};
                for (std::size_t q = 0; q < count; ++q) {
                    ++start[s.sc[q] / kRowTile + 1];
                }
                for (std::size_t g = 0; g < nb; ++g) {
                    start[g + 1] += start[g];
                }
                std::size_t fill[kColChunk / kRowTile];
                std::copy(start, start + nb, fill);
                for (std::size_t q = 0; q < count; ++q) {
                    s.order[fill[s.sc[q] / kRowTile]++] = static_cast<std::uint32_t>(q);
                }
                for (std::size_t g = 0; g < nb; ++g) {
                    if (start[g] == start[g + 1]) {
                        continue;
                    }
                    std::lock_guard<std::mutex> guard(locks[col0 / kRowTile + g]);
                    for (std::size_t e = start[g]; e < start[g + 1]; ++e) {
                        offer_survivor(table, s, s.order[e], row0, col0, false);
                    }
                }
            }
            return;
        }
        exact_block(i0, i1, c0, c1, buf, limits, &scratch.panels);
    };
    run_symmetric<T>(config, region, n, dim, width, bounded, table, first_task[spans], task);
}

/// The same search for larger teams: the cloud is cut into blocks of
/// kRoundBlock points and the tiles (block b, block c), b <= c, are listed in
/// rounds in which no block appears twice (first the diagonal tiles, then a
/// round-robin pairing of the blocks).  Threads take the tiles in that order
/// and hold the locks of the tile's two blocks (the lower one first) while
/// measuring it, so neighbouring tiles of the list seldom wait on each other
/// and no thread waits for a whole round to end (a team member the system
/// pauses delays only the tiles that share its blocks).  The offers reach
/// each row in another order than on one thread, which changes nothing in
/// its final content.  Tile t is computed from t, so the list is never
/// stored.
constexpr std::size_t kRoundBlock = 128;  // a multiple of kRowTile, at most kColChunk

template <typename T>
void search_symmetric_rounds(const typename KNNComputer<T>::Config& config, const core::OmpRegion& region,
                             const T* points, std::size_t n, const SearchSet<T>& set, std::size_t dim,
                             RowTable<T>& table, dense::FindLeFn<T> find) {
    const auto metric = search_metric(config);
    const bool bounded = use_bounded<T>(metric, dim);
    const dense::BoundedFn<T> kernel = dense::best_bounded_kernel<T>();
    const std::size_t blocks = (n + kRoundBlock - 1) / kRoundBlock;
    // Circle method: with an even count m (a dummy block added to an odd
    // count), round r pairs m - 1 with r and (r + t) with (r - t) modulo
    // m - 1 for t = 1 .. m/2 - 1; every pair of blocks meets exactly once.
    const std::size_t m = blocks + (blocks % 2);
    const std::size_t rounds = m > 1 ? m - 1 : 0;
    const std::size_t width = tile_width(n);
    std::unique_ptr<std::mutex[]> locks(new std::mutex[blocks]);
    // Tile (b, c): rows of block b against the columns of block c after them.
    const auto run_tile = [&](std::size_t b, std::size_t c, Scratch<T>& scratch) {
        T* const buf = scratch.tile.data();
        const std::size_t r_end = std::min(n, (b + 1) * kRoundBlock);
        const std::size_t c_end = std::min(n, (c + 1) * kRoundBlock);
        for (std::size_t i0 = b * kRoundBlock; i0 < r_end; i0 += kRowTile) {
            const std::size_t i1 = std::min(r_end, i0 + kRowTile);
            const std::size_t c0 = b == c ? i0 : c * kRoundBlock;
            if (c0 >= c_end) {
                continue;
            }
            if (bounded && !scratch.bounded.take_exact()) {
                BoundedScratch<T>& s = scratch.bounded;
                s.load_rows(points, set.sq_norms, i0, i1, dim);
                read_bounds<T>(table, nullptr, i0, i1, c0, s.row_lim.data());
                read_bounds<T>(table, nullptr, c0, c_end, i0, s.col_lim.data());
                const std::size_t count =
                    s.measure(kernel, points, i0, 0, i1 - i0, points, set.sq_norms, c0, c_end, s.col_lim.data(), dim);
                s.observe(count, (i1 - i0) * (c_end - c0));
                for (std::size_t q = 0; q < count; ++q) {
                    offer_survivor(table, s, q, i0, c0, true);
                    offer_survivor(table, s, q, i0, c0, false);
                }
                continue;
            }
            T* const tile = bounded ? scratch.bounded.tile.data() : buf;
            T* const limits = bounded ? scratch.bounded.limits.data() : scratch.limits.data();
            ChunkPanels<T>* const panels = bounded ? &scratch.bounded.panels : &scratch.panels;
            measure(metric, points, set.sq_norms, i0, i1, set, c0, c_end, dim, tile, width, panels);
            offer_to_rows(table, find, tile, width, i0, i1, c0, c_end);
            offer_to_columns(table, find, tile, width, i0, i1, c0, c0, c_end, limits);
        }
    };
    run_symmetric<T>(config, region, n, dim, width, bounded, table, blocks + rounds * (m / 2),
                     [&](std::size_t t, Scratch<T>& scratch) {
                         std::size_t b = t;
                         std::size_t c = t;
                         if (t >= blocks) {
                             const std::size_t r = (t - blocks) / (m / 2);
                             const std::size_t s = (t - blocks) % (m / 2);
                             std::size_t x = r;
                             std::size_t y = m - 1;
                             if (s != 0) {
                                 x = (r + s) % (m - 1);
                                 y = (r + (m - 1) - s) % (m - 1);
                             }
                             b = std::min(x, y);
                             c = std::max(x, y);
                             if (c >= blocks) {  // the dummy block
                                 return;
                             }
                         }
                         std::lock_guard<std::mutex> first(locks[b]);
                         if (c == b) {
                             run_tile(b, c, scratch);
                         } else {
                             std::lock_guard<std::mutex> second(locks[c]);
                             run_tile(b, c, scratch);
                         }
                     });
}

}  // namespace

template <typename T>
typename KNNComputer<T>::Result KNNComputer<T>::compute(std::span<const T> points, std::size_t n_points,
                                                        std::size_t dim) const {
    check_span_shape(points, n_points, dim, "points");
    return compute_brute_force(points, n_points, dim);
}

template <typename T>
typename KNNComputer<T>::Result KNNComputer<T>::compute_brute_force(std::span<const T> points, std::size_t n_points,
                                                                    std::size_t dim) const {
    check_span_shape(points, n_points, dim, "points");
    const std::size_t k_eff = n_points > 0 ? std::min(config_.k, n_points - 1) : 0;
    Result result;
    result.n_points = n_points;
    result.k = k_eff;
    const std::size_t count = checked_size_product(n_points, k_eff, "KNN result");
    result.distances.assign(count, T(0));
    result.indices.assign(count, 0);
    if (k_eff > 0) {
        search_into(points, n_points, dim, k_eff, result.distances.data(), result.indices.data());
    }
    return result;
}

template <typename T>
std::size_t KNNComputer<T>::compute_brute_force_into(std::span<const T> points, std::size_t n_points, std::size_t dim,
                                                     T* distances, std::size_t* indices) const {
    check_span_shape(points, n_points, dim, "points");
    const std::size_t k_eff = n_points > 0 ? std::min(config_.k, n_points - 1) : 0;
    checked_size_product(n_points, k_eff, "KNN result");
    if (k_eff == 0) {
        return 0;
    }
    if (distances == nullptr) {
        throw std::invalid_argument("distances must not be null");
    }
    if (indices == nullptr) {
        throw std::invalid_argument("indices must not be null");
    }
    search_into(points, n_points, dim, k_eff, distances, indices);
    return k_eff;
}

template <typename T>
void KNNComputer<T>::search_into(std::span<const T> points, std::size_t n_points, std::size_t dim, std::size_t k_eff,
                                 T* distances, std::size_t* indices) const {
    // Each search below takes all its memory before its first store.
    const Metric metric = search_metric(config_);
    if (knn_tree_pays<T>(metric, dim, n_points, n_points, k_eff)) {
        knn_tree_search<T>(points.data(), n_points, nullptr, n_points, dim, metric, k_eff, config_.use_openmp,
                           distances, indices);
        return;
    }
    // The symmetric search packs its candidates a chunk at a time; the other
    // searches reread every chunk for each tile of rows, packed once.
    const bool symmetric = !std::is_same_v<T, long double> && k_eff <= kSymmetricMaxK;
    const SearchSet<T> set = make_set(points.data(), n_points, dim, metric, !symmetric && !use_bounded<T>(metric, dim));
    if constexpr (!std::is_same_v<T, long double>) {
        // Measuring each pair once halves the distance work.  One or two
        // threads share the rows behind row-block locks; larger teams would
        // queue on them and work on square tiles listed in rounds instead.
        if (symmetric) {
            const double pairs = detail::as_double(n_points) * detail::as_double(n_points);
            const core::OmpRegion region = detail::team_for(config_.use_openmp, pairs * detail::knn_pair_ns<T>(dim),
                                                            (n_points + kRowTile - 1) / kRowTile);
            RowTable<T> table(n_points, k_eff, metric != Metric::MANHATTAN && metric != Metric::COSINE, distances,
                              indices);
            const dense::FindLeFn<T> find = dense::best_find_le<T>();
            if (region.team() <= kSymmetricMaxThreads) {
                search_symmetric<T>(config_, region, points.data(), n_points, set, dim, table, find);
            } else {
                search_symmetric_rounds<T>(config_, region, points.data(), n_points, set, dim, table, find);
            }
            return;
        }
    }
    search<T>(config_, points.data(), n_points, set, dim, true, k_eff, distances, indices);
}

template <typename T>
typename KNNComputer<T>::Result KNNComputer<T>::compute_query(std::span<const T> reference, std::size_t n_ref,
                                                              std::span<const T> queries, std::size_t n_query,
                                                              std::size_t dim) const {
    check_span_shape(reference, n_ref, dim, "reference");
    check_span_shape(queries, n_query, dim, "queries");
    const std::size_t k_eff = std::min(config_.k, n_ref);
    Result result;
    result.n_points = n_query;
    result.k = k_eff;
    const std::size_t count = checked_size_product(n_query, k_eff, "KNN query result");
    result.distances.assign(count, T(0));
    result.indices.assign(count, 0);
    if (k_eff == 0 || n_query == 0) {
        return result;
    }
    const Metric metric = search_metric(config_);
    if (knn_tree_pays<T>(metric, dim, n_ref, n_query, k_eff)) {
        knn_tree_search<T>(reference.data(), n_ref, queries.data(), n_query, dim, metric, k_eff, config_.use_openmp,
                           result.distances.data(), result.indices.data());
        return result;
    }
    const SearchSet<T> set = make_set(reference.data(), n_ref, dim, metric, !use_bounded<T>(metric, dim));
    search<T>(config_, queries.data(), n_query, set, dim, false, k_eff, result.distances.data(), result.indices.data());
    return result;
}

template <typename T>
void KNNComputer<T>::find_k_smallest(std::span<T> values, std::span<std::size_t> out, std::size_t k) {
    const std::size_t m = std::min({k, values.size(), out.size()});
    if (m == 0) {
        return;
    }
    std::vector<std::size_t> idx(values.size());
    for (std::size_t i = 0; i < idx.size(); ++i) {
        idx[i] = i;
    }
    // A strict weak order on every input: numbers ascending, NaN after every
    // number, ties (and NaN among themselves) by the smaller index.
    const auto before = [&values](std::size_t a, std::size_t b) {
        const T va = values[a];
        const T vb = values[b];
        const bool na = std::isnan(va);
        const bool nb = std::isnan(vb);
        if (na != nb) {
            return nb;
        }
        if (!na && va != vb) {
            return va < vb;
        }
        return a < b;
    };
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(m), idx.end(), before);
    std::copy(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(m), out.begin());
}

template class KNNComputer<float>;
template class KNNComputer<double>;
template class KNNComputer<long double>;

}  // namespace kelvo::algorithms
