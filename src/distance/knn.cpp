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
// Over one cloud with k <= 32 each unordered pair is measured once and
// offered to both of its rows (on one or two threads behind row-block locks,
// on more as square tiles of larger blocks listed in rounds of disjoint
// tiles, each behind the locks of its two blocks); otherwise (and for
// queries) every row scans all candidates in ascending index.
#include "distance/knn.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "distance/dense_kernels.hpp"
#include "distance/distance_checks.hpp"
#include "distance/metrics.hpp"
#include "core/parallel/parallel_trap.hpp"

namespace kelvo::algorithms {

namespace {

constexpr std::size_t kRowTile = 32;
constexpr std::size_t kColChunk = 512;
// Up to this many neighbours the search measures each pair once and keeps a
// heap for every row; beyond it rows are searched one tile at a time.
constexpr std::size_t kSymmetricMaxK = 32;
constexpr int kSymmetricMaxThreads = 2;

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

/// Candidates of one search: the reference set (packed for the kernels) and
/// the per-row squared norms the cosine distance needs.
template <typename T>
struct SearchSet {
    const T* rows = nullptr;
    std::size_t n = 0;
    std::vector<T> panels;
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
SearchSet<T> make_set(const T* rows, std::size_t n, std::size_t dim, std::uint8_t metric) {
    SearchSet<T> set;
    set.rows = rows;
    set.n = n;
    if constexpr (!std::is_same_v<T, long double>) {
        set.panels = dense::pack_panels(rows, n, dim);
    }
    if (metric == 2) {
        set.sq_norms = squared_norms(rows, n, dim);
    }
    return set;
}

/// Distances of query rows [q0, q1) to candidates [c0, c1), into
/// buf[(q - q0) * kColChunk + (c - c0)], each equal to point_distance(query
/// row, candidate row, dim, metric) -- except that float and double
/// Euclidean rows hold the squared sums (see search()).
template <typename T>
void measure(std::uint8_t metric, const T* queries, const std::vector<T>& query_sq_norms,
             std::size_t q0, std::size_t q1, const SearchSet<T>& cand, std::size_t c0,
             std::size_t c1, std::size_t dim, T* buf) {
    const std::size_t rows = q1 - q0;
    if constexpr (std::is_same_v<T, long double>) {
        for (std::size_t q = q0; q < q1; ++q) {
            for (std::size_t c = c0; c < c1; ++c) {
                buf[(q - q0) * kColChunk + (c - c0)] =
                    point_distance(queries + q * dim, cand.rows + c * dim, dim, metric);
            }
        }
    } else {
        constexpr std::size_t P = dense::kPanel<T>;
        static const dense::BlockFn<T> short_kernel = dense::best_block_kernel<T>();
        static const dense::BlockFn<T> long_kernel = dense::long_sum_block_kernel<T>();
        // Every variant gives the same values; the choice is only about speed.
        const dense::BlockFn<T> kernel = dim >= 16 ? long_kernel : short_kernel;
        dense::Op op = dense::Op::SQDIFF;
        if (metric == 1) {
            op = dense::Op::ABSDIFF;
        } else if (metric == 2) {
            op = dense::Op::DOT;
        }
        // One running sum for Manhattan: a single chunk covering every component.
        const std::size_t chunk = dim == 0 ? 1 : dim;
        kernel(op, chunk, queries + q0 * dim, rows, cand.panels.data(), c0 / P,
               (c1 + P - 1) / P, c1, dim, buf, kColChunk, dense::Epilogue<T>{});
        for (std::size_t r = 0; r < rows; ++r) {
            T* row = buf + r * kColChunk;
            const std::size_t width = c1 - c0;
            if (metric == 1) {
                for (std::size_t j = 0; j < width; ++j) {
                    row[j] = check_distance_result("manhattan distance", row[j]);
                }
            } else if (metric == 2) {
                const T na = query_sq_norms[q0 + r];
                for (std::size_t j = 0; j < width; ++j) {
                    row[j] = dim == 0 ? T(0)
                                      : cosine_from_sums(row[j], na, cand.sq_norms[c0 + j]);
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
void scan_row(dense::FindLeFn<T> find, const T* row, std::size_t c0, std::size_t c1,
              std::size_t skip, bool squared_keys, std::size_t k,
              std::vector<Candidate<T>>& heap) {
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
            const T d = squared_keys
                            ? check_distance_result("euclidean distance", std::sqrt(v))
                            : v;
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

/// The search loop shared by compute_brute_force (exclude_self) and
/// compute_query.
template <typename T>
void search(const typename KNNComputer<T>::Config& config, const T* queries,
            std::size_t n_query, const SearchSet<T>& cand, std::size_t dim, bool exclude_self,
            std::size_t k_eff, T* out_dist, std::size_t* out_idx) {
    const auto metric = static_cast<std::uint8_t>(config.metric);
    const std::vector<T> query_sq_norms =
        metric == 2 ? (exclude_self ? cand.sq_norms : squared_norms(queries, n_query, dim))
                    : std::vector<T>();
    const std::size_t tiles = (n_query + kRowTile - 1) / kRowTile;
    const bool squared_keys = !std::is_same_v<T, long double> && metric != 1 && metric != 2;
    dense::FindLeFn<T> find = nullptr;
    if constexpr (!std::is_same_v<T, long double>) {
        find = dense::best_find_le<T>();
    }
    core::ParallelTrap trap;
#pragma omp parallel if (config.use_openmp)
    {
        std::vector<T> buf;
        std::vector<std::vector<Candidate<T>>> heaps;
        trap.run([&] {
            buf.resize(kRowTile * kColChunk);
            heaps.resize(kRowTile);
            for (auto& h : heaps) {
                h.reserve(k_eff);
            }
        });
#pragma omp for schedule(nonmonotonic : dynamic, 1)
        for (std::size_t t = 0; t < tiles; ++t) {
            trap.run([&] {
                const std::size_t q0 = t * kRowTile;
                const std::size_t q1 = std::min(n_query, q0 + kRowTile);
                for (std::size_t r = 0; r < q1 - q0; ++r) {
                    heaps[r].clear();
                }
                for (std::size_t c0 = 0; c0 < cand.n; c0 += kColChunk) {
                    const std::size_t c1 = std::min(cand.n, c0 + kColChunk);
                    measure(metric, queries, query_sq_norms, q0, q1, cand, c0, c1, dim,
                            buf.data());
                    for (std::size_t r = 0; r < q1 - q0; ++r) {
                        const std::size_t skip =
                            exclude_self ? q0 + r : std::numeric_limits<std::size_t>::max();
                        scan_row(find, buf.data() + r * kColChunk, c0, c1, skip, squared_keys,
                                 k_eff,
                                 heaps[r]);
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
    }
    trap.rethrow();
}

/// A key bound for a full row whose worst entry is `top`: every key that
/// may still enter is <= the bound.  A key above it gives a distance
/// strictly above top.distance, which can never precede top whatever the
/// indices.  For squared keys the bound lies a little above top.key: the
/// largest s with sqrt(s) <= sqrt(top.key) is below top.key * (1 + 2^-(p-3)),
/// for p bits of precision, so top.key * (1 + 2^-(p-5)) is safe, plus two
/// of the smallest subnormal steps for subnormal keys.  Keys that pass the
/// bound but cannot enter are dropped by
/// the exact comparison in offer(), so the bound only has to be safe.
template <typename T>
T entry_bound(const Candidate<T>& top, bool squared_keys) {
    if (!squared_keys) {
        return top.distance;
    }
    constexpr T kRel = T(1) / T(std::uint64_t(1) << (std::numeric_limits<T>::digits - 5));
    constexpr T kTiny = std::numeric_limits<T>::denorm_min();
    return top.key + top.key * kRel + T(2) * kTiny;
}

/// The best candidates of every row, for the symmetric search: each row
/// keeps up to k entries sorted in the candidate order (k is small, so an
/// insertion by shifting costs less than a heap's unpredictable branches).
template <typename T>
struct HeapTable {
    std::size_t k;
    bool squared_keys;
    std::vector<Candidate<T>> slots;  // k per row, ascending
    std::vector<std::size_t> sizes;
    std::vector<T> bounds;  // entry_bound of a full row, +inf before

    HeapTable(std::size_t n, std::size_t k_eff, bool squared)
        : k(k_eff),
          squared_keys(squared),
          slots(n * k_eff),
          sizes(n, 0),
          bounds(n, std::numeric_limits<T>::infinity()) {}

    /// Copies every row's candidates to the outputs (n rows of k).  Called by
    /// all threads of a parallel region: the rows are shared out statically.
    template <typename Trap>
    void emit_rows(std::size_t n, T* out_dist, std::size_t* out_idx, Trap& trap) const {
#pragma omp for schedule(static)
        for (std::size_t i = 0; i < n; ++i) {
            trap.run([&] {
                const Candidate<T>* h = slots.data() + i * k;
                for (std::size_t e = 0; e < k; ++e) {
                    out_dist[i * k + e] = h[e].distance;
                    out_idx[i * k + e] = h[e].index;
                }
            });
        }
    }

    /// Offers candidate `index` with key `key` to row `row` (callers test
    /// key <= bounds[row] first; keys above it can never enter).  The result
    /// of a sequence of offers does not depend on their order: the row keeps
    /// the k first candidates in the total candidate order.
    [[gnu::noinline]] void offer(std::size_t row, T key, std::size_t index) {
        const T d = squared_keys ? check_distance_result("euclidean distance", std::sqrt(key))
                                 : key;
        const Candidate<T> cd{d, index, key};
        Candidate<T>* h = slots.data() + row * k;
        std::size_t& size = sizes[row];
        std::size_t pos;
        if (size < k) {
            pos = size++;
        } else if (precedes(cd, h[k - 1])) {
            pos = k - 1;
        } else {
            return;
        }
        while (pos > 0 && precedes(cd, h[pos - 1])) {
            h[pos] = h[pos - 1];
            --pos;
        }
        h[pos] = cd;
        if (size == k) {
            bounds[row] = entry_bound(h[k - 1], squared_keys);
        }
    }
};

/// Offers row[c] for c in [from, to), in ascending c, whenever row[c] <= the
/// bound as it stands then: the row's bound (limits null, `row_bound`) or
/// limits[c].  The search for the next such value is vectorised; bounds are
/// reread after every offer.
template <typename T, typename Offer>
[[gnu::always_inline]] inline void filter_offer(dense::FindLeFn<T> find, const T* row,
                                                std::size_t from, std::size_t to,
                                                const T* row_bound, const T* limits,
                                                Offer offer) {
    std::size_t c = from;
    while (c < to) {
        c += find(row + c, limits ? limits + c : nullptr, row_bound ? *row_bound : T(0),
                  to - c);
        if (c >= to) {
            break;
        }
        offer(c);
        ++c;
    }
}

/// Every point against the others, each unordered pair measured once: a task
/// measures a row block against a chunk of later columns and offers each
/// distance to both of its rows, holding the lock of one row block at a
/// time.  Float and double only (the blocked kernels).
template <typename T>
void search_symmetric(const typename KNNComputer<T>::Config& config, const T* points,
                      std::size_t n, const SearchSet<T>& set, std::size_t dim,
                      std::size_t k_eff, T* out_dist, std::size_t* out_idx) {
    const auto metric = static_cast<std::uint8_t>(config.metric);
    const bool squared = metric != 1 && metric != 2;
    HeapTable<T> table(n, k_eff, squared);
    const dense::FindLeFn<T> find = dense::best_find_le<T>();
    const std::size_t blocks = (n + kRowTile - 1) / kRowTile;
    std::unique_ptr<std::mutex[]> locks(new std::mutex[blocks]);
    std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (row block, first column)
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t c0 = b * kRowTile; c0 < n; c0 += kColChunk) {
            tasks.emplace_back(b, c0);
        }
    }
    core::ParallelTrap trap;
#pragma omp parallel if (config.use_openmp)
    {
        std::vector<T> buf;
        trap.run([&] { buf.resize(kRowTile * kColChunk); });
#pragma omp for schedule(dynamic, 1)
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            trap.run([&] {
                const std::size_t b = tasks[t].first;
                const std::size_t i0 = b * kRowTile;
                const std::size_t i1 = std::min(n, i0 + kRowTile);
                const std::size_t c0 = tasks[t].second;
                const std::size_t c1 = std::min(n, c0 + kColChunk);
                measure(metric, points, set.sq_norms, i0, i1, set, c0, c1, dim, buf.data());
                const T* v = buf.data();
                T* const bounds = table.bounds.data();
                {
                    // Row i takes the columns after it.
                    std::lock_guard<std::mutex> guard(locks[b]);
                    for (std::size_t i = i0; i < i1; ++i) {
                        const T* row = v + (i - i0) * kColChunk - c0;
                        filter_offer(find, row, std::max(c0, i + 1), c1, bounds + i,
                                     static_cast<const T*>(nullptr),
                                     [&](std::size_t c) { table.offer(i, row[c], c); });
                    }
                }
                // Column c takes the rows before it, block by block.
                for (std::size_t j0 = c0; j0 < c1; j0 += kRowTile) {
                    const std::size_t j1 = std::min(c1, j0 + kRowTile);
                    std::lock_guard<std::mutex> guard(locks[j0 / kRowTile]);
                    for (std::size_t i = i0; i < i1 && i + 1 < j1; ++i) {
                        const T* row = v + (i - i0) * kColChunk - c0;
                        filter_offer(find, row, std::max(j0, i + 1), j1,
                                     static_cast<const T*>(nullptr), bounds,
                                     [&](std::size_t c) { table.offer(c, row[c], i); });
                    }
                }
            });
        }
        table.emit_rows(n, out_dist, out_idx, trap);
    }
    trap.rethrow();
}

/// Offers the measured values v (rows [i0, i1) against columns [c0, c1),
/// row stride kColChunk) of the pairs i < c to both rows: row i takes the
/// columns after it, column c the rows before it.
template <typename T>
void offer_tile(HeapTable<T>& table, dense::FindLeFn<T> find, const T* v, std::size_t i0,
                std::size_t i1, std::size_t c0, std::size_t c1) {
    T* const bounds = table.bounds.data();
    for (std::size_t i = i0; i < i1; ++i) {
        const T* row = v + (i - i0) * kColChunk - c0;
        filter_offer(find, row, std::max(c0, i + 1), c1, bounds + i,
                     static_cast<const T*>(nullptr),
                     [&](std::size_t c) { table.offer(i, row[c], c); });
    }
    for (std::size_t i = i0; i < i1 && i + 1 < c1; ++i) {
        const T* row = v + (i - i0) * kColChunk - c0;
        filter_offer(find, row, std::max(c0, i + 1), c1, static_cast<const T*>(nullptr), bounds,
                     [&](std::size_t c) { table.offer(c, row[c], i); });
    }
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
/// its final content.
constexpr std::size_t kRoundBlock = 128;  // a multiple of kRowTile, at most kColChunk

template <typename T>
void search_symmetric_rounds(const typename KNNComputer<T>::Config& config, const T* points,
                             std::size_t n, const SearchSet<T>& set, std::size_t dim,
                             std::size_t k_eff, T* out_dist, std::size_t* out_idx) {
    const auto metric = static_cast<std::uint8_t>(config.metric);
    const bool squared = metric != 1 && metric != 2;
    HeapTable<T> table(n, k_eff, squared);
    const dense::FindLeFn<T> find = dense::best_find_le<T>();
    const std::size_t blocks = (n + kRoundBlock - 1) / kRoundBlock;
    // Circle method: with an even count m (a dummy block added to an odd
    // count), round r pairs m - 1 with r and (r + t) with (r - t) modulo
    // m - 1 for t = 1 .. m/2 - 1; every pair of blocks meets exactly once.
    const std::size_t m = blocks + (blocks % 2);
    const std::size_t rounds = m > 1 ? m - 1 : 0;
    std::vector<std::pair<std::size_t, std::size_t>> tasks;
    tasks.reserve(blocks + rounds * (m / 2));
    for (std::size_t b = 0; b < blocks; ++b) {
        tasks.emplace_back(b, b);
    }
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t t = 0; t < m / 2; ++t) {
            std::size_t x = r;
            std::size_t y = m - 1;
            if (t != 0) {
                x = (r + t) % (m - 1);
                y = (r + (m - 1) - t) % (m - 1);
            }
            const std::size_t lo = std::min(x, y);
            const std::size_t hi = std::max(x, y);
            if (hi < blocks) {  // not the dummy block
                tasks.emplace_back(lo, hi);
            }
        }
    }
    std::unique_ptr<std::mutex[]> locks(new std::mutex[blocks]);
    core::ParallelTrap trap;
#pragma omp parallel if (config.use_openmp)
    {
        std::vector<T> buf;
        trap.run([&] { buf.resize(kRowTile * kColChunk); });
        // Tile (b, c): rows of block b against the columns of block c after
        // them.
        const auto run_tile = [&](std::size_t b, std::size_t c) {
            const std::size_t r_end = std::min(n, (b + 1) * kRoundBlock);
            const std::size_t c_end = std::min(n, (c + 1) * kRoundBlock);
            for (std::size_t i0 = b * kRoundBlock; i0 < r_end; i0 += kRowTile) {
                const std::size_t i1 = std::min(r_end, i0 + kRowTile);
                const std::size_t c0 = b == c ? i0 : c * kRoundBlock;
                if (c0 >= c_end) {
                    continue;
                }
                measure(metric, points, set.sq_norms, i0, i1, set, c0, c_end, dim, buf.data());
                offer_tile(table, find, buf.data(), i0, i1, c0, c_end);
            }
        };
#pragma omp for schedule(dynamic, 1)
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            trap.run([&] {
                const auto [b, c] = tasks[t];
                std::lock_guard<std::mutex> first(locks[b]);
                if (c == b) {
                    run_tile(b, c);
                } else {
                    std::lock_guard<std::mutex> second(locks[c]);
                    run_tile(b, c);
                }
            });
        }
        table.emit_rows(n, out_dist, out_idx, trap);
    }
    trap.rethrow();
}

}  // namespace

template <typename T>
typename KNNComputer<T>::Result KNNComputer<T>::compute(std::span<const T> points,
                                                        std::size_t n_points,
                                                        std::size_t dim) const {
    check_span_shape(points, n_points, dim, "points");
    return compute_brute_force(points, n_points, dim);
}

template <typename T>
typename KNNComputer<T>::Result KNNComputer<T>::compute_brute_force(std::span<const T> points,
                                                                    std::size_t n_points,
                                                                    std::size_t dim) const {
    check_span_shape(points, n_points, dim, "points");
    const std::size_t k_eff = n_points > 0 ? std::min(config_.k, n_points - 1) : 0;
    Result result;
    result.n_points = n_points;
    result.k = k_eff;
    const std::size_t count = checked_size_product(n_points, k_eff, "KNN result");
    result.distances.assign(count, T(0));
    result.indices.assign(count, 0);
    if (k_eff == 0) {
        return result;
    }
    const SearchSet<T> set =
        make_set(points.data(), n_points, dim, static_cast<std::uint8_t>(config_.metric));
    if constexpr (!std::is_same_v<T, long double>) {
        // Measuring each pair once halves the distance work.  One or two
        // threads share the rows behind row-block locks; larger teams would
        // queue on them and work on square tiles listed in rounds instead.
        const int team = config_.use_openmp ? omp_get_max_threads() : 1;
        if (k_eff <= kSymmetricMaxK) {
            if (team <= kSymmetricMaxThreads) {
                search_symmetric<T>(config_, points.data(), n_points, set, dim, k_eff,
                                    result.distances.data(), result.indices.data());
            } else {
                search_symmetric_rounds<T>(config_, points.data(), n_points, set, dim, k_eff,
                                           result.distances.data(), result.indices.data());
            }
            return result;
        }
    }
    search<T>(config_, points.data(), n_points, set, dim, true, k_eff, result.distances.data(),
              result.indices.data());
    return result;
}

template <typename T>
typename KNNComputer<T>::Result KNNComputer<T>::compute_query(std::span<const T> reference,
                                                              std::size_t n_ref,
                                                              std::span<const T> queries,
                                                              std::size_t n_query,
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
    const SearchSet<T> set =
        make_set(reference.data(), n_ref, dim, static_cast<std::uint8_t>(config_.metric));
    search<T>(config_, queries.data(), n_query, set, dim, false, k_eff,
              result.distances.data(), result.indices.data());
    return result;
}

template <typename T>
void KNNComputer<T>::find_k_smallest(std::span<T> values, std::span<std::size_t> out,
                                     std::size_t k) {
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
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(m), idx.end(),
                      before);
    std::copy(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(m), out.begin());
}

template class KNNComputer<float>;
template class KNNComputer<double>;
template class KNNComputer<long double>;

}  // namespace kelvo::algorithms
