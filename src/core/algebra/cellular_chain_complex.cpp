/*
 * Computes real homology data from dense boundary matrices. In detail, a Gauss-Jordan rank routine
 * and a submatrix extractor serve CellularComplex::computeBettiNumbers, which walks the dimensions
 * upward and reuses each rank in the next step. CellularChainComplex takes the boundary and
 * coboundary matrices once, at construction, and derives its summaries from the stored boundary
 * alone. Every contract-taking method checks the determinism contract first and returns an error
 * before any matrix work.
 */
#include "core/algebra/cellular_chain_complex.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/algebra/simplex.hpp"

namespace kelvo::algebra {
namespace detail {

namespace {
// Magnitudes at or below this count as zero, both when choosing a pivot and when skipping rows
// already clear in the pivot column.
constexpr double kRankTolerance = 1e-12;
}

int computeMatrixRank(std::vector<std::vector<double>>& m) {
    const std::size_t rows = m.size();
    if (rows == 0) return 0;
    const std::size_t cols = m[0].size();
    // Row 0's width is taken as the width of every row.
    if (cols == 0) return 0;
    std::size_t i = 0;
    // i counts the pivots found so far and is the next pivot row, so when the loop ends i is the
    // rank.
    for (std::size_t j = 0; j < cols && i < rows; ++j) {
        std::size_t p = i;
        double best = std::fabs(m[i][j]);
        for (std::size_t r = i + 1; r < rows; ++r) {
            const double a = std::fabs(m[r][j]);
            if (a > best) {
                best = a;
                p = r;
            }
        }
        // A column with no entry above tolerance from row i down gives no pivot; i stays the same
        // and the next column is tried.
        if (best <= kRankTolerance) continue;
        if (p != i) std::swap(m[p], m[i]);
        std::vector<double>& pivot = m[i];
        const double d = pivot[j];
        // Scaling can start at column j because earlier entries of this row are already zero; the
        // pivot becomes 1.
        for (std::size_t c = j; c < cols; ++c) pivot[c] /= d;
        // Clears column j in every other row, above and below. Example: [[1,2],[2,4]] pivots on
        // the second row (|2| > |1|), which is swapped up and scaled to [1,2]; the other row
        // becomes [0,0], so the rank is 1.
        for (std::size_t k = 0; k < rows; ++k) {
            if (k == i) continue;
            std::vector<double>& row = m[k];
            const double f = row[j];
            if (std::fabs(f) <= kRankTolerance) continue;
            for (std::size_t c = j; c < cols; ++c) row[c] -= f * pivot[c];
        }
        ++i;
    }
    return static_cast<int>(i);
}

std::vector<std::vector<double>> buildBoundaryMatrixForDimension(const std::vector<std::vector<double>>& full,
                                                                 const std::vector<int>& rows,
                                                                 const std::vector<int>& cols) {
    // A matrix with no rows makes computeMatrixRank return 0.
    if (rows.empty() || cols.empty()) return {};
    std::vector<std::vector<double>> out(rows.size(), std::vector<double>(cols.size(), 0.0));
    for (std::size_t a = 0; a < rows.size(); ++a) {
        const int r = rows[a];
        // An index outside `full` leaves its output row all zeros.
        if (r < 0 || static_cast<std::size_t>(r) >= full.size()) continue;
        const std::vector<double>& src = full[static_cast<std::size_t>(r)];
        for (std::size_t b = 0; b < cols.size(); ++b) {
            const int c = cols[b];
            if (c >= 0 && static_cast<std::size_t>(c) < src.size()) out[a][b] = src[static_cast<std::size_t>(c)];
        }
    }
    return out;
}

}  // namespace detail

errors::ErrorResult<std::vector<int>> CellularComplex::computeBettiNumbers(
    const core::DeterminismContract& contract) const {
    using Result = errors::ErrorResult<std::vector<int>>;
    if (detail::contractRejected(contract)) return Result::error(errors::kDeterminismUnsatisfied, "");
    const int top = maxDimension();
    // An empty complex succeeds with no numbers.
    if (top < 0) return Result::success({});
    // Built once and shared by every submatrix taken in the loop.
    const std::vector<std::vector<double>> full = computeBoundaryMatrix();
    auto rankBetween = [&](const std::vector<int>& rows, const std::vector<int>& cols) {
        std::vector<std::vector<double>> sub = detail::buildBoundaryMatrixForDimension(full, rows, cols);
        return detail::computeMatrixRank(sub);
    };
    std::vector<int> betti;
    betti.reserve(static_cast<std::size_t>(top) + 1);
    std::vector<int> here = cellsOfDimension(0);
    // rank d_k (dimension k -> k - 1) is the rank d_{k+1} of the previous
    // step: the same submatrix (rows L(k-1), columns L(k)).
    int rank_in = 0;
    for (int k = 0; k <= top; ++k) {
        std::vector<int> above = cellsOfDimension(k + 1);
        // Rows are the k-cells and columns the (k+1)-cells, so this is rank d_{k+1}. At k = top
        // there are no cells above, which gives 0.
        const int rank_out = rankBetween(here, above);
        // Example: a vertex 0 and a loop 1 with boundary [0,0] give entry (0,1) = +1 - 1 = 0, so
        // both ranks are 0 and the result is [1,1].
        betti.push_back(std::max(0, static_cast<int>(here.size()) - rank_in - rank_out));
        rank_in = rank_out;
        here = std::move(above);
    }
    return Result::success(std::move(betti));
}

CellularChainComplex::CellularChainComplex(const CellularComplex& complex)
    : boundary_(complex.computeBoundaryMatrix()), coboundary_(complex.computeCoboundaryMatrix()) {}

errors::ErrorResult<std::vector<int>> CellularChainComplex::computeBettiNumbers(
    const core::DeterminismContract& contract) const {
    using Result = errors::ErrorResult<std::vector<int>>;
    if (detail::contractRejected(contract)) return Result::error(errors::kDeterminismUnsatisfied, "");
    // The rank routine reduces its argument in place; the copy keeps the stored matrix intact.
    std::vector<std::vector<double>> copy = boundary_;
    const int rank = detail::computeMatrixRank(copy);
    // The matrix is square over all cells, so row 0's width is the cell count.
    const int n = boundary_.empty() ? 0 : static_cast<int>(boundary_[0].size());
    return Result::success(std::vector<int>{std::max(0, n - rank)});
}

errors::ErrorResult<std::vector<std::vector<int>>> CellularChainComplex::computeHomology(
    const core::DeterminismContract& contract) const {
    using Result = errors::ErrorResult<std::vector<std::vector<int>>>;
    const auto betti = computeBettiNumbers(contract);
    // Only the code is passed on; the message is left empty.
    if (betti.code != errors::kSuccess) return Result::error(betti.code, "");
    std::vector<std::vector<int>> generators;
    for (int v : betti.value()) {
        std::vector<int> labels;
        for (int g = 0; g < v; ++g) labels.push_back(g);
        generators.push_back(std::move(labels));
    }
    return Result::success(std::move(generators));
}

}  // namespace kelvo::algebra
