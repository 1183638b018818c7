// Simplex: canonical form, hash, faces and the combinatorial queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "core/algebra/simplex.hpp"
#include "core/determinism/determinism_contract.hpp"

using kelvo::algebra::Simplex;
using kelvo::core::DeterminismContract;
using kelvo::core::DeterminismLevel;
using S = std::vector<Simplex>;

namespace {

// All m-element subsets of `v` (sorted), in decreasing lexicographic order:
// brute force by recursion in increasing order, then reversed.
std::vector<std::vector<int>> subsetsDecreasing(const std::vector<int>& v, std::size_t m) {
    // Collects each finished subset; the recursion yields increasing lexicographic order because
    // every choice of v[i] is tried before any choice of a later index.
    std::vector<std::vector<int>> out;
    std::vector<int> cur;
    std::function<void(std::size_t)> rec = [&](std::size_t from) {
        if (cur.size() == m) {
            out.push_back(cur);
            return;
        }
        // The bound stops early when too few elements remain to fill the subset: with v of size 4
        // and m = 3, the first pick can only be index 0 or 1.
        for (std::size_t i = from; i + (m - cur.size()) <= v.size(); ++i) {
            cur.push_back(v[i]);
            rec(i + 1);
            cur.pop_back();
        }
    };
    // m == 0 yields no subsets at all rather than the single empty one, which matches kFaces never
    // returning the empty simplex; an m larger than v also yields none.
    if (m > 0 && m <= v.size()) rec(0);
    // Reversing the increasing list gives decreasing order: for v = {0, 1, 2} and m = 2, the list
    // {0,1},{0,2},{1,2} becomes {1,2},{0,2},{0,1}, the order tri.faces() is expected to produce.
    std::reverse(out.begin(), out.end());
    return out;
}

// Turns results into plain vertex vectors so that a failing comparison prints the vertices
// themselves.
std::vector<std::vector<int>> vertexLists(const S& list) {
    std::vector<std::vector<int>> out;
    for (const Simplex& s : list) out.push_back(s.vertices());
    return out;
}

}  // namespace

TEST(Simplex, CanonicalFormAndBasicAccess) {
    // The constructor sorts and drops duplicates, so {2, 0, 2, 1} becomes {0, 1, 2} and compares
    // equal to a simplex built from that list.
    const Simplex a{2, 0, 2, 1};
    EXPECT_EQ(a, Simplex({0, 1, 2}));
    EXPECT_EQ(a.vertices(), (std::vector<int>{0, 1, 2}));
    // Dimension is the vertex count minus one here.
    EXPECT_EQ(a.dimension(), 2u);
    EXPECT_EQ(a.numVertices(), 3u);
    EXPECT_EQ(a.toString(), "[0, 1, 2]");
    EXPECT_EQ(Simplex({4, -1}).toString(), "[-1, 4]");
    EXPECT_TRUE(a.contains(1));
    EXPECT_FALSE(a.contains(3));
    EXPECT_EQ(a[2], 2);
    EXPECT_EQ(a.at(0), 0);
    // at() is bounds-checked and reports the error with this exact message; index 3 is one past
    // the last vertex.
    try {
        (void)a.at(3);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Simplex index out of range");
    }
    EXPECT_NE(Simplex({0, 1}), Simplex({0, 2}));

    const Simplex empty;
    // The empty simplex reports dimension 0, not -1, so by dimension it cannot be told apart from
    // a single vertex, as checked at the end.
    EXPECT_EQ(empty.dimension(), 0u);
    EXPECT_EQ(empty.numVertices(), 0u);
    EXPECT_EQ(empty.toString(), "[]");
    EXPECT_TRUE(empty.faces().empty());
    EXPECT_TRUE(empty.kFaces(0).empty());
    // isFaceOf is a subset test: the empty simplex is a face of everything, every simplex is a
    // face of itself, and {0, 3} fails because 3 is absent from the larger simplex.
    EXPECT_TRUE(empty.isFaceOf(a));
    EXPECT_TRUE(a.isFaceOf(a));
    EXPECT_FALSE(a.isFaceOf(Simplex({0, 1})));
    EXPECT_FALSE(Simplex({0, 3}).isFaceOf(Simplex({0, 1, 2, 4})));
    EXPECT_TRUE(Simplex({1, 4}).isFaceOf(Simplex({0, 1, 2, 4})));
    EXPECT_EQ(Simplex({1}).dimension(), Simplex().dimension());
}

TEST(Simplex, HashValues) {
    const Simplex::Hash h;
    // The empty vertex list hashes to 0; the single-vertex cases show that vertices 1 and -1 move
    // the result up and down by one from the value for vertex 0.
    EXPECT_EQ(h(Simplex()), 0u);
    EXPECT_EQ(h(Simplex({0})), 0x9e3779b9u);
    EXPECT_EQ(h(Simplex({1})), 0x9e3779bau);
    EXPECT_EQ(h(Simplex({-1})), 0x9e3779b8u);
    EXPECT_EQ(h(Simplex({0, 1})), 0x28cd94bfd1u);
    // Hashing works on the canonical vertex list, so {1, 0, 1} hashes like {0, 1}; the set below
    // therefore holds {1, 2} once plus {1}.
    EXPECT_EQ(h(Simplex({1, 0, 1})), h(Simplex({0, 1})));
    std::unordered_set<Simplex, Simplex::Hash> set{Simplex({2, 1}), Simplex({1, 2}), Simplex({1})};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Simplex, FacesAndKFacesSmall) {
    const Simplex tri{0, 1, 2};
    // faces() lists the codimension-one faces, with face i omitting the i-th vertex, which gives
    // decreasing lexicographic order.
    EXPECT_EQ(tri.faces(), (S{Simplex({1, 2}), Simplex({0, 2}), Simplex({0, 1})}));
    EXPECT_EQ(Simplex({0, 1}).faces(), (S{Simplex({1}), Simplex({0})}));
    // A single vertex has no faces; the empty simplex is never produced as a face.
    EXPECT_TRUE(Simplex({5}).faces().empty());
    EXPECT_EQ(tri.kFaces(0), (S{Simplex({2}), Simplex({1}), Simplex({0})}));
    // kFaces(k) keeps k + 1 vertices, so k equal to the dimension gives the simplex itself and any
    // larger k gives nothing.
    EXPECT_EQ(tri.kFaces(2), S{tri});
    EXPECT_TRUE(tri.kFaces(3).empty());
    EXPECT_EQ(Simplex({0, 1, 2, 3}).kFaces(1), (S{Simplex({2, 3}), Simplex({1, 3}), Simplex({1, 2}), Simplex({0, 3}),
                                                  Simplex({0, 2}), Simplex({0, 1})}));
    EXPECT_EQ(kelvo::algebra::generateAllFaces(tri), tri.faces());

    // Every size up to 8 vertices against the brute-force order.
    for (int n = 0; n <= 8; ++n) {
        // Vertices start at 10 so that vertex values differ from their positions and a mix-up
        // between the two would show.
        std::vector<int> v(static_cast<std::size_t>(n));
        std::iota(v.begin(), v.end(), 10);
        const Simplex s(v);
        // n = 0 is covered too: the empty simplex has no k-faces, and the brute force gives an
        // empty list for m = 1.
        for (std::size_t k = 0; k <= static_cast<std::size_t>(n); ++k)
            EXPECT_EQ(vertexLists(s.kFaces(k)), subsetsDecreasing(v, k + 1)) << n << " " << k;
        for (std::size_t i = 0; i < s.faces().size(); ++i)
            EXPECT_FALSE(s.faces()[i].contains(v[i])) << "face i omits vertex i";
    }
}

// Faces must not depend on a fixed-width bit mask.
TEST(Simplex, FacesBeyondSixtyFourVertices) {
    // Sizes at and past 64 vertices; for 130 vertices kFaces(1) alone has 8385 entries.
    for (int n : {64, 65, 70, 130}) {
        std::vector<int> v(static_cast<std::size_t>(n));
        // Vertices 3i - 7 start negative and are spaced apart, so face contents depend on real
        // vertex values rather than positions.
        for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = 3 * i - 7;
        const Simplex s(v);
        const S faces = s.faces();
        ASSERT_EQ(faces.size(), static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            std::vector<int> expected = v;
            expected.erase(expected.begin() + i);
            EXPECT_EQ(faces[static_cast<std::size_t>(i)].vertices(), expected);
            // boundary is one-based: boundary(i + 1) drops the vertex at position i, matching
            // faces()[i].
            EXPECT_EQ(s.boundary(static_cast<std::size_t>(i) + 1), faces[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(vertexLists(s.kFaces(1)), subsetsDecreasing(v, 2));
        EXPECT_EQ(vertexLists(s.kFaces(static_cast<std::size_t>(n) - 3)),
                  subsetsDecreasing(v, static_cast<std::size_t>(n) - 2));
        // kFaces(n - 1) keeps all n vertices, so the only result is the simplex itself.
        EXPECT_EQ(s.kFaces(static_cast<std::size_t>(n) - 1), S{s});
    }
}

TEST(Simplex, BoundaryAndVertexRemoval) {
    const Simplex tri{0, 1, 2};
    // Index 0 and indices past the vertex count give the empty simplex instead of throwing.
    EXPECT_EQ(tri.boundary(0), Simplex());
    EXPECT_EQ(tri.boundary(1), Simplex({1, 2}));
    EXPECT_EQ(tri.boundary(3), Simplex({0, 1}));
    EXPECT_EQ(tri.boundary(4), Simplex());
    // computeFaceIndices is zero-based, unlike boundary: argument 1 drops position 1, and an
    // out-of-range argument such as 3 drops nothing.
    EXPECT_EQ(tri.computeFaceIndices(1), (std::vector<int>{0, 2}));
    EXPECT_EQ(tri.computeFaceIndices(3), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(Simplex().computeFaceIndices(0).empty());

    const Simplex edge{0, 1};
    // Removing a vertex the simplex does not have gives the empty simplex, not the original.
    EXPECT_EQ(edge.faceWithoutVertex(7), Simplex());
    EXPECT_EQ(edge.faceWithoutVertex(0), Simplex({1}));
    EXPECT_EQ(Simplex({3}).faceWithoutVertex(3), Simplex());
    // There is one result per listed vertex that is present, with duplicates kept: 7 is skipped
    // and 0 gives {1} twice. A face that would be empty, as for {3}, is left out.
    EXPECT_EQ(edge.facesWithoutVertices({7, 0, 0}), (S{Simplex({1}), Simplex({1})}));
    EXPECT_TRUE(Simplex({3}).facesWithoutVertices({3}).empty());
    // There is one coface per listed vertex not already in the simplex: 1 is skipped, the repeated
    // 3 gives two equal cofaces, and a negative vertex sorts to the front.
    EXPECT_EQ(edge.potentialCofaces({1, 3, 3}), (S{Simplex({0, 1, 3}), Simplex({0, 1, 3})}));
    EXPECT_EQ(edge.potentialCofaces({-4, 0}), (S{Simplex({-4, 0, 1})}));
}

TEST(Simplex, CofacesStarLinkJoinMeet) {
    const S list{Simplex({1}), Simplex({0, 1}), Simplex({2, 3}), Simplex({0, 1, 2})};
    // cofaces keeps the list entries that contain this simplex, the simplex itself included, in
    // list order; kCofaces also requires the given dimension.
    EXPECT_EQ(Simplex({1}).cofaces(list), (S{Simplex({1}), Simplex({0, 1}), Simplex({0, 1, 2})}));
    EXPECT_EQ(Simplex({1}).kCofaces(1, list), S{Simplex({0, 1})});

    const S triangles{Simplex({0, 1, 2}), Simplex({1, 2, 3})};
    // star returns one simplex. Here it is the first of the highest-dimensional cofaces, so {1, 5}
    // loses to the three-dimensional ones; with no coface the result is the empty simplex.
    EXPECT_EQ(Simplex({1}).star(triangles), Simplex({0, 1, 2}));
    EXPECT_EQ(Simplex({1}).star(S{Simplex({1, 5}), Simplex({0, 1, 2, 3}), Simplex({1, 2, 3, 4})}),
              Simplex({0, 1, 2, 3}));
    EXPECT_EQ(Simplex({9}).star(triangles), Simplex());

    EXPECT_EQ(Simplex({0, 1}).link(S{Simplex({5}), Simplex({0, 1, 2})}), Simplex({1}));
    EXPECT_EQ(Simplex({4}).link(S{Simplex({3, 4})}), Simplex({3, 4}));
    // With no coface in the list, the link is empty.
    EXPECT_EQ(Simplex({0, 1}).link(S{Simplex({2, 3})}), Simplex());
    EXPECT_EQ(Simplex({1, 2}).link(S{Simplex({0, 1, 2, 3})}), Simplex({2}));

    // join is the vertex union and meet the intersection; disjoint simplices meet in the empty
    // simplex.
    EXPECT_EQ(Simplex({0, 2}).join(Simplex({1, 2})), Simplex({0, 1, 2}));
    EXPECT_EQ(kelvo::algebra::join(Simplex({5}), Simplex({-1, 5})), Simplex({-1, 5}));
    EXPECT_EQ(Simplex({0, 2}).meet(Simplex({1, 2})), Simplex({2}));
    EXPECT_EQ(Simplex({0, 2}).meet(Simplex({1, 3})), Simplex());
    EXPECT_EQ(Simplex({0, 1, 3, 5, 8}).meet(Simplex({1, 2, 5, 8, 9})), Simplex({1, 5, 8}));
}

// Every contract overload: a rejected STRICT contract gives the empty result;
// BASIC, FULL and NONE give the plain result.
TEST(Simplex, ContractOverloads) {
    const Simplex tri{0, 1, 2};
    const S list{Simplex({0, 1, 2, 3}), Simplex({1, 2})};
    const DeterminismContract strict(DeterminismLevel::STRICT, "x");
    for (DeterminismLevel level :
         {DeterminismLevel::STRICT, DeterminismLevel::NONE, DeterminismLevel::BASIC, DeterminismLevel::FULL}) {
        SCOPED_TRACE(static_cast<int>(level));
        const DeterminismContract c(level, "x");
        const bool rejected = level == DeterminismLevel::STRICT;
        auto expectList = [&](const S& got, const S& plain) {
            // Each plain result must be non-empty, otherwise the empty result of a rejected
            // contract could not be told apart from it.
            ASSERT_FALSE(plain.empty());
            EXPECT_EQ(got, rejected ? S{} : plain);
        };
        auto expectSimplex = [&](const Simplex& got, const Simplex& plain) {
            ASSERT_GT(plain.numVertices(), 0u);
            EXPECT_EQ(got, rejected ? Simplex() : plain);
        };
        expectList(tri.faces(c), tri.faces());
        expectList(tri.kFaces(1, c), tri.kFaces(1));
        expectSimplex(tri.boundary(2, c), tri.boundary(2));
        expectSimplex(tri.faceWithoutVertex(1, c), tri.faceWithoutVertex(1));
        expectList(tri.facesWithoutVertices({0, 2}, c), tri.facesWithoutVertices({0, 2}));
        expectList(tri.cofaces(list, c), tri.cofaces(list));
        // In this list, the dimension-3 coface of the triangle is {0, 1, 2, 3}.
        expectList(tri.kCofaces(3, list, c), tri.kCofaces(3, list));
        expectList(tri.potentialCofaces({7}, c), tri.potentialCofaces({7}));
        expectSimplex(tri.star(list, c), tri.star(list));
        expectSimplex(tri.link(list, c), tri.link(list));
        expectSimplex(tri.join(Simplex({9}), c), tri.join(Simplex({9})));
        expectSimplex(tri.meet(Simplex({2, 9}), c), tri.meet(Simplex({2, 9})));
    }
}
