// Cells, cellular complexes, boundary matrices and cellular homology.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_error.hpp"
#include "core/algebra/cellular_chain_complex.hpp"
#include "core/algebra/cellular_complex.hpp"
#include "core/determinism/determinism_contract.hpp"

using kelvo::algebra::Cell;
using kelvo::algebra::CellularChainComplex;
using kelvo::algebra::CellularComplex;
using kelvo::core::DeterminismContract;
using kelvo::core::DeterminismLevel;
using Matrix = std::vector<std::vector<double>>;
using Ints = std::vector<int>;

namespace {

// The default contract; every result computed under it is expected to carry a value.
const DeterminismContract kBasic;

using kelvo_test::expectThrowWith;

// Boundary order and repeats matter: the matrix signs depend on the position of each entry.
struct CellSpec {
    int dimension;
    Ints boundary;
};

// Cells are added in list order, so a boundary index may only name an earlier entry, or addCell
// throws.
CellularComplex build(const std::vector<CellSpec>& cells) {
    CellularComplex c;
    for (const CellSpec& s : cells) c.addCell(Cell(s.dimension, s.boundary));
    return c;
}

}  // namespace

TEST(Cell, ConstructionAndBoundaryEditing) {
    expectThrowWith<std::invalid_argument>([] { Cell c(-1); }, "cell dimension must be non-negative");
    expectThrowWith<std::invalid_argument>([] { Cell c(-1, {-3}); }, "cell dimension must be non-negative");
    expectThrowWith<std::invalid_argument>([] { Cell c(1, {0, -3}); }, "cell boundary indices must be non-negative");
    Cell c(2, {2, 0, 2, 1});
    expectThrowWith<std::invalid_argument>([&] { c.addBoundaryCell(-1); }, "cell boundary index must be non-negative");
    // Removing index 2 drops both of its occurrences, while addBoundaryCell appends even a repeat.
    c.removeBoundaryCell(2);
    EXPECT_EQ(c.boundary, (Ints{0, 1}));
    c.addBoundaryCell(0);
    EXPECT_EQ(c.boundary, (Ints{0, 1, 0}));
    c.clearBoundary();
    EXPECT_TRUE(c.boundary.empty());

    const Cell::Hash h;
    EXPECT_EQ(h(Cell(0)), 0u);
    EXPECT_EQ(h(Cell(1)), 1u);
    EXPECT_EQ(h(Cell(1, {0, 1})), 0x28cd94afc0u);
    EXPECT_EQ(Cell(1, {0, 1}), Cell(1, {0, 1}));
    // Equality compares the boundary in order, so reversed boundaries differ.
    EXPECT_NE(Cell(1, {0, 1}), Cell(1, {1, 0}));
    EXPECT_NE(Cell(1), Cell(2));
}

TEST(CellularComplex, AddCellAlwaysAddsAndChecksBoundaries) {
    CellularComplex c;
    // An empty complex has max dimension -1 and empty matrix and count lists.
    EXPECT_EQ(c.maxDimension(), -1);
    EXPECT_TRUE(c.computeBoundaryMatrix().empty());
    EXPECT_EQ(c.computeEulerCharacteristic(kBasic).value(), Ints{});
    expectThrowWith<std::invalid_argument>([&] { c.addCell(Cell(1, {0})); },
                                           "cell boundary index must reference an existing cell");
    // addCell returns the index of the new cell.
    EXPECT_EQ(c.addCell(Cell(0)), 0);
    // Equal cells are distinct cells: two vertices, two parallel edges.
    EXPECT_EQ(c.addCell(Cell(0)), 1);
    EXPECT_EQ(c.addCell(Cell(1, {0, 0})), 2);
    EXPECT_EQ(c.addCell(Cell(1, {0, 0})), 3);
    EXPECT_EQ(c.addCell(Cell(2)), 4);
    EXPECT_EQ(c.numCells(), 5u);

    // Dimension is checked before the boundary; failures change nothing.
    Cell bad_dim(1, {0});
    bad_dim.dimension = -2;
    bad_dim.boundary = {99};
    expectThrowWith<std::invalid_argument>([&] { c.addCell(bad_dim); }, "cell dimension must be non-negative");
    expectThrowWith<std::invalid_argument>([&] { c.addCell(Cell(1, {0, 5})); },
                                           "cell boundary index must reference an existing cell");
    Cell negative(1);
    negative.boundary = {-1};  // public field bypasses the constructor check
    expectThrowWith<std::invalid_argument>([&] { c.addCell(negative); },
                                           "cell boundary index must reference an existing cell");
    EXPECT_EQ(c.numCells(), 5u);
    EXPECT_EQ(c.maxDimension(), 2);
    EXPECT_EQ(c.cellsOfDimension(0), (Ints{0, 1}));
    EXPECT_EQ(c.cellsOfDimension(1), (Ints{2, 3}));
    EXPECT_TRUE(c.cellsOfDimension(-1).empty());
    EXPECT_TRUE(c.cellsOfDimension(5).empty());
    // One count per dimension 0..maxDimension: two vertices, two edges and one 2-cell.
    EXPECT_EQ(c.computeEulerCharacteristic(kBasic).value(), (Ints{2, 2, 1}));

    EXPECT_EQ(c.getCell(2), Cell(1, {0, 0}));
    expectThrowWith<std::out_of_range>([&] { (void)c.getCell(-1); }, "Cell index out of range");
    expectThrowWith<std::out_of_range>([&] { (void)c.getCell(5); }, "Cell index out of range");
    // getBoundary returns the given cell's own list, even for indices the complex does not have.
    EXPECT_EQ(c.getBoundary(Cell(3, {7, 8})), (Ints{7, 8}));
    EXPECT_EQ(c.boundary(c.getCell(3)), (Ints{0, 0}));
}

TEST(CellularComplex, BoundaryMatrixSignsAndCoboundaries) {
    // Vertices 0, 1; edge 2 = [0, 1]; loop 3 = [0, 0]; edge 4 = [1, 0, 1].
    CellularComplex c = build({{0, {}}, {0, {}}, {1, {0, 1}}, {1, {0, 0}}, {1, {1, 0, 1}}});
    // Rows are boundary cells and columns are cells; the entry at position k adds (-1)^k. Edge 4 =
    // [1, 0, 1] gives +1+1 = 2 in row 1 and -1 in row 0, and loop 3 gives +1-1 = 0.
    const Matrix expected = {
        {0, 0, 1, 0, -1}, {0, 0, -1, 0, 2}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    };
    EXPECT_EQ(c.computeBoundaryMatrix(), expected);
    // The coboundary matrix is the transpose of the boundary matrix.
    const Matrix cob = c.computeCoboundaryMatrix();
    for (std::size_t r = 0; r < 5; ++r)
        for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(cob[k][r], expected[r][k]);

    // Coboundaries list every occurrence, ascending. Cells are found by
    // content; among equal vertices the newest one answers.
    EXPECT_EQ(c.getCoboundary(Cell(0)), (Ints{2, 4, 4}));
    // Edge 2 is in no boundary, so its list is empty; an unknown cell such as Cell(7) also gives
    // an empty list rather than an error.
    EXPECT_EQ(c.coboundary(Cell(1, {0, 1})), Ints{});
    EXPECT_EQ(c.getCoboundary(Cell(7)), Ints{});
    // The cache follows edits.
    c.addCell(Cell(2, {2, 1}));
    EXPECT_EQ(c.getCoboundary(Cell(1, {0, 1})), Ints{5});
    EXPECT_EQ(c.getCoboundary(Cell(0)), (Ints{2, 4, 4, 5}));
    c.invalidateCoboundaryCache();
    EXPECT_EQ(c.getCoboundary(Cell(0)), (Ints{2, 4, 4, 5}));

    CellularComplex loop = build({{0, {}}, {1, {0, 0}}});
    // The loop's two signs cancel, yet its coboundary still lists it twice.
    EXPECT_EQ(loop.computeBoundaryMatrix()[0], (std::vector<double>{0.0, 0.0}));
    loop.rebuildCoboundaryCache();
    EXPECT_EQ(loop.getCoboundary(Cell(0)), (Ints{1, 1}));
}

TEST(CellularComplex, RemoveCellRenumbersBoundaries) {
    CellularComplex c = build({{0, {}}, {0, {}}, {1, {0, 1, 1}}, {1, {1, 1}}, {2, {3, 2}}});
    EXPECT_EQ(c.getCoboundary(Cell(1, {1, 1})), Ints{4});
    // Later cells shift down one place; entries naming 0 are dropped and the rest decremented. So
    // {0, 1, 1} becomes {0, 0}, {1, 1} becomes {0, 0}, and {3, 2} becomes {2, 1}.
    c.removeCell(0);
    ASSERT_EQ(c.numCells(), 4u);
    EXPECT_EQ(c.getCell(1), Cell(1, {0, 0}));
    EXPECT_EQ(c.getCell(2), Cell(1, {0, 0}));
    EXPECT_EQ(c.getCell(3), Cell(2, {2, 1}));
    // The cache was dropped and the index rebuilt (later equal cell recorded).
    EXPECT_EQ(c.getCoboundary(Cell(1, {0, 0})), Ints{3});
    EXPECT_EQ(c.getCoboundary(Cell(1, {1, 1})), Ints{});
    // Out-of-range removals throw and leave the count unchanged.
    expectThrowWith<std::out_of_range>([&] { c.removeCell(4); }, "Cell index out of range");
    expectThrowWith<std::out_of_range>([&] { c.removeCell(-1); }, "Cell index out of range");
    EXPECT_EQ(c.numCells(), 4u);
    c.clear();
    EXPECT_EQ(c.numCells(), 0u);
    EXPECT_EQ(c.maxDimension(), -1);
    EXPECT_TRUE(c.getCoboundary(Cell(0)).empty());
}

TEST(CellularHomology, MatrixRank) {
    using kelvo::algebra::detail::computeMatrixRank;
    struct Case {
        Matrix m;
        int rank;
    };
    // 1e-13 counts as zero but 1e-11 does not, so tiny pivots are ignored; the triangle's signed
    // boundary has rank 2.
    const Case cases[] = {
        {{}, 0},
        {{{}, {}}, 0},
        {{{1, 2}, {2, 4}}, 1},
        {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 3},
        {{{1e-13}}, 0},
        {{{1e-11}}, 1},
        {{{0, 0, 5}, {0, 3, 0}, {0, 6, 7}, {1, 1, 1}}, 3},
        {{{1, -1, 0}, {-1, 0, 1}, {0, 1, -1}}, 2},  // boundary of a triangle
    };
    for (const Case& tc : cases) {
        // Each case gets its own copy, so whatever the rank routine does to its argument stays out
        // of the table.
        Matrix copy = tc.m;
        EXPECT_EQ(computeMatrixRank(copy), tc.rank);
    }
    using kelvo::algebra::detail::buildBoundaryMatrixForDimension;
    const Matrix full = {{1, 2, 3}, {4, 5, 6}};
    // Entry [r][c] is full[rows[r]][cols[c]] when both indices are in range, else 0. Row 1 gives
    // 6, 4 and 0 for columns 2, 0 and 9, and rows 7 and -1 give zeros.
    EXPECT_EQ(buildBoundaryMatrixForDimension(full, {1, 7, -1}, {2, 0, 9}), (Matrix{{6, 4, 0}, {0, 0, 0}, {0, 0, 0}}));
    // Either list empty gives an empty matrix.
    EXPECT_TRUE(buildBoundaryMatrixForDimension(full, {}, {0}).empty());
    EXPECT_TRUE(buildBoundaryMatrixForDimension(full, {0}, {}).empty());
}

// Known spaces; the alternating sum of the Betti numbers must also equal the
// alternating sum of the cell counts (Euler-Poincare).
TEST(CellularHomology, BettiNumbersOfKnownSpaces) {
    struct Case {
        const char* name;
        std::vector<CellSpec> cells;
        Ints betti;
    };
    // The torus 2-cell {1, 2, 2, 1} has signs +e1 -e2 +e2 -e1 = 0, so b2 is 1. The Klein bottle's
    // {1, 2, 1, 2} gives 2e1 - 2e2, which is nonzero over the reals, so b2 is 0 and b1 is 2 - 1 =
    // 1.
    const Case cases[] = {
        {"point", {{0, {}}}, {1}},
        {"circle: vertex and loop", {{0, {}}, {1, {0, 0}}}, {1, 1}},
        {"circle: two vertices, two edges", {{0, {}}, {0, {}}, {1, {0, 1}}, {1, {1, 0}}}, {1, 1}},
        {"circle: two parallel edges", {{0, {}}, {0, {}}, {1, {0, 1}}, {1, {0, 1}}}, {1, 1}},
        {"triangle boundary", {{0, {}}, {0, {}}, {0, {}}, {1, {0, 1}}, {1, {1, 2}}, {1, {2, 0}}}, {1, 1}},
        // [0, 1] - [0, 2] + [1, 2] is a cycle: the alternating signs close it.
        {"disk", {{0, {}}, {0, {}}, {0, {}}, {1, {0, 1}}, {1, {0, 2}}, {1, {1, 2}}, {2, {3, 4, 5}}}, {1, 0, 0}},
        {"sphere: two disks on a triangle",
         {{0, {}}, {0, {}}, {0, {}}, {1, {0, 1}}, {1, {0, 2}}, {1, {1, 2}}, {2, {3, 4, 5}}, {2, {3, 4, 5}}},
         {1, 0, 1}},
        {"sphere", {{0, {}}, {2, {}}}, {1, 0, 1}},
        {"torus", {{0, {}}, {1, {0, 0}}, {1, {0, 0}}, {2, {1, 2, 2, 1}}}, {1, 2, 1}},
        {"Klein bottle (real coefficients)", {{0, {}}, {1, {0, 0}}, {1, {0, 0}}, {2, {1, 2, 1, 2}}}, {1, 1, 0}},
        {"two points", {{0, {}}, {0, {}}}, {2}},
        {"wedge of two circles", {{0, {}}, {1, {0, 0}}, {1, {0, 0}}}, {1, 2}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const CellularComplex c = build(tc.cells);
        const auto betti = c.computeBettiNumbers(kBasic);
        ASSERT_TRUE(betti.ok());
        EXPECT_EQ(betti.code, 0u);
        EXPECT_EQ(betti.message, "");
        EXPECT_EQ(betti.value(), tc.betti);
        // The count list has the same length as the Betti list, so both cover 0..maxDimension.
        const Ints counts = c.computeEulerCharacteristic(kBasic).value();
        ASSERT_EQ(counts.size(), tc.betti.size());
        int chi_cells = 0, chi_betti = 0;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            chi_cells += (k % 2 == 0 ? 1 : -1) * counts[k];
            chi_betti += (k % 2 == 0 ? 1 : -1) * tc.betti[k];
        }
        EXPECT_EQ(chi_cells, chi_betti);
    }
    // An empty complex gives an empty Betti list.
    EXPECT_EQ(CellularComplex().computeBettiNumbers(kBasic).value(), Ints{});
}

TEST(CellularHomology, ChainComplexReportsTheTotalKernelDimension) {
    struct Case {
        const char* name;
        std::vector<CellSpec> cells;
        int total;
    };
    // The total is the cell count minus the rank of the whole boundary matrix: two vertices and
    // two edges give 4 - 1 = 3, not the Betti sum 2.
    const Case cases[] = {
        {"empty", {}, 0},
        {"circle: vertex and loop", {{0, {}}, {1, {0, 0}}}, 2},
        {"circle: two vertices, two edges", {{0, {}}, {0, {}}, {1, {0, 1}}, {1, {1, 0}}}, 3},
        {"sphere", {{0, {}}, {2, {}}}, 2},
        {"torus", {{0, {}}, {1, {0, 0}}, {1, {0, 0}}, {2, {1, 2, 2, 1}}}, 4},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        CellularComplex c = build(tc.cells);
        const CellularChainComplex chain(c);
        EXPECT_EQ(chain.getBoundaryMatrix(), c.computeBoundaryMatrix());
        EXPECT_EQ(chain.getCoboundaryMatrix(), c.computeCoboundaryMatrix());
        EXPECT_EQ(chain.computeBettiNumbers(kBasic).value(), Ints{tc.total});
        std::vector<Ints> labels(1);
        for (int g = 0; g < tc.total; ++g) labels[0].push_back(g);
        // computeHomology gives one list of labels 0..total-1.
        EXPECT_EQ(chain.computeHomology(kBasic).value(), labels);

        // A snapshot: later edits of the complex do not reach it.
        c.addCell(Cell(0));
        c.addCell(Cell(1, {0}));
        EXPECT_EQ(chain.computeBettiNumbers(kBasic).value(), Ints{tc.total});
        // The boundary matrix keeps the original cell count.
        EXPECT_EQ(chain.getBoundaryMatrix().size(), tc.cells.size());
    }
}

TEST(CellularHomology, UnsatisfiableContractGivesCode0x400) {
    const CellularComplex c = build({{0, {}}, {1, {0, 0}}});
    const CellularChainComplex chain(c);
    // The strict level with this name cannot be met here, while NONE and FULL below can.
    const DeterminismContract strict(DeterminismLevel::STRICT, "x");
    const auto euler = c.computeEulerCharacteristic(strict);
    const auto betti = c.computeBettiNumbers(strict);
    const auto total = chain.computeBettiNumbers(strict);
    const auto homology = chain.computeHomology(strict);
    // Homology yields label lists, a different result type, so it cannot share this pointer list
    // and is checked after it.
    for (const auto* r : {&euler, &betti, &total}) {
        EXPECT_EQ(r->code, 0x400u);
        EXPECT_EQ(r->message, "");
        EXPECT_FALSE(r->has_value());
        // Reading a missing value throws instead of returning something empty.
        EXPECT_THROW((void)r->value(), std::runtime_error);
    }
    EXPECT_EQ(homology.code, 0x400u);
    EXPECT_EQ(homology.message, "");
    EXPECT_FALSE(homology.has_value());
    for (DeterminismLevel level : {DeterminismLevel::NONE, DeterminismLevel::FULL}) {
        const DeterminismContract ok(level, "x");
        EXPECT_EQ(c.computeBettiNumbers(ok).value(), (Ints{1, 1}));
        EXPECT_EQ(chain.computeHomology(ok).value(), (std::vector<Ints>{{0, 1}}));
    }
}
