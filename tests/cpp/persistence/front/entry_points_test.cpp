// Persistence entry points: check order and messages, filters, Betti numbers,
// diagnostics and the thin variants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "persistence/front/entry_points.hpp"

using kelvo::Pair;
using namespace kelvo::persistence;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

using View = kelvo::core::BufferView<const double>;

// Builds options from radius, tolerance and max_dim (defaults 1.0, 1e-12, 2) and leaves every
// other field at its default, so each case below breaks only the field it names.
PersistenceOptions options(double radius = 1.0, double tolerance = 1e-12, std::uint64_t max_dim = 2) {
    PersistenceOptions o;
    o.max_radius = radius;
    o.error_tolerance = tolerance;
    o.max_dim = max_dim;
    return o;
}

Pair pair(double birth, double death, int dim) {
    Pair p;
    p.birth = birth;
    p.death = death;
    p.dimension = dim;
    return p;
}

}  // namespace

// The first case breaks both radius and tolerance yet gets the radius message, so radius is
// checked first. A radius of -1 gets a shorter message than NaN or -inf. In nan_then_huge, 1e200
// comes before the NaN, yet the message is about finiteness, so all coordinates are checked for
// finiteness before any magnitude check.
TEST(EntryPoints, ChecksRunInOrderWithFixedMessages) {
    const std::vector<double> two = {0.0, 0.0, 1.0, 0.0};
    const std::vector<double> nan_then_huge = {1e200, kNaN};
    const std::vector<double> huge = {0.0, 1e200};
    struct Case {
        std::vector<double> coords;
        std::size_t size;
        std::size_t dim;
        PersistenceOptions opts;
        std::string message;
    };
    const Case cases[] = {
        {{}, 0, 0, options(-1.0, -1.0), "persistence max_radius must be non-negative"},
        {{}, 0, 0, options(kNaN), "persistence max_radius must be finite and non-negative"},
        {{}, 0, 0, options(-kInf), "persistence max_radius must be finite and non-negative"},
        {{}, 0, 0, options(1.0, -1e-9), "persistence error_tolerance must be finite and non-negative"},
        {{}, 0, 0, options(1.0, kInf), "persistence error_tolerance must be finite and non-negative"},
        {{}, 0, 0, options(1.0, kNaN), "persistence error_tolerance must be finite and non-negative"},
        {{}, 0, 0, options(1.0, 1e-12, std::uint64_t{1} << 31), "persistence max_dim must be below 2147483648"},
        {{}, 0, 0, options(), "point dimension must be positive"},
        {{}, 0, 2, options(), "point buffer must not be empty"},
        {two, 3, 2, options(), "point buffer size must be divisible by point dimension"},
        {nan_then_huge, 2, 1, options(), "point coordinates must be finite"},
        {huge, 2, 1, options(),
         "point coordinate magnitude exceeds the safe distance range (at most 3.351951982485649e+153 for "
         "dimension 1)"},
    };
    for (const Case& c : cases) {
        const View v(c.coords.data(), c.size);
        // All four entry points must refuse each case the same way: code 0x604, the exact message
        // and no value.
        for (auto* entry : {&compute, &computePersistencePh4, &computePersistencePh6, &computePersistenceCohomology}) {
            // The capped variants never see a max_dim of 2^31.
            if (c.opts.max_dim > 6 && (entry == &computePersistencePh4 || entry == &computePersistencePh6)) continue;
            const PersistenceOutcome r = entry(v, c.dim, c.opts);
            EXPECT_EQ(r.code, 0x604u) << c.message;
            EXPECT_EQ(r.message, c.message);
            EXPECT_FALSE(r.value_.has_value());
        }
    }
    // The point count is checked before any coordinate is read, so a view
    // claiming 2^31 points over a two-element buffer is refused safely.
    const std::vector<double> tiny = {0.0, 1.0};
    for (const std::size_t dim : {std::size_t{1}, std::size_t{3}}) {
        // With dim 1 or 3 the view claims exactly 2^31 points, the first count the check refuses;
        // only two doubles really exist behind the pointer.
        const View v(tiny.data(), (std::size_t{1} << 31) * dim);
        const PersistenceOutcome r = compute(v, dim, options());
        EXPECT_EQ(r.code, 0x604u);
        EXPECT_EQ(r.message, "point count must be below 2147483648");
    }
    // +inf and -0.0 radii pass the option check.
    EXPECT_TRUE(validatePersistenceOptions(kInf, 0.0).ok());
    // Accepting -0.0 shows the test is a comparison with zero (-0.0 >= 0 holds), not a sign-bit
    // test.
    EXPECT_TRUE(validatePersistenceOptions(-0.0, 0.0).ok());
}

TEST(EntryPoints, PairFilter) {
    std::vector<Pair> pairs = {pair(0.0, 5e-13, 0), pair(0.0, kInf, 0), pair(1.0, 1.4, 1),
                               pair(2.0, kNaN, 1),  pair(1.0, 1.5, 1),  pair(3.0, 3.0 - 1e-13, 2)};
    // Persistence 5e-13 and -1e-13 fall below 1e-12 and are dropped. The infinite death is kept,
    // and so is the NaN death, since a NaN difference fails the comparison. The survivors keep
    // their input order.
    filterPairsByPersistence(pairs, 1e-12);
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].death, kInf);
    EXPECT_EQ(pairs[1].death, 1.4);
    EXPECT_TRUE(std::isnan(pairs[2].death));
    EXPECT_EQ(pairs[3].death, 1.5);
    // The tolerance must be strictly greater than the persistence.
    filterPairsByPersistence(pairs, 0.5);
    // Against 0.5, the 1.0–1.4 pair (0.4) goes, while the 1.0–1.5 pair (exactly 0.5) and the
    // infinite and NaN deaths stay.
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[2].death, 1.5);
}

TEST(EntryPoints, BettiNumbers) {
    // Even with no pairs the result has one entry, for dimension 0.
    EXPECT_EQ(bettiNumbersFromPairs({}), std::vector<std::size_t>({0}));
    // Finite pairs and pairs of negative dimension add nothing.
    EXPECT_EQ(bettiNumbersFromPairs({pair(0, 1, 0), pair(0, kInf, -1)}), std::vector<std::size_t>({0}));
    // Only infinite deaths count, per dimension, and the vector reaches the highest such
    // dimension, with zeros between: two in dimension 0 and one in dimension 3.
    EXPECT_EQ(bettiNumbersFromPairs({pair(0, kInf, 0), pair(0, kInf, 0), pair(1, 2, 1), pair(2, kInf, 3)}),
              std::vector<std::size_t>({2, 0, 0, 1}));
}

// The points are 5 apart and the radius is 6, so the one edge gives a dimension-0 death at 5 plus
// one essential class.
TEST(EntryPoints, DiagnosticsOfTwoPoints) {
    const std::vector<double> pts = {0.0, 0.0, 3.0, 4.0};
    PersistenceOptions o = options(6.0);
    o.backend = PersistenceBackend::CUDA_HYBRID;
    const PersistenceOutcome r = compute(View(pts.data(), pts.size()), 2, o);
    ASSERT_TRUE(r.ok()) << r.message;
    const PersistenceResult& v = r.value();
    ASSERT_EQ(v.pairs.size(), 2u);
    EXPECT_EQ(v.pairs[0].death, 5.0);
    EXPECT_EQ(v.pairs[1].death, kInf);
    EXPECT_EQ(v.betti_numbers, std::vector<std::size_t>({1}));
    EXPECT_EQ(v.operations, 2u);
    EXPECT_EQ(v.pair_count, 2u);
    EXPECT_EQ(v.memory_bytes, 96u);
    // The CUDA_HYBRID request is reported as backend 2, while the cohomology entry point below
    // reports 1 for the same options.
    EXPECT_EQ(v.backend, 2u);
    EXPECT_EQ(v.mode, 0u);
    EXPECT_FALSE(v.approximation_applied);
    // The reported tolerance equals error_tolerance even though no approximation was applied.
    EXPECT_EQ(v.approximation_tolerance, 1e-12);
    EXPECT_GE(v.elapsed_ms, 0.0);

    const PersistenceOutcome coh = computePersistenceCohomology(View(pts.data(), pts.size()), 2, o);
    ASSERT_TRUE(coh.ok());
    EXPECT_EQ(coh.value().backend, 1u);
    EXPECT_EQ(coh.value().pairs.size(), 2u);
}

TEST(EntryPoints, ApproximationDropsShortPairs) {
    // Two points at 0.4 and two at 0.5, far apart from each other.
    const std::vector<double> pts = {0.0, 0.4, 10.0, 10.5};
    // The pairs within each group die at 0.4 and 0.5. With tolerance 0.5 in APPROX mode, the 0.4
    // pair is dropped and the 0.5 pair stays, because the drop needs persistence strictly below
    // the tolerance.
    PersistenceOptions o = options(1.0, 0.5);
    o.mode = PersistenceMode::APPROX;
    const PersistenceOutcome r = compute(View(pts.data(), pts.size()), 1, o);
    ASSERT_TRUE(r.ok());
    std::vector<double> finite;
    for (const Pair& p : r.value().pairs) {
        if (p.death != kInf) finite.push_back(p.death - p.birth);
    }
    EXPECT_EQ(finite, std::vector<double>({0.5}));
    EXPECT_TRUE(r.value().approximation_applied);
    EXPECT_EQ(r.value().mode, 1u);
    // The dropped pair was finite, so the two essential components still give a Betti number of 2.
    EXPECT_EQ(r.value().betti_numbers, std::vector<std::size_t>({2}));
}

TEST(EntryPoints, MaxDimBeyondThePointCountChangesNothing) {
    // The eight points +-e_i of R^4 at radius 1.5: a 3-sphere.  No pair can
    // lie above dimension 7, so max_dim 2^31 - 1 (which must not size any
    // table) gives the max_dim 3 answer.
    std::vector<double> pts(8 * 4, 0.0);
    // Row i holds +e_i and row i+4 holds -e_i. Vertices on different axes are sqrt(2) ≈ 1.414
    // apart, within 1.5, while opposite vertices are 2 apart. The complex is therefore the
    // boundary of the cross-polytope.
    for (std::size_t i = 0; i < 4; ++i) {
        pts[i * 4 + i] = 1.0;
        pts[(i + 4) * 4 + i] = -1.0;
    }
    const View v(pts.data(), pts.size());
    const PersistenceOutcome small = compute(v, 4, options(1.5, 1e-12, 3));
    // (2^31) - 1 is the largest max_dim that passes the check the first test shows refusing 2^31.
    const PersistenceOutcome huge = compute(v, 4, options(1.5, 1e-12, (std::uint64_t{1} << 31) - 1));
    ASSERT_TRUE(small.ok() && huge.ok()) << huge.message;
    // One component and one 3-dimensional void: the Betti numbers of a 3-sphere.
    EXPECT_EQ(huge.value().betti_numbers, std::vector<std::size_t>({1, 0, 0, 1}));
    ASSERT_EQ(huge.value().pairs.size(), small.value().pairs.size());
    for (std::size_t i = 0; i < small.value().pairs.size(); ++i) {
        EXPECT_EQ(huge.value().pairs[i].birth, small.value().pairs[i].birth);
        EXPECT_EQ(huge.value().pairs[i].death, small.value().pairs[i].death);
        EXPECT_EQ(huge.value().pairs[i].dimension, small.value().pairs[i].dimension);
    }
}
