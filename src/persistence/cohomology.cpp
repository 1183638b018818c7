// Vietoris-Rips persistent cohomology over Z2.
//
// Design
// ------
// * The radius graph is held as a sorted CSR (or, when it is dense, as an
//   n x n table); every edge carries one packed word (tie group << 32 |
//   value id).  No structure grows with C(n, k).
// * Every distinct edge length gets a value id (its rank among the distinct
//   lengths).  Lengths that chain within 1e-12 of each other form one tie
//   group; a simplex carries the value id of its longest edge and the group of
//   that value.  The filtration order of the simplices of one dimension is
//   (group ascending, combinatorial index descending), one strict total order
//   used for every role a simplex plays (column, row, clearing), so the
//   computed pairing is the persistence pairing of a genuine filtration.
// * Dimension 0 by union-find over the edges in that order; the merging edges
//   are cleared from dimension 1.
// * Dimensions >= 1 by persistent cohomology: columns (non-cleared simplices)
//   are reduced youngest first; coboundaries are enumerated implicitly through
//   the combinatorial number system (64-bit indices, 128-bit when 64 cannot
//   hold C(n, k)); only the reduction matrix is stored.  Clearing in every
//   dimension, zero-persistence apparent pairs (the pivot of the coboundary of
//   s is t and s is the youngest facet of t) skipped without a column and
//   their cofacet treated as taken, emergent pairs taken without reduction.
// * Columns are assembled in parallel (OpenMP) in fixed chunks whose results
//   are appended in chunk order; the reduction is sequential.  The output is
//   the same, bit for bit, for every thread count.
// * When some vertex is adjacent to every other vertex, the complex is a cone
//   from the smallest such "enclosing" radius on; nothing of positive
//   persistence happens beyond it, so the graph is cut there.
// * Births are exact edge lengths; deaths of dimension >= 1 are quantised as
//   (double)trunc(f * 1e6 + 0.5) * 0.000001.
#include "persistence/cohomology.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include "core/parallel/fork_guard.hpp"

namespace kelvo::persistence {
namespace {

constexpr std::uint32_t kNoEdge = 0xffffffffu;
// An edge's filtration packed as (tie group << 32) | value id.  Groups never
// decrease with the value id, so the largest packed word of a set of edges
// is that of its longest edge and carries its group: no look-up needed.
constexpr std::uint64_t kNoGv = ~std::uint64_t{0};
constexpr double kTieEps = 1e-12;
constexpr double kBand = 0.00001;

double quantiseDeath(double f) {
    const double x = f * 1000000.0 + 0.5;
    // Beyond the range of a signed 64-bit integer the quantisation step is
    // far below the spacing of doubles: report the exact value.
    if (!(x < 9223372036854775808.0)) return f;
    const auto q = static_cast<std::int64_t>(x);
    return static_cast<double>(q) * 0.000001;
}


// One undirected kept edge (a < b) with its length.
struct RawEdge {
    std::uint32_t a, b;
    double len;
};

void checkLength(double len) {
    if (!(len >= 0.0) || !std::isfinite(len))
        throw std::invalid_argument("edge lengths must be finite and non-negative");
}

// Everything that depends on the width of the simplex index (64 or 128 bits).
template <class Idx>
struct Impl {
    static constexpr Idx kNoIndex = ~Idx{0};


    // A simplex: combinatorial index, tie group and value id of its filtration.
    struct Entry {
        Idx index;
        std::uint32_t group;
        std::uint32_t vid;
    };

    // A column to reduce with the pivot of its unreduced coboundary when that
    // pivot lies in the column's own tie group (index kNoIndex otherwise).
    struct Column {
        Entry s;
        Entry zeroPivot;
    };

    // a strictly precedes b in the filtration order.
    static bool older(const Entry& a, const Entry& b) {
        return a.group < b.group || (a.group == b.group && a.index > b.index);
    }
    // Comparator for a max-heap whose top is the oldest entry (the pivot).
    struct OldestOnTop {
        bool operator()(const Entry& a, const Entry& b) const { return older(b, a); }
    };
    struct YoungestFirst {
        bool operator()(const Column& a, const Column& b) const { return older(b.s, a.s); }
    };

    // Binary heap over a reusable vector.
    class Heap {
    public:
        void clear() { v_.clear(); }
        bool empty() const { return v_.empty(); }
        void push(const Entry& e) {
            v_.push_back(e);
            std::push_heap(v_.begin(), v_.end(), OldestOnTop{});
        }
        // Appends without ordering; call heapify() before the next pop.
        void append(const Entry& e) { v_.push_back(e); }
        void heapify() { std::make_heap(v_.begin(), v_.end(), OldestOnTop{}); }
        const Entry& top() const { return v_.front(); }
        void pop() {
            std::pop_heap(v_.begin(), v_.end(), OldestOnTop{});
            v_.pop_back();
        }
        // Removes and returns the oldest entry that survives Z2 cancellation.
        bool popPivot(Entry& out) {
            while (!v_.empty()) {
                out = top();
                pop();
                if (v_.empty() || top().index != out.index) return true;
                pop();
            }
            return false;
        }
        bool getPivot(Entry& out) {
            if (!popPivot(out)) return false;
            push(out);
            return true;
        }

    private:
        std::vector<Entry> v_;
    };

    // Open-addressing hash map from simplex index to column number.
    class PivotMap {
    public:
        void clear() {
            keys_.clear();
            vals_.clear();
            size_ = 0;
            mask_ = 0;
        }
        bool find(Idx key, std::uint64_t& val) const {
            if (keys_.empty()) return false;
            std::size_t i = slot(key);
            while (true) {
                const Idx k = keys_[i];
                if (k == key) {
                    val = vals_[i];
                    return true;
                }
                if (k == kNoIndex) return false;
                i = (i + 1) & mask_;
            }
        }
        bool contains(Idx key) const {
            std::uint64_t v;
            return find(key, v);
        }
        void insert(Idx key, std::uint64_t val) {
            if ((size_ + 1) * 2 > keys_.size()) grow();
            std::size_t i = slot(key);
            while (keys_[i] != kNoIndex && keys_[i] != key) i = (i + 1) & mask_;
            if (keys_[i] == kNoIndex) ++size_;
            keys_[i] = key;
            vals_[i] = val;
        }

    private:
        std::size_t slot(Idx key) const {
            std::uint64_t k = static_cast<std::uint64_t>(key);
            if constexpr (sizeof(Idx) > 8) k ^= static_cast<std::uint64_t>(key >> 64) * 0x9e3779b97f4a7c15ULL;
            k ^= k >> 33;
            k *= 0xff51afd7ed558ccdULL;
            k ^= k >> 33;
            k *= 0xc4ceb9fe1a85ec53ULL;
            k ^= k >> 33;
            return static_cast<std::size_t>(k) & mask_;
        }
        void grow() {
            std::vector<Idx> ok = std::move(keys_);
            std::vector<std::uint64_t> ov = std::move(vals_);
            const std::size_t cap = ok.empty() ? 64 : ok.size() * 2;
            keys_.assign(cap, kNoIndex);
            vals_.assign(cap, 0);
            mask_ = cap - 1;
            size_ = 0;
            for (std::size_t i = 0; i < ok.size(); ++i)
                if (ok[i] != kNoIndex) insert(ok[i], ov[i]);
        }
        std::vector<Idx> keys_;
        std::vector<std::uint64_t> vals_;
        std::size_t size_ = 0;
        std::size_t mask_ = 0;
    };

    // The kept radius graph with edge value ids, the value table and binomials.
    struct Complex {
        std::uint64_t n = 0;
        std::vector<std::uint64_t> off;   // CSR offsets, n + 1
        std::vector<std::uint32_t> nbr;   // ascending per row
        std::vector<std::uint64_t> ngv;   // packed group/value id of each CSR entry
        bool dense = false;
        std::vector<std::uint64_t> table;  // n * n packed words (kNoGv = absent) in dense mode
        std::vector<double> values;        // distinct edge lengths, ascending
        std::vector<std::uint32_t> group;  // tie group of each value id
        std::vector<Entry> edgeOrder;      // kept edges in filtration order (handed to dimension 0)
        std::vector<std::pair<std::uint32_t, std::uint32_t>> edgeEnds;  // their end points
        int kmax = 0;                      // largest vertex count of any simplex handled
        std::vector<Idx> binom;  // binom[k * (n + 1) + x] = C(x, k), k <= kmax

        Idx B(std::uint64_t x, int k) const { return binom[static_cast<std::size_t>(k) * (n + 1) + x]; }

        std::uint64_t pack(std::uint32_t vid) const { return (static_cast<std::uint64_t>(group[vid]) << 32) | vid; }

        std::uint64_t edgeGv(std::uint32_t u, std::uint32_t v) const {
            if (dense) return table[static_cast<std::size_t>(u) * n + v];
            const std::uint32_t* b = nbr.data() + off[u];
            const std::uint32_t* e = nbr.data() + off[u + 1];
            const std::uint32_t* it = std::lower_bound(b, e, v);
            if (it == e || *it != v) return kNoGv;
            return ngv[static_cast<std::size_t>(it - nbr.data())];
        }

        // Largest v < top with C(v, k) <= idx.
        std::uint32_t maxVertex(Idx idx, int k, std::uint64_t top) const {
            std::uint64_t lo = static_cast<std::uint64_t>(k - 1), hi = top;  // B(lo, k) = 0 <= idx
            // invariant: B(lo,k) <= idx, answer < hi
            while (hi - lo > 1) {
                const std::uint64_t mid = lo + (hi - lo) / 2;
                if (B(mid, k) <= idx)
                    lo = mid;
                else
                    hi = mid;
            }
            return static_cast<std::uint32_t>(lo);
        }

        // Vertices (ascending) of the simplex with k vertices and index idx.
        void decode(Idx idx, int k, std::uint32_t* out) const {
            std::uint64_t top = n;
            for (int i = k; i >= 1; --i) {
                const std::uint32_t v = maxVertex(idx, i, top);
                out[i - 1] = v;
                idx -= B(v, i);
                top = v;
            }
        }
    };

    // Enumerates the cofacets of a simplex in descending index order.  With
    // all = false only the cofacets whose new vertex exceeds every vertex of the
    // simplex are produced (each simplex of the next dimension once).
    class Cofacets {
    public:
        explicit Cofacets(const Complex& c) : c_(c) {
            const std::size_t k = static_cast<std::size_t>(c.kmax) + 1;
            x_.resize(k);
            cur_.resize(k);
            lo_.resize(k);
            rows_.resize(k);
            wv_.resize(k);
            spv_.resize(k * k);
        }

        // verts: the simplex's vertices ascending when the caller knows them.
        void init(const Entry& s, int k, bool all, const std::uint32_t* verts = nullptr) {
            k_ = k;
            all_ = all;
            sgv_ = (static_cast<std::uint64_t>(s.group) << 32) | s.vid;
            spvReady_ = false;
            if (verts)
                std::copy(verts, verts + k, x_.begin());
            else
                c_.decode(s.index, k, x_.data());
            below_ = s.index;
            above_ = 0;
            p_ = k;
            if (c_.dense) {
                w_ = c_.n;
                for (int i = 0; i < k; ++i) rows_[i] = c_.table.data() + static_cast<std::size_t>(x_[i]) * c_.n;
            } else {
                sh_ = 0;
                for (int i = 0; i < k; ++i) {
                    lo_[i] = c_.off[x_[i]];
                    cur_[i] = c_.off[x_[i] + 1];
                    if (cur_[i] - lo_[i] < cur_[sh_] - lo_[sh_]) sh_ = i;
                }
            }
        }

        bool next(Entry& out) { return c_.dense ? nextDense(out) : nextSparse(out); }

        // Value ids of all vertex pairs of the cofacet last returned by next():
        // pv[i * K + j] for positions i < j in its ascending vertex list.
        void pairVids(std::uint64_t* pv, std::size_t K) {
            const std::size_t k = static_cast<std::size_t>(k_);
            if (!spvReady_) {
                for (std::size_t i = 0; i < k; ++i)
                    for (std::size_t j = i + 1; j < k; ++j) spv_[i * k + j] = c_.edgeGv(x_[i], x_[j]);
                spvReady_ = true;
            }
            const std::size_t p = static_cast<std::size_t>(p_);
            auto at = [p](std::size_t i) { return i < p ? i : i + 1; };
            for (std::size_t i = 0; i < k; ++i) {
                for (std::size_t j = i + 1; j < k; ++j) pv[at(i) * K + at(j)] = spv_[i * k + j];
                if (i < p)
                    pv[i * K + p] = wv_[i];
                else
                    pv[p * K + i + 1] = wv_[i];
            }
        }

        // Vertices (ascending) of the cofacet last returned by next().
        void vertices(std::uint32_t* out) const {
            int o = 0;
            for (int i = 0; i < p_; ++i) out[o++] = x_[i];
            out[o++] = lastW_;
            for (int i = p_; i < k_; ++i) out[o++] = x_[i];
        }

    private:
        void emit(std::uint32_t w, std::uint64_t gvmax, Entry& out) {
            while (p_ > 0 && x_[p_ - 1] > w) {
                below_ -= c_.B(x_[p_ - 1], p_);
                above_ += c_.B(x_[p_ - 1], p_ + 1);
                --p_;
            }
            lastW_ = w;
            out.index = above_ + c_.B(w, p_ + 1) + below_;
            out.vid = static_cast<std::uint32_t>(gvmax);
            out.group = static_cast<std::uint32_t>(gvmax >> 32);
        }

        bool nextSparse(Entry& out) {
            const std::uint32_t* nbr = c_.nbr.data();
            const std::uint64_t* nv = c_.ngv.data();
            const std::uint32_t floor = all_ ? 0 : x_[k_ - 1];
            while (cur_[sh_] > lo_[sh_]) {
                const std::uint64_t pos = --cur_[sh_];
                const std::uint32_t w = nbr[pos];
                if (!all_ && w < floor) return false;
                std::uint64_t vmax = std::max(sgv_, nv[pos]);
                wv_[sh_] = nv[pos];
                bool ok = true;
                for (int i = 0; i < k_; ++i) {
                    if (i == sh_) continue;
                    std::uint64_t c = cur_[i];
                    const std::uint64_t lo = lo_[i];
                    while (c > lo && nbr[c - 1] > w) --c;
                    cur_[i] = c;
                    if (c == lo) return false;  // row exhausted: no common neighbour left
                    if (nbr[c - 1] != w) {
                        ok = false;
                        break;
                    }
                    wv_[i] = nv[c - 1];
                    vmax = std::max(vmax, nv[c - 1]);
                }
                if (!ok) continue;
                emit(w, vmax, out);
                return true;
            }
            return false;
        }

        bool nextDense(Entry& out) {
            const std::uint64_t floor = all_ ? 0 : static_cast<std::uint64_t>(x_[k_ - 1]) + 1;
            while (w_ > floor) {
                const std::uint32_t w = static_cast<std::uint32_t>(--w_);
                std::uint64_t vmax = sgv_;
                bool ok = true;
                for (int i = 0; i < k_; ++i) {
                    const std::uint64_t d = rows_[i][w];
                    if (d == kNoGv) {
                        ok = false;
                        break;
                    }
                    wv_[i] = d;
                    vmax = std::max(vmax, d);
                }
                if (!ok) continue;
                emit(w, vmax, out);
                return true;
            }
            return false;
        }

        const Complex& c_;
        int k_ = 0;
        bool all_ = true;
        std::uint64_t sgv_ = 0;
        std::vector<std::uint32_t> x_;
        std::vector<std::uint64_t> cur_, lo_;
        std::vector<const std::uint64_t*> rows_;
        int sh_ = 0;
        std::uint64_t w_ = 0;
        std::uint32_t lastW_ = 0;
        std::vector<std::uint64_t> wv_;   // packed words of the edges {x_i, w} of the last cofacet
        std::vector<std::uint64_t> spv_;  // packed words of the simplex's own edges (lazy)
        bool spvReady_ = false;
        Idx below_ = 0, above_ = 0;
        int p_ = 0;
    };

    class Engine {
    public:
        Engine(Complex& c, std::int32_t max_dim, CohomologyResult& out)
            : c_(c), max_dim_(max_dim), out_(out), enumA_(c), enumB_(c), enumC_(c) {
            const std::size_t k = static_cast<std::size_t>(c.kmax) + 1;
            fx_.resize(k);
            fv_.resize(k);
            tv_.resize(k);
            cv_.resize(k);
            pv_.resize(k * k);
        }

        void run(std::int32_t dims) {
            std::vector<Entry> edges;
            std::vector<char> merged;
            std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;
            dimension0(edges, merged, ends);
            if (dims < 1 || c_.n < 3 || edges.empty()) return;

            // Dimension 1 columns: non-merging edges, youngest first.
            std::vector<Column> columns;
            PivotMap pivots;
            const std::size_t m = edges.size();
            parallelChunks(m, columns, nullptr,
                           [&](Engine& w, std::size_t q, std::vector<Column>& cols, std::vector<Entry>&) {
                               const std::size_t i = m - 1 - q;
                               if (merged[i]) return;
                               Entry zp;
                               const std::uint32_t ab[2] = {ends[i].first, ends[i].second};
                               if (w.skipApparent(edges[i], 3, 1, zp, ab)) return;
                               cols.push_back(Column{edges[i], zp});
                           });
            std::vector<char>().swap(merged);
            std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(ends);
            std::vector<Entry> simplices;
            if (dims >= 2) simplices = std::move(edges);
            std::vector<Entry>().swap(edges);
            computePairs(1, columns, pivots);

            for (std::int32_t d = 2; d <= dims; ++d) {
                if (simplices.empty() || c_.n < static_cast<std::uint64_t>(d) + 1) break;
                std::vector<Entry> next;
                columns.clear();
                const bool keepNext = d < dims;
                parallelChunks(simplices.size(), columns, keepNext ? &next : nullptr,
                               [&](Engine& w, std::size_t q, std::vector<Column>& cols, std::vector<Entry>& nxt) {
                                   w.enumA_.init(simplices[q], d, false);
                                   Entry cf;
                                   while (w.enumA_.next(cf)) {
                                       if (keepNext) nxt.push_back(cf);
                                       if (pivots.contains(cf.index)) continue;
                                       w.enumA_.vertices(w.cv_.data());
                                       if (w.zeroApparentFacet(cf, d + 1, w.cv_.data(), &w.enumA_).index != kNoIndex)
                                           continue;
                                       Entry zp;
                                       if (w.skipApparent(cf, d + 2, d, zp, w.cv_.data())) continue;
                                       cols.push_back(Column{cf, zp});
                                   }
                               });
                std::vector<Entry>().swap(simplices);
                simplices = std::move(next);
                std::sort(columns.begin(), columns.end(), YoungestFirst{});
                pivots.clear();
                computePairs(d, columns, pivots);
            }
        }

    private:
        // Runs body(worker, item, columns, next) for items 0 .. count - 1 in
        // fixed chunks, on every OpenMP thread when the work is large; each
        // thread has its own worker (scratch, enumerators, pair sink).  Chunk
        // results are appended in chunk order, so the output does not depend
        // on the number of threads.
        template <class Body>
        void parallelChunks(std::size_t count, std::vector<Column>& columns, std::vector<Entry>* next, Body body) {
            constexpr std::size_t kChunk = 256;
            const std::int64_t chunks = static_cast<std::int64_t>((count + kChunk - 1) / kChunk);
            std::atomic<bool> failed{false};
            std::exception_ptr error;
            auto fail = [&](std::exception_ptr e) {
#pragma omp critical(kelvo_cohomology_error)
                {
                    if (!error) error = e;
                }
                failed.store(true);
            };
#pragma omp parallel if (count >= 4 * kChunk) num_threads(kelvo::core::omp_team())
            {
                CohomologyResult local;
                std::unique_ptr<Engine> w;
                std::vector<Column> cols;
                std::vector<Entry> nxt;
                try {
                    w = std::make_unique<Engine>(c_, max_dim_, local);
                } catch (...) {
                    fail(std::current_exception());
                }
#pragma omp for schedule(dynamic, 1) ordered
                for (std::int64_t ch = 0; ch < chunks; ++ch) {
                    bool ok = w && !failed.load();
                    if (ok) {
                        try {
                            cols.clear();
                            nxt.clear();
                            local.pairs.clear();
                            const std::size_t lo = static_cast<std::size_t>(ch) * kChunk;
                            const std::size_t hi = std::min(count, lo + kChunk);
                            for (std::size_t q = lo; q < hi; ++q) body(*w, q, cols, nxt);
                        } catch (...) {
                            ok = false;
                            fail(std::current_exception());
                        }
                    }
#pragma omp ordered
                    {
                        if (ok && !failed.load()) {
                            try {
                                columns.insert(columns.end(), cols.begin(), cols.end());
                                if (next) next->insert(next->end(), nxt.begin(), nxt.end());
                                out_.pairs.insert(out_.pairs.end(), local.pairs.begin(), local.pairs.end());
                            } catch (...) {
                                fail(std::current_exception());
                            }
                        }
                    }
                }
            }
            if (error) std::rethrow_exception(error);
        }

        void emitPair(std::int32_t dim, double birth, double death) {
            if (std::isinf(death)) {
                out_.pairs.push_back(kelvo::Pair{birth, death, dim, -1, -1});
                return;
            }
            if (dim >= 1) death = quantiseDeath(death);
            if (dim >= 2 && !(death - birth > kTieEps)) return;
            const double diff = death - birth;
            if (std::fabs(diff) < kBand || diff < 0) return;
            out_.pairs.push_back(kelvo::Pair{birth, death, dim, -1, -1});
        }

        // Union-find over the edges in filtration order (tie groups ascending,
        // larger index first); the merging edges are the dimension-0 deaths.
        void dimension0(std::vector<Entry>& edges, std::vector<char>& merged,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>>& ends) {
            const std::uint64_t n = c_.n;
            edges = std::move(c_.edgeOrder);
            ends = std::move(c_.edgeEnds);
            merged.assign(edges.size(), 0);
            std::vector<std::uint32_t> parent(n);
            for (std::uint64_t v = 0; v < n; ++v) parent[v] = static_cast<std::uint32_t>(v);
            auto find = [&](std::uint32_t x) {
                while (parent[x] != x) {
                    parent[x] = parent[parent[x]];
                    x = parent[x];
                }
                return x;
            };
            for (std::size_t i = 0; i < edges.size(); ++i) {
                const std::uint32_t ra = find(ends[i].first), rb = find(ends[i].second);
                if (ra == rb) continue;
                merged[i] = 1;
                const double len = c_.values[edges[i].vid];
                if (len > 0) emitPair(0, 0.0, len);
                if (ra < rb)
                    parent[rb] = ra;
                else
                    parent[ra] = rb;
            }
            for (std::uint64_t v = 0; v < n; ++v)
                if (parent[v] == v) emitPair(0, 0.0, std::numeric_limits<double>::infinity());
        }

        // Youngest facet of t (k vertices) when it lies in t's tie group.
        // verts: t's vertices when known; facetVerts receives the facet's.
        // from: the enumerator that produced t (its edge value ids are reused).
        Entry youngestFacetInGroup(const Entry& t, int k, const std::uint32_t* verts = nullptr,
                                   std::uint32_t* facetVerts = nullptr, Cofacets* from = nullptr) {
            std::uint32_t* y = fx_.data();
            if (verts)
                std::copy(verts, verts + k, y);
            else
                c_.decode(t.index, k, y);
            const std::size_t K = static_cast<std::size_t>(k);
            if (from)
                from->pairVids(pv_.data(), K);
            else
                for (int i = 0; i < k; ++i)
                    for (int j = i + 1; j < k; ++j) pv_[i * K + j] = c_.edgeGv(y[i], y[j]);
            // Removing a larger vertex gives a smaller index: scan from the top.
            for (int r = k - 1; r >= 0; --r) {
                std::uint64_t vmax = 0;
                for (int i = 0; i < k; ++i) {
                    if (i == r) continue;
                    for (int j = i + 1; j < k; ++j)
                        if (j != r) vmax = std::max(vmax, pv_[i * K + j]);
                }
                if (static_cast<std::uint32_t>(vmax >> 32) != t.group) continue;
                Idx idx = 0;
                for (int i = 0; i < k; ++i) {
                    if (i < r)
                        idx += c_.B(y[i], i + 1);
                    else if (i > r)
                        idx += c_.B(y[i], i);
                }
                if (facetVerts) {
                    int o = 0;
                    for (int i = 0; i < k; ++i)
                        if (i != r) facetVerts[o++] = y[i];
                }
                return Entry{idx, static_cast<std::uint32_t>(vmax >> 32), static_cast<std::uint32_t>(vmax)};
            }
            return Entry{kNoIndex, 0, 0};
        }

        // Pivot of the coboundary of s (k vertices) when it lies in s's group:
        // the first such cofacet in descending index order.
        Entry zeroPivotCofacet(const Entry& s, int k, const std::uint32_t* verts = nullptr,
                               std::uint32_t* cofacetVerts = nullptr) {
            enumC_.init(s, k, true, verts);
            Entry cf;
            while (enumC_.next(cf))
                if (cf.group == s.group) {
                    if (cofacetVerts) enumC_.vertices(cofacetVerts);
                    return cf;
                }
            return Entry{kNoIndex, 0, 0};
        }

        // Facet f of t (k vertices) such that (f, t) is a zero-persistence
        // apparent pair: t is the pivot of the coboundary of f and f is the
        // youngest facet of t.
        Entry zeroApparentFacet(const Entry& t, int k, const std::uint32_t* verts = nullptr, Cofacets* from = nullptr) {
            const Entry f = youngestFacetInGroup(t, k, verts, fv_.data(), from);
            if (f.index == kNoIndex) return f;
            if (zeroPivotCofacet(f, k - 1, fv_.data()).index != t.index) return Entry{kNoIndex, 0, 0};
            return f;
        }

        // When s (kt - 1 vertices) forms a zero-persistence apparent pair with a
        // cofacet t, record the pair (filtered like any other) and return true.
        // zp receives the pivot of the coboundary of s when it lies in s's group.
        bool skipApparent(const Entry& s, int kt, std::int32_t dim, Entry& zp, const std::uint32_t* verts = nullptr) {
            const Entry t = zeroPivotCofacet(s, kt - 1, verts, tv_.data());
            zp = t;
            if (t.index == kNoIndex) return false;
            if (youngestFacetInGroup(t, kt, tv_.data(), nullptr, &enumC_).index != s.index) return false;
            emitPair(dim, c_.values[s.vid], c_.values[t.vid]);
            return true;
        }

        void addSimplexCoboundary(const Entry& s, int k) {
            redHeap_.push(s);
            enumB_.init(s, k, true);
            Entry cf;
            while (enumB_.next(cf)) cobHeap_.push(cf);
        }

        void computePairs(std::int32_t dim, const std::vector<Column>& columns, PivotMap& pivots) {
            const int k = dim + 1;  // vertices of a column simplex
            std::vector<std::uint64_t> vOff;
            std::vector<Entry> vEnt;
            vOff.reserve(columns.size() + 1);
            vOff.push_back(0);
            for (std::size_t j = 0; j < columns.size(); ++j) {
                const Entry& s = columns[j].s;
                const Entry& zp = columns[j].zeroPivot;
                cobHeap_.clear();
                redHeap_.clear();
                Entry piv{};
                bool have = false;
                // Emergent pair: the unreduced pivot lies in s's group and no
                // younger column (reduced or apparent) owns it yet.
                if (zp.index != kNoIndex && !pivots.contains(zp.index) && zeroApparentFacet(zp, k + 1).index == kNoIndex) {
                    piv = zp;
                    have = true;
                } else {
                    enumA_.init(s, k, true);
                    Entry cf;
                    while (enumA_.next(cf)) cobHeap_.append(cf);
                    cobHeap_.heapify();
                    have = cobHeap_.getPivot(piv);
                }
                while (true) {
                    if (!have) {
                        emitPair(dim, c_.values[s.vid], std::numeric_limits<double>::infinity());
                        break;
                    }
                    std::uint64_t owner;
                    if (pivots.find(piv.index, owner)) {
                        addSimplexCoboundary(columns[owner].s, k);
                        for (std::uint64_t q = vOff[owner]; q < vOff[owner + 1]; ++q) addSimplexCoboundary(vEnt[q], k);
                        have = cobHeap_.getPivot(piv);
                        continue;
                    }
                    const Entry e = zeroApparentFacet(piv, k + 1);
                    if (e.index != kNoIndex) {
                        addSimplexCoboundary(e, k);
                        have = cobHeap_.getPivot(piv);
                        continue;
                    }
                    emitPair(dim, c_.values[s.vid], c_.values[piv.vid]);
                    pivots.insert(piv.index, j);
                    Entry r;
                    while (redHeap_.popPivot(r)) vEnt.push_back(r);
                    break;
                }
                vOff.push_back(vEnt.size());
            }
        }

        Complex& c_;
        std::int32_t max_dim_;
        CohomologyResult& out_;
        Cofacets enumA_, enumB_, enumC_;
        Heap cobHeap_, redHeap_;
        std::vector<std::uint32_t> fx_, fv_, tv_, cv_;
        std::vector<std::uint64_t> pv_;
    };

    // equal a, b ascending.
    // Builds the complex from the kept edges, listed with a ascending and, for
    // equal a, b ascending.
    static void buildComplex(Complex& c, std::uint64_t n, std::vector<RawEdge>& edges, std::int32_t max_dim) {
        c.n = n;
        const std::size_t m = edges.size();
        // Value ids and tie groups from one sort of the lengths.
        std::vector<std::pair<double, std::uint64_t>> byLen(m);
        for (std::size_t i = 0; i < m; ++i) byLen[i] = {edges[i].len, i};
        std::sort(byLen.begin(), byLen.end());
        std::vector<std::uint32_t> evid(m);
        for (std::size_t r = 0; r < m; ++r) {
            if (r == 0 || byLen[r].first != byLen[r - 1].first) {
                if (c.values.size() + 1 >= kNoEdge) throw std::length_error("too many distinct edge lengths");
                c.group.push_back(c.values.empty() ? 0u
                                                   : c.group.back() + ((byLen[r].first - c.values.back() > kTieEps) ? 1u : 0u));
                c.values.push_back(byLen[r].first);
            }
            evid[byLen[r].second] = static_cast<std::uint32_t>(c.values.size() - 1);
        }
        std::vector<std::uint64_t> deg(n, 0);
        for (std::size_t i = 0; i < m; ++i) {
            ++deg[edges[i].a];
            ++deg[edges[i].b];
        }
        // Enclosing radius: a vertex adjacent to all others makes the complex a
        // cone from its longest edge on.  Cut at the end of that edge's group.
        std::uint32_t cut = c.values.empty() ? 0 : static_cast<std::uint32_t>(c.values.size() - 1);
        if (n >= 2 && m > 0) {
            std::vector<std::uint32_t> emax(n, 0);
            for (std::size_t i = 0; i < m; ++i) {
                emax[edges[i].a] = std::max(emax[edges[i].a], evid[i]);
                emax[edges[i].b] = std::max(emax[edges[i].b], evid[i]);
            }
            std::uint32_t best = kNoEdge;
            for (std::uint64_t v = 0; v < n; ++v)
                if (deg[v] == n - 1) best = std::min(best, emax[v]);
            if (best != kNoEdge) {
                cut = best;
                while (cut + 1 < c.group.size() && c.group[cut + 1] == c.group[best]) ++cut;
            }
        }
        // Edges in filtration order: by length, then each tie group by index
        // descending.
        c.edgeOrder.reserve(m);
        c.edgeEnds.reserve(m);
        for (const auto& [len, i] : byLen) {
            (void)len;
            const std::uint32_t v = evid[i];
            if (v > cut) break;
            const std::uint64_t a = edges[i].a, b = edges[i].b;
            c.edgeOrder.push_back(Entry{static_cast<Idx>(b * (b - 1) / 2 + a), c.group[v], v});
            c.edgeEnds.emplace_back(edges[i].a, edges[i].b);
        }
        std::vector<std::pair<double, std::uint64_t>>().swap(byLen);
        {
            std::size_t g0 = 0;
            std::vector<std::size_t> perm;
            std::vector<Entry> e2;
            std::vector<std::pair<std::uint32_t, std::uint32_t>> p2;
            const std::size_t total = c.edgeOrder.size();
            for (std::size_t i = 1; i <= total; ++i) {
                if (i < total && c.edgeOrder[i].group == c.edgeOrder[g0].group) continue;
                if (i - g0 > 1) {
                    perm.resize(i - g0);
                    for (std::size_t q = 0; q < perm.size(); ++q) perm[q] = g0 + q;
                    std::sort(perm.begin(), perm.end(), [&](std::size_t x, std::size_t y) {
                        return c.edgeOrder[x].index > c.edgeOrder[y].index;
                    });
                    e2.clear();
                    p2.clear();
                    for (std::size_t q : perm) {
                        e2.push_back(c.edgeOrder[q]);
                        p2.push_back(c.edgeEnds[q]);
                    }
                    std::copy(e2.begin(), e2.end(), c.edgeOrder.begin() + static_cast<std::ptrdiff_t>(g0));
                    std::copy(p2.begin(), p2.end(), c.edgeEnds.begin() + static_cast<std::ptrdiff_t>(g0));
                }
                g0 = i;
            }
        }
        if (cut + 1 < c.values.size()) {
            std::size_t w = 0;
            std::fill(deg.begin(), deg.end(), 0);
            for (std::size_t i = 0; i < m; ++i)
                if (evid[i] <= cut) {
                    edges[w] = edges[i];
                    evid[w] = evid[i];
                    ++deg[edges[w].a];
                    ++deg[edges[w].b];
                    ++w;
                }
            edges.resize(w);
            evid.resize(w);
            c.values.resize(cut + 1);
            c.group.resize(cut + 1);
        }
        const std::size_t mk = edges.size();
        std::uint64_t maxdeg = 0;
        for (std::uint64_t v = 0; v < n; ++v) maxdeg = std::max(maxdeg, deg[v]);

        // Binomial table up to the largest vertex count needed: simplices of
        // dimension <= min(max_dim, maxdeg) and their cofacets.
        const std::uint64_t dimCap = std::min<std::uint64_t>(max_dim < 0 ? 0 : static_cast<std::uint64_t>(max_dim), maxdeg);
        c.kmax = static_cast<int>(std::max<std::uint64_t>(dimCap + 2, 2));
        {
            const std::size_t rows = static_cast<std::size_t>(n) + 1;
            const std::size_t K = static_cast<std::size_t>(c.kmax) + 1;
            c.binom.assign(rows * K, 0);
            bool overflow = false;
            for (std::size_t x = 0; x < rows; ++x) c.binom[x] = 1;
            for (std::size_t k = 1; k < K; ++k)
                for (std::size_t x = 1; x < rows; ++x) {
                    const Idx a = c.binom[(k - 1) * rows + (x - 1)], b = c.binom[k * rows + (x - 1)];
                    Idx s;
                    if (__builtin_add_overflow(a, b, &s) || s == kNoIndex) {
                        overflow = true;
                        s = kNoIndex;
                    }
                    c.binom[k * rows + x] = s;
                }
            if (overflow)
                throw std::length_error("simplex indices of this vertex count and dimension exceed 128 bits");
        }

        // Adjacency: dense table when the graph is dense, sorted CSR otherwise.
        const long double density = n > 1 ? (2.0L * mk) / (static_cast<long double>(n) * (n - 1)) : 0.0L;
        c.dense = n >= 2 && density >= 0.33L;
        if (c.dense) {
            c.table.assign(static_cast<std::size_t>(n) * n, kNoGv);
            for (std::size_t i = 0; i < mk; ++i) {
                c.table[static_cast<std::size_t>(edges[i].a) * n + edges[i].b] = c.pack(evid[i]);
                c.table[static_cast<std::size_t>(edges[i].b) * n + edges[i].a] = c.pack(evid[i]);
            }
        } else {
            c.off.assign(n + 1, 0);
            for (std::uint64_t v = 0; v < n; ++v) c.off[v + 1] = c.off[v] + deg[v];
            c.nbr.resize(2 * mk);
            c.ngv.resize(2 * mk);
            std::vector<std::uint64_t> fill(c.off.begin(), c.off.end() - 1);
            // Edges come a-major, b ascending: every row fills in ascending order.
            for (std::size_t i = 0; i < mk; ++i) {
                const std::uint32_t a = edges[i].a, b = edges[i].b;
                c.nbr[fill[a]] = b;
                c.ngv[fill[a]++] = c.pack(evid[i]);
                c.nbr[fill[b]] = a;
                c.ngv[fill[b]++] = c.pack(evid[i]);
            }
        }
    }

    static CohomologyResult run(std::uint64_t n, std::int32_t max_dim, std::vector<RawEdge>& edges) {
        CohomologyResult out;
        if (max_dim >= 0) out.betti_numbers.assign(static_cast<std::size_t>(max_dim) + 1, 0);
        if (n > 0) {
            Complex c;
            buildComplex(c, n, edges, max_dim);
            std::vector<RawEdge>().swap(edges);
            Engine engine(c, max_dim, out);
            engine.run(max_dim);
        }
        for (const kelvo::Pair& p : out.pairs)
            if (std::isinf(p.death) && p.dimension >= 0 && p.dimension <= max_dim)
                ++out.betti_numbers[static_cast<std::size_t>(p.dimension)];
        return out;
    }
};

// 64-bit simplex indices when every binomial C(x, j), x <= n, j <= the
// largest vertex count needed, fits below the sentinel; 128-bit otherwise.
CohomologyResult run(std::uint64_t n, std::int32_t max_dim, std::vector<RawEdge>& edges) {
    std::vector<std::uint64_t> deg(n, 0);
    std::uint64_t maxdeg = 0;
    for (const RawEdge& e : edges) {
        maxdeg = std::max(maxdeg, ++deg[e.a]);
        maxdeg = std::max(maxdeg, ++deg[e.b]);
    }
    std::vector<std::uint64_t>().swap(deg);
    const std::uint64_t dimCap = std::min<std::uint64_t>(max_dim < 0 ? 0 : static_cast<std::uint64_t>(max_dim), maxdeg);
    const std::uint64_t kmax = std::max<std::uint64_t>(dimCap + 2, 2);
    bool fits = true;
    unsigned __int128 c = 1;  // C(n, j)
    for (std::uint64_t j = 1; j <= std::min(kmax, n / 2) && fits; ++j) {
        c = c * (n - j + 1) / j;
        if (c >= static_cast<unsigned __int128>(~std::uint64_t{0})) fits = false;
    }
    if (fits) return Impl<std::uint64_t>::run(n, max_dim, edges);
    return Impl<unsigned __int128>::run(n, max_dim, edges);
}

}  // namespace

CohomologyResult computeExactCohomologyZ2Fast(std::int32_t n, std::int32_t max_dim, double radius,
                                              const std::vector<std::vector<std::int32_t>>& adjacency,
                                              const std::unordered_map<std::uint64_t, double>& edge_lengths) {
    if (n < 0) throw std::invalid_argument("vertex count must be non-negative");
    if (adjacency.size() < static_cast<std::size_t>(n))
        throw std::invalid_argument("adjacency lists must have one row per vertex");
    const std::uint64_t un = static_cast<std::uint64_t>(n);
    // Edges {a < b} taken from row a.  Rows that are not strictly ascending,
    // hold foreign ids or are not mirrored are canonicalised first.
    bool canonical = true;
    std::uint64_t upper = 0, lower = 0;
    for (std::uint64_t v = 0; v < un && canonical; ++v) {
        const auto& row = adjacency[v];
        std::int64_t prev = -1;
        for (std::int32_t u : row) {
            if (u < 0 || static_cast<std::uint64_t>(u) >= un || static_cast<std::uint64_t>(u) == v || u <= prev) {
                canonical = false;
                break;
            }
            prev = u;
            (static_cast<std::uint64_t>(u) > v ? upper : lower)++;
        }
    }
    if (canonical && upper != lower) canonical = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairsAB;
    if (canonical) {
        pairsAB.reserve(upper);
        for (std::uint64_t v = 0; v < un; ++v)
            for (std::int32_t u : adjacency[v])
                if (static_cast<std::uint64_t>(u) > v) pairsAB.emplace_back(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(u));
    } else {
        for (std::uint64_t v = 0; v < un; ++v)
            for (std::int32_t u : adjacency[v]) {
                if (u < 0 || static_cast<std::uint64_t>(u) >= un || static_cast<std::uint64_t>(u) == v) continue;
                const auto a = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(u)));
                const auto b = static_cast<std::uint32_t>(std::max<std::uint64_t>(v, static_cast<std::uint64_t>(u)));
                pairsAB.emplace_back(a, b);
            }
        std::sort(pairsAB.begin(), pairsAB.end());
        pairsAB.erase(std::unique(pairsAB.begin(), pairsAB.end()), pairsAB.end());
    }
    std::vector<RawEdge> edges;
    edges.reserve(pairsAB.size());
    for (const auto& [a, b] : pairsAB) {
        const std::uint64_t key = (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint64_t>(b);
        const auto it = edge_lengths.find(key);
        if (it == edge_lengths.end()) continue;
        const double len = it->second;
        if (!(len <= radius)) continue;
        checkLength(len);
        edges.push_back(RawEdge{a, b, len});
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(pairsAB);
    return run(un, max_dim, edges);
}

CohomologyResult computeExactCohomologyZ2Fast(const CohomologyGraph& g, std::int32_t max_dim, double radius) {
    const std::uint64_t n = g.n;
    if (n >= kNoEdge) throw std::length_error("vertex count exceeds 2^32 - 2");
    if (g.offsets.size() != n + 1 || g.neighbors.size() != g.lengths.size() || g.offsets.front() != 0 ||
        g.offsets.back() != g.neighbors.size())
        throw std::invalid_argument("CSR graph arrays are inconsistent");
    for (std::uint64_t v = 0; v < n; ++v)
        if (g.offsets[v] > g.offsets[v + 1]) throw std::invalid_argument("CSR graph offsets must not decrease");
    // Validate rows (ascending, in range, no loops) and symmetry: row u lists
    // its smaller neighbours in the order in which the rows v < u list u.
    std::vector<std::uint64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
    std::vector<RawEdge> edges;
    for (std::uint64_t v = 0; v < n; ++v) {
        std::int64_t prev = -1;
        for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
            const std::uint64_t u = g.neighbors[p];
            if (u >= n || u == v || static_cast<std::int64_t>(u) <= prev)
                throw std::invalid_argument("CSR graph rows must be strictly ascending vertex ids without loops");
            prev = static_cast<std::int64_t>(u);
            if (u < v) continue;
            const std::uint64_t q = fill[u]++;
            if (q >= g.offsets[u + 1] || g.neighbors[q] != v || !(g.lengths[q] == g.lengths[p]) )
                throw std::invalid_argument("CSR graph must be symmetric with equal lengths in both directions");
            const double len = g.lengths[p];
            if (!(len <= radius)) continue;
            checkLength(len);
            edges.push_back(RawEdge{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(u), len});
        }
    }
    for (std::uint64_t u = 0; u < n; ++u) {
        // Every smaller neighbour of u must have been matched.
        const std::uint64_t q = fill[u];
        if (q < g.offsets[u + 1] && g.neighbors[q] < u)
            throw std::invalid_argument("CSR graph must be symmetric with equal lengths in both directions");
    }
    return run(n, max_dim, edges);
}

namespace {
thread_local std::vector<std::vector<std::uint64_t>> tlsBinomial;

std::uint64_t choose2(std::uint64_t x) { return x < 2 ? 0 : x * (x - 1) / 2; }
}  // namespace

void initBinomialTable(std::int32_t n) {
    if (n < 0) return;
    auto& t = tlsBinomial;
    if (t.size() > static_cast<std::size_t>(n)) return;
    t.assign(static_cast<std::size_t>(n) + 1, {});
    for (std::size_t r = 0; r < t.size(); ++r) {
        t[r].assign(r + 1, 1);
        for (std::size_t c = 1; c < r; ++c) t[r][c] = t[r - 1][c - 1] + t[r - 1][c];  // wraps modulo 2^64
    }
}

std::uint64_t binomialCoefficient(std::int32_t row, std::int32_t column) {
    const auto& t = tlsBinomial;
    if (row < 0 || static_cast<std::size_t>(row) >= t.size() || column < 0)
        throw std::out_of_range("binomial coefficient outside the table");
    if (column > row) return 0;
    return t[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

std::uint64_t edgeIndex(std::int32_t u, std::int32_t v) {
    const std::uint64_t a = static_cast<std::uint64_t>(std::min(u, v) < 0 ? 0 : std::min(u, v));
    const std::uint64_t b = static_cast<std::uint64_t>(std::max(u, v) < 0 ? 0 : std::max(u, v));
    return a + choose2(b);
}

std::uint64_t triangleIndex(std::int32_t a, std::int32_t b, std::int32_t c) {
    std::int32_t x[3] = {a, b, c};
    std::sort(x, x + 3);
    std::uint64_t idx = 0;
    if (x[0] >= 1) idx += static_cast<std::uint64_t>(x[0]);
    idx += choose2(static_cast<std::uint64_t>(std::max(x[1], 0)));
    const std::uint64_t z = static_cast<std::uint64_t>(std::max(x[2], 0));
    if (z >= 3) {
        // C(z, 3) without overflow for every 32-bit z: divide before multiplying.
        std::uint64_t p = z, q = z - 1, r = z - 2;
        if (p % 3 == 0) p /= 3; else if (q % 3 == 0) q /= 3; else r /= 3;
        if (p % 2 == 0) p /= 2; else if (q % 2 == 0) q /= 2; else r /= 2;
        idx += p * q * r;
    }
    return idx;
}

}  // namespace kelvo::persistence
