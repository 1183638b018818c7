// Vietoris-Rips persistent cohomology over Z2.
//
// Design
// ------
// * The radius graph is held as a sorted CSR, every edge with one packed
//   word (tie group << 32 | value id), or, when it is dense, as an n x n
//   table of 32-bit value ids (a tie group is a range of value ids, so the
//   word follows from the id).  No structure grows with C(n, k).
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
// * Columns are assembled in fixed chunks whose results are appended in
//   chunk order, by the calling thread alone or, when the measured work pays
//   for it, with helper threads (parallelChunks).  The reduction, likewise,
//   goes on in batches when it pays (reduceInBatches): the threads reduce the
//   columns of a batch concurrently and claim their pivots in a shared table;
//   a column that meets a pivot held by an earlier column adds it, one that
//   meets a pivot held by a later column takes it over and sends that column
//   back to work.  Only columns earlier in the order are ever added, so the
//   final pivots, and with them the pairs, are those of the sequential
//   reduction (the pivots of a reduced matrix do not depend on the additions
//   that reduced it); the pairs are emitted in column order after each
//   batch, so the output is the same, bit for bit, for every thread count.
// * The column being reduced only ever gains entries younger than its
//   pivot, so it is held as a radix heap over 64-bit keys (tie group above,
//   complemented index below) whenever a dimension's keys fit: the many
//   entries far younger than the final pivot are appended once and never
//   sorted.  Its buckets are chains of fixed blocks from one free list
//   (RadixColumn), so its memory follows the entries it holds.  A binary
//   heap of entries takes the dimensions whose keys do not fit (128-bit
//   indices, or very many tie groups).
// * Memory: the large arrays of a call are mapped on their own and go back
//   to the system when released; over the dense table the edges are not
//   held through the reduction of dimension 1 (the faces of dimension 2 are
//   read back from the table afterwards); the helpers of a shared
//   reduction keep their engines from batch to batch and give back a
//   working column grown large by a long column.
// * A column whose reduction took many cofacet enumerations keeps its
//   reduced cochain (when the column holds at most half as many entries as
//   the work), so that adding it later reads the cochain instead of
//   enumerating again.
// * Zero-pivot tests (the apparent and emergent pairs) look for the largest
//   vertex that joins a simplex within its group: a scan of the table rows
//   (dense) or a walk down the shortest sorted row past the edges beyond
//   the group (sparse).  Over the dense table, the columns of dimension
//   >= 2 are assembled face by face with the face's own edge words read
//   once.
// * When some vertex is adjacent to every other vertex, the complex is a cone
//   from the smallest such "enclosing" radius on; nothing of positive
//   persistence happens beyond it, so the graph is cut there.
// * Births are exact edge lengths; deaths of dimension >= 1 are quantised as
//   (double)trunc(f * 1e6 + 0.5) * 0.000001.
// * Dense and sparse adjacency are two instantiations of the engine (a
//   template parameter): the cofacet enumeration never asks which it has.
//
// Reading order: Impl::run at the end of Impl (build the complex, pick the
// adjacency, run the engine), the build steps of buildComplex, then
// Engine::run (dimension 0, then per dimension: assemble the columns,
// compute the pairs).
#include "persistence/engine/cohomology.hpp"

#include "core/memory/mapped_allocator.hpp"
#include "persistence/engine/radix_column.hpp"
#include "persistence/engine/team.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#if defined(__GLIBC__)
#endif
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace kelvo::persistence {
namespace {

// Mid-size arrays of the build, released before the larger ones are made.
template <typename T>
using BuildArray = std::vector<T, kelvo::core::MappedAllocator<T>>;

// Sentinel value id / vertex bound (value ids and vertex ids stay below it).
constexpr std::uint32_t kNoEdge = 0xffffffffu;
// An edge's filtration packed in one word: (tie group << 32) | value id.
// Groups never decrease with the value id, so the largest word of a set of
// edges is that of its longest edge and carries its group: no look-up needed.
constexpr std::uint64_t kNoWord = ~std::uint64_t{0};
constexpr double kTieEps = kCohomologyTieTolerance;
constexpr double kBand = 0.00001;

double quantiseDeath(double f) {
    const double x = f * 1000000.0 + 0.5;
    // Beyond the range of a signed 64-bit integer the quantisation step is
    // far below the spacing of doubles: report the exact value.
    if (!(x < 9223372036854775808.0)) return f;
    const auto q = static_cast<std::int64_t>(x);
    return static_cast<double>(q) * 0.000001;
}

using RawEdge = RadiusEdge;

// The thread plan of a call: the most threads a step may use and whether
// every step with more than one chunk takes them (tests) instead of sizing
// the team by the measured work.
struct Threads {
    unsigned limit;
    bool everyStep;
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
        std::uint32_t value;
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

    // The large arrays of a call are mapped on their own (see BuildArray),
    // so that each one's pages go back to the system when it is released
    // instead of staying in the allocator's heap under the next ones.
    using Entries = BuildArray<Entry>;
    using Columns = BuildArray<Column>;

    // Binary heap over a reusable vector.
    class Heap {
    public:
        void clear() { entries_.clear(); }
        // Empty, and without the memory of its largest use.
        void release() { std::vector<Entry>().swap(entries_); }
        bool empty() const { return entries_.empty(); }
        std::size_t size() const { return entries_.size(); }
        void push(const Entry& e) {
            entries_.push_back(e);
            std::push_heap(entries_.begin(), entries_.end(), OldestOnTop{});
        }
        // Appends without ordering; call heapify() before the next pop.
        void append(const Entry& e) { entries_.push_back(e); }
        void heapify() { std::make_heap(entries_.begin(), entries_.end(), OldestOnTop{}); }
        const Entry& top() const { return entries_.front(); }
        void pop() {
            std::pop_heap(entries_.begin(), entries_.end(), OldestOnTop{});
            entries_.pop_back();
        }
        // Removes and returns the oldest entry that survives Z2 cancellation.
        bool popPivot(Entry& out) {
            while (!entries_.empty()) {
                out = top();
                pop();
                if (entries_.empty() || top().index != out.index) return true;
                pop();
            }
            return false;
        }
        bool getPivot(Entry& out) {
            if (!popPivot(out)) return false;
            push(out);
            return true;
        }
        // The entries that survive Z2 cancellation, oldest first, into out
        // (the heap is left as it is).
        void reducedCopy(std::vector<Entry>& out) const {
            out = entries_;
            std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return older(a, b); });
            std::size_t kept = 0;
            for (std::size_t i = 0; i < out.size();) {
                if (i + 1 < out.size() && out[i + 1].index == out[i].index) {
                    i += 2;
                    continue;
                }
                out[kept++] = out[i++];
            }
            out.resize(kept);
        }

    private:
        std::vector<Entry> entries_;
    };

    // The column being reduced, over Z2.  Its entries only ever grow younger:
    // every cochain added to it has the current pivot as its own oldest
    // entry, so no entry older than the pivot is ever inserted.  When a
    // simplex's filtration position fits one 64-bit key (tie group above,
    // complemented index below: a smaller key is an older simplex), the
    // column is a radix heap over those keys (RadixColumn): the many entries
    // far younger than the pivot are written once and left alone.  Otherwise
    // it is a binary heap of entries.  Entries taken from the radix heap
    // carry no value id (the caller looks it up).
    class WorkingColumn {
    public:
        // Keys for simplices whose index is below 2^indexBits, with tie
        // groups up to maxGroup; the binary heap when they do not fit.
        void configure(int indexBits, std::uint32_t maxGroup) {
            radix_.clear();
            heap_.clear();
            const int groupBits = std::max(1, 32 - __builtin_clz(maxGroup | 1u));
            packed_ = indexBits >= 1 && indexBits + groupBits <= 64;
            shift_ = packed_ ? indexBits : 0;
            low_ = packed_ ? (std::uint64_t{1} << indexBits) - 1 : 0;
        }
        bool packed() const { return packed_; }
        // Entries held, cancelling pairs included.
        std::size_t held() const { return packed_ ? radix_.held() : heap_.size(); }
        void clear() {
            if (packed_)
                radix_.clear();
            else
                heap_.clear();
        }
        void push(const Entry& e) {
            if (packed_)
                radix_.push(key(e));
            else
                heap_.push(e);
        }
        // A packed column only: the simplex of that group and index.
        void pushKey(std::uint32_t group, Idx index) { radix_.push(key(group, index)); }
        // Appends without ordering; call settle() before the next pivot.
        void append(const Entry& e) {
            if (packed_)
                radix_.push(key(e));
            else
                heap_.append(e);
        }
        void settle() {
            if (!packed_) heap_.heapify();
        }
        // Empty, and without the memory of its largest column: the storage
        // is kept from column to column, so a dimension's longest column
        // would otherwise stay allocated through the next.
        void release() {
            radix_.release();
            std::vector<std::uint64_t>().swap(keys_);
            heap_.release();
        }
        // Bytes of storage held for the keys (packed columns).
        std::size_t storageBytes() const { return radix_.mappedBytes(); }
        // The oldest entry that survives Z2 cancellation (left in the column).
        bool pivot(Entry& out) {
            if (!packed_) return heap_.getPivot(out);
            std::uint64_t k;
            if (!radix_.pivot(k)) return false;
            out = entry(k);
            return true;
        }
        // The entries that survive Z2 cancellation into out, oldest first
        // (the column is left as it is).
        void reducedCopy(std::vector<Entry>& out) {
            if (!packed_) {
                heap_.reducedCopy(out);
                return;
            }
            radix_.reducedKeys(keys_);
            out.resize(keys_.size());
            for (std::size_t i = 0; i < keys_.size(); ++i) out[i] = entry(keys_[i]);
        }

    private:
        std::uint64_t key(std::uint32_t group, Idx index) const {
            return (static_cast<std::uint64_t>(group) << shift_) | (low_ - static_cast<std::uint64_t>(index));
        }
        std::uint64_t key(const Entry& e) const { return key(e.group, e.index); }
        Entry entry(std::uint64_t k) const {
            return Entry{static_cast<Idx>(low_ - (k & low_)), static_cast<std::uint32_t>(k >> shift_), 0};
        }

        bool packed_ = false;
        int shift_ = 0;
        std::uint64_t low_ = 0;
        RadixColumn radix_;
        std::vector<std::uint64_t> keys_;
        Heap heap_;
    };

    // Hash of a simplex index for the open-addressing tables.
    static std::size_t hashIndex(Idx key) {
        std::uint64_t k = static_cast<std::uint64_t>(key);
        if constexpr (sizeof(Idx) > 8) k ^= static_cast<std::uint64_t>(key >> 64) * 0x9e3779b97f4a7c15ULL;
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ULL;
        k ^= k >> 33;
        return static_cast<std::size_t>(k);
    }

    // Open-addressing hash map from simplex index to column number, with a
    // bit filter (eight bits per slot, one multiplication to find a bit) in
    // front: most look-ups of the column assembly miss, and most misses end
    // at a clear bit.
    class PivotMap {
    public:
        // Empty, without its memory.
        void clear() {
            BuildArray<Idx>().swap(keys_);
            BuildArray<std::uint64_t>().swap(vals_);
            BuildArray<std::uint64_t>().swap(filter_);
            size_ = 0;
            filterBits_ = 0;
        }
        // Room for `count` keys in all without growing: a dimension's
        // pivots are at most its columns, so the table is sized once to
        // hold them at half load (any size: slots are found by a
        // multiply-shift, not a mask).
        void reserve(std::size_t count) {
            if (2 * count > keys_.size()) rebuild(std::max<std::size_t>(64, 2 * count));
        }
        bool find(Idx key, std::uint64_t& val) const {
            if (keys_.empty()) return false;
            const std::uint64_t bit = filterBit(key);
            if (!((filter_[bit >> 6] >> (bit & 63)) & 1)) return false;
            std::size_t i = slot(key);
            while (true) {
                const Idx k = keys_[i];
                if (k == key) {
                    val = vals_[i];
                    return true;
                }
                if (k == kNoIndex) return false;
                if (++i == keys_.size()) i = 0;
            }
        }
        bool contains(Idx key) const {
            std::uint64_t v;
            return find(key, v);
        }
        void insert(Idx key, std::uint64_t val) {
            if ((size_ + 1) * 2 > keys_.size()) rebuild(keys_.empty() ? 64 : keys_.size() * 2);
            std::size_t i = slot(key);
            while (keys_[i] != kNoIndex && keys_[i] != key)
                if (++i == keys_.size()) i = 0;
            if (keys_[i] == kNoIndex) ++size_;
            keys_[i] = key;
            vals_[i] = val;
            const std::uint64_t bit = filterBit(key);
            filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        }

    private:
        // x scaled from [0, 2^64) to [0, range).
        static std::uint64_t scaled(std::uint64_t x, std::uint64_t range) {
            return static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * range) >> 64);
        }
        std::size_t slot(Idx key) const { return scaled(hashIndex(key), keys_.size()); }
        std::uint64_t filterBit(Idx key) const {
            std::uint64_t k = static_cast<std::uint64_t>(key);
            if constexpr (sizeof(Idx) > 8) k ^= static_cast<std::uint64_t>(key >> 64);
            return scaled(k * 0x9e3779b97f4a7c15ULL, filterBits_);
        }
        void rebuild(std::size_t cap) {
            BuildArray<Idx> ok = std::move(keys_);
            BuildArray<std::uint64_t> ov = std::move(vals_);
            keys_.assign(cap, kNoIndex);
            vals_.assign(cap, 0);
            filterBits_ = 8 * cap;  // eight bits per slot
            filter_.assign((filterBits_ + 63) / 64, 0);
            size_ = 0;
            for (std::size_t i = 0; i < ok.size(); ++i)
                if (ok[i] != kNoIndex) insert(ok[i], ov[i]);
        }
        BuildArray<Idx> keys_;
        BuildArray<std::uint64_t> vals_;
        BuildArray<std::uint64_t> filter_;
        std::uint64_t filterBits_ = 0;
        std::size_t size_ = 0;
    };

    // The kept radius graph: every edge carries its packed filtration word;
    // the value table, the tie groups, the edges in filtration order (handed
    // to dimension 0) and the binomial table of the simplex indices.
    struct Complex {
        std::uint64_t n = 0;
        // Sparse adjacency (CSR): row v is neighbours[rowStart[v] .. rowStart[v + 1]),
        // ascending, with the packed word of each edge alongside.
        std::vector<std::uint64_t> rowStart;
        BuildArray<std::uint32_t> neighbours;
        BuildArray<std::uint64_t> neighbourWords;
        // Dense adjacency: n * n value ids, kNoEdge for an absent edge (the
        // largest id of all).  A set of edges has the word of its largest
        // value id: the packed word grows with the value id.
        bool dense = false;
        BuildArray<std::uint32_t> valueTable;
        BuildArray<double> values;         // distinct edge lengths, ascending (index = value id)
        BuildArray<std::uint32_t> groups;  // tie group of each value id (released once the complex is built)
        std::uint32_t maxGroup = 0;        // largest tie group
        // For the dense table, when some tie group holds more than one
        // value (both empty otherwise: every value id is its own group): bit
        // v of mergedBits is set when value v continues the group of v - 1,
        // and mergedBefore[w] counts the set bits below word w, so that the
        // group of v is v less the set bits up to v (a rank over 1/5 byte
        // per value, which stays in cache where a table of groups would not).
        std::vector<std::uint64_t> mergedBits;
        std::vector<std::uint32_t> mergedBefore;
        Entries edgeOrder;            // kept edges in filtration order
        int maxVertices = 0;          // largest vertex count of any simplex handled
        std::uint64_t maxDegree = 0;  // largest vertex degree of the kept graph
        std::vector<Idx> binomials;   // binomials[k * (n + 1) + x] = C(x, k), k <= maxVertices

        Idx binomial(std::uint64_t x, int k) const { return binomials[static_cast<std::size_t>(k) * (n + 1) + x]; }

        // End points a < b of the edge with index C(a, 1) + C(b, 2): b is
        // the largest vertex with C(b, 2) <= index.
        static std::pair<std::uint32_t, std::uint32_t> edgeEnds(Idx index) {
            const auto idx = static_cast<std::uint64_t>(index);
            auto b = static_cast<std::uint64_t>(std::sqrt(2.0 * static_cast<double>(idx))) + 1;
            while (b * (b - 1) / 2 > idx) --b;
            while ((b + 1) * b / 2 <= idx) ++b;
            return {static_cast<std::uint32_t>(idx - b * (b - 1) / 2), static_cast<std::uint32_t>(b)};
        }

        std::uint64_t word(std::uint32_t value) const {
            return (static_cast<std::uint64_t>(groups[value]) << 32) | value;
        }

        // Dense table: the group of a value id, the packed word of a table
        // entry, and the first value id of the group of `value` and of the
        // group after it (values.size() after the last).
        std::uint32_t groupOf(std::uint32_t value) const { return mergedBits.empty() ? value : rankedGroup(value); }
        std::uint32_t rankedGroup(std::uint32_t value) const {
            const std::size_t w = value >> 6;
            const std::uint64_t bits = mergedBits[w];
            std::uint32_t merged = mergedBefore[w];
            // Most words hold no merged value at all.
            if (bits != 0) {
                const std::uint64_t upTo = bits & ((std::uint64_t{2} << (value & 63)) - 1);
                merged += static_cast<std::uint32_t>(__builtin_popcountll(upTo));
            }
            return value - merged;
        }
        std::uint64_t denseWord(std::uint32_t value) const {
            return value == kNoEdge ? kNoWord : (static_cast<std::uint64_t>(groupOf(value)) << 32) | value;
        }
        std::uint32_t groupBegin(std::uint32_t value) const { return mergedBits.empty() ? value : rankedBegin(value); }
        std::uint32_t rankedBegin(std::uint32_t value) const {
            std::size_t w = value >> 6;
            // Bits up to value that start a group (clear bits); bit 0 is clear.
            std::uint64_t starts = ~mergedBits[w] & ((std::uint64_t{2} << (value & 63)) - 1);
            while (starts == 0) starts = ~mergedBits[--w];
            return static_cast<std::uint32_t>(w * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(starts)));
        }
        std::uint32_t groupEnd(std::uint32_t value) const { return mergedBits.empty() ? value + 1 : rankedEnd(value); }
        std::uint32_t rankedEnd(std::uint32_t value) const {
            const std::size_t count = values.size();
            std::size_t w = value >> 6;
            // Clear bits above value start the next group.
            std::uint64_t starts = (value & 63) == 63 ? 0 : ~mergedBits[w] & (~std::uint64_t{0} << ((value & 63) + 1));
            while (starts == 0) {
                if (++w >= mergedBits.size()) return static_cast<std::uint32_t>(count);
                starts = ~mergedBits[w];
            }
            return static_cast<std::uint32_t>(std::min<std::size_t>(count, w * 64 + __builtin_ctzll(starts)));
        }
        const std::uint32_t* denseRow(std::uint32_t v) const {
            return valueTable.data() + static_cast<std::size_t>(v) * n;
        }

        template <bool Dense>
        std::uint64_t edgeWord(std::uint32_t u, std::uint32_t v) const {
            if constexpr (Dense) {
                return denseWord(valueTable[static_cast<std::size_t>(u) * n + v]);
            } else {
                const std::uint32_t* b = neighbours.data() + rowStart[u];
                const std::uint32_t* e = neighbours.data() + rowStart[u + 1];
                const std::uint32_t* it = std::lower_bound(b, e, v);
                if (it == e || *it != v) return kNoWord;
                return neighbourWords[static_cast<std::size_t>(it - neighbours.data())];
            }
        }

        // Largest v < top with C(v, k) <= idx.
        std::uint32_t maxVertex(Idx idx, int k, std::uint64_t top) const {
            std::uint64_t lo = static_cast<std::uint64_t>(k - 1), hi = top;  // C(lo, k) = 0 <= idx
            // invariant: C(lo, k) <= idx, answer < hi
            while (hi - lo > 1) {
                const std::uint64_t mid = lo + (hi - lo) / 2;
                if (binomial(mid, k) <= idx)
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
                idx -= binomial(v, i);
                top = v;
            }
        }
    };

    // Enumerates the cofacets of a simplex in descending index order.  With
    // all = false only the cofacets whose new vertex exceeds every vertex of the
    // simplex are produced (each simplex of the next dimension once).
    template <bool Dense>
    class Cofacets {
    public:
        explicit Cofacets(const Complex& c) : c_(c) {
            const std::size_t k = static_cast<std::size_t>(c.maxVertices) + 1;
            vertices_.resize(k);
            rowCursor_.resize(k);
            rowBegin_.resize(k);
            denseRows_.resize(k);
            newEdgeWords_.resize(k);
            ownEdgeWords_.resize(k * k);
        }

        // verts: the simplex's vertices ascending when the caller knows them.
        void init(const Entry& s, int k, bool all, const std::uint32_t* verts = nullptr) {
            vertexCount_ = k;
            allCofacets_ = all;
            simplexWord_ = (static_cast<std::uint64_t>(s.group) << 32) | s.value;
            simplexValue_ = s.value;
            ownEdgeWordsReady_ = false;
            if (verts)
                for (int i = 0; i < k; ++i) vertices_[i] = verts[i];
            else
                c_.decode(s.index, k, vertices_.data());
            indexBelow_ = s.index;
            indexAbove_ = 0;
            insertAt_ = k;
            if constexpr (Dense) {
                nextCandidate_ = c_.n;
                for (int i = 0; i < k; ++i) denseRows_[i] = c_.denseRow(vertices_[i]);
            } else {
                shortestRow_ = 0;
                for (int i = 0; i < k; ++i) {
                    rowBegin_[i] = c_.rowStart[vertices_[i]];
                    rowCursor_[i] = c_.rowStart[vertices_[i] + 1];
                    if (rowCursor_[i] - rowBegin_[i] < rowCursor_[shortestRow_] - rowBegin_[shortestRow_])
                        shortestRow_ = i;
                }
            }
        }

        bool next(Entry& out) {
            if constexpr (Dense)
                return nextDense(out);
            else
                return nextSparse(out);
        }

        // Packed words of all vertex pairs of the cofacet last returned by
        // next(): words[i * K + j] for positions i < j in its ascending vertex list.
        void pairWords(std::uint64_t* words, std::size_t K) {
            const std::size_t k = static_cast<std::size_t>(vertexCount_);
            if (!ownEdgeWordsReady_) {
                for (std::size_t i = 0; i < k; ++i)
                    for (std::size_t j = i + 1; j < k; ++j)
                        ownEdgeWords_[i * k + j] = c_.template edgeWord<Dense>(vertices_[i], vertices_[j]);
                ownEdgeWordsReady_ = true;
            }
            const std::size_t p = static_cast<std::size_t>(insertAt_);
            auto at = [p](std::size_t i) { return i < p ? i : i + 1; };
            for (std::size_t i = 0; i < k; ++i) {
                for (std::size_t j = i + 1; j < k; ++j) words[at(i) * K + at(j)] = ownEdgeWords_[i * k + j];
                const std::uint64_t w =
                    Dense ? c_.denseWord(static_cast<std::uint32_t>(newEdgeWords_[i])) : newEdgeWords_[i];
                if (i < p)
                    words[i * K + p] = w;
                else
                    words[p * K + i + 1] = w;
            }
        }

        // Vertices (ascending) of the cofacet last returned by next().
        void vertices(std::uint32_t* out) const {
            int o = 0;
            for (int i = 0; i < insertAt_; ++i) out[o++] = vertices_[i];
            out[o++] = lastNewVertex_;
            for (int i = insertAt_; i < vertexCount_; ++i) out[o++] = vertices_[i];
        }

    private:
        // The cofacet adding vertex w, whose largest edge word is `word`.
        void emit(std::uint32_t w, std::uint64_t word, Entry& out) {
            while (insertAt_ > 0 && vertices_[insertAt_ - 1] > w) {
                indexBelow_ -= c_.binomial(vertices_[insertAt_ - 1], insertAt_);
                indexAbove_ += c_.binomial(vertices_[insertAt_ - 1], insertAt_ + 1);
                --insertAt_;
            }
            lastNewVertex_ = w;
            out.index = indexAbove_ + c_.binomial(w, insertAt_ + 1) + indexBelow_;
            out.value = static_cast<std::uint32_t>(word);
            out.group = static_cast<std::uint32_t>(word >> 32);
        }

        // Common neighbours of all rows, walked down the shortest row.
        bool nextSparse(Entry& out) {
            const std::uint32_t* nbr = c_.neighbours.data();
            const std::uint64_t* words = c_.neighbourWords.data();
            const int k = vertexCount_;
            const std::uint32_t floor = allCofacets_ ? 0 : vertices_[k - 1];
            while (rowCursor_[shortestRow_] > rowBegin_[shortestRow_]) {
                const std::uint64_t pos = --rowCursor_[shortestRow_];
                const std::uint32_t w = nbr[pos];
                if (!allCofacets_ && w < floor) return false;
                std::uint64_t largest = std::max(simplexWord_, words[pos]);
                newEdgeWords_[shortestRow_] = words[pos];
                bool common = true;
                for (int i = 0; i < k; ++i) {
                    if (i == shortestRow_) continue;
                    std::uint64_t c = rowCursor_[i];
                    const std::uint64_t lo = rowBegin_[i];
                    while (c > lo && nbr[c - 1] > w) --c;
                    rowCursor_[i] = c;
                    if (c == lo) return false;  // row exhausted: no common neighbour left
                    if (nbr[c - 1] != w) {
                        common = false;
                        break;
                    }
                    newEdgeWords_[i] = words[c - 1];
                    largest = std::max(largest, words[c - 1]);
                }
                if (!common) continue;
                emit(w, largest, out);
                return true;
            }
            return false;
        }

        // Every candidate vertex below the last one, looked up in the table.
        bool nextDense(Entry& out) {
            const int k = vertexCount_;
            const std::uint64_t floor = allCofacets_ ? 0 : static_cast<std::uint64_t>(vertices_[k - 1]) + 1;
            while (nextCandidate_ > floor) {
                const std::uint32_t w = static_cast<std::uint32_t>(--nextCandidate_);
                std::uint32_t largest = simplexValue_;
                bool common = true;
                for (int i = 0; i < k; ++i) {
                    const std::uint32_t d = denseRows_[i][w];
                    if (d == kNoEdge) {
                        common = false;
                        break;
                    }
                    newEdgeWords_[i] = d;
                    largest = std::max(largest, d);
                }
                if (!common) continue;
                emit(w, c_.denseWord(largest), out);
                return true;
            }
            return false;
        }

        const Complex& c_;
        int vertexCount_ = 0;
        bool allCofacets_ = true;
        std::uint64_t simplexWord_ = 0;        // packed word of the simplex itself
        std::uint32_t simplexValue_ = 0;       // and its value id
        std::vector<std::uint32_t> vertices_;  // the simplex's vertices, ascending
        // Sparse: per vertex of the simplex, its row [rowBegin_, rowCursor_) not yet walked.
        std::vector<std::uint64_t> rowCursor_, rowBegin_;
        int shortestRow_ = 0;
        // Dense: per vertex of the simplex, its row of the table.
        std::vector<const std::uint32_t*> denseRows_;
        std::uint64_t nextCandidate_ = 0;  // one above the next vertex to try
        std::uint32_t lastNewVertex_ = 0;
        // Words of the edges {vertex i, new vertex} of the last cofacet (dense: their value ids).
        std::vector<std::uint64_t> newEdgeWords_;
        std::vector<std::uint64_t> ownEdgeWords_;  // words of the simplex's own edges (filled on demand)
        bool ownEdgeWordsReady_ = false;
        // Index of the last cofacet = indexAbove_ + C(w, insertAt_ + 1) + indexBelow_:
        // the terms of the vertices above and below the new vertex w.
        Idx indexBelow_ = 0, indexAbove_ = 0;
        int insertAt_ = 0;  // position of the new vertex in the cofacet
    };

    // The kept edges in filtration order; `merged` marks the dimension-0
    // deaths.
    struct Edges {
        Entries order;
        std::vector<char> merged;
    };

    template <bool Dense>
    class Engine {
    public:
        Engine(const Complex& c, CohomologyResult& out, Threads threads)
            : c_(c), out_(out), threads_(threads), columnCofacets_(c), reductionCofacets_(c) {
            const std::size_t k = static_cast<std::size_t>(c.maxVertices) + 1;
            simplexVertices_.resize(k);
            facetVertices_.resize(k);
            cofacetVertices_.resize(k);
            columnVertices_.resize(k);
            pairWords_.resize(k * k);
            pivotVertices_.resize(k);
            rowScratch_.resize(k);
            sparseCursor_.resize(k);
            sparseBegin_.resize(k);
            cobVertices_.resize(k);
            cobRows_.resize(k);
            denseVertices_.resize(k + 1);
            denseRows_.resize(k + 1);
            denseFacetRows_.resize(k + 1);
            denseWithout_.resize(k + 1);
            denseNew_.resize(k + 1);
        }

        // Dimension 0, then for every dimension: assemble its columns and
        // compute its pairs.  The columns of dimension d are the cofacets of
        // the simplices of dimension d - 1 that survived (`faces`).
        void run(Complex& c, std::int32_t maxDim) {
            Edges edges = dimension0(c);
            if (maxDim < 1 || c_.n < 3 || edges.order.empty()) return;
            Columns columns;
            PivotMap pivots;
            edgeColumns(edges, columns);
            // The faces of dimension 2 are the edges in filtration order:
            // over the dense table they are read back from it after
            // dimension 1 instead of being held through its reduction.
            Entries faces;
            if (maxDim >= 2 && !Dense) faces = std::move(edges.order);
            edges = Edges{};
            trimToSize(columns);
            computePairs(1, columns, pivots);
            coboundary_.release();
            if (maxDim >= 2 && Dense) faces = denseEdgeOrder(c_);
            for (std::int32_t d = 2; d <= maxDim; ++d) {
                if (faces.empty() || c_.n < static_cast<std::uint64_t>(d) + 1) break;
                Entries nextFaces;
                Columns().swap(columns);
                cofacetColumns(d, faces, pivots, columns, d < maxDim ? &nextFaces : nullptr);
                Entries().swap(faces);
                faces = std::move(nextFaces);
                pivots.clear();
                trimToSize(columns);
                computePairs(d, columns, pivots);
                coboundary_.release();
            }
        }

    private:
        // The columns of a dimension, assembled by doubling, without their
        // spare room before the reduction.
        static void trimToSize(Columns& columns) {
            if (columns.capacity() - columns.size() > columns.size() / 8) columns.shrink_to_fit();
        }

        // Union-find over the edges in filtration order (tie groups ascending,
        // larger index first); the merging edges are the dimension-0 deaths.
        Edges dimension0(Complex& c) {
            const std::uint64_t n = c_.n;
            Edges edges;
            edges.order = std::move(c.edgeOrder);
            edges.merged.assign(edges.order.size(), 0);
            std::vector<std::uint32_t> parent(n);
            for (std::uint64_t v = 0; v < n; ++v) parent[v] = static_cast<std::uint32_t>(v);
            auto find = [&](std::uint32_t x) {
                while (parent[x] != x) {
                    parent[x] = parent[parent[x]];
                    x = parent[x];
                }
                return x;
            };
            for (std::size_t i = 0; i < edges.order.size(); ++i) {
                const auto [a, b] = Complex::edgeEnds(edges.order[i].index);
                const std::uint32_t ra = find(a), rb = find(b);
                if (ra == rb) continue;
                edges.merged[i] = 1;
                const double len = c_.values[edges.order[i].value];
                if (len > 0) emitPair(0, 0.0, len);
                if (ra < rb)
                    parent[rb] = ra;
                else
                    parent[ra] = rb;
            }
            for (std::uint64_t v = 0; v < n; ++v)
                if (parent[v] == v) emitPair(0, 0.0, std::numeric_limits<double>::infinity());
            return edges;
        }

        // Dimension 1 columns: the edges that merge nothing and form no
        // zero-persistence apparent pair, youngest first.
        void edgeColumns(const Edges& edges, Columns& columns) {
            const std::size_t m = edges.order.size();
            parallelChunks(m, columns, nullptr, [&](Engine& w, std::size_t q, Columns& cols, Entries&) {
                const std::size_t i = m - 1 - q;
                if (edges.merged[i]) return;
                Entry zp;
                const auto ends = Complex::edgeEnds(edges.order[i].index);
                const std::uint32_t ab[2] = {ends.first, ends.second};
                if (w.skipApparent(edges.order[i], 3, 1, zp, ab)) return;
                cols.push_back(Column{edges.order[i], zp});
            });
        }

        // Dimension d columns: the cofacets of `faces` that are no pivot of
        // dimension d - 1, no younger half of an apparent pair and form no
        // zero-persistence apparent pair themselves, youngest first.  With
        // `nextFaces`, every cofacet is also kept for dimension d + 1.
        void cofacetColumns(std::int32_t d, const Entries& faces, const PivotMap& pivots, Columns& columns,
                            Entries* nextFaces) {
            const bool keepNext = nextFaces != nullptr;
            if constexpr (Dense) {
                parallelChunks(faces.size(), columns, nextFaces,
                               [&](Engine& w, std::size_t q, Columns& cols, Entries& nxt) {
                                   w.denseFaceColumns(d, faces[q], pivots, cols, keepNext ? &nxt : nullptr);
                               });
                std::sort(columns.begin(), columns.end(), YoungestFirst{});
                return;
            }
            parallelChunks(
                faces.size(), columns, nextFaces, [&](Engine& w, std::size_t q, Columns& cols, Entries& nxt) {
                    w.columnCofacets_.init(faces[q], d, false);
                    Entry cf;
                    while (w.columnCofacets_.next(cf)) {
                        if (keepNext) nxt.push_back(cf);
                        if (pivots.contains(cf.index)) continue;
                        w.columnCofacets_.vertices(w.columnVertices_.data());
                        if (w.zeroApparentFacet(cf, d + 1, w.columnVertices_.data(), &w.columnCofacets_).index !=
                            kNoIndex)
                            continue;
                        Entry zp;
                        if (w.skipApparent(cf, d + 2, d, zp, w.columnVertices_.data())) continue;
                        cols.push_back(Column{cf, zp});
                    }
                });
            std::sort(columns.begin(), columns.end(), YoungestFirst{});
        }

        // The loop body of cofacetColumns over the dense table, for one face
        // (d vertices): the same tests, with the value ids of the face's own
        // edges read once and the zero-pivot scans run on the table rows
        // (all in value ids: a group is a range of them).
        void denseFaceColumns(std::int32_t d, const Entry& face, const PivotMap& pivots, Columns& cols, Entries* nxt) {
            const int kf = d;      // vertices of the face
            const int kc = d + 1;  // of a column simplex: the face and u, its largest vertex
            const std::uint64_t n = c_.n;
            std::uint32_t* y = denseVertices_.data();
            const std::uint32_t** rows = denseRows_.data();
            const std::uint32_t** facetRows = denseFacetRows_.data();
            std::uint32_t* without = denseWithout_.data();
            std::uint32_t* a = denseNew_.data();
            c_.decode(face.index, kf, y);
            for (int i = 0; i < kf; ++i) rows[i] = c_.denseRow(y[i]);
            // without[r]: the largest value id of the face's edges that miss vertex r.
            for (int r = 0; r < kf; ++r) {
                std::uint32_t m = 0;
                for (int i = 0; i < kf; ++i)
                    for (int j = i + 1; j < kf; ++j)
                        if (i != r && j != r) m = std::max(m, rows[i][y[j]]);
                without[r] = m;
            }
            const std::uint32_t faceValue = face.value;
            std::uint64_t faceTop = kNoVertex;  // the face's zero-pivot vertex, once looked up
            bool faceTopKnown = false;
            for (std::uint64_t u = n; u-- > static_cast<std::uint64_t>(y[kf - 1]) + 1;) {
                std::uint32_t value = faceValue;
                bool edges = true;
                for (int i = 0; i < kf; ++i) {
                    a[i] = rows[i][u];
                    if (a[i] == kNoEdge) {
                        edges = false;
                        break;
                    }
                    value = std::max(value, a[i]);
                }
                if (!edges) continue;
                const Entry cf{face.index + c_.binomial(u, kc), c_.groupOf(value), value};
                if (nxt) nxt->push_back(cf);
                if (pivots.contains(cf.index)) continue;
                y[kf] = static_cast<std::uint32_t>(u);
                rows[kf] = c_.denseRow(static_cast<std::uint32_t>(u));
                // The group of cf: value ids floor .. bound - 1.
                const std::uint32_t bound = c_.groupEnd(value);
                const std::uint32_t floor = c_.groupBegin(value);
                // Is cf the younger half of a zero-persistence apparent pair?
                // Its youngest facet in its group (leaving out u first, then
                // the face's vertices from the top) must have cf as the
                // pivot of its coboundary: no vertex above the one left out
                // joins that facet within the group.
                bool apparent = false;
                if (faceValue >= floor) {
                    if (!faceTopKnown) {
                        faceTop = topInGroup(rows, kf, 0, n, bound);
                        faceTopKnown = true;
                    }
                    apparent = faceTop == u;
                } else {
                    for (int r = kf - 1; r >= 0; --r) {
                        std::uint32_t m = without[r];
                        for (int i = 0; i < kf; ++i)
                            if (i != r) m = std::max(m, a[i]);
                        if (m < floor) continue;
                        int o = 0;
                        for (int i = 0; i < kc; ++i)
                            if (i != r) facetRows[o++] = rows[i];
                        apparent =
                            topInGroup(facetRows, kf, static_cast<std::uint64_t>(y[r]) + 1, n, bound) == kNoVertex;
                        break;
                    }
                }
                if (apparent) continue;
                // Is cf the older half of one?  The pivot of its coboundary
                // when that lies in its group: cf and the largest vertex w
                // that joins it within the group.
                Entry zp{kNoIndex, 0, 0};
                const std::uint64_t w = topInGroup(rows, kc, 0, n, bound);
                if (w != kNoVertex) {
                    std::uint32_t largest = value;
                    for (int i = 0; i < kc; ++i) largest = std::max(largest, rows[i][w]);
                    // cf is the pivot cofacet's youngest facet in the group unless
                    // leaving out one of cf's vertices above w keeps an edge
                    // of the group.
                    bool youngest = true;
                    for (int x = kc - 1; x >= 0 && y[x] > w && youngest; --x) {
                        for (int i = 0; i < kc && youngest; ++i) {
                            if (i == x) continue;
                            if (rows[i][w] >= floor) youngest = false;
                            for (int j = i + 1; j < kc && youngest; ++j)
                                if (j != x && rows[i][y[j]] >= floor) youngest = false;
                        }
                    }
                    if (youngest) {
                        if (cf.value != largest) emitPair(d, c_.values[cf.value], c_.values[largest]);
                        continue;
                    }
                    int p = 0;
                    const Idx idx = cofacetIndex(y, kc, static_cast<std::uint32_t>(w), p);
                    zp = Entry{idx, c_.groupOf(largest), largest};
                }
                cols.push_back(Column{cf, zp});
            }
        }

        // Runs body(worker, item, columns, next) for items 0 .. count - 1 in
        // fixed chunks, with the results of every chunk appended in chunk
        // order, so the output is that of the plain loop whatever the number
        // of threads and whichever thread ran which chunk.
        //
        // The calling thread starts alone and appends straight to the outputs.
        // Helpers join only when the measured pace says that the rest of the
        // work gives every thread at least team::kShareSeconds of it; the team size then
        // follows the work left, never the core count alone.  Helpers are
        // plain threads that claim chunks from an atomic counter and end with
        // the work: none is alive (or spinning) while the calling thread
        // does anything else, and no thread ever waits for another's turn.
        template <class Body>
        void parallelChunks(std::size_t count, Columns& columns, Entries* next, Body body) {
            constexpr std::size_t kChunk = 64;
            const std::size_t chunks = (count + kChunk - 1) / kChunk;
            Entries unused;
            Entries& nextOut = next ? *next : unused;
            auto runChunk = [&](Engine& w, std::size_t ch, Columns& cols, Entries& nxt) {
                const std::size_t lo = ch * kChunk, hi = std::min(count, lo + kChunk);
                for (std::size_t q = lo; q < hi; ++q) body(w, q, cols, nxt);
            };
            const team::Start start = team::startAlone(chunks, threads_.limit, threads_.everyStep,
                                                       [&](std::size_t ch) { runChunk(*this, ch, columns, nextOut); });
            if (start.size < 2) return;
            shareChunks(start.next, chunks, start.size, columns, nextOut, runChunk);
        }

        // The chunks first .. chunks - 1 on `team` threads (the calling one
        // included), each chunk into its own slot.  The calling thread
        // appends the slots to the outputs in chunk order as soon as every
        // earlier chunk is done, so that only the chunks in flight are held
        // twice; the rest is appended after the team has ended.
        template <class RunChunk>
        void shareChunks(std::size_t first, std::size_t chunks, unsigned team, Columns& columns, Entries& nextOut,
                         RunChunk& runChunk) {
            struct Slot {
                Columns cols;
                Entries nxt;
                std::vector<kelvo::Pair> pairs;
                std::atomic<bool> done{false};
            };
            std::vector<Slot> slots(chunks - first);
            std::size_t appended = first;  // the next chunk to append
            auto append = [&] {
                for (; appended < chunks && slots[appended - first].done.load(std::memory_order_acquire); ++appended) {
                    Slot& s = slots[appended - first];
                    columns.insert(columns.end(), s.cols.begin(), s.cols.end());
                    nextOut.insert(nextOut.end(), s.nxt.begin(), s.nxt.end());
                    out_.pairs.insert(out_.pairs.end(), s.pairs.begin(), s.pairs.end());
                    Columns().swap(s.cols);
                    Entries().swap(s.nxt);
                    std::vector<kelvo::Pair>().swap(s.pairs);
                }
            };
            std::atomic<std::size_t> claim{first};
            runTeam(team, [&](Engine& w, unsigned t) {
                for (std::size_t ch = claim.fetch_add(1, std::memory_order_relaxed); ch < chunks;
                     ch = claim.fetch_add(1, std::memory_order_relaxed)) {
                    Slot& slot = slots[ch - first];
                    runChunk(w, ch, slot.cols, slot.nxt);
                    slot.pairs.swap(w.out_.pairs);
                    w.out_.pairs.clear();
                    slot.done.store(true, std::memory_order_release);
                    if (t == 0) append();
                }
            });
            append();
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

        // Youngest facet of t (k vertices) when it lies in t's tie group.
        // verts: t's vertices when known; facetVerts receives the facet's.
        // from: the enumerator that produced t (its edge words are reused).
        Entry youngestFacetInGroup(const Entry& t, int k, const std::uint32_t* verts = nullptr,
                                   std::uint32_t* facetVerts = nullptr, Cofacets<Dense>* from = nullptr) {
            std::uint32_t* y = simplexVertices_.data();
            if (verts)
                for (int i = 0; i < k; ++i) y[i] = verts[i];
            else
                c_.decode(t.index, k, y);
            const std::size_t K = static_cast<std::size_t>(k);
            std::uint64_t* words = pairWords_.data();
            if (from)
                from->pairWords(words, K);
            else
                for (int i = 0; i < k; ++i)
                    for (int j = i + 1; j < k; ++j) words[i * K + j] = c_.template edgeWord<Dense>(y[i], y[j]);
            // Removing a larger vertex gives a smaller index: scan from the top.
            for (int r = k - 1; r >= 0; --r) {
                std::uint64_t largest = 0;
                for (int i = 0; i < k; ++i) {
                    if (i == r) continue;
                    for (int j = i + 1; j < k; ++j)
                        if (j != r) largest = std::max(largest, words[i * K + j]);
                }
                if (static_cast<std::uint32_t>(largest >> 32) != t.group) continue;
                Idx idx = 0;
                for (int i = 0; i < k; ++i) {
                    if (i < r)
                        idx += c_.binomial(y[i], i + 1);
                    else if (i > r)
                        idx += c_.binomial(y[i], i);
                }
                if (facetVerts) {
                    int o = 0;
                    for (int i = 0; i < k; ++i)
                        if (i != r) facetVerts[o++] = y[i];
                }
                return Entry{idx, static_cast<std::uint32_t>(largest >> 32), static_cast<std::uint32_t>(largest)};
            }
            return Entry{kNoIndex, 0, 0};
        }

        // Pivot of the coboundary of s (k vertices) when it lies in s's group:
        // the first such cofacet in descending index order.
        Entry zeroPivotCofacet(const Entry& s, int k, const std::uint32_t* verts = nullptr,
                               std::uint32_t* cofacetVerts = nullptr) {
            if constexpr (Dense)
                return zeroPivotCofacetDense(s, k, verts, cofacetVerts);
            else
                return zeroPivotCofacetSparse(s, k, verts, cofacetVerts);
        }

        // The k vertices of s (given, or decoded from its index) in the
        // pivot scratch.
        std::uint32_t* verticesOf(const Entry& s, int k, const std::uint32_t* verts) {
            std::uint32_t* y = pivotVertices_.data();
            if (verts)
                for (int i = 0; i < k; ++i) y[i] = verts[i];
            else
                c_.decode(s.index, k, y);
            return y;
        }

        // The same from the table: the largest vertex w whose edges to every
        // vertex of s lie in s's group or below (the diagonal of the table
        // is absent, so w is no vertex of s), then the cofacet s + w.
        Entry zeroPivotCofacetDense(const Entry& s, int k, const std::uint32_t* verts, std::uint32_t* cofacetVerts) {
            std::uint32_t* y = verticesOf(s, k, verts);
            const std::uint32_t bound = c_.groupEnd(s.value);
            const std::uint32_t** rows = rowScratch_.data();
            for (int i = 0; i < k; ++i) rows[i] = c_.denseRow(y[i]);
            const std::uint64_t w = topInGroup(rows, k, 0, c_.n, bound);
            if (w == kNoVertex) return Entry{kNoIndex, 0, 0};
            std::uint32_t largest = s.value;
            for (int i = 0; i < k; ++i) largest = std::max(largest, rows[i][w]);
            return zeroPivotEntry(y, k, static_cast<std::uint32_t>(w), c_.denseWord(largest), cofacetVerts);
        }

        // Index of the cofacet made of the k vertices y (ascending) and the
        // vertex w (not among them); p receives the position of w in it.
        Idx cofacetIndex(const std::uint32_t* y, int k, std::uint32_t w, int& p) const {
            Idx idx = 0;
            p = 0;
            for (int i = 0; i < k; ++i) {
                if (y[i] < w) {
                    idx += c_.binomial(y[i], i + 1);
                    p = i + 1;
                } else {
                    idx += c_.binomial(y[i], i + 2);
                }
            }
            return idx + c_.binomial(w, p + 1);
        }

        // The cofacet of the k vertices y (ascending) and the vertex w, whose
        // longest edge word is `largest`: its entry, with the insertion point
        // and group recorded and, when asked, its vertices.
        Entry zeroPivotEntry(const std::uint32_t* y, int k, std::uint32_t w, std::uint64_t largest,
                             std::uint32_t* cofacetVerts) {
            int p = 0;
            const Idx idx = cofacetIndex(y, k, w, p);
            pivotInsert_ = p;
            pivotGroup_ = static_cast<std::uint32_t>(largest >> 32);
            if (cofacetVerts) {
                for (int i = 0; i < p; ++i) cofacetVerts[i] = y[i];
                cofacetVerts[p] = w;
                for (int i = p; i < k; ++i) cofacetVerts[i + 1] = y[i];
            }
            return Entry{idx, static_cast<std::uint32_t>(largest >> 32), static_cast<std::uint32_t>(largest)};
        }

        static constexpr std::uint64_t kNoVertex = ~std::uint64_t{0};

        // The same from the sorted rows: down the shortest row of s's
        // vertices, past every neighbour whose edge lies beyond s's group,
        // to the first one that every other row holds within the group.
        Entry zeroPivotCofacetSparse(const Entry& s, int k, const std::uint32_t* verts, std::uint32_t* cofacetVerts) {
            std::uint32_t* y = verticesOf(s, k, verts);
            const std::uint64_t bound = (static_cast<std::uint64_t>(s.group) + 1) << 32;
            const std::uint32_t* nbr = c_.neighbours.data();
            const std::uint64_t* words = c_.neighbourWords.data();
            std::uint64_t* cursor = sparseCursor_.data();
            std::uint64_t* begin = sparseBegin_.data();
            int shortest = 0;
            for (int i = 0; i < k; ++i) {
                begin[i] = c_.rowStart[y[i]];
                cursor[i] = c_.rowStart[y[i] + 1];
                if (cursor[i] - begin[i] < cursor[shortest] - begin[shortest]) shortest = i;
            }
            std::uint64_t largest = 0;
            std::uint32_t w = 0;
            bool found = false;
            for (std::uint64_t pos = cursor[shortest]; pos-- > begin[shortest] && !found;) {
                if (words[pos] >= bound) continue;
                w = nbr[pos];
                largest = words[pos];
                found = true;
                for (int i = 0; i < k && found; ++i) {
                    if (i == shortest) continue;
                    std::uint64_t c = cursor[i];
                    while (c > begin[i] && nbr[c - 1] > w) --c;
                    cursor[i] = c;
                    if (c == begin[i]) return Entry{kNoIndex, 0, 0};  // no common neighbour below
                    if (nbr[c - 1] != w || words[c - 1] >= bound) found = false;
                    largest = std::max(largest, words[c - 1]);
                }
            }
            if (!found) return Entry{kNoIndex, 0, 0};
            largest = std::max(largest, (static_cast<std::uint64_t>(s.group) << 32) | s.value);
            return zeroPivotEntry(y, k, w, largest, cofacetVerts);
        }

        // Largest w in [lo, hi) with rows[i][w] < bound for i < k (kNoVertex
        // when there is none): rows of the dense table, bound a value id.
        static std::uint64_t topInGroup(const std::uint32_t* const* rows, int k, std::uint64_t lo, std::uint64_t hi,
                                        std::uint32_t bound) {
            switch (k) {
                case 1:
                    return topInGroup<1>(rows, lo, hi, bound);
                case 2:
                    return topInGroup<2>(rows, lo, hi, bound);
                case 3:
                    return topInGroup<3>(rows, lo, hi, bound);
                case 4:
                    return topInGroup<4>(rows, lo, hi, bound);
                default:
                    for (std::uint64_t w = hi; w-- > lo;) {
                        bool ok = true;
                        for (int i = 0; i < k && ok; ++i) ok = rows[i][w] < bound;
                        if (ok) return w;
                    }
                    return kNoVertex;
            }
        }
        template <int K>
        static std::uint64_t topInGroup(const std::uint32_t* const* rows, std::uint64_t lo, std::uint64_t hi,
                                        std::uint32_t bound) {
            std::uint64_t w = hi;
            // Blocks of four candidates without a branch per candidate.
            while (w >= lo + 4) {
                w -= 4;
                unsigned mask = 0;
                for (unsigned q = 0; q < 4; ++q) {
                    bool ok = true;
                    for (int i = 0; i < K; ++i) ok &= rows[i][w + q] < bound;
                    mask |= static_cast<unsigned>(ok) << q;
                }
                if (mask) return w + 31 - static_cast<std::uint64_t>(__builtin_clz(mask));
            }
            while (w-- > lo) {
                bool ok = true;
                for (int i = 0; i < K; ++i) ok &= rows[i][w] < bound;
                if (ok) return w;
            }
            return kNoVertex;
        }

        // Facet f of t (k vertices) such that (f, t) is a zero-persistence
        // apparent pair: t is the pivot of the coboundary of f and f is the
        // youngest facet of t.
        Entry zeroApparentFacet(const Entry& t, int k, const std::uint32_t* verts = nullptr,
                                Cofacets<Dense>* from = nullptr) {
            const Entry f = youngestFacetInGroup(t, k, verts, facetVertices_.data(), from);
            if (f.index == kNoIndex) return f;
            if (zeroPivotCofacet(f, k - 1, facetVertices_.data()).index != t.index) return Entry{kNoIndex, 0, 0};
            return f;
        }

        // When s (kt - 1 vertices) forms a zero-persistence apparent pair with a
        // cofacet t, record the pair (filtered like any other) and return true.
        // zp receives the pivot of the coboundary of s when it lies in s's group.
        bool skipApparent(const Entry& s, int kt, std::int32_t dim, Entry& zp, const std::uint32_t* verts = nullptr) {
            const Entry t = zeroPivotCofacet(s, kt - 1, verts, cofacetVertices_.data());
            zp = t;
            if (t.index == kNoIndex) return false;
            if (!youngestInGroup(kt)) return false;
            // A pair of one value is never reported (its persistence is 0).
            if (s.value != t.value) emitPair(dim, c_.values[s.value], c_.values[t.value]);
            return true;
        }

        // Whether the facet of the cofacet t just found by zeroPivotCofacet
        // (kt vertices in cofacetVertices_, the added vertex w at position
        // pivotInsert_) that leaves w out is t's youngest facet in its
        // group: facets leaving out a larger vertex are younger, so none of
        // those may lie in the group.
        bool youngestInGroup(int kt) {
            const std::uint32_t* z = cofacetVertices_.data();
            const std::uint64_t floor = static_cast<std::uint64_t>(pivotGroup_) << 32;
            for (int x = kt - 1; x > pivotInsert_; --x) {
                // Is some edge of t that misses z[x] in the group?
                bool inGroup = false;
                for (int i = 0; i < kt && !inGroup; ++i) {
                    if (i == x) continue;
                    for (int j = i + 1; j < kt; ++j)
                        if (j != x && c_.template edgeWord<Dense>(z[i], z[j]) >= floor) {
                            inGroup = true;
                            break;
                        }
                }
                if (inGroup) return false;
            }
            return true;
        }

        // Sets the working column up for the columns of dimension dim: keys
        // for the indices of their cofacets (dim + 2 vertices) when they fit.
        void prepareColumn(std::int32_t dim) {
            if (columnDim_ == dim) return;
            columnDim_ = dim;
            const Idx top = c_.binomial(c_.n, static_cast<int>(dim) + 2);  // every cofacet index is below it
            int bits = 65;
            if (top != kNoIndex && (top >> 63 >> 1) == 0) {
                const std::uint64_t t = static_cast<std::uint64_t>(top);
                bits = t <= 1 ? 1 : 64 - __builtin_clzll(t - 1);
            }
            coboundary_.configure(bits, c_.maxGroup);
        }

        // The pivot of the working column (k vertices per column simplex),
        // with its value id.
        bool columnPivot(Entry& piv, int k) {
            if (!coboundary_.pivot(piv)) return false;
            if (coboundary_.packed()) piv.value = valueOf(piv.index, k + 1);
            return true;
        }

        // Value id of the simplex with k vertices and index idx: that of its
        // longest edge.
        std::uint32_t valueOf(Idx idx, int k) {
            std::uint32_t* y = simplexVertices_.data();
            c_.decode(idx, k, y);
            std::uint64_t largest = 0;
            for (int i = 0; i < k; ++i)
                for (int j = i + 1; j < k; ++j) largest = std::max(largest, c_.template edgeWord<Dense>(y[i], y[j]));
            return static_cast<std::uint32_t>(largest);
        }

        void addSimplexCoboundary(const Entry& s, int k) {
            reduction_.push(s);
            if (Dense && coboundary_.packed()) {
                pushDenseCoboundary(s, k);
                return;
            }
            reductionCofacets_.init(s, k, true);
            Entry cf;
            while (reductionCofacets_.next(cf)) {
                coboundary_.push(cf);
                ++pushed_;
            }
        }

        // The coboundary of s (k vertices) into the packed working column,
        // straight from the table: the cofacet s + w, for w below the
        // vertices y[p .. k) of s and above the others, has the index
        // above + C(w, p + 1) + below, where `above` and `below` hold the
        // terms of the vertices above and below w.
        void pushDenseCoboundary(const Entry& s, int k) {
            if constexpr (Dense) {
                std::uint32_t* y = cobVertices_.data();
                c_.decode(s.index, k, y);
                const std::uint64_t n = c_.n;
                const std::uint32_t** rows = cobRows_.data();
                for (int i = 0; i < k; ++i) rows[i] = c_.denseRow(y[i]);
                Idx below = s.index, above = 0;
                std::uint64_t hi = n, count = 0;
                for (int p = k; p >= 0; --p) {
                    const std::uint64_t lo = p > 0 ? static_cast<std::uint64_t>(y[p - 1]) + 1 : 0;
                    const Idx* binom = c_.binomials.data() + static_cast<std::size_t>(p + 1) * (n + 1);
                    const Idx base = above + below;
                    for (std::uint64_t w = hi; w-- > lo;) {
                        // An absent edge has the largest value id of all.
                        std::uint32_t value = s.value;
                        for (int i = 0; i < k; ++i) value = std::max(value, rows[i][w]);
                        if (value == kNoEdge) continue;
                        coboundary_.pushKey(c_.groupOf(value), base + binom[w]);
                        ++count;
                    }
                    if (p > 0) {
                        below -= c_.binomial(y[p - 1], p);
                        above += c_.binomial(y[p - 1], p + 1);
                        hi = y[p - 1];
                    }
                }
                pushed_ += count;
            }
        }

        // Adds the column of simplex s with added simplices v[0 .. nv): from
        // its kept reduced cochain r[0 .. nr) when it has one (nr > 0: no
        // cofacet to enumerate), else from the coboundaries.
        void addColumnOf(const Entry& s, const Entry* v, std::size_t nv, const Entry* r, std::size_t nr, int k) {
            if (nr == 0) {
                addSimplexCoboundary(s, k);
                for (std::size_t q = 0; q < nv; ++q) addSimplexCoboundary(v[q], k);
                return;
            }
            reduction_.push(s);
            for (std::size_t q = 0; q < nv; ++q) reduction_.push(v[q]);
            for (std::size_t q = 0; q < nr; ++q) coboundary_.push(r[q]);
            pushed_ += nr;
        }

        // The column's reduced cochain, when keeping it pays: `added`
        // simplices (at least 8) were added to the column's own, building it
        // took at least 64 cofacets and at least twice as many as the
        // column holds entries (cancelling pairs included, so the memory
        // kept never exceeds the work done, and a column that would not
        // be kept is never sorted).  Adding the column later then reads it
        // instead of enumerating the coboundaries again.  Returns false
        // (out empty) otherwise.
        bool keepCochain(std::vector<Entry>& out, std::size_t added) {
            out.clear();
            if (added < 8 || pushed_ < 64 || coboundary_.held() * 2 > pushed_) return false;
            coboundary_.reducedCopy(out);
            return true;
        }

        // The reduction matrix, kept as the simplices added to each column:
        // those of column j are entries[start[j] .. start[j + 1]).
        // Columns that keep their reduced cochain hold it in
        // kept[keptStart[j] .. keptStart[j + 1]) (an empty range otherwise).
        struct Reduction {
            BuildArray<std::uint64_t> start{0};
            Entries entries;
            BuildArray<std::uint64_t> keptStart{0};
            Entries kept;
        };

        // Reduces the columns youngest first.  The calling thread starts
        // alone; when the measured pace leaves work for a team (the rule of
        // parallelChunks), the remaining columns are reduced in batches
        // (reduceInBatches).  Both give the same pairs, bit for bit.
        void computePairs(std::int32_t dim, const Columns& columns, PivotMap& pivots) {
            Reduction red;
            red.start.reserve(columns.size() + 1);
            pivots.reserve(columns.size());
            const team::Start start =
                team::startAlone(columns.size(), threads_.limit, threads_.everyStep,
                                 [&](std::size_t j) { reduceColumn(dim, j, columns, pivots, red); });
            if (start.size < 2) return;
            unsigned size = start.size;
            // Small batches when every step shares, so that tests meet
            // displaced claims and batch boundaries.
            std::size_t batch = size * 4;
            if (!threads_.everyStep) {
                // About eight batches, so that the team can follow the pace,
                // of at least 16 columns per thread and at most 65536.
                const double left = static_cast<double>(columns.size() - start.next);
                batch = static_cast<std::size_t>(std::clamp(left / 8.0, 16.0 * threads_.limit, 65536.0));
                // The first batch's team: about kShareSeconds of its work per thread.
                const double shares = start.perItem * static_cast<double>(batch) / team::kShareSeconds;
                size = static_cast<unsigned>(std::clamp(shares, 1.0, static_cast<double>(size)));
            }
            reduceInBatches(dim, start.next, size, batch, columns, pivots, red);
        }

        // Column j of the sequential reduction, from its start.
        void reduceColumn(std::int32_t dim, std::size_t j, const Columns& columns, PivotMap& pivots, Reduction& red) {
            const int k = dim + 1;  // vertices of a column simplex
            const Entry& s = columns[j].s;
            const Entry& zp = columns[j].zeroPivot;
            prepareColumn(dim);
            coboundary_.clear();
            reduction_.clear();
            pushed_ = 0;
            Entry piv{};
            bool have = false;
            // Emergent pair: the unreduced pivot lies in s's group and no
            // younger column (reduced or apparent) owns it yet.
            if (zp.index != kNoIndex && !pivots.contains(zp.index) && zeroApparentFacet(zp, k + 1).index == kNoIndex) {
                piv = zp;
                have = true;
            } else {
                startColumn(s, k);
                have = columnPivot(piv, k);
            }
            finishColumn(dim, j, piv, have, columns, pivots, red);
        }

        // The unreduced coboundary of s (k vertices) into coboundary_.
        void startColumn(const Entry& s, int k) {
            pushed_ = 0;
            if (Dense && coboundary_.packed()) {
                pushDenseCoboundary(s, k);
                return;
            }
            columnCofacets_.init(s, k, true);
            Entry cf;
            while (columnCofacets_.next(cf)) {
                coboundary_.append(cf);
                ++pushed_;
            }
            coboundary_.settle();
        }

        // Adds to the column the cochain of the column that owns its pivot.
        void addOwner(std::uint64_t owner, int k, const Columns& columns, const Reduction& red) {
            addColumnOf(columns[owner].s, red.entries.data() + red.start[owner],
                        red.start[owner + 1] - red.start[owner], red.kept.data() + red.keptStart[owner],
                        red.keptStart[owner + 1] - red.keptStart[owner], k);
        }

        // Reduces column j (coboundary_ / reduction_, current pivot piv when
        // `have`) to its end and records its pair and reduction.
        void finishColumn(std::int32_t dim, std::size_t j, Entry piv, bool have, const Columns& columns,
                          PivotMap& pivots, Reduction& red) {
            const int k = dim + 1;
            const Entry& s = columns[j].s;
            while (true) {
                if (!have) {
                    emitPair(dim, c_.values[s.value], std::numeric_limits<double>::infinity());
                    break;
                }
                std::uint64_t owner;
                if (pivots.find(piv.index, owner)) {
                    addOwner(owner, k, columns, red);
                    have = columnPivot(piv, k);
                    continue;
                }
                const Entry e = zeroApparentFacet(piv, k + 1);
                if (e.index != kNoIndex) {
                    addSimplexCoboundary(e, k);
                    have = columnPivot(piv, k);
                    continue;
                }
                emitPair(dim, c_.values[s.value], c_.values[piv.value]);
                pivots.insert(piv.index, j);
                const std::size_t before = red.entries.size();
                Entry r;
                while (reduction_.popPivot(r)) red.entries.push_back(r);
                if (keepCochain(keptScratch_, red.entries.size() - before))
                    red.kept.insert(red.kept.end(), keptScratch_.begin(), keptScratch_.end());
                break;
            }
            red.start.push_back(red.entries.size());
            red.keptStart.push_back(red.kept.size());
        }

        // A column's claim on a pivot during a shared batch: the column, the
        // pivot and the simplices added to the column's simplex when it
        // reached that pivot (Z2-reduced).  Immutable once published, so a
        // claim that lost its pivot to an earlier column stays a valid
        // cochain with that pivot for every column that reads it.
        struct Claim {
            std::size_t column;
            Entry pivot;
            std::vector<Entry> added;
            std::vector<Entry> kept;  // the reduced cochain when worth keeping (see keepCochain)
        };

        // Pivots claimed in the current batch: open addressing over atomic
        // claim pointers; a slot's pivot never changes once filled, only
        // its owner (always towards an earlier column).
        class ClaimTable {
        public:
            explicit ClaimTable(std::size_t columns) {
                std::size_t cap = 64;
                while (cap < 4 * columns) cap *= 2;
                slots_ = std::vector<std::atomic<Claim*>>(cap);
                for (auto& s : slots_) s.store(nullptr, std::memory_order_relaxed);
                mask_ = cap - 1;
            }

            enum class Outcome { Taken, Earlier, Full };

            // Column `column` at pivot `piv`: takes the pivot when it is
            // free or held by a later column (make() builds the claim; a
            // displaced later claim goes to `displaced`), or returns the
            // earlier owner's claim in `earlier`.
            template <class Make>
            Outcome claim(std::size_t column, const Entry& piv, Make&& make, Claim*& earlier, Claim*& displaced) {
                displaced = nullptr;
                Claim* mine = nullptr;
                std::size_t i = slot(piv.index);
                while (true) {
                    Claim* cur = slots_[i].load(std::memory_order_acquire);
                    if (cur == nullptr) {
                        if (used_.load(std::memory_order_relaxed) * 4 >= slots_.size() * 3) return Outcome::Full;
                        if (!mine) mine = make();
                        if (slots_[i].compare_exchange_strong(cur, mine, std::memory_order_acq_rel,
                                                              std::memory_order_acquire)) {
                            used_.fetch_add(1, std::memory_order_relaxed);
                            return Outcome::Taken;
                        }
                        // cur now holds the claim that filled the slot first.
                    }
                    if (cur->pivot.index != piv.index) {
                        i = (i + 1) & mask_;
                        continue;
                    }
                    if (cur->column < column) {
                        earlier = cur;
                        return Outcome::Earlier;
                    }
                    if (!mine) mine = make();
                    if (slots_[i].compare_exchange_strong(cur, mine, std::memory_order_acq_rel,
                                                          std::memory_order_acquire)) {
                        displaced = cur;
                        return Outcome::Taken;
                    }
                }
            }

            // After the batch: fn(claim) for every pivot's final owner.
            template <class Fn>
            void forEachOwner(Fn&& fn) const {
                for (const auto& s : slots_)
                    if (Claim* c = s.load(std::memory_order_acquire)) fn(*c);
            }

        private:
            std::size_t slot(Idx key) const { return hashIndex(key) & mask_; }
            std::vector<std::atomic<Claim*>> slots_;
            std::size_t mask_ = 0;
            std::atomic<std::size_t> used_{0};
        };

        // What the threads of a shared batch share: the claim table, the
        // claims (one list per thread, freed with the batch), the columns
        // still to start and the displaced claims to resume.
        struct Batch {
            std::size_t end;
            ClaimTable table;
            std::vector<std::vector<std::unique_ptr<Claim>>> claims;
            std::atomic<std::size_t> next;
            std::atomic<std::size_t> outstanding;  // columns started or queued, not yet at rest
            std::atomic<bool> full{false};
            std::mutex resumeLock;
            std::vector<Claim*> resume;
            Batch(std::size_t b0, std::size_t b1, unsigned threads)
                : end(b1), table(b1 - b0), claims(threads), next(b0), outstanding(b1 - b0) {}
        };

        // Reduces column j of a shared batch until it is zero or holds a
        // pivot in the batch's table (from its start, or from `from`, the
        // claim it lost to an earlier column).  Additions: the final columns
        // of earlier batches, apparent pairs, and claims of earlier columns
        // of this batch; every one is a column earlier in the order, so the
        // pivots that end in the table are those of the sequential
        // reduction, whoever reduced what first.
        void reduceShared(std::int32_t dim, std::size_t j, const Claim* from, const Columns& columns,
                          const PivotMap& pivots, const Reduction& red, Batch& batch, unsigned worker) {
            const int k = dim + 1;
            const Entry& s = columns[j].s;
            prepareColumn(dim);
            coboundary_.clear();
            reduction_.clear();
            auto publish = [&](const Entry& piv, bool empty) {
                auto c = std::make_unique<Claim>(Claim{j, piv, {}, {}});
                if (!empty) {
                    reduction_.reducedCopy(c->added);
                    keepCochain(c->kept, c->added.size());
                }
                Claim* raw = c.get();
                batch.claims[worker].push_back(std::move(c));
                return raw;
            };
            // Takes piv (true) or returns the earlier owner in `earlier`.
            auto take = [&](const Entry& piv, bool empty, Claim*& earlier) {
                Claim* displaced = nullptr;
                const auto outcome = batch.table.claim(j, piv, [&] { return publish(piv, empty); }, earlier, displaced);
                if (outcome == ClaimTable::Outcome::Full) {
                    batch.full.store(true);
                    return true;
                }
                if (outcome == ClaimTable::Outcome::Earlier) return false;
                if (displaced) {
                    batch.outstanding.fetch_add(1);
                    const std::lock_guard<std::mutex> lock(batch.resumeLock);
                    batch.resume.push_back(displaced);
                }
                return true;
            };
            Claim* earlier = nullptr;
            const Entry& zp = columns[j].zeroPivot;
            if (!from && zp.index != kNoIndex && !pivots.contains(zp.index) &&
                zeroApparentFacet(zp, k + 1).index == kNoIndex) {
                // Emergent pair: the unreduced pivot, unless an earlier
                // column of the batch holds it.
                if (take(zp, true, earlier)) return;
            }
            if (from && !from->kept.empty()) {
                // The lost claim's reduced cochain is the column as it stood.
                for (const Entry& e : from->added) reduction_.push(e);
                for (const Entry& e : from->kept) coboundary_.append(e);
                coboundary_.settle();
                pushed_ = from->kept.size();
            } else {
                startColumn(s, k);
                if (from)
                    for (const Entry& e : from->added) addSimplexCoboundary(e, k);
            }
            Entry piv;
            while (columnPivot(piv, k)) {
                if (batch.full.load(std::memory_order_relaxed)) return;
                std::uint64_t owner;
                if (pivots.find(piv.index, owner)) {
                    addOwner(owner, k, columns, red);
                    continue;
                }
                const Entry e = zeroApparentFacet(piv, k + 1);
                if (e.index != kNoIndex) {
                    addSimplexCoboundary(e, k);
                    continue;
                }
                if (take(piv, false, earlier)) return;
                addColumnOf(columns[earlier->column].s, earlier->added.data(), earlier->added.size(),
                            earlier->kept.data(), earlier->kept.size(), k);
            }
        }

        // Columns first .. end in batches shared by `team` threads.  Each
        // thread takes the next column (or a displaced one) and reduces it
        // until it is zero or claims a pivot; a column that claims a pivot
        // held by a later column of the batch takes it over and sends that
        // column back to work.  When no column is left to move, the table
        // holds the pivots of the sequential reduction; the calling thread
        // then records them, and emits the pairs, in column order.  A helper
        // with nothing to take leaves; the calling thread yields until the
        // batch is at rest, taking every column sent back to work meanwhile.
        // Should the table fill up, the batch is redone on the calling thread.
        void reduceInBatches(std::int32_t dim, std::size_t first, unsigned team, std::size_t batchSize,
                             const Columns& columns, PivotMap& pivots, Reduction& red) {
            using Clock = std::chrono::steady_clock;
            std::vector<const Claim*> owner;
            // The helpers' engines live from batch to batch, so a helper's
            // working column keeps its storage instead of building it anew;
            // the calling thread works in this engine.
            struct Helper {
                CohomologyResult out;
                Engine engine;
                explicit Helper(const Complex& c) : engine(c, out, Threads{1, false}) {}
            };
            std::vector<std::unique_ptr<Helper>> helpers;
            for (std::size_t b0 = first; b0 < columns.size(); b0 += batchSize) {
                const std::size_t b1 = std::min(columns.size(), b0 + batchSize);
                const unsigned size = static_cast<unsigned>(std::min<std::size_t>(team, b1 - b0));
                const Clock::time_point begin = Clock::now();
                if (size < 2) {
                    for (std::size_t j = b0; j < b1; ++j) reduceColumn(dim, j, columns, pivots, red);
                    retune(team, begin, size, b0, b1, columns.size());
                    continue;
                }
                Batch batch(b0, b1, size);
                if (helpers.size() < size) helpers.resize(size);
                team::run(size, [&](unsigned t) {
                    if (t > 0 && !helpers[t]) helpers[t] = std::make_unique<Helper>(c_);
                    Engine& w = t > 0 ? helpers[t]->engine : *this;
                    while (!batch.full.load(std::memory_order_relaxed)) {
                        const Claim* from = nullptr;
                        {
                            const std::lock_guard<std::mutex> lock(batch.resumeLock);
                            if (!batch.resume.empty()) {
                                from = batch.resume.back();
                                batch.resume.pop_back();
                            }
                        }
                        if (from) {
                            w.reduceShared(dim, from->column, from, columns, pivots, red, batch, t);
                        } else {
                            const std::size_t j = batch.next.fetch_add(1);
                            if (j < b1) {
                                w.reduceShared(dim, j, nullptr, columns, pivots, red, batch, t);
                            } else {
                                // Nothing to take: helpers leave; the calling
                                // thread stays for columns sent back to work
                                // until the batch is at rest.
                                if (t != 0 || batch.outstanding.load() == 0) return;
                                std::this_thread::yield();
                                continue;
                            }
                        }
                        batch.outstanding.fetch_sub(1);
                    }
                });
                // A working column grown past kKeptColumnBytes by a long
                // column gives its storage back: the team's threads would
                // otherwise hold their largest columns all at once.
                for (const std::unique_ptr<Helper>& h : helpers)
                    if (h) h->engine.trimColumn();
                trimColumn();
                if (batch.full.load()) {
                    for (std::size_t j = b0; j < b1; ++j) reduceColumn(dim, j, columns, pivots, red);
                    continue;
                }
                owner.assign(b1 - b0, nullptr);
                batch.table.forEachOwner([&](const Claim& c) { owner[c.column - b0] = &c; });
                for (std::size_t j = b0; j < b1; ++j) {
                    const Claim* c = owner[j - b0];
                    if (c == nullptr) {
                        emitPair(dim, c_.values[columns[j].s.value], std::numeric_limits<double>::infinity());
                    } else {
                        emitPair(dim, c_.values[columns[j].s.value], c_.values[c->pivot.value]);
                        pivots.insert(c->pivot.index, j);
                        red.entries.insert(red.entries.end(), c->added.begin(), c->added.end());
                        red.kept.insert(red.kept.end(), c->kept.begin(), c->kept.end());
                    }
                    red.start.push_back(red.entries.size());
                    red.keptStart.push_back(red.kept.size());
                }
                retune(team, begin, size, b0, b1, columns.size());
            }
        }

        // Later columns tend to cost more than the first ones: the team of
        // the next batch follows the pace of the batch b0 .. b1 just done by
        // `size` threads (about kShareSeconds of the next batch's work per thread,
        // within the limit and the free cores; a team of one reduces the
        // next batch alone).
        void retune(unsigned& team, std::chrono::steady_clock::time_point begin, unsigned size, std::size_t b0,
                    std::size_t b1, std::size_t count) const {
            if (threads_.everyStep || b1 >= count) return;
            const double perColumn = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() *
                                     static_cast<double>(size) / static_cast<double>(b1 - b0);
            const double next = static_cast<double>(std::min(b1 - b0, count - b1));
            const double shares = perColumn * next / team::kShareSeconds;
            const double cap = kelvo::core::free_cores(threads_.limit);
            team = static_cast<unsigned>(std::clamp(std::min(shares, cap), 1.0, cap));
        }

        static constexpr std::size_t kKeptColumnBytes = std::size_t{2} << 20;
        void trimColumn() {
            if (coboundary_.storageBytes() > kKeptColumnBytes) coboundary_.release();
        }

        // Runs fn(worker, t) on `size` threads, the calling one (t = 0)
        // included, each with its own worker engine; helpers are plain
        // threads joined before returning.  The first exception of any thread
        // is rethrown; if a helper cannot be started, the others do its share.
        template <class Fn>
        void runTeam(unsigned size, Fn&& fn) {
            team::run(size, [&](unsigned t) {
                CohomologyResult local;
                Engine w(c_, local, Threads{1, false});
                fn(w, t);
            });
        }

        const Complex& c_;
        CohomologyResult& out_;
        Threads threads_;
        // One enumerator per role, so that nested enumerations never share state.
        Cofacets<Dense> columnCofacets_;     // a column's coboundary; cofacets of the faces
        Cofacets<Dense> reductionCofacets_;  // coboundaries added during the reduction
        WorkingColumn coboundary_;           // the column being reduced
        std::int32_t columnDim_ = -1;        // the dimension coboundary_ is configured for
        Heap reduction_;                     // the simplices added to it
        std::uint64_t pushed_ = 0;           // cofacets pushed into the column being reduced
        std::vector<Entry> keptScratch_;
        // Scratch of the apparent-pair tests.
        std::vector<std::uint32_t> simplexVertices_, facetVertices_, cofacetVertices_, columnVertices_;
        std::vector<std::uint64_t> pairWords_;  // words of all vertex pairs of a simplex, k x k
        std::vector<std::uint32_t> pivotVertices_;
        int pivotInsert_ = 0;           // position of the added vertex in the last zeroPivotCofacetDense cofacet
        std::uint32_t pivotGroup_ = 0;  // and its group
        std::vector<const std::uint32_t*> rowScratch_;
        std::vector<std::uint64_t> sparseCursor_, sparseBegin_;
        std::vector<std::uint32_t> cobVertices_;  // scratch of pushDenseCoboundary
        std::vector<const std::uint32_t*> cobRows_;
        // Scratch of denseFaceColumns.
        std::vector<std::uint32_t> denseVertices_;
        std::vector<const std::uint32_t*> denseRows_, denseFacetRows_;
        std::vector<std::uint32_t> denseWithout_, denseNew_;
    };

    // -----------------------------------------------------------------------
    // Building the complex from the kept edges, step by step.
    // -----------------------------------------------------------------------

    // Edges sorted by length (with their positions), and the value id of each
    // edge.  Fills c.values and c.groups: a new tie group starts where a
    // length exceeds the previous distinct length by more than kTieEps.
    struct ValueIds {
        std::vector<std::pair<double, std::uint64_t>> byLength;
        BuildArray<std::uint32_t> ofEdge;
    };

    // With `inPlace` the edge list itself is sorted by length (then by end
    // points) instead of a list of (length, position) beside it.
    static ValueIds assignValueIds(Complex& c, std::vector<RawEdge>& edges, unsigned threads, bool inPlace) {
        const std::size_t m = edges.size();
        ValueIds ids;
        if (inPlace) {
            team::sort(edges, threads, [](const RawEdge& x, const RawEdge& y) {
                return x.length < y.length || (x.length == y.length && (x.a < y.a || (x.a == y.a && x.b < y.b)));
            });
        } else {
            ids.byLength.resize(m);
            for (std::size_t i = 0; i < m; ++i) ids.byLength[i] = {edges[i].length, i};
            team::sort(ids.byLength, threads, std::less<>{});
        }
        auto length = [&](std::size_t r) { return inPlace ? edges[r].length : ids.byLength[r].first; };
        std::size_t distinct = 0;
        for (std::size_t r = 0; r < m; ++r)
            if (r == 0 || length(r) != length(r - 1)) ++distinct;
        c.values.reserve(distinct);
        c.groups.reserve(distinct);
        ids.ofEdge.resize(m);
        for (std::size_t r = 0; r < m; ++r) {
            const double len = length(r);
            if (r == 0 || len != length(r - 1)) {
                if (c.values.size() + 1 >= kNoEdge) throw std::length_error("too many distinct edge lengths");
                const bool newGroup = !c.values.empty() && len - c.values.back() > kTieEps;
                c.groups.push_back(c.values.empty() ? 0u : c.groups.back() + (newGroup ? 1u : 0u));
                c.values.push_back(len);
            }
            ids.ofEdge[inPlace ? r : ids.byLength[r].second] = static_cast<std::uint32_t>(c.values.size() - 1);
        }
        return ids;
    }

    // Restores the a-major, b-ascending order of an edge list sorted by
    // length, with the value ids alongside.
    static void restoreEdgeOrder(std::vector<RawEdge>& edges, BuildArray<std::uint32_t>& valueOf) {
        std::vector<std::size_t> perm(edges.size());
        for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = i;
        std::sort(perm.begin(), perm.end(), [&](std::size_t x, std::size_t y) {
            return edges[x].a < edges[y].a || (edges[x].a == edges[y].a && edges[x].b < edges[y].b);
        });
        std::vector<RawEdge> e(edges.size());
        BuildArray<std::uint32_t> v(valueOf.size());
        for (std::size_t i = 0; i < perm.size(); ++i) {
            e[i] = edges[perm[i]];
            v[i] = valueOf[perm[i]];
        }
        edges.swap(e);
        valueOf.swap(v);
    }

    // The rule of the entry points: a dense table when at least a third of
    // all vertex pairs are edges.
    static bool denseFor(std::uint64_t n, std::size_t m, detail::Adjacency adjacency) {
        if (adjacency != detail::Adjacency::Automatic) return adjacency == detail::Adjacency::Dense;
        const long double density = n > 1 ? (2.0L * m) / (static_cast<long double>(n) * (n - 1)) : 0.0L;
        return n >= 2 && density >= 0.33L;
    }

    static std::vector<std::uint64_t> vertexDegrees(std::uint64_t n, const std::vector<RawEdge>& edges) {
        std::vector<std::uint64_t> degree(n, 0);
        for (const RawEdge& e : edges) {
            ++degree[e.a];
            ++degree[e.b];
        }
        return degree;
    }

    // Enclosing radius: a vertex adjacent to all others makes the complex a
    // cone from its longest edge on, and nothing of positive persistence
    // happens beyond it.  Returns the last value id kept: the end of the tie
    // group of the smallest such longest edge (the last value id when no
    // vertex is adjacent to all others).
    static std::uint32_t enclosingCut(const Complex& c, const std::vector<RawEdge>& edges,
                                      const BuildArray<std::uint32_t>& valueOf) {
        const std::uint64_t n = c.n;
        std::uint32_t cut = c.values.empty() ? 0 : static_cast<std::uint32_t>(c.values.size() - 1);
        if (n < 2 || edges.empty()) return cut;
        const std::vector<std::uint64_t> degree = vertexDegrees(n, edges);
        std::vector<std::uint32_t> longest(n, 0);
        for (std::size_t i = 0; i < edges.size(); ++i) {
            longest[edges[i].a] = std::max(longest[edges[i].a], valueOf[i]);
            longest[edges[i].b] = std::max(longest[edges[i].b], valueOf[i]);
        }
        std::uint32_t best = kNoEdge;
        for (std::uint64_t v = 0; v < n; ++v)
            if (degree[v] == n - 1) best = std::min(best, longest[v]);
        if (best == kNoEdge) return cut;
        cut = best;
        while (cut + 1 < c.groups.size() && c.groups[cut + 1] == c.groups[best]) ++cut;
        return cut;
    }

    // c.edgeOrder: the kept edges in filtration order, by value id (a
    // counting sort: no second list of the edges), then inside each tie
    // group by index descending.
    // Without value ids (`valueOf` empty) the edges come sorted by length
    // and take their value ids, and tie groups, in turn (c.groups is not
    // read then).
    static void orderEdges(Complex& c, const std::vector<RawEdge>& edges, const BuildArray<std::uint32_t>& valueOf) {
        if (valueOf.empty()) {
            c.edgeOrder.resize(edges.size());
            std::uint32_t v = 0, group = 0;
            for (std::size_t i = 0; i < edges.size(); ++i) {
                while (c.values[v] != edges[i].length) {
                    ++v;
                    if (c.values[v] - c.values[v - 1] > kTieEps) ++group;
                }
                const std::uint64_t a = edges[i].a, b = edges[i].b;
                c.edgeOrder[i] = Entry{static_cast<Idx>(b * (b - 1) / 2 + a), group, v};
            }
        } else if (edges.size() < (std::uint64_t{1} << 32))
            placeByValue<std::uint32_t>(c, edges, valueOf);
        else
            placeByValue<std::uint64_t>(c, edges, valueOf);
        sortGroupsByIndex(c.edgeOrder);
    }

    // Edges ordered by group: inside each group, by index descending.
    static void sortGroupsByIndex(Entries& order) {
        std::size_t g0 = 0;
        const std::size_t total = order.size();
        for (std::size_t i = 1; i <= total; ++i) {
            if (i < total && order[i].group == order[g0].group) continue;
            if (i - g0 > 1)
                std::sort(order.begin() + static_cast<std::ptrdiff_t>(g0),
                          order.begin() + static_cast<std::ptrdiff_t>(i),
                          [](const Entry& x, const Entry& y) { return x.index > y.index; });
            g0 = i;
        }
    }

    // The kept edges in filtration order (c.edgeOrder as orderEdges made
    // it), read back from the dense table.
    static Entries denseEdgeOrder(const Complex& c) {
        const std::uint64_t n = c.n;
        // Places fit 32 bits: a table of n * n entries has fewer than 2^32 edges.
        std::vector<std::uint32_t> at(c.values.size() + 1, 0);  // first place of each value id
        std::size_t m = 0;
        for (std::uint64_t b = 1; b < n; ++b) {
            const std::uint32_t* row = c.denseRow(static_cast<std::uint32_t>(b));
            for (std::uint64_t a = 0; a < b; ++a)
                if (row[a] != kNoEdge) {
                    ++at[row[a] + 1];
                    ++m;
                }
        }
        for (std::size_t v = 1; v < at.size(); ++v) at[v] += at[v - 1];
        Entries order(m);
        for (std::uint64_t b = 1; b < n; ++b) {
            const std::uint32_t* row = c.denseRow(static_cast<std::uint32_t>(b));
            for (std::uint64_t a = 0; a < b; ++a) {
                const std::uint32_t v = row[a];
                if (v != kNoEdge) order[at[v]++] = Entry{static_cast<Idx>(b * (b - 1) / 2 + a), c.groupOf(v), v};
            }
        }
        std::vector<std::uint32_t>().swap(at);
        sortGroupsByIndex(order);
        return order;
    }

    template <class Count>
    static void placeByValue(Complex& c, const std::vector<RawEdge>& edges, const BuildArray<std::uint32_t>& valueOf) {
        std::vector<Count> at(c.values.size() + 1, 0);  // first place of each value id
        for (const std::uint32_t v : valueOf) ++at[v + 1];
        for (std::size_t v = 1; v < at.size(); ++v) at[v] += at[v - 1];
        c.edgeOrder.resize(edges.size());
        for (std::size_t i = 0; i < edges.size(); ++i) {
            const std::uint64_t a = edges[i].a, b = edges[i].b;
            const std::uint32_t v = valueOf[i];
            c.edgeOrder[at[v]++] = Entry{static_cast<Idx>(b * (b - 1) / 2 + a), c.groups[v], v};
        }
    }

    // Removes the edges beyond the cut (keeping the a-major order) and the
    // value ids above it.
    static void dropEdgesBeyondCut(Complex& c, std::vector<RawEdge>& edges, BuildArray<std::uint32_t>& valueOf,
                                   std::uint32_t cut) {
        if (cut + 1 >= c.values.size()) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < edges.size(); ++i)
            if (valueOf[i] <= cut) {
                edges[kept] = edges[i];
                valueOf[kept] = valueOf[i];
                ++kept;
            }
        edges.resize(kept);
        valueOf.resize(kept);
        c.values.resize(cut + 1);
        c.groups.resize(cut + 1);
    }

    // Binomial table up to the largest vertex count needed: simplices of
    // dimension <= min(max_dim, largest degree) and their cofacets.
    static void buildBinomialTable(Complex& c, std::int32_t max_dim, std::uint64_t maxDegree) {
        const std::uint64_t dimCap =
            std::min<std::uint64_t>(max_dim < 0 ? 0 : static_cast<std::uint64_t>(max_dim), maxDegree);
        c.maxVertices = static_cast<int>(std::max<std::uint64_t>(dimCap + 2, 2));
        const std::size_t rows = static_cast<std::size_t>(c.n) + 1;
        const std::size_t K = static_cast<std::size_t>(c.maxVertices) + 1;
        c.binomials.assign(rows * K, 0);
        bool overflow = false;
        for (std::size_t x = 0; x < rows; ++x) c.binomials[x] = 1;
        for (std::size_t k = 1; k < K; ++k)
            for (std::size_t x = 1; x < rows; ++x) {
                const Idx a = c.binomials[(k - 1) * rows + (x - 1)], b = c.binomials[k * rows + (x - 1)];
                Idx s;
                if (__builtin_add_overflow(a, b, &s) || s == kNoIndex) {
                    overflow = true;
                    s = kNoIndex;
                }
                c.binomials[k * rows + x] = s;
            }
        if (overflow) throw std::length_error("simplex indices of this vertex count and dimension exceed 128 bits");
    }

    // Dense table when at least a third of all vertex pairs are edges,
    // sorted CSR otherwise.  Edges come a-major, b ascending (restored
    // first when they were sorted by length), so every CSR row fills in
    // ascending order.
    static void buildAdjacency(Complex& c, std::vector<RawEdge>& edges, BuildArray<std::uint32_t>& valueOf,
                               const std::vector<std::uint64_t>& degree, detail::Adjacency adjacency,
                               bool sortedByLength) {
        const std::uint64_t n = c.n;
        const std::size_t m = edges.size();
        c.dense = denseFor(n, m, adjacency);
        if (c.dense) {
            // The edge list is no longer needed: the table is filled from
            // the ordered edges, so the two never coexist with it.
            std::vector<RawEdge>().swap(edges);
            BuildArray<std::uint32_t>().swap(valueOf);
            c.valueTable.assign(static_cast<std::size_t>(n) * n, kNoEdge);
            for (const Entry& e : c.edgeOrder) {
                const auto [a, b] = Complex::edgeEnds(e.index);
                c.valueTable[static_cast<std::size_t>(a) * n + b] = e.value;
                c.valueTable[static_cast<std::size_t>(b) * n + a] = e.value;
            }
            // The value ids that continue a group, by the rule of
            // assignValueIds, unless every value is a group of its own.
            if (!c.values.empty() && c.maxGroup + std::size_t{1} != c.values.size()) {
                const std::size_t words = (c.values.size() + 63) / 64;
                c.mergedBits.assign(words, 0);
                c.mergedBefore.assign(words, 0);
                for (std::size_t v = 1; v < c.values.size(); ++v)
                    if (!(c.values[v] - c.values[v - 1] > kTieEps))
                        c.mergedBits[v >> 6] |= std::uint64_t{1} << (v & 63);
                for (std::size_t w = 1; w < words; ++w)
                    c.mergedBefore[w] =
                        c.mergedBefore[w - 1] + static_cast<std::uint32_t>(__builtin_popcountll(c.mergedBits[w - 1]));
            }
            return;
        }
        if (sortedByLength) restoreEdgeOrder(edges, valueOf);
        c.rowStart.assign(n + 1, 0);
        for (std::uint64_t v = 0; v < n; ++v) c.rowStart[v + 1] = c.rowStart[v] + degree[v];
        c.neighbours.resize(2 * m);
        c.neighbourWords.resize(2 * m);
        std::vector<std::uint64_t> fill(c.rowStart.begin(), c.rowStart.end() - 1);
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t a = edges[i].a, b = edges[i].b;
            c.neighbours[fill[a]] = b;
            c.neighbourWords[fill[a]++] = c.word(valueOf[i]);
            c.neighbours[fill[b]] = a;
            c.neighbourWords[fill[b]++] = c.word(valueOf[i]);
        }
    }

    // The complex of the kept edges, listed with a ascending and, for equal
    // a, b ascending.
    static void buildComplex(Complex& c, std::uint64_t n, std::vector<RawEdge>& edges, std::int32_t max_dim,
                             detail::Adjacency adjacency, unsigned threads) {
        c.n = n;
        // A graph that will surely be held as a table needs its edges in no
        // particular order: they are sorted by length where they lie.
        const bool inPlace = denseFor(n, edges.size(), adjacency);
        ValueIds ids = assignValueIds(c, edges, threads, inPlace);
        const std::uint32_t cut = enclosingCut(c, edges, ids.ofEdge);
        std::vector<std::pair<double, std::uint64_t>>().swap(ids.byLength);
        dropEdgesBeyondCut(c, edges, ids.ofEdge, cut);
        const std::vector<std::uint64_t> degree = vertexDegrees(n, edges);
        const std::uint64_t maxDegree = degree.empty() ? 0 : *std::max_element(degree.begin(), degree.end());
        c.maxDegree = maxDegree;
        buildBinomialTable(c, max_dim, maxDegree);
        c.maxGroup = c.groups.empty() ? 0 : c.groups.back();
        if (inPlace && denseFor(n, edges.size(), adjacency)) {
            BuildArray<std::uint32_t>().swap(ids.ofEdge);
            BuildArray<std::uint32_t>().swap(c.groups);
        }
        orderEdges(c, edges, ids.ofEdge);
        buildAdjacency(c, edges, ids.ofEdge, degree, adjacency, inPlace);
        BuildArray<std::uint32_t>().swap(c.groups);  // every edge carries its group from here on
    }

    static CohomologyResult run(std::uint64_t n, std::int32_t max_dim, std::vector<RawEdge>& edges,
                                detail::Adjacency adjacency, Threads threads) {
        CohomologyResult out;
        if (max_dim >= 0) out.betti_numbers.assign(static_cast<std::size_t>(max_dim) + 1, 0);
        if (n > 0) {
            Complex c;
            buildComplex(c, n, edges, max_dim, adjacency, threads.limit);
            std::vector<RawEdge>().swap(edges);
            if (c.dense)
                Engine<true>(c, out, threads).run(c, max_dim);
            else
                Engine<false>(c, out, threads).run(c, max_dim);
        }
        for (const kelvo::Pair& p : out.pairs)
            if (std::isinf(p.death) && p.dimension >= 0 && p.dimension <= max_dim)
                ++out.betti_numbers[static_cast<std::size_t>(p.dimension)];
        return out;
    }
};

// 64-bit simplex indices when every binomial C(x, j), x <= n, j <= the
// largest vertex count needed, fits below the sentinel; 128-bit otherwise.
CohomologyResult run(std::uint64_t n, std::int32_t max_dim, std::vector<RawEdge>& edges, std::uint64_t threads,
                     detail::Adjacency adjacency = detail::Adjacency::Automatic, bool everyStep = false) {
    // The tests' full-team switch makes every step take its team.
    const Threads cap{team::limit(threads), everyStep || kelvo::core::full_teams()};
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
    if (fits) return Impl<std::uint64_t>::run(n, max_dim, edges, adjacency, cap);
    return Impl<unsigned __int128>::run(n, max_dim, edges, adjacency, cap);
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
                if (static_cast<std::uint64_t>(u) > v)
                    pairsAB.emplace_back(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(u));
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
    return run(un, max_dim, edges, 0);
}

namespace {

// The kept edges {v < u} of a checked CSR graph, a-major, b ascending.
std::vector<RawEdge> csrEdges(const CohomologyGraph& g, double radius) {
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
            if (q >= g.offsets[u + 1] || g.neighbors[q] != v || !(g.lengths[q] == g.lengths[p]))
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
    return edges;
}

}  // namespace

CohomologyResult computeExactCohomologyZ2Fast(const CohomologyGraph& g, std::int32_t max_dim, double radius) {
    return computeExactCohomologyZ2Fast(g, max_dim, radius, 0);
}

CohomologyResult computeExactCohomologyZ2Fast(const CohomologyGraph& g, std::int32_t max_dim, double radius,
                                              std::uint64_t threads) {
    std::vector<RawEdge> edges = csrEdges(g, radius);
    return run(g.n, max_dim, edges, threads);
}

CohomologyResult computeExactCohomologyZ2Fast(std::uint64_t n, std::vector<RadiusEdge>&& edges, std::int32_t max_dim,
                                              double radius, std::uint64_t threads) {
    if (n >= kNoEdge) throw std::length_error("vertex count exceeds 2^32 - 2");
    std::vector<RawEdge> kept = std::move(edges);
    std::size_t m = 0;
    std::uint64_t prev = 0;  // (a << 32 | b) + 1 of the previous edge
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const RawEdge e = kept[i];
        const std::uint64_t key = ((static_cast<std::uint64_t>(e.a) << 32) | e.b) + 1;
        if (e.a >= e.b || e.b >= n || key <= prev)
            throw std::invalid_argument("edges must satisfy a < b < n, ordered by a, then b, each once");
        prev = key;
        if (!(e.length <= radius)) continue;
        checkLength(e.length);
        kept[m++] = e;
    }
    kept.resize(m);
    return run(n, max_dim, kept, threads);
}

namespace detail {

CohomologyResult computeCohomologyWithAdjacency(const CohomologyGraph& g, std::int32_t max_dim, double radius,
                                                Adjacency adjacency, std::uint64_t threads, Team team) {
    std::vector<RawEdge> edges = csrEdges(g, radius);
    return run(g.n, max_dim, edges, threads, adjacency, team == Team::EveryStep);
}

}  // namespace detail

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
        if (p % 3 == 0)
            p /= 3;
        else if (q % 3 == 0)
            q /= 3;
        else
            r /= 3;
        if (p % 2 == 0)
            p /= 2;
        else if (q % 2 == 0)
            q /= 2;
        else
            r /= 2;
        idx += p * q * r;
    }
    return idx;
}

}  // namespace kelvo::persistence
