// Dense distance matrices: every path equals the naive per-pair formulas bit
// for bit, for float, double and long double, on one or several threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel/team_size.hpp"
#include "distance/dense_kernels.hpp"
#include "distance/distance_matrix.hpp"
#include "reference.hpp"

using kelvo::algorithms::DistanceMatrixComputer;

namespace {

template <typename T>
using Metric = typename DistanceMatrixComputer<T>::Config::Metric;

template <typename T>
DistanceMatrixComputer<T> make(Metric<T> metric, bool use_openmp = true, bool use_simd = true, std::size_t block = 64) {
    typename DistanceMatrixComputer<T>::Config c;
    c.metric = metric;
    c.use_openmp = use_openmp;
    c.use_simd = use_simd;
    c.block_size = block;
    return DistanceMatrixComputer<T>(c);
}

/// The per-pair distance for this precision and metric code, from the reference
/// formulas of distance/reference.hpp.
template <typename T>
T expected_pair(int metric, const T* a, const T* b, std::size_t dim) {
    // long double has its own reference formulas, selected by this flag.
    constexpr bool ld = std::is_same_v<T, long double>;
    switch (metric) {
        case 1:
            // The last argument is the chunk length of the Manhattan sum: 64 / 4 = 16 components
            // for float, 64 / 8 = 8 for double, and 0 for long double, which keeps one running
            // sum.
            return ref::manhattan(a, b, dim, ld ? 0 : 64 / sizeof(T));
        case 2:
            // For long double, cosine comes from the raw sums. For float and double, it comes from
            // precomputed norms.
            return ld ? ref::cosine_sums(a, b, dim) : ref::cosine_norms(a, b, dim);
        case 3:
            return ref::chebyshev(a, b, dim);
        // Metric 0 and any code not listed, such as the 7 used below, get the Euclidean reference,
        // so the computer must treat such a code as Euclidean too.
        default:
            return ref::euclidean(a, b, dim);
    }
}

/// Full matrix: upper triangle by the pair formula, mirrored; the diagonal is
/// 0 unless `diagonal_computed`, in which case it is d(i, i).
template <typename T>
std::vector<T> expected_square(int metric, const std::vector<T>& pts, std::size_t n, std::size_t dim,
                               bool diagonal_computed) {
    // The matrix is zero-filled so that the skipped diagonal reads as 0.
    std::vector<T> out(n * n, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        // Each pair is computed once and mirrored, so both entries carry identical bits. The
        // computer's matrix must be symmetric to the bit to match.
        for (std::size_t j = i; j < n; ++j) {
            if (j == i && !diagonal_computed) {
                continue;
            }
            const T v = expected_pair<T>(metric, pts.data() + i * dim, pts.data() + j * dim, dim);
            out[i * n + j] = v;
            out[j * n + i] = v;
        }
    }
    return out;
}

/// Runs fill(out) on `size` NaN entries followed by a canary and returns
/// the entries; fails the test if the canary changed.
template <typename T, typename Fill>
std::vector<T> into_garbage(std::size_t size, Fill fill) {
    // -7.25 is exact in every precision, so comparing its bits is reliable.
    const T canary = T(-7.25);
    // Every entry starts as NaN, so any entry the fill does not write stays NaN and differs from
    // the expected value.
    std::vector<T> buf(size + 1, std::numeric_limits<T>::quiet_NaN());
    buf[size] = canary;
    fill(buf.data());
    EXPECT_TRUE(ref::same_bits(buf[size], canary)) << "written past the end";
    // Dropping the canary leaves exactly size entries for comparison.
    buf.pop_back();
    return buf;
}

template <typename T>
class DenseTyped : public ::testing::Test {};
using Precisions = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(DenseTyped, Precisions);

struct Shape {
    std::size_t n;
    std::size_t dim;
};
// The shapes cover zero points, one point, zero dimensions, sizes on both sides of the default
// block of 64, and one large case of 600 points.
const Shape kShapes[] = {{0, 3},   {1, 4},  {2, 0},   {5, 1},   {7, 3},    {33, 16},
                         {64, 17}, {70, 8}, {97, 33}, {130, 5}, {150, 26}, {600, 40}};
const int kThreads[] = {1, 4};

TYPED_TEST(DenseTyped, EveryPathMatchesThePairFormulasBitForBit) {
    using T = TypeParam;
    // The thread count is changed inside the loop and restored at the end of the test, so later
    // tests see the original setting.
    const int saved = omp_get_max_threads();
    const kelvo::core::FullTeams full_teams;  // small inputs run on the teams set below
    for (const Shape& s : kShapes) {
        // Long double stops at 70 points to keep the run time down.
        if (std::is_same_v<T, long double> && s.n > 70) {
            continue;  // plain loops: the smaller shapes cover every branch
        }
        // The seed depends on both n and dim, so each shape gets its own point cloud.
        const std::vector<T> pts = ref::cloud<T>(s.n, s.dim, 17 + s.n * 31 + s.dim);
        const std::span<const T> view(pts);
        for (int metric : {0, 1, 2, 3, 7}) {
            const auto m = static_cast<Metric<T>>(metric);
            // The default compute leaves the diagonal at 0 instead of computing d(i, i).
            const std::vector<T> full = expected_square<T>(metric, pts, s.n, s.dim, false);
            for (int threads : kThreads) {
                omp_set_num_threads(threads);
                SCOPED_TRACE("n=" + std::to_string(s.n) + " dim=" + std::to_string(s.dim) +
                             " metric=" + std::to_string(metric) + " threads=" + std::to_string(threads));
                // first_difference returns -1 when no entry differs.
                EXPECT_EQ(ref::first_difference(make<T>(m).compute(view, s.n, s.dim), full), -1);
                EXPECT_EQ(ref::first_difference(make<T>(m, false).compute(view, s.n, s.dim), full), -1);
                // Into caller memory holding garbage (NaN), with a canary
                // after the end: every entry is overwritten, nothing past it.
                EXPECT_EQ(
                    ref::first_difference(
                        into_garbage<T>(s.n * s.n, [&](T* out) { make<T>(m).compute_into(view, s.n, s.dim, out); }),
                        full),
                    -1);
                // Cross matrix: the first half of the points against all of them.
                const std::size_t na = s.n / 2;
                // The first set is a prefix of the same points, so its rows equal the first na
                // rows of the full matrix.
                const std::span<const T> a(pts.data(), na * s.dim);
                std::vector<T> cross(na * s.n);
                for (std::size_t i = 0; i < na; ++i) {
                    for (std::size_t j = 0; j < s.n; ++j) {
                        cross[i * s.n + j] =
                            expected_pair<T>(metric, pts.data() + i * s.dim, pts.data() + j * s.dim, s.dim);
                    }
                }
                EXPECT_EQ(ref::first_difference(make<T>(m).compute_pairwise(a, na, view, s.n, s.dim), cross), -1);
                EXPECT_EQ(
                    ref::first_difference(
                        into_garbage<T>(
                            na * s.n, [&](T* out) { make<T>(m).compute_pairwise_into(a, na, view, s.n, s.dim, out); }),
                        cross),
                    -1);
                // Serial tiled path: the diagonal is computed there.
                if (s.n > 3) {
                    EXPECT_EQ(ref::first_difference(make<T>(m).compute_chunked(view, s.n, s.dim, 3),
                                                    expected_square<T>(metric, pts, s.n, s.dim, true)),
                              -1);
                }
            }
            // Packed strict upper triangle.
            std::vector<T> packed;
            // Rows of the strict upper triangle, in row order: n(n-1)/2 entries, for example 10
            // for n = 5.
            for (std::size_t i = 0; i + 1 < s.n; ++i) {
                for (std::size_t j = i + 1; j < s.n; ++j) {
                    packed.push_back(full[i * s.n + j]);
                }
            }
            EXPECT_EQ(ref::first_difference(make<T>(m).compute_symmetric(view, s.n, s.dim), packed), -1);
        }
        // Euclidean and Manhattan entry points compute the (zero) diagonal.
        const auto euc = expected_square<T>(0, pts, s.n, s.dim, true);
        const auto man = expected_square<T>(1, pts, s.n, s.dim, true);
        // The computer is configured for cosine, but the dedicated Euclidean and Manhattan entry
        // points must ignore that setting.
        const auto comp = make<T>(Metric<T>::COSINE);
        EXPECT_EQ(ref::first_difference(comp.compute_euclidean(view, s.n, s.dim), euc), -1);
        EXPECT_EQ(ref::first_difference(comp.compute_euclidean_simd(view, s.n, s.dim), euc), -1);
        EXPECT_EQ(ref::first_difference(comp.compute_manhattan(view, s.n, s.dim), man), -1);
        // Three threads stay in effect through the block loop and the next shape, until the end of
        // the test.
        omp_set_num_threads(3);
        for (std::size_t block : {0, 5, 64}) {
            EXPECT_EQ(ref::first_difference(comp.compute_blocked(view, s.n, s.dim, block), euc), -1);
            // use_simd false with a usable block size selects the tiled path.
            EXPECT_EQ(
                ref::first_difference(make<T>(Metric<T>::EUCLIDEAN, true, false, block).compute(view, s.n, s.dim), euc),
                -1);
            EXPECT_EQ(ref::first_difference(
                          into_garbage<T>(
                              s.n * s.n,
                              [&](T* out) {
                                  make<T>(Metric<T>::EUCLIDEAN, true, false, block).compute_into(view, s.n, s.dim, out);
                              }),
                          euc),
                      -1);
        }
    }
    omp_set_num_threads(saved);
}

// Every instruction-set variant of the blocked kernel gives the raw sums of
// the references, including partial panels and odd row counts.
template <typename T>
void check_kernel_variants() {
    using namespace kelvo::algorithms::dense;
    // P is the number of points stored side by side in one packed panel.
    constexpr std::size_t P = kPanel<T>;
    // Variants this processor cannot run are skipped.
    for (Isa isa : {Isa::BASE, Isa::AVX2, Isa::AVX512}) {
        if (!isa_available(isa)) {
            continue;
        }
        const BlockFn<T> kernel = block_kernel<T>(isa);
        for (std::size_t dim : {0, 1, 7, 16, 19, 40, 400}) {
            const std::size_t n_rows = 11;
            // Two full panels and a partial panel of 5 columns.
            const std::size_t n_cols = 2 * P + 5;
            const auto rows = ref::cloud<T>(n_rows, dim, 5 + dim);
            const auto cols = ref::cloud<T>(n_cols, dim, 99 + dim);
            const auto packed = pack_panels(cols.data(), n_cols, dim);
            for (Op op : {Op::SQDIFF, Op::ABSDIFF, Op::MAXABS, Op::DOT}) {
                for (std::size_t chunk : {1, 8, 16}) {
                    const T canary = T(-12345);
                    // The row stride is n_cols + 1, which leaves one canary column at the end of
                    // each output row.
                    std::vector<T> out(n_rows * (n_cols + 1), canary);
                    // A default Epilogue leaves the raw accumulated sums, with no square root and
                    // no cosine step. The kernel returns true here.
                    EXPECT_TRUE(kernel(op, chunk, rows.data(), n_rows, packed.data(), 0, 3, n_cols, dim, out.data(),
                                       n_cols + 1, Epilogue<T>{}));
                    for (std::size_t i = 0; i < n_rows; ++i) {
                        for (std::size_t j = 0; j < n_cols; ++j) {
                            const T* a = rows.data() + i * dim;
                            const T* b = cols.data() + j * dim;
                            T want = T(0);
                            switch (op) {
                                case Op::SQDIFF: {
                                    const T e = ref::euclidean(a, b, dim);
                                    // Rows are compared against the raw in-order sum of squared
                                    // differences, before any square root.
                                    want = T(0);
                                    for (std::size_t k = 0; k < dim; ++k) {
                                        const T d = a[k] - b[k];
                                        want = want + d * d;
                                    }
                                    (void)e;
                                    break;
                                }
                                case Op::ABSDIFF:
                                    // The loop's chunk value is passed on, so ABSDIFF must split
                                    // its sum at the same chunk length.
                                    want = ref::manhattan(a, b, dim, chunk);
                                    break;
                                case Op::MAXABS:
                                    want = ref::chebyshev(a, b, dim);
                                    break;
                                case Op::DOT:
                                    for (std::size_t k = 0; k < dim; ++k) {
                                        want = want + a[k] * b[k];
                                    }
                                    break;
                            }
                            // same_bits compares bit patterns, so even rounding differences fail.
                            ASSERT_TRUE(ref::same_bits(out[i * (n_cols + 1) + j], want))
                                << "isa " << static_cast<int>(isa) << " op " << static_cast<int>(op) << " dim " << dim
                                << " (" << i << ", " << j << ")";
                        }
                        // Nothing is written past the last valid column.
                        ASSERT_TRUE(ref::same_bits(out[i * (n_cols + 1) + n_cols], canary));
                    }
                }
            }
        }
    }
}

// The finishes applied inside the kernel (square root, cosine from norms)
// give the scalar formulas bit for bit, in full and partial panels, and the
// finiteness check reports an overflowed value wherever it sits.
template <typename T>
void check_kernel_finishes() {
    using namespace kelvo::algorithms::dense;
    constexpr std::size_t P = kPanel<T>;
    for (Isa isa : {Isa::BASE, Isa::AVX2, Isa::AVX512}) {
        if (!isa_available(isa)) {
            continue;
        }
        const BlockFn<T> kernel = block_kernel<T>(isa);
        for (std::size_t dim : {1, 5, 17}) {
            const std::size_t n_rows = 9;
            // One full panel and a partial panel of 3 columns.
            const std::size_t n_cols = P + 3;
            auto rows = ref::cloud<T>(n_rows, dim, 3 + dim);
            const auto cols = ref::cloud<T>(n_cols, dim, 77 + dim);
            const auto packed = pack_panels(cols.data(), n_cols, dim);
            // Norms with zeros in a full and in the partial panel, and one
            // pair of norms small enough for the similarity to leave [-1, 1].
            std::vector<T> rn(n_rows), cn(n_cols);
            // The row norms cycle 0, 0.25, 0.5, 0.75 and the column norms cycle 0, 0.5, 1. This
            // puts zero norms in rows 0, 4 and 8 and in every third column.
            for (std::size_t i = 0; i < n_rows; ++i) rn[i] = T(0.25) * T(i % 4);
            for (std::size_t j = 0; j < n_cols; ++j) cn[j] = T(0.5) * T(j % 3);
            // A row norm of 1e-3 makes dot / (1e-3 * cn) fall outside [-1, 1] for most nonzero
            // columns, which exercises the clamp.
            rn[1] = T(1e-3);
            for (Finish fin : {Finish::SQRT, Finish::COSINE}) {
                // SQRT finishes a sum of squared differences, and COSINE finishes a dot product.
                const Op op = fin == Finish::SQRT ? Op::SQDIFF : Op::DOT;
                Epilogue<T> epi;
                epi.finish = fin;
                epi.check = true;
                epi.row_norms = rn.data();
                epi.col_norms = cn.data();
                std::vector<T> out(n_rows * n_cols);
                EXPECT_TRUE(
                    kernel(op, 1, rows.data(), n_rows, packed.data(), 0, 2, n_cols, dim, out.data(), n_cols, epi));
                for (std::size_t i = 0; i < n_rows; ++i) {
                    for (std::size_t j = 0; j < n_cols; ++j) {
                        const T* a = rows.data() + i * dim;
                        const T* b = cols.data() + j * dim;
                        T sum = T(0);
                        for (std::size_t k = 0; k < dim; ++k) {
                            if (fin == Finish::SQRT) {
                                const T d = a[k] - b[k];
                                sum = sum + d * d;
                            } else {
                                sum = sum + a[k] * b[k];
                            }
                        }
                        T want;
                        if (fin == Finish::SQRT) {
                            want = std::sqrt(sum);
                        } else if (rn[i] == T(0) || cn[j] == T(0)) {
                            want = T(1);
                        } else {
                            const T sim = sum / (rn[i] * cn[j]);
                            // The similarity is clamped before 1 - sim. For example, sim = 1.5
                            // gives 0 and sim = -3 gives 2.
                            want = sim < T(-1) ? T(2) : T(1) - (sim > T(1) ? T(1) : sim);
                        }
                        ASSERT_TRUE(ref::same_bits(out[i * n_cols + j], want))
                            << "isa " << static_cast<int>(isa) << " finish " << static_cast<int>(fin) << " (" << i
                            << ", " << j << ")";
                    }
                }
            }
            // An overflowing square in a full panel, then in the partial one.
            for (std::size_t col : {std::size_t(2), n_cols - 1}) {
                auto big = cols;
                // With a component at the type's maximum, the difference squared overflows to
                // infinity, and the kernel must return false.
                big[col * dim] = std::numeric_limits<T>::max();
                const auto big_packed = pack_panels(big.data(), n_cols, dim);
                Epilogue<T> epi;
                epi.finish = Finish::SQRT;
                epi.check = true;
                std::vector<T> out(n_rows * n_cols);
                EXPECT_FALSE(kernel(Op::SQDIFF, 1, rows.data(), n_rows, big_packed.data(), 0, 2, n_cols, dim,
                                    out.data(), n_cols, epi))
                    << "isa " << static_cast<int>(isa) << " column " << col;
            }
        }
    }
}

TEST(DenseKernels, EveryInstructionSetVariantMatchesTheReference) {
    check_kernel_variants<float>();
    check_kernel_variants<double>();
    check_kernel_finishes<float>();
    check_kernel_finishes<double>();
}

// The bounded tile of the Euclidean neighbour search, every variant: with
// +inf limits it reports every pair once with the exact in-order squared sum;
// with finite limits it keeps every pair whose exact sum is within the larger
// of its two limits (ties at the limit included), each with its exact sum.
// Clouds where the estimate is poor (a large common offset: |a|^2 + |b|^2 -
// 2 a.b cancels) or underflows (subnormal squares) must not lose a pair.
template <typename T>
void check_bounded_variants() {
    using namespace kelvo::algorithms::dense;
    // A tile holds up to 32 rows. The row norms and row limits are sized to 32 whatever n_rows is.
    constexpr std::size_t kRows = 32;
    // This is the exact squared distance, summed in component order, that each reported key must
    // match.
    const auto exact = [](const T* a, const T* b, std::size_t dim) {
        T s = T(0);
        for (std::size_t k = 0; k < dim; ++k) {
            const T d = a[k] - b[k];
            s = s + d * d;
        }
        return s;
    };
    for (Isa isa : {Isa::BASE, Isa::AVX2, Isa::AVX512, Isa::AVX512_YMM}) {
        if (!isa_available(isa)) {
            continue;
        }
        const BoundedFn<T> kernel = bounded_kernel<T>(isa);
        // The dimensions sit on both sides of 16 and 64.
        for (std::size_t dim : {1, 15, 16, 17, 63, 64, 65, 130}) {
            for (int kind = 0; kind < 4; ++kind) {  // random, duplicates, large offset, tiny
                for (std::size_t n_rows : {1, 7, 17, 32}) {
                    for (std::size_t n_cols : {1, 5, 13, 40}) {
                        const std::string where = "isa " + std::to_string(static_cast<int>(isa)) + " dim " +
                                                  std::to_string(dim) + " kind " + std::to_string(kind) + " rows " +
                                                  std::to_string(n_rows) + " cols " + std::to_string(n_cols);
                        auto rows = ref::cloud<T>(n_rows, dim, 3 + dim + n_rows);
                        auto cols = ref::cloud<T>(n_cols, dim, 50 + dim + n_cols);
                        for (auto* v : {&rows, &cols}) {
                            for (auto& x : *v) {
                                // Dividing by 4 and rounding gives small whole numbers, so many
                                // coordinates repeat.
                                if (kind == 1) x = std::round(x / T(4));
                                // A common offset of 1e4 with a spread of about 1/1000 makes |a|^2
                                // + |b|^2 - 2 a.b lose nearly all its digits.
                                if (kind == 2) x = T(1e4) + x / T(1000);
                                // Scaling below the type's smallest normal value makes the
                                // coordinates subnormal, so their squares underflow.
                                if (kind == 3) x = x * std::numeric_limits<T>::min() * T(1e-3);
                            }
                        }
                        if (kind == 1 && n_cols > 2) {  // exact duplicates of rows among the columns
                            // Row 0 is copied into column 1, so that pair's exact sum is 0.
                            std::copy(rows.begin(), rows.begin() + dim, cols.begin() + dim);
                        }
                        // The packed rows are rounded up to a whole tile and zero-padded. For
                        // example, 17 rows take 32 * dim slots.
                        std::vector<T> packed((n_rows + kRows - 1) / kRows * kRows * dim, T(0));
                        pack_panels_into(rows.data(), n_rows, dim, packed.data());
                        std::vector<T> rsq(kRows, T(0)), csq(n_cols);
                        const auto norm = [dim](const T* a) {
                            T s = T(0);
                            for (std::size_t k = 0; k < dim; ++k) s = s + a[k] * a[k];
                            return s;
                        };
                        for (std::size_t i = 0; i < n_rows; ++i) rsq[i] = norm(rows.data() + i * dim);
                        for (std::size_t j = 0; j < n_cols; ++j) csq[j] = norm(cols.data() + j * dim);
                        std::vector<T> want(n_rows * n_cols);
                        for (std::size_t i = 0; i < n_rows; ++i) {
                            for (std::size_t j = 0; j < n_cols; ++j) {
                                want[i * n_cols + j] = exact(rows.data() + i * dim, cols.data() + j * dim, dim);
                            }
                        }
                        // Limits: +inf; then each row's and column's median
                        // exact sum (a tie at the limit for the pair itself),
                        // with and without column limits.
                        for (int limits = 0; limits < 3; ++limits) {
                            std::vector<T> rlim(kRows, std::numeric_limits<T>::infinity());
                            std::vector<T> clim(n_cols, std::numeric_limits<T>::infinity());
                            // Case 0 keeps every limit at +inf. Case 1 sets row and column limits.
                            // Case 2 sets row limits and passes no column limits.
                            if (limits > 0) {
                                for (std::size_t i = 0; i < n_rows; ++i) {
                                    std::vector<T> v(want.begin() + i * n_cols, want.begin() + (i + 1) * n_cols);
                                    std::sort(v.begin(), v.end());
                                    // The row limit is one of that row's own sums, taken at index
                                    // size / 2 of the sorted row, so at least one pair ties
                                    // exactly with it.
                                    rlim[i] = v[v.size() / 2];
                                }
                                for (std::size_t j = 0; j < n_cols; ++j) {
                                    std::vector<T> v;
                                    for (std::size_t i = 0; i < n_rows; ++i) v.push_back(want[i * n_cols + j]);
                                    std::sort(v.begin(), v.end());
                                    // Column limits take the value at index size / 3 of the sorted
                                    // column, a lower point than the row median.
                                    clim[j] = v[v.size() / 3];
                                }
                            }
                            BoundedTile<T> t;
                            t.rows = packed.data();
                            t.rows_rm = rows.data();
                            t.row_sq = rsq.data();
                            t.row_lim = rlim.data();
                            t.n_rows = n_rows;
                            t.cols = cols.data();
                            t.col_sq = csq.data();
                            t.col_lim = limits == 2 ? nullptr : clim.data();
                            t.n_cols = n_cols;
                            t.dim = dim;
                            std::vector<std::uint32_t> sr(n_rows * n_cols), sc(n_rows * n_cols);
                            std::vector<T> key(n_rows * n_cols);
                            t.out_row = sr.data();
                            t.out_col = sc.data();
                            t.out_key = key.data();
                            // The kernel returns how many pairs it wrote to the three parallel
                            // output arrays.
                            const std::size_t count = kernel(t);
                            ASSERT_LE(count, n_rows * n_cols) << where;
                            std::vector<int> seen(n_rows * n_cols, 0);
                            for (std::size_t q = 0; q < count; ++q) {
                                ASSERT_LT(sr[q], n_rows) << where;
                                ASSERT_LT(sc[q], n_cols) << where;
                                const std::size_t e = sr[q] * n_cols + sc[q];
                                // Counting each reported pair makes a pair reported twice fail at
                                // once.
                                ASSERT_EQ(seen[e]++, 0) << where << " pair reported twice";
                                ASSERT_TRUE(ref::same_bits(key[q], want[e]))
                                    << where << " (" << sr[q] << ", " << sc[q] << ")";
                            }
                            for (std::size_t i = 0; i < n_rows; ++i) {
                                for (std::size_t j = 0; j < n_cols; ++j) {
                                    // A pair is required when its exact sum is within the larger
                                    // of its two limits, or within the row limit alone when no
                                    // column limits are given. Pairs above the limit may also be
                                    // reported, as long as their keys are exact.
                                    const T lim = limits == 2 ? rlim[i] : std::max(rlim[i], clim[j]);
                                    if (want[i * n_cols + j] <= lim) {
                                        ASSERT_EQ(seen[i * n_cols + j], 1)
                                            << where << " limits " << limits << " lost (" << i << ", " << j << ")";
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// Packing is a plain transpose: element (panel p, component k, lane l) is
// component k of point p * P + l, and lanes past the last point are 0.
// Point and component counts around the transposed blocks (4 floats or 2
// doubles a side) and the panel width.
template <typename T>
void check_packed_layout() {
    using namespace kelvo::algorithms::dense;
    constexpr std::size_t P = kPanel<T>;
    // The point counts sit around the 4-point transpose blocks and around the panel width P.
    for (std::size_t n : {std::size_t(1), std::size_t(3), std::size_t(4), std::size_t(5), P - 1, P, P + 2, 3 * P + 7}) {
        for (std::size_t dim : {0, 1, 2, 3, 4, 5, 9, 64}) {
            std::vector<T> pts(n * dim);
            // The values i + 0.5 are all distinct and nonzero, so the zero padding cannot be
            // confused with real data.
            for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = static_cast<T>(i) + T(0.5);
            const std::vector<T> packed = pack_panels(pts.data(), n, dim);
            // Panels are counted by rounding up. For example, P + 2 points take 2 panels, the
            // second holding 2 points and P - 2 zero lanes.
            const std::size_t panels = (n + P - 1) / P;
            ASSERT_EQ(packed.size(), panels * dim * P);
            for (std::size_t p = 0; p < panels; ++p) {
                for (std::size_t k = 0; k < dim; ++k) {
                    for (std::size_t l = 0; l < P; ++l) {
                        const std::size_t point = p * P + l;
                        const T want = point < n ? pts[point * dim + k] : T(0);
                        ASSERT_EQ(packed[(p * dim + k) * P + l], want)
                            << "n " << n << " dim " << dim << " point " << point << " component " << k;
                    }
                }
            }
        }
    }
}

TEST(DenseKernels, PackedPanelsHoldEachComponentOfTheirPointsSideBySide) {
    check_packed_layout<float>();
    check_packed_layout<double>();
}

TEST(DenseKernels, BoundedTileKeepsEveryPairWithinItsLimitWithExactSums) {
    check_bounded_variants<float>();
    check_bounded_variants<double>();
}

TEST(DenseMatrix, ManhattanAddsChunkSumsInOrder) {
    // 20 float components: the first 16 summed from 0, the last 4 from 0,
    // then the two chunk sums added.  The values are chosen so that this
    // differs from one running sum.
    std::vector<float> a(20, 0.0f), b(20, 0.0f);
    // b is all zeros, so the differences are 1e8 followed by nineteen 3s. In float the spacing
    // near 1e8 is 8, so each + 3 on its own is lost. The running sum stays 1e8, while c1 = 1e8, c2
    // = 12, and c1 + c2 rounds the tie to even, giving 1e8 + 16.
    a[0] = 1.0e8f;
    for (std::size_t k = 1; k < 20; ++k) {
        a[k] = 3.0f;
    }
    float c1 = 0.0f, c2 = 0.0f, running = 0.0f;
    for (std::size_t k = 0; k < 16; ++k) c1 = c1 + std::fabs(a[k] - b[k]);
    for (std::size_t k = 16; k < 20; ++k) c2 = c2 + std::fabs(a[k] - b[k]);
    for (std::size_t k = 0; k < 20; ++k) running = running + std::fabs(a[k] - b[k]);
    const float chunked = 0.0f + c1 + c2;
    ASSERT_NE(chunked, running);  // the fixture tells the two orders apart
    std::vector<float> pts(a);
    pts.insert(pts.end(), b.begin(), b.end());
    const auto comp = make<float>(Metric<float>::MANHATTAN);
    const auto m = comp.compute(std::span<const float>(pts), 2, 20);
    // m[1] and m[2] are the two off-diagonal entries of the 2 x 2 matrix, and compute_single must
    // use the same chunked order.
    EXPECT_EQ(m[1], chunked);
    EXPECT_EQ(m[2], chunked);
    EXPECT_EQ(comp.compute_single(a.data(), b.data(), 20), chunked);
    // Long double keeps one running sum.
    std::vector<long double> pl(pts.begin(), pts.end());
    const auto ml = make<long double>(Metric<long double>::MANHATTAN).compute(std::span<const long double>(pl), 2, 20);
    // In long double the 3s are not lost, so the running sum is 1e8 + 57.
    long double rl = 0.0L;
    for (std::size_t k = 0; k < 20; ++k) rl = rl + std::fabs(pl[k] - pl[20 + k]);
    EXPECT_EQ(ml[1], rl);
}

TEST(DenseMatrix, HandComputedExamples) {
    const std::vector<double> p = {0, 0, 3, -4};
    const std::span<const double> v(p);
    // Between (0, 0) and (3, -4): Chebyshev max(3, 4) = 4, Manhattan 3 + 4 = 7, Euclidean sqrt(9 +
    // 16) = 5.
    EXPECT_EQ(make<double>(Metric<double>::CHEBYSHEV).compute(v, 2, 2)[1], 4.0);
    EXPECT_EQ(make<double>(Metric<double>::MANHATTAN).compute(v, 2, 2)[1], 7.0);
    EXPECT_EQ(make<double>(Metric<double>::EUCLIDEAN).compute(v, 2, 2)[2], 5.0);
    // Cross matrix layout: d(a_1, b_0) at index 3 of a 2 x 3 result.
    const std::vector<double> a = {0, 10};
    const std::vector<double> b = {1, 2, 4};
    // Points 0 and 10 against 1, 2 and 4 in one dimension give rows 1, 2, 4 and 9, 8, 6, laid out
    // row-major.
    const auto cross = make<double>(Metric<double>::EUCLIDEAN)
                           .compute_pairwise(std::span<const double>(a), 2, std::span<const double>(b), 3, 1);
    EXPECT_EQ(cross, (std::vector<double>{1, 2, 4, 9, 8, 6}));
    // An empty second set gives an empty result, not an error.
    const auto none = make<double>(Metric<double>::EUCLIDEAN)
                          .compute_pairwise(std::span<const double>(a), 2, std::span<const double>(b), 0, 1);
    EXPECT_TRUE(none.empty());
    // compute_symmetric order (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
    const std::vector<double> line = {0, 1, 3, 6};
    EXPECT_EQ(make<double>(Metric<double>::EUCLIDEAN).compute_symmetric(std::span<const double>(line), 4, 1),
              (std::vector<double>{1, 3, 6, 2, 5, 3}));
}

TYPED_TEST(DenseTyped, CosineEdgeCases) {
    using T = TypeParam;
    constexpr bool ld = std::is_same_v<T, long double>;
    // rows: zero, (1, 0), (-1, 0), (2, 0)
    const std::vector<T> p = {0, 0, 1, 0, -1, 0, 2, 0};
    const auto comp = make<T>(Metric<T>::COSINE);
    const auto m = comp.compute(std::span<const T>(p), 4, 2);
    EXPECT_EQ(m[0], T(0));              // the diagonal is never computed
    EXPECT_EQ(m[1], ld ? T(1) : T(1));  // zero against non-zero
    EXPECT_EQ(m[1 * 4 + 2], T(2));      // opposite vectors
    EXPECT_EQ(m[1 * 4 + 3], T(0));      // parallel vectors
    // A zero vector against itself gives 1 for float and double, through the zero-norm rule, but 0
    // for long double.
    EXPECT_EQ(comp.compute_single(p.data(), p.data(), 2), ld ? T(0) : T(1));
    // dim 0: float and double give 1 off the diagonal, long double 0.
    const auto z = comp.compute(std::span<const T>(), 2, 0);
    EXPECT_EQ(z, (std::vector<T>{0, ld ? T(0) : T(1), ld ? T(0) : T(1), 0}));
    for (int metric : {0, 1, 3}) {
        EXPECT_EQ(make<T>(static_cast<Metric<T>>(metric)).compute(std::span<const T>(), 2, 0),
                  (std::vector<T>(4, T(0))));
    }
}

TEST(DenseMatrix, InputChecksAndMessages) {
    const auto comp = make<float>(Metric<float>::EUCLIDEAN);
    const auto msg = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no error";
    };
    const std::vector<float> three = {1, 2, 3};
    // Three values cannot hold 2 rows of 2 components.
    EXPECT_EQ(msg([&] { comp.compute(std::span<const float>(three), 2, 2); }),
              "points span is smaller than rows * dim");
    const std::vector<float> far = {3.0e9f};
    // 3.0e9 is above the dim-1 float limit of about 2.1475e9.
    EXPECT_EQ(msg([&] { comp.compute(std::span<const float>(far), 1, 1); }),
              "points values exceed safe distance range");
    const std::vector<float> nan_b = {std::numeric_limits<float>::quiet_NaN()};
    // set_a is valid here, so the message comes from set_b and carries its label.
    EXPECT_EQ(
        msg([&] { comp.compute_pairwise(std::span<const float>(three), 1, std::span<const float>(nan_b), 1, 1); }),
        "set_b values must be finite");
    // set_a is checked first, so its shape error is the one reported.
    EXPECT_EQ(msg([&] { comp.compute_pairwise(std::span<const float>(), 5, std::span<const float>(), 5, 1); }),
              "set_a span is smaller than rows * dim");
    // Values beyond n * dim are not examined.
    const std::vector<float> tail = {1, 2, std::numeric_limits<float>::infinity()};
    // Only 2 * 1 values are used, so the infinity after them is not examined.
    EXPECT_EQ(comp.compute(std::span<const float>(tail), 2, 1).size(), 4u);
    EXPECT_TRUE(comp.compute(std::span<const float>(), 0, 3).empty());
    // A single point gives a 1 x 1 matrix holding its zero diagonal.
    EXPECT_EQ(comp.compute(std::span<const float>(three), 1, 3), std::vector<float>{0});
    // compute_single only checks its result.
    EXPECT_THROW(comp.compute_single(far.data(), nan_b.data(), 1), std::overflow_error);
}

}  // namespace

TEST(DenseMatrix, IntoCallerMemoryRejectsANullBuffer) {
    const std::vector<double> pts = {0.0, 1.0, 2.0, 3.0};
    const auto comp = make<double>(Metric<double>::EUCLIDEAN);
    // A null output with a nonzero matrix size is rejected for both the square and the cross form.
    EXPECT_THROW(comp.compute_into(std::span<const double>(pts), 2, 2, nullptr), std::invalid_argument);
    EXPECT_THROW(
        comp.compute_pairwise_into(std::span<const double>(pts), 2, std::span<const double>(pts), 1, 2, nullptr),
        std::invalid_argument);
    // An empty matrix writes nothing and needs no buffer.
    EXPECT_NO_THROW(comp.compute_into(std::span<const double>(), 0, 2, nullptr));
    EXPECT_NO_THROW(
        comp.compute_pairwise_into(std::span<const double>(pts), 2, std::span<const double>(), 0, 2, nullptr));
}
