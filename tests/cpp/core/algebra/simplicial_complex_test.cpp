// SimplicialComplex: insertion order, filtration values, removal rules,
// cleanup, contract and validation checks with unchanged state on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/expect_error.hpp"
#include "core/algebra/simplicial_complex.hpp"
#include "core/determinism/determinism_contract.hpp"

using kelvo::algebra::Simplex;
using kelvo::algebra::SimplicialComplex;
using kelvo::core::DeterminismContract;
using kelvo::core::DeterminismLevel;
using S = std::vector<Simplex>;
using Filtered = std::vector<std::pair<Simplex, double>>;

namespace {

// A default-constructed contract, which every contracted call in these tests accepts.
const DeterminismContract kBasic;

// Adds each simplex in turn with addSimplex, so every one gets the default filtration value.
SimplicialComplex build(const S& simplices) {
    SimplicialComplex c;
    for (const Simplex& s : simplices) c.addSimplex(s, kBasic);
    return c;
}

using kelvo_test::expectThrowWith;

}  // namespace

TEST(SimplicialComplex, AddKeepsOneCopyInInsertionOrder) {
    // {1, 0} is canonically equal to {0, 1}, so the third addition is a no-op and the count stays
    // 2.
    SimplicialComplex c = build({Simplex({0, 1}), Simplex({0}), Simplex({1, 0})});
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.numSimplices(), 2u);
    EXPECT_EQ(c.getSimplices(kBasic), (S{Simplex({0, 1}), Simplex({0})}));
    // The default filtration is the simplex dimension, 1.0 for an edge.
    EXPECT_EQ(c.getFiltration(Simplex({0, 1})), 1.0);
    EXPECT_EQ(c.maxDimension(), 1);

    // A present simplex keeps its stored value on addSimplex, gets a new one
    // on addSimplexWithFiltration; its position never changes.
    c.addSimplexWithFiltration(Simplex({0, 1}), 0.5, kBasic);
    c.addSimplex(Simplex({0, 1}), kBasic);
    // The 0.5 from addSimplexWithFiltration survives the later plain addSimplex.
    EXPECT_EQ(c.getFilteredSimplices(kBasic), (Filtered{{Simplex({0, 1}), 0.5}, {Simplex({0}), 0.0}}));

    // setFiltration appends an absent simplex and needs no contract.
    c.setFiltration(Simplex({0, 1, 2}), 7.25);
    // Updating a present simplex keeps its position; only the newly added {0, 1, 2} goes to the
    // end, and it raises maxDimension to 2.
    c.setFiltration(Simplex({0}), -3.0);
    EXPECT_EQ(c.getFilteredSimplices(kBasic),
              (Filtered{{Simplex({0, 1}), 0.5}, {Simplex({0}), -3.0}, {Simplex({0, 1, 2}), 7.25}}));
    EXPECT_EQ(c.maxDimension(), 2);

    // Absent simplices report their dimension.
    EXPECT_EQ(c.getFiltration(Simplex({8, 9})), 1.0);
    // The empty simplex reports 0.0 because its dimension is 0.
    EXPECT_EQ(c.getFiltration(Simplex()), 0.0);

    // The largest finite doubles are accepted; only non-finite values are rejected, as the checks
    // test below shows.
    c.addSimplexWithFiltration(Simplex({4}), std::numeric_limits<double>::max(), kBasic);
    EXPECT_EQ(c.getFiltration(Simplex({4})), std::numeric_limits<double>::max());
    c.addSimplexWithFiltration(Simplex({5}), -std::numeric_limits<double>::max(), kBasic);
    EXPECT_EQ(c.size(), 5u);

    // Results follow insertion order, so the three vertices come in the order they were added,
    // with the edge and the triangle skipped.
    EXPECT_EQ(c.simplicesOfDimension(0, kBasic), (S{Simplex({0}), Simplex({4}), Simplex({5})}));
    // Out-of-range dimensions, whether negative or above the maximum, give empty lists.
    EXPECT_TRUE(c.simplicesOfDimension(-1, kBasic).empty());
    EXPECT_TRUE(c.simplicesOfDimension(3, kBasic).empty());

    c.clear();
    EXPECT_EQ(c.size(), 0u);
    // An empty complex reports maxDimension -1.
    EXPECT_EQ(c.maxDimension(), -1);
    EXPECT_EQ(c.getFiltration(Simplex({0, 1})), 1.0);
    c.addSimplex(Simplex({0, 1}), kBasic);
    EXPECT_EQ(c.getFiltration(Simplex({0, 1})), 1.0);  // the old value went with clear()
}

TEST(SimplicialComplex, RemoveRefusesFacesOfHigherSimplices) {
    SimplicialComplex c = build({Simplex({0}), Simplex({1}), Simplex({0, 1}), Simplex({2})});
    c.setFiltration(Simplex({0}), 0.25);
    // A simplex that is a face of another stored simplex is silently kept, and removing an absent
    // one is also a silent no-op.
    c.removeSimplex(Simplex({0}), kBasic);  // face of {0, 1}
    EXPECT_EQ(c.size(), 4u);
    c.removeSimplex(Simplex({7}), kBasic);  // absent
    EXPECT_EQ(c.size(), 4u);
    c.removeSimplex(Simplex({0, 1}), kBasic);
    EXPECT_EQ(c.getSimplices(kBasic), (S{Simplex({0}), Simplex({1}), Simplex({2})}));
    // Once {0, 1} is gone, {0} is no longer a face of anything and can be removed.
    c.removeSimplex(Simplex({0}), kBasic);
    EXPECT_EQ(c.getSimplices(kBasic), (S{Simplex({1}), Simplex({2})}));
    // The 0.25 set earlier is gone, so the value reported is the default for dimension 0.
    EXPECT_EQ(c.getFiltration(Simplex({0})), 0.0);  // map entry gone as well
    // Re-adding after a removal goes to the end.
    c.addSimplex(Simplex({0}), kBasic);
    EXPECT_EQ(c.getSimplices(kBasic), (S{Simplex({1}), Simplex({2}), Simplex({0})}));

    // An equal-dimension simplex never blocks a removal; a non-face never does.
    SimplicialComplex d = build({Simplex({0, 1}), Simplex({1, 2}), Simplex({3, 4, 5})});
    // {1, 2} shares a vertex with {0, 1} but is not a superset of it, so it does not block the
    // removal.
    d.removeSimplex(Simplex({0, 1}), kBasic);
    EXPECT_EQ(d.getSimplices(kBasic), (S{Simplex({1, 2}), Simplex({3, 4, 5})}));

    SimplicialComplex empty;
    empty.removeSimplex(Simplex({0}), kBasic);
    EXPECT_EQ(empty.size(), 0u);
}

TEST(SimplicialComplex, CleanupRemovesSimplicesSharingNoVertex) {
    struct Case {
        S before;
        S after;
    };
    // Each case pairs the complex before cleanup with the expected survivors in insertion order:
    // {5}, {7} and {9, 10} share no vertex with anything else and go, while connected simplices
    // stay.
    const Case cases[] = {
        {{Simplex({0}), Simplex({1}), Simplex({0, 1}), Simplex({5})}, {Simplex({0}), Simplex({1}), Simplex({0, 1})}},
        {{Simplex({0}), Simplex({1})}, {}},
        {{Simplex({0, 1}), Simplex({2, 3})}, {}},
        {{Simplex({0, 1, 2})}, {Simplex({0, 1, 2})}},
        {{}, {}},
        {{Simplex({7}), Simplex({0, 1}), Simplex({1, 2}), Simplex({9, 10}), Simplex({2, 3, 4})},
         {Simplex({0, 1}), Simplex({1, 2}), Simplex({2, 3, 4})}},
    };
    for (const Case& tc : cases) {
        SimplicialComplex c = build(tc.before);
        c.cleanupIsolatedSimplices(kBasic);
        EXPECT_EQ(c.getSimplices(kBasic), tc.after);
        EXPECT_EQ(c.size(), tc.after.size());
        for (const Simplex& s : tc.before) {
            // Only removed simplices are re-added. Each must land at the end, which shows it left
            // both the list and the filtration map.
            const bool kept = std::find(tc.after.begin(), tc.after.end(), s) != tc.after.end();
            if (!kept) {
                // The filtration entry went too: re-adding appends with the default value.
                c.addSimplex(s, kBasic);
                EXPECT_EQ(c.getSimplices(kBasic).back(), s);
            }
        }
    }
}

TEST(SimplicialComplex, ChecksComeInOrderAndLeaveTheComplexUnchanged) {
    const DeterminismContract strict(DeterminismLevel::STRICT, "x");
    // Expected messages; each case below triggers exactly one of them.
    const std::string kContract = "cannot satisfy simplicial complex determinism contract";
    const std::string kEmpty = "simplex must contain at least one vertex";
    const std::string kNegative = "simplex vertices must be non-negative";
    const std::string kFinite = "simplex filtration must be finite";
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();

    // A fixed starting state, including the non-default 0.5 on the edge, that every failing call
    // must leave intact.
    SimplicialComplex c = build({Simplex({0}), Simplex({1}), Simplex({0, 1}), Simplex({5})});
    c.setFiltration(Simplex({0, 1}), 0.5);
    const Filtered before = c.getFilteredSimplices(kBasic);

    struct Case {
        std::function<void()> call;
        std::string message;
        bool runtime;  // runtime_error (contract) vs invalid_argument
    };
    // The contract is checked first, so a STRICT contract reports the contract error even for an
    // empty simplex or a NaN value. Emptiness comes next, then negative vertices, then finiteness,
    // so {-1} with infinity reports the negative vertex.
    const Case cases[] = {
        {[&] { c.addSimplex(Simplex(), strict); }, kContract, true},
        {[&] { c.addSimplexWithFiltration(Simplex({0, 1}), nan, strict); }, kContract, true},
        {[&] { c.removeSimplex(Simplex({5}), strict); }, kContract, true},
        {[&] { c.cleanupIsolatedSimplices(strict); }, kContract, true},
        {[&] { (void)c.getSimplices(strict); }, kContract, true},
        {[&] { (void)c.getFilteredSimplices(strict); }, kContract, true},
        {[&] { (void)c.simplicesOfDimension(0, strict); }, kContract, true},
        {[&] { c.addSimplex(Simplex(), kBasic); }, kEmpty, false},
        {[&] { c.addSimplex(Simplex({0, -2}), kBasic); }, kNegative, false},
        {[&] { c.addSimplexWithFiltration(Simplex(), nan, kBasic); }, kEmpty, false},
        {[&] { c.addSimplexWithFiltration(Simplex({-1}), inf, kBasic); }, kNegative, false},
        {[&] { c.addSimplexWithFiltration(Simplex({0, 1}), nan, kBasic); }, kFinite, false},
        {[&] { c.addSimplexWithFiltration(Simplex({3}), inf, kBasic); }, kFinite, false},
        {[&] { c.addSimplexWithFiltration(Simplex({3}), -inf, kBasic); }, kFinite, false},
        {[&] { c.setFiltration(Simplex(), nan); }, kEmpty, false},
        {[&] { c.setFiltration(Simplex({-3, 2}), nan); }, kNegative, false},
        {[&] { c.setFiltration(Simplex({0, 1}), inf); }, kFinite, false},
        {[&] { c.removeSimplex(Simplex(), kBasic); }, kEmpty, false},
        {[&] { c.removeSimplex(Simplex({-1}), kBasic); }, kNegative, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Contract failures throw runtime_error; input failures throw invalid_argument.
        if (cases[i].runtime)
            expectThrowWith<std::runtime_error>(cases[i].call, cases[i].message);
        else
            expectThrowWith<std::invalid_argument>(cases[i].call, cases[i].message);
        // Every failure must leave the simplices, their order and their values unchanged.
        EXPECT_EQ(c.getFilteredSimplices(kBasic), before);
    }

    // Uncontracted operations work under any contract regime; NONE and FULL pass.
    c.setFiltration(Simplex({5}), 2.0);
    EXPECT_EQ(c.getFiltration(Simplex({5})), 2.0);
    EXPECT_EQ(c.maxDimension(), 1);
    // The contracted getters accept NONE and FULL contracts and return all four simplices.
    for (DeterminismLevel level : {DeterminismLevel::NONE, DeterminismLevel::FULL}) {
        const DeterminismContract ok(level, "x");
        EXPECT_EQ(c.getSimplices(ok).size(), 4u);
    }
    c.clear();
    EXPECT_EQ(c.size(), 0u);
}
