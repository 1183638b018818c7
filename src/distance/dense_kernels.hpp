#pragma once
// Blocked pair kernels behind the dense matrices and the neighbour search.
//
// One vector lane holds one pair: a lane runs exactly the scalar sequence of
// its pair (one accumulator, components in index order, subtract then
// multiply then add, no fused multiply-add), so every value equals the
// per-pair reference bit for bit.  Speed comes from many pairs per
// instruction and several rows per pass over a column panel.
//
// Columns are packed in panels of kPanel<T> points (128 bytes of one
// component across the panel): element (panel p, component k, lane l) sits
// at (p * dim + k) * kPanel<T> + l; lanes past the last point are zero.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::algorithms::dense {

/// What a lane accumulates for rows a and b:
///  SQDIFF  sum (a_k - b_k)^2                     (Euclidean before the root)
///  ABSDIFF sum over chunks of (sum |a_k - b_k|)  (chunk >= dim: one running sum)
///  MAXABS  m = |a_k - b_k| > m ? |a_k - b_k| : m (Chebyshev)
///  DOT     sum a_k * b_k
enum class Op : int { SQDIFF = 0, ABSDIFF = 1, MAXABS = 2, DOT = 3 };

template <typename T>
inline constexpr std::size_t kPanel = 128 / sizeof(T);

/// Packs n row-major points of dim values into panels.
template <typename T>
std::vector<T> pack_panels(const T* points, std::size_t n, std::size_t dim);

/// The same into `out`, which holds ceil(n / kPanel) * dim * kPanel values.
template <typename T>
void pack_panels_into(const T* points, std::size_t n, std::size_t dim, T* out);

/// What a lane does with its accumulated value before storing it:
///  NONE    stores it as it is
///  SQRT    stores its square root (the Euclidean distance after SQDIFF)
///  COSINE  stores cosine_from_norms(value, row norm, column norm) (after DOT)
/// Every operation is the scalar one, lane by lane, so the stored values are
/// those of the per-pair reference bit for bit.
enum class Finish : int { NONE = 0, SQRT = 1, COSINE = 2 };

template <typename T>
struct Epilogue {
    Finish finish = Finish::NONE;
    /// Whether the kernel reports if every stored value is finite.
    bool check = false;
    /// COSINE: Euclidean norm of row r at row_norms[r] (r relative to
    /// `rows`) and of column j at col_norms[j] (j the packed column).
    const T* row_norms = nullptr;
    const T* col_norms = nullptr;
};

/// Rows [0, n_rows) of `rows` (row-major, dim values each) against the packed
/// panels [p_begin, p_end): writes the finished value of row r and column j
/// to out[r * ldo + (j - p_begin * kPanel<T>)] for every column j < col_limit
/// of those panels.  `chunk` is the ABSDIFF chunk length.  Returns false when
/// epi.check is set and some stored value is not finite (true otherwise).
template <typename T>
using BlockFn = bool (*)(Op op, std::size_t chunk, const T* rows, std::size_t n_rows, const T* packed,
                         std::size_t p_begin, std::size_t p_end, std::size_t col_limit, std::size_t dim, T* out,
                         std::size_t ldo, const Epilogue<T>& epi);

/// First i < n with values[i] <= limits[i] (limits null: values[i] <=
/// limit), or n when there is none; NaN values never qualify.
template <typename T>
using FindLeFn = std::size_t (*)(const T* values, const T* limits, T limit, std::size_t n);

/// Instruction-set variants of the block kernel.  AVX512_YMM runs the
/// AVX-512 instructions on 256-bit vectors (its tile holds more rows in the
/// 32 registers); it needs what AVX512 needs.
enum class Isa : int { BASE = 0, AVX2 = 1, AVX512 = 2, AVX512_YMM = 3 };

/// Whether the processor (and the operating system) can run `isa`.
bool isa_available(Isa isa) noexcept;

/// The kernel of one variant (every variant gives identical results).
template <typename T>
BlockFn<T> block_kernel(Isa isa) noexcept;

/// The fastest available variant, chosen once.
template <typename T>
BlockFn<T> best_block_kernel() noexcept;

/// The fastest available variant for sums of many components (dim at least
/// 16), as the neighbour search measures them: AVX512_YMM on processors that
/// run 512-bit operations as two 256-bit halves, best_block_kernel()
/// elsewhere.
template <typename T>
BlockFn<T> long_sum_block_kernel() noexcept;

/// find-first-at-most of one variant, and the fastest available one.
template <typename T>
FindLeFn<T> find_le_kernel(Isa isa) noexcept;

template <typename T>
FindLeFn<T> best_find_le() noexcept;

/// One tile of the bounded Euclidean search: every pair (row r, column j)
/// whose squared sum may be at most max(row_lim[r], col_lim[j]) is a
/// survivor, reported as (r, j, exact squared sum); the others are dropped.
/// The exact sum is the per-pair reference (squared_euclidean_sum of the row
/// and the column, in that order) bit for bit.  The test estimates the sum
/// as |a|^2 + |b|^2 - 2 a.b and keeps every pair whose estimate, lowered by
/// twice its worst-case rounding error, does not exceed the limit; it never
/// drops a pair whose exact sum is within the limit (a +inf limit keeps
/// every pair).  Which of the others it keeps is unspecified.  The error
/// bound needs dim times the unit roundoff of T below 1/16.
template <typename T>
struct BoundedTile {
    const T* rows = nullptr;     ///< n_rows points packed in panels, zero points up to a multiple of 32
    const T* rows_rm = nullptr;  ///< the same points, row-major
    const T* row_sq = nullptr;   ///< their squared norms (any rounding), padded to a multiple of 32
    const T* row_lim = nullptr;  ///< their limits, padded likewise
    std::size_t n_rows = 0;      ///< at most 32
    const T* cols = nullptr;     ///< n_cols points, row-major
    const T* col_sq = nullptr;   ///< their squared norms
    const T* col_lim = nullptr;  ///< their limits; null: the row limits alone decide
    std::size_t n_cols = 0;
    std::size_t dim = 0;
    std::uint32_t* out_row = nullptr;  ///< survivors, room for n_rows * n_cols of each
    std::uint32_t* out_col = nullptr;
    T* out_key = nullptr;
};

/// Runs one tile; returns the number of survivors written.
template <typename T>
using BoundedFn = std::size_t (*)(const BoundedTile<T>& tile);

/// The bounded tile of one variant, and the fastest available one.
template <typename T>
BoundedFn<T> bounded_kernel(Isa isa) noexcept;

template <typename T>
BoundedFn<T> best_bounded_kernel() noexcept;

}  // namespace kelvo::algorithms::dense
