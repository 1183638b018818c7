// The exact Z2 persistence engine: the filled triangle worked by hand, input
// errors, the filtration rule, and random complexes against the pairing lemma.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "common/events_reference.hpp"
#include "core/algebra/simplicial_complex.hpp"
#include "core/determinism/determinism_contract.hpp"
#include "persistence/events/event_stream.hpp"

namespace {

using kelvo::algebra::Simplex;
using kelvo::algebra::SimplicialComplex;
using kelvo::persistence::IncrementalExactZ2;
namespace detail = kelvo::persistence::detail;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Checks all five fields with exact equality, not within a tolerance, because the hand-worked
// births and deaths are exact doubles; a death simplex of -1 marks an essential class that never
// dies.
void expectPair(const kelvo::Pair& p, double birth, double death, int dim, int bi, int di) {
    EXPECT_EQ(p.birth, birth);
    EXPECT_EQ(p.death, death);
    EXPECT_EQ(p.dimension, dim);
    EXPECT_EQ(p.birth_simplex, bi);
    EXPECT_EQ(p.death_simplex, di);
}

// Simplices are indexed in insertion order: vertices 0 to 2, edges 3 to 5, triangle 6; edge 3
// kills vertex 1, edge 4 kills vertex 2, and edge 5 closes a cycle that the triangle kills at 2.0.
TEST(ExactEngine, FilledTriangleByHand) {
    IncrementalExactZ2 engine(1);
    for (int v = 0; v < 3; ++v) EXPECT_TRUE(engine.addSimplex(Simplex({v}), 0.0));
    EXPECT_TRUE(engine.addSimplex(Simplex({0, 1}), 1.0));
    EXPECT_TRUE(engine.addSimplex(Simplex({0, 2}), 1.0));
    EXPECT_TRUE(engine.addSimplex(Simplex({1, 2}), 1.0));
    EXPECT_TRUE(engine.addSimplex(Simplex({0, 1, 2}), 2.0));

    const auto snap = engine.snapshot();
    // Two column additions: the boundary {1,2} has pivot 2, owned by edge 4, and adding it leaves
    // {0,1}, whose pivot 1 is owned by edge 3; the triangle's pivot 5 is unowned, so it needs no
    // addition.
    EXPECT_EQ(snap.operations, 2u);
    ASSERT_EQ(snap.pairs.size(), 4u);
    // Canonical order: dimension, birth, death, then the simplex indices.
    expectPair(snap.pairs[0], 0.0, 1.0, 0, 1, 3);
    expectPair(snap.pairs[1], 0.0, 1.0, 0, 2, 4);
    expectPair(snap.pairs[2], 0.0, kInf, 0, 0, -1);
    expectPair(snap.pairs[3], 1.0, 2.0, 1, 5, 6);
    EXPECT_EQ(snap.betti_numbers, (std::vector<std::size_t>{1, 0}));

    // The reduced columns: {1,2} reduces to {1,2} + {0,1} + {0,2} = 0.
    EXPECT_TRUE(engine.column(5).empty());
    EXPECT_EQ(engine.pivotRow(5), -1);
    // The triangle's boundary {3,4,5} keeps its lowest row 5, the edge whose zero column opened
    // the cycle, which gives the pair (5, 6).
    EXPECT_EQ(engine.pivotRow(6), 5);

    // A snapshot does not change the engine; max_dim only limits it.
    engine.setMaxDim(0);
    // With max_dim 0 the snapshot drops the dimension-1 pair and its Betti number, while size and
    // operations stay at their full-complex values.
    const auto dim0 = engine.snapshot();
    EXPECT_EQ(dim0.pairs.size(), 3u);
    EXPECT_EQ(dim0.betti_numbers, (std::vector<std::size_t>{1}));
    EXPECT_EQ(engine.size(), 7u);
    EXPECT_EQ(engine.operations(), 2u);
}

TEST(ExactEngine, InvalidSimplicesAndFiltrations) {
    struct Case {
        Simplex simplex;
        double filtration;
        const char* message;
    };
    // Each input must throw invalid_argument with exactly this message; NaN and both infinities
    // are all rejected as non-finite.
    const Case cases[] = {
        {Simplex(), 0.0, "exact persistence simplex must be non-empty"},
        {Simplex({3, -1}), 0.0, "exact persistence simplex vertices must be non-negative"},
        {Simplex({0}), std::nan(""), "exact persistence filtration must be finite"},
        {Simplex({0}), kInf, "exact persistence filtration must be finite"},
        {Simplex({0}), -kInf, "exact persistence filtration must be finite"},
    };
    for (const Case& c : cases) {
        // A fresh engine for each case, so a size of 0 shows that the rejected call inserted
        // nothing.
        IncrementalExactZ2 engine(2);
        try {
            engine.addSimplex(c.simplex, c.filtration);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(engine.size(), 0u);
    }
}

TEST(ExactEngine, FiltrationMayNotDecreaseBeyondSlack) {
    IncrementalExactZ2 engine(2);
    EXPECT_TRUE(engine.addSimplex(Simplex({0}), 1.0));
    // A drop of 0.5 below the running maximum returns false without throwing, whereas a drop of
    // 1e-13 is within the slack and is accepted.
    EXPECT_FALSE(engine.addSimplex(Simplex({1}), 0.5));
    EXPECT_EQ(engine.size(), 1u);
    EXPECT_TRUE(engine.addSimplex(Simplex({1}), 1.0 - 1e-13));
    EXPECT_EQ(engine.size(), 2u);
    // The accepted value 1.0 - 1e-13 does not lower the running maximum.
    EXPECT_EQ(engine.maxFiltration(), 1.0);

    // A simplex already present: true, nothing changes.
    EXPECT_TRUE(engine.addSimplex(Simplex({0, 1}), 2.0));
    const auto ops = engine.operations();
    // Re-adding a present simplex at a higher filtration returns true, but size, operations and
    // maxFiltration (2.0) all stay, so the first filtration stands.
    EXPECT_TRUE(engine.addSimplex(Simplex({0, 1}), 3.0));
    EXPECT_EQ(engine.size(), 3u);
    EXPECT_EQ(engine.operations(), ops);
    EXPECT_EQ(engine.maxFiltration(), 2.0);

    engine.clear();
    EXPECT_EQ(engine.size(), 0u);
    EXPECT_EQ(engine.operations(), 0u);
    EXPECT_EQ(engine.maxFiltration(), -kInf);
    // clear() resets the counts and the maximum to -infinity but keeps the max_dim given to the
    // constructor.
    EXPECT_EQ(engine.maxDim(), 2u);
}

TEST(ExactEngine, MissingFacesAreLeftOutOfTheBoundary) {
    IncrementalExactZ2 engine(1);
    // Vertices 4 and 7 are never added, so the edge's boundary is empty: its zero column opens an
    // essential dimension-1 class at 0.5, and the Betti vector has a dimension-0 count of 0.
    EXPECT_TRUE(engine.addSimplex(Simplex({4, 7}), 0.5));
    const auto snap = engine.snapshot();
    ASSERT_EQ(snap.pairs.size(), 1u);
    expectPair(snap.pairs[0], 0.5, kInf, 1, 0, -1);
    EXPECT_EQ(snap.betti_numbers, (std::vector<std::size_t>{0, 1}));
}

TEST(ExactEngine, ShortPairsAreDroppedExceptAtZero) {
    IncrementalExactZ2 engine(1);
    engine.addSimplex(Simplex({0}), 0.0);
    engine.addSimplex(Simplex({1}), 0.0);
    engine.addSimplex(Simplex({2}), 0.0);
    engine.addSimplex(Simplex({0, 1}), 0.0);     // death 0: kept
    // Vertex 2 would die at 5e-6 after being born at 0, a lifetime under 1e-5, so this pair is
    // absent; the pair with birth and death both 0 is kept.
    engine.addSimplex(Simplex({1, 2}), 0.5e-5);  // death > 0, length below 1e-5: dropped
    const auto snap = engine.snapshot();
    ASSERT_EQ(snap.pairs.size(), 2u);
    expectPair(snap.pairs[0], 0.0, 0.0, 0, 1, 3);
    expectPair(snap.pairs[1], 0.0, kInf, 0, 0, -1);
}

TEST(ExactEngine, Helpers) {
    using V = std::vector<std::uint64_t>;
    // symmetricDifferenceSorted is the Z2 sum of two sorted columns: shared keys 3 and 9 cancel,
    // equal inputs give empty, and an empty operand returns the other.
    EXPECT_EQ(detail::symmetricDifferenceSorted(V{1, 3, 5, 9}, V{3, 4, 9, 11, 12}), (V{1, 4, 5, 11, 12}));
    EXPECT_EQ(detail::symmetricDifferenceSorted(V{2, 4}, V{2, 4}), V{});
    EXPECT_EQ(detail::symmetricDifferenceSorted(V{}, V{7}), V{7});

    using P = std::pair<Simplex, double>;
    // The order is by filtration first, then lower dimension first at equal filtration, then by
    // vertices; it is strict, so equal entries compare false, and a NaN filtration never sorts
    // first.
    EXPECT_TRUE(detail::simplexFiltrationOrder(P{Simplex({5, 6}), 0.5}, P{Simplex({0}), 1.0}));
    EXPECT_TRUE(detail::simplexFiltrationOrder(P{Simplex({9}), 1.0}, P{Simplex({0, 1}), 1.0}));
    EXPECT_TRUE(detail::simplexFiltrationOrder(P{Simplex({0, 2}), 1.0}, P{Simplex({1, 2}), 1.0}));
    EXPECT_FALSE(detail::simplexFiltrationOrder(P{Simplex({1, 2}), 1.0}, P{Simplex({1, 2}), 1.0}));
    EXPECT_FALSE(detail::simplexFiltrationOrder(P{Simplex({0}), std::nan("")}, P{Simplex({1}), 1.0}));
}

// Random flag complexes with many tied values, inserted into the complex in a
// shuffled order: the engine must sort them itself and pair exactly as the
// rank-based reference, simplex indices included.
TEST(ExactEngine, RandomComplexesMatchThePairingLemma) {
    const kelvo::core::DeterminismContract contract;
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        auto simplices = kelvo_test::randomFlagComplex(seed, 7, 0.6, 3);
        std::vector<kelvo_test::FilteredSimplex> shuffled = simplices;
        // The shuffle seed differs from the complex seed, so the insertion order is unrelated to
        // the generated order, and the engine has to do the sorting itself.
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed * 7919u));
        SimplicialComplex complex;
        for (const auto& s : shuffled) complex.addSimplexWithFiltration(s.simplex, s.filtration, contract);

        // The reference is sorted into filtration order before brute-force pairing; snapshotView
        // then cuts it to each max_dim the engine is asked for.
        kelvo_test::sortFiltration(simplices);
        const auto all = kelvo_test::bruteForcePairs(simplices);
        for (std::size_t max_dim : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
            const auto snap = kelvo::persistence::computeExactPersistenceZ2(complex, max_dim);
            const auto expected = kelvo_test::snapshotView(all, max_dim);
            ASSERT_EQ(snap.pairs.size(), expected.size()) << "seed " << seed << " max_dim " << max_dim;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_TRUE(kelvo_test::samePair(snap.pairs[i], expected[i]))
                    << "seed " << seed << " pair " << i << ": got (" << snap.pairs[i].birth << ", "
                    << snap.pairs[i].death << ", " << snap.pairs[i].dimension << ", " << snap.pairs[i].birth_simplex
                    << ", " << snap.pairs[i].death_simplex << ")";
            }
        }
        // Euler characteristic = alternating sum of the Betti numbers of the
        // whole complex.
        const auto full = kelvo::persistence::computeExactPersistenceZ2(complex, 3);
        // Even-dimension simplices count +1 and odd ones -1; the result is compared with the Betti
        // numbers from a run with max_dim 3.
        long euler = 0;
        for (const auto& s : simplices) euler += (s.simplex.dimension() % 2 == 0) ? 1 : -1;
        long alternating = 0;
        for (std::size_t k = 0; k < full.betti_numbers.size(); ++k) {
            alternating += (k % 2 == 0 ? 1 : -1) * static_cast<long>(full.betti_numbers[k]);
        }
        EXPECT_EQ(alternating, euler) << "seed " << seed;
    }
}

TEST(ExactEngine, RebuildKeepsOneEntryPerSimplexAndStartsFromClear) {
    const kelvo::core::DeterminismContract contract;
    SimplicialComplex complex;
    complex.addSimplexWithFiltration(Simplex({0}), 0.0, contract);
    complex.addSimplexWithFiltration(Simplex({1}), 0.0, contract);
    complex.addSimplexWithFiltration(Simplex({0, 1}), 0.75, contract);
    IncrementalExactZ2 engine(1);
    // The vertex at 3.0 must vanish: rebuildFromComplex starts from a cleared engine, as size 3
    // and a maximum of 0.75 (not 3.0) show.
    engine.addSimplex(Simplex({5}), 3.0);
    engine.rebuildFromComplex(complex);
    EXPECT_EQ(engine.size(), 3u);
    EXPECT_EQ(engine.maxFiltration(), 0.75);
    const auto snap = engine.snapshot();
    ASSERT_EQ(snap.pairs.size(), 2u);
    // Edge 2 at 0.75 kills vertex 1, and vertex 0 stays essential.
    expectPair(snap.pairs[0], 0.0, 0.75, 0, 1, 2);
    expectPair(snap.pairs[1], 0.0, kInf, 0, 0, -1);
}

}  // namespace
