// k-d tree search for the k nearest neighbours.
//
// The tree is built once per call over a copy of the reference points
// (coordinates and original index side by side), reordered so that every
// node covers a contiguous range.  A node splits its range near the middle
// position along the coordinate of its widest extent (see Tree::split); the
// tree has a fixed depth, so its nodes are numbered implicitly (children of
// i are 2i + 1 and 2i + 2).  Each node keeps the tight bounding box of its
// points, their smallest original index and its split position.  A node
// whose points all coincide is not split further: its range is sorted by
// index and searched as one leaf.  Memory beyond input and output: the copy,
// O(n / leaf) nodes and one row of k entries per thread.
//
// Exactness.  A row keeps the k first candidates met so far in the
// candidate order (distance, then index), sorted (short rows) or in a
// max-heap; its worst entry w only improves.  A candidate is measured with the metric's own
// per-pair function (query row first), so its distance is the exhaustive
// search's.  A box is skipped only when no point in it can precede w:
//  * the box key sums, in the order and with the operations of the metric's
//    per-pair sum, the per-coordinate gaps between the query and the box
//    (0 inside).  Each gap is at most the rounded difference to any point of
//    the box, and rounding is monotone in each operand, so the key never
//    exceeds the sum of any point in the box -- exactly, with no margin;
//  * the box is skipped when the root of its key is above w's distance, or
//    equal to it while the box's smallest index is not below w's index (a
//    point at w's distance enters only with a smaller index).
// The same tests filter the points of a leaf before their root is taken.
// Rows are independent, so the result does not depend on the thread count
// or on the order in which rows are searched.
//
// Duplicates.  A leaf of coincident points is sorted by index and all its
// points are at one distance from the query: the scan stops at the first
// point that does not enter, so a cloud of copies of a few points costs
// O(k) per row and node of copies instead of a scan of every copy.
#include "distance/knn_tree.hpp"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/parallel/parallel_trap.hpp"
#include "core/parallel/quiet_wait.hpp"
#include "distance/distance_checks.hpp"
#include "distance/work_estimate.hpp"

namespace kelvo::algorithms {

namespace {

// Leaf size by dimension: wider leaves where boxes prune less.
constexpr std::size_t default_leaf(std::size_t dim) { return dim <= 3 ? 16 : dim <= 5 ? 32 : 64; }
// Points of a leaf measured per pass (leaves may exceed their nominal size
// when splits move off the middle).
constexpr std::size_t kScanChunk = 256;
// Rows up to this length are kept sorted by insertion, longer ones in a heap.
constexpr std::size_t kSortedRowMax = 32;
// Ranges at least this long hand their left half to a task of its own, so
// that the team builds the tree together before it searches.
constexpr std::size_t kBuildTaskMin = std::size_t(1) << 11;
// Rows searched per loop iteration.
constexpr std::size_t kRowBlock = 64;
constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();

template <typename T, std::size_t D>
struct Point {
    T x[D];
    std::size_t index;
};

template <typename T, std::size_t D>
struct Node {
    T lo[D];
    T hi[D];
    std::size_t min_index;
    std::size_t split;  // first position of the right child
};

template <typename T>
struct Candidate {
    T distance;
    T key;  // the filtered value: the squared sum for Euclidean, the distance for Manhattan
    std::size_t index;
};

struct Precedes {
    template <typename T>
    bool operator()(const Candidate<T>& x, const Candidate<T>& y) const noexcept {
        return x.distance < y.distance || (x.distance == y.distance && x.index < y.index);
    }
};

/// The metric's sum for a pair and its distance from that sum.  key() runs
/// the metric's own per-pair sum; gap_term() is the same summand for a
/// non-negative coordinate gap.
template <typename T, bool Manhattan>
struct Sum;

template <typename T>
struct Sum<T, false> {
    static T key(const T* q, const T* p, std::size_t dim) { return squared_euclidean_sum(q, p, dim); }
    static T gap_term(T g) { return g * g; }
    static T distance(T key) { return check_distance_result("euclidean distance", std::sqrt(key)); }
    /// The root of a box key (no check: keys of validated rows are finite).
    static T root(T key) { return std::sqrt(key); }
    /// A key above this one has a root above d.
    static T limit(T d, T /*key*/) { return squared_key_limit(d); }
};

template <typename T>
struct Sum<T, true> {
    static T key(const T* q, const T* p, std::size_t dim) { return manhattan_distance(q, p, dim); }
    static T gap_term(T g) { return g; }
    static T distance(T key) { return key; }
    static T root(T key) { return key; }
    static T limit(T /*d*/, T key) { return key; }
};

template <typename T, std::size_t D>
class Tree {
public:
    Tree(const T* rows, std::size_t n, std::size_t leaf) : n_(n) {
        std::size_t size = n;
        while (size > leaf) {
            size = (size + 1) / 2;
            ++levels_;
        }
        const std::size_t count = (std::size_t(2) << levels_) - 1;
        first_leaf_ = (std::size_t(1) << levels_) - 1;
        nodes_.resize(count);
        single_.assign(count, 0);
        points_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::copy(rows + i * D, rows + (i + 1) * D, points_[i].x);
            points_[i].index = i;
        }
    }

    /// Builds the subtree of node id over [b, e); ranges of kBuildTaskMin
    /// points or more hand their left half to an OpenMP task.
    void build(std::size_t id, std::size_t b, std::size_t e, core::ParallelTrap& trap) {
        while (b < e) {
            Node<T, D>& node = nodes_[id];
            std::size_t min_index = kNoIndex;
            for (std::size_t d = 0; d < D; ++d) {
                node.lo[d] = points_[b].x[d];
                node.hi[d] = points_[b].x[d];
            }
            for (std::size_t i = b; i < e; ++i) {
                const Point<T, D>& p = points_[i];
                for (std::size_t d = 0; d < D; ++d) {
                    node.lo[d] = std::min(node.lo[d], p.x[d]);
                    node.hi[d] = std::max(node.hi[d], p.x[d]);
                }
                min_index = std::min(min_index, p.index);
            }
            node.min_index = min_index;
            std::size_t axis = 0;
            T widest = T(0);
            for (std::size_t d = 0; d < D; ++d) {
                const T extent = node.hi[d] - node.lo[d];
                if (extent > widest) {
                    widest = extent;
                    axis = d;
                }
            }
            if (!(widest > T(0))) {
                single_[id] = 1;
                const auto by_index = [](const Point<T, D>& x, const Point<T, D>& y) { return x.index < y.index; };
                if (!std::is_sorted(points_.begin() + b, points_.begin() + e, by_index)) {
                    std::sort(points_.begin() + b, points_.begin() + e, by_index);
                }
                return;
            }
            if (id >= first_leaf_) {
                return;
            }
            const std::size_t m = split(b, e, axis);
            node.split = m;
            if (e - b >= kBuildTaskMin) {
                const std::size_t left = 2 * id + 1;
#pragma omp task firstprivate(left, b, m) shared(trap)
                trap.run([&] { build(left, b, m, trap); });
            } else {
                build(2 * id + 1, b, m, trap);
            }
            id = 2 * id + 2;
            b = m;
        }
    }

    /// Orders [b, e) around the median along axis and returns where the
    /// right child starts: the middle, or the nearer end of the run of
    /// points that share the median's coordinate when that end is at most
    /// an eighth of the range away.  Children then never share that
    /// coordinate (on lattices their boxes would touch and both be opened).
    std::size_t split(std::size_t b, std::size_t e, std::size_t axis) {
        const std::size_t mid = b + (e - b) / 2;
        const auto first = points_.begin();
        std::nth_element(first + b, first + mid, first + e,
                         [axis](const Point<T, D>& x, const Point<T, D>& y) { return x.x[axis] < y.x[axis]; });
        const T v = points_[mid].x[axis];
        const std::size_t lo = static_cast<std::size_t>(
            std::partition(first + b, first + mid, [axis, v](const Point<T, D>& p) { return p.x[axis] < v; }) - first);
        const std::size_t hi = static_cast<std::size_t>(
            std::partition(first + mid, first + e, [axis, v](const Point<T, D>& p) { return p.x[axis] == v; }) - first);
        const std::size_t slack = (e - b) / 8;
        const bool lo_ok = lo > b && mid - lo <= slack;
        const bool hi_ok = hi < e && hi - mid <= slack;
        if (lo_ok && (!hi_ok || mid - lo <= hi - mid)) {
            return lo;
        }
        return hi_ok ? hi : mid;
    }

    std::size_t size() const { return n_; }
    const Point<T, D>& point(std::size_t pos) const { return points_[pos]; }

private:
    template <typename, std::size_t, bool>
    friend class Searcher;

    std::size_t n_;
    std::size_t levels_ = 0;
    std::size_t first_leaf_ = 0;
    std::vector<Point<T, D>> points_;
    std::vector<Node<T, D>> nodes_;
    std::vector<unsigned char> single_;  // 1: the node's points coincide, searched as one leaf
};

/// One thread's search: the heap of the current row and its worst entry.
template <typename T, std::size_t D, bool Manhattan>
class Searcher {
    using S = Sum<T, Manhattan>;

public:
    Searcher(const Tree<T, D>& tree, std::size_t k) : tree_(tree), k_(k), sorted_(k <= kSortedRowMax), heap_(k) {}

    /// Searches row `query` (skipping the point of index `self`, kNoIndex
    /// for none) and writes its k entries in ascending candidate order.
    void run(const T* query, std::size_t self, T* out_dist, std::size_t* out_idx) {
        q_ = query;
        self_ = self;
        size_ = 0;
        worst_limit_ = std::numeric_limits<T>::infinity();
        visit(0, 0, tree_.size());
        if (!sorted_) {
            std::sort_heap(heap_.begin(), heap_.end(), Precedes{});
        }
        for (std::size_t r = 0; r < k_; ++r) {
            out_dist[r] = heap_[r].distance;
            out_idx[r] = heap_[r].index;
        }
    }

private:
    void visit(std::size_t id, std::size_t b, std::size_t e) {
        if (b == e) {
            return;
        }
        if (tree_.single_[id]) {
            scan_coincident(b, e);
            return;
        }
        if (id >= tree_.first_leaf_) {
            scan_leaf(b, e);
            return;
        }
        const std::size_t m = tree_.nodes_[id].split;
        const std::size_t left = 2 * id + 1;
        const std::size_t right = left + 1;
        const T key_left = box_key(tree_.nodes_[left]);
        const T key_right = box_key(tree_.nodes_[right]);
        // Nearer box first; of two at the same bound, the one that may hold
        // smaller indices (they win ties).
        if (key_right < key_left ||
            (key_right == key_left && tree_.nodes_[right].min_index < tree_.nodes_[left].min_index)) {
            if (open(key_right, right)) visit(right, m, e);
            if (open(key_left, left)) visit(left, b, m);
        } else {
            if (open(key_left, left)) visit(left, b, m);
            if (open(key_right, right)) visit(right, m, e);
        }
    }

    /// Lower bound of the key of every point in the box (see the top).  The
    /// gap is lo - q below the box, q - hi above it (the other difference is
    /// then negative) and 0 inside, where both differences are <= 0.
    T box_key(const Node<T, D>& node) const {
        T s = T(0);
        for (std::size_t d = 0; d < D; ++d) {
            const T gap = std::max(T(0), std::max(node.lo[d] - q_[d], q_[d] - node.hi[d]));
            s = s + S::gap_term(gap);
        }
        return s;
    }

    /// False when no point of node id (box key `key`) can precede the worst
    /// entry of a full heap.
    bool open(T key, std::size_t id) const {
        if (size_ < k_ || key < worst_key_) {
            return true;
        }
        if (key > worst_limit_) {
            return false;
        }
        // key >= worst_key_: the root is at least the worst distance; the
        // box is open only at that distance, to smaller indices.
        if (tree_.nodes_[id].min_index >= worst_.index) {
            return false;
        }
        return key == worst_key_ || S::root(key) == worst_.distance;
    }

    /// Measures every point of a leaf, then offers those whose key passes
    /// the limit (every key while the heap is not full).
    void scan_leaf(std::size_t b, std::size_t e) {
        T keys[kScanChunk];
        for (std::size_t c = b; c < e; c += kScanChunk) {
            const Point<T, D>* pts = tree_.points_.data() + c;
            const std::size_t count = std::min(kScanChunk, e - c);
            for (std::size_t i = 0; i < count; ++i) {
                keys[i] = S::key(q_, pts[i].x, D);
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (keys[i] <= worst_limit_) {
                    offer(keys[i], pts[i].index);
                }
            }
        }
    }

    void offer(T key, std::size_t index) {
        if (index == self_) {
            return;
        }
        if (size_ < k_) {
            push({S::distance(key), key, index});
        } else if (key < worst_key_) {
            const Candidate<T> c{S::distance(key), key, index};
            if (Precedes{}(c, worst_)) {
                replace(c);
            }
        } else if (index < worst_.index) {
            // At the worst distance (equal keys have equal roots), a smaller
            // index enters.
            const T d = key == worst_key_ ? worst_.distance : S::distance(key);
            if (d == worst_.distance) {
                replace({d, key, index});
            }
        }
    }

    /// A leaf of coincident points sorted by index: one distance for all.
    void scan_coincident(std::size_t b, std::size_t e) {
        const T key = S::key(q_, tree_.points_[b].x, D);
        const T dist = S::distance(key);
        for (std::size_t i = b; i < e; ++i) {
            const std::size_t index = tree_.points_[i].index;
            if (index == self_) {
                continue;
            }
            const Candidate<T> c{dist, key, index};
            if (size_ < k_) {
                push(c);
            } else if (Precedes{}(c, worst_)) {
                replace(c);
            } else {
                return;  // every later point has a larger index at the same distance
            }
        }
    }

    /// Short rows stay sorted (insertion), long ones are a max-heap.
    void push(const Candidate<T>& c) {
        if (sorted_) {
            insert(c, size_++);
        } else {
            heap_[size_++] = c;
            std::push_heap(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(size_), Precedes{});
        }
        if (size_ == k_) {
            update_worst();
        }
    }

    void replace(const Candidate<T>& c) {
        if (sorted_) {
            insert(c, k_ - 1);
        } else {
            std::pop_heap(heap_.begin(), heap_.end(), Precedes{});
            heap_.back() = c;
            std::push_heap(heap_.begin(), heap_.end(), Precedes{});
        }
        update_worst();
    }

    /// Puts c into the sorted entries [0, pos), dropping entry pos.
    void insert(const Candidate<T>& c, std::size_t pos) {
        while (pos > 0 && Precedes{}(c, heap_[pos - 1])) {
            heap_[pos] = heap_[pos - 1];
            --pos;
        }
        heap_[pos] = c;
    }

    void update_worst() {
        worst_ = sorted_ ? heap_[k_ - 1] : heap_.front();
        worst_key_ = worst_.key;
        worst_limit_ = S::limit(worst_.distance, worst_.key);
    }

    const Tree<T, D>& tree_;
    std::size_t k_;
    bool sorted_;
    std::vector<Candidate<T>> heap_;
    std::size_t size_ = 0;
    const T* q_ = nullptr;
    std::size_t self_ = kNoIndex;
    Candidate<T> worst_{};
    T worst_key_ = T(0);
    T worst_limit_ = T(0);  // +inf while the heap is not full
};

template <typename T, std::size_t D, bool Manhattan>
void search_with(const T* reference, std::size_t n_ref, const T* queries, std::size_t n_query, std::size_t k,
                 bool use_openmp, T* out_dist, std::size_t* out_idx, std::size_t leaf) {
    Tree<T, D> tree(reference, n_ref, leaf);
    const bool self = queries == nullptr;
    const std::size_t rows = self ? n_ref : n_query;
    const std::size_t blocks = (rows + kRowBlock - 1) / kRowBlock;
    // The team builds the tree (about 10 ns per point and level) and then
    // searches the rows.
    const double build_ns = 10.0 * detail::as_double(n_ref) * detail::as_double(std::bit_width(n_ref));
    const double search_ns = detail::as_double(rows) * detail::tree_row_ns(D, k);
    const core::OmpRegion region = detail::team_for(use_openmp, build_ns + search_ns, blocks);
    core::ParallelTrap trap;
    core::QuietEnd end;
#pragma omp parallel if (use_openmp) num_threads(region.team())
    {
        region.enter();
        // Every thread takes its row memory first, so that the barrier
        // closing the single construct also puts every allocation before
        // the first stored row (a failure leaves the output untouched).
        std::vector<Searcher<T, D, Manhattan>> searcher;
        trap.run([&] { searcher.emplace_back(tree, k); });
#pragma omp single
        trap.run([&] { tree.build(0, 0, n_ref, trap); });
        // The barrier closing the single construct waits for the build tasks.
#pragma omp for schedule(nonmonotonic : dynamic, 1) nowait
        for (std::size_t blk = 0; blk < blocks; ++blk) {
            trap.run([&] {
                const std::size_t r1 = std::min(rows, (blk + 1) * kRowBlock);
                for (std::size_t r = blk * kRowBlock; r < r1; ++r) {
                    // The self-search takes its rows in tree order: neighbouring
                    // rows then visit the same nodes.
                    const T* query = self ? tree.point(r).x : queries + r * D;
                    const std::size_t row = self ? tree.point(r).index : r;
                    searcher.front().run(query, self ? row : kNoIndex, out_dist + row * k, out_idx + row * k);
                }
            });
        }
        end.finish();
    }
    trap.rethrow();
}

template <typename T, std::size_t D>
void search_dim(const T* reference, std::size_t n_ref, const T* queries, std::size_t n_query, Metric metric,
                std::size_t k, bool use_openmp, T* out_dist, std::size_t* out_idx, std::size_t leaf) {
    if (metric == Metric::MANHATTAN) {
        search_with<T, D, true>(reference, n_ref, queries, n_query, k, use_openmp, out_dist, out_idx, leaf);
    } else {
        search_with<T, D, false>(reference, n_ref, queries, n_query, k, use_openmp, out_dist, out_idx, leaf);
    }
}

}  // namespace

template <typename T>
bool knn_tree_pays(Metric metric, std::size_t dim, std::size_t n_ref, std::size_t n_query, std::size_t k_eff) noexcept {
    if (metric != Metric::EUCLIDEAN && metric != Metric::MANHATTAN) {
        return false;
    }
    if (dim == 0 || dim > kKnnTreeMaxDim) {
        return false;
    }
    // Smallest reference sets at which the tree beats the exhaustive search
    // on uniform points (the tree's worst case), measured on one thread.  The
    // Euclidean float and double searches of higher dimensions skip most
    // pairs by an estimate, so there the tree pays only on larger clouds.
    constexpr std::size_t kMinPoints[kKnnTreeMaxDim + 1] = {0, 256, 256, 256, 256, 2048, 2048, 8192, 32768};
    std::size_t min_points = kMinPoints[dim];
    if (metric == Metric::EUCLIDEAN && std::is_same_v<T, double>) {
        min_points = dim == 7 ? 24576 : dim == 8 ? 57344 : min_points;
    } else if (metric == Metric::EUCLIDEAN && std::is_same_v<T, float>) {
        min_points = dim == 7 ? 49152 : dim == 8 ? 139264 : min_points;
    }
    if (n_ref < min_points || k_eff > n_ref / 4) {
        return false;
    }
    // Building the tree costs about as much as 16 log2(n_ref) exhaustive rows.
    return n_query >= 16 * static_cast<std::size_t>(std::bit_width(n_ref));
}

template bool knn_tree_pays<float>(Metric, std::size_t, std::size_t, std::size_t, std::size_t) noexcept;
template bool knn_tree_pays<double>(Metric, std::size_t, std::size_t, std::size_t, std::size_t) noexcept;
template bool knn_tree_pays<long double>(Metric, std::size_t, std::size_t, std::size_t, std::size_t) noexcept;

template <typename T>
void knn_tree_search(const T* reference, std::size_t n_ref, const T* queries, std::size_t n_query, std::size_t dim,
                     Metric metric, std::size_t k_eff, bool use_openmp, T* out_dist, std::size_t* out_idx,
                     std::size_t leaf_size) {
    const std::size_t leaf = leaf_size == 0 ? default_leaf(dim) : leaf_size;
    switch (dim) {
#define KELVO_TREE_DIM(D)                                                                                         \
    case D:                                                                                                       \
        search_dim<T, D>(reference, n_ref, queries, n_query, metric, k_eff, use_openmp, out_dist, out_idx, leaf); \
        return;
        KELVO_TREE_DIM(1)
        KELVO_TREE_DIM(2)
        KELVO_TREE_DIM(3)
        KELVO_TREE_DIM(4)
        KELVO_TREE_DIM(5)
        KELVO_TREE_DIM(6)
        KELVO_TREE_DIM(7)
        KELVO_TREE_DIM(8)
#undef KELVO_TREE_DIM
        default:
            throw std::invalid_argument("k-d tree search dimension out of range");
    }
}

template void knn_tree_search<float>(const float*, std::size_t, const float*, std::size_t, std::size_t, Metric,
                                     std::size_t, bool, float*, std::size_t*, std::size_t);
template void knn_tree_search<double>(const double*, std::size_t, const double*, std::size_t, std::size_t, Metric,
                                      std::size_t, bool, double*, std::size_t*, std::size_t);
template void knn_tree_search<long double>(const long double*, std::size_t, const long double*, std::size_t,
                                           std::size_t, Metric, std::size_t, bool, long double*, std::size_t*,
                                           std::size_t);

}  // namespace kelvo::algorithms
