// The event-stream entry point: the worked triangle, its errors, and random
// add/remove streams against a replay through the simplicial complex's own
// add and remove operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/events_reference.hpp"
#include "core/algebra/simplicial_complex.hpp"
#include "core/determinism/determinism_contract.hpp"
#include "persistence/events/event_stream.hpp"

namespace {

using kelvo::algebra::Simplex;
using kelvo::algebra::SimplicialComplex;
using kelvo::persistence::PersistenceEvent;
using kelvo::persistence::PersistenceMode;
using kelvo::persistence::PersistenceOptions;
using kelvo::persistence::updatePersistence;
// Death value of a class that is never killed.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Event type 0 adds the simplex.
PersistenceEvent add(std::vector<int> v) { return PersistenceEvent{0, Simplex(v)}; }
// Any non-zero type removes. The default is 1, and other tests use -5 and 1 to 10.
PersistenceEvent remove(std::vector<int> v, std::int32_t type = 1) { return PersistenceEvent{type, Simplex(v)}; }

// Every face comes before its cofaces: three vertices, three edges, then the triangle.
// updatePersistence requires this order.
std::vector<PersistenceEvent> filledTriangle() {
    return {add({0}), add({1}), add({2}), add({0, 1}), add({0, 2}), add({1, 2}), add({0, 1, 2})};
}

TEST(UpdatePersistence, FilledTriangle) {
    PersistenceOptions options;
    options.max_dim = 1;
    // The CUDA backend is requested, but the result is still expected to report backend 0.
    options.backend = kelvo::persistence::PersistenceBackend::CUDA_HYBRID;
    const auto outcome = updatePersistence(filledTriangle(), options);
    ASSERT_FALSE(outcome.failed()) << outcome.message;
    const auto& r = outcome.value();
    // Two edges each kill a component (born 0, died 1). The third edge opens a cycle born at 1,
    // which the triangle kills at 2. One component never dies, which leaves Betti numbers {1, 0}.
    ASSERT_EQ(r.pairs.size(), 4u);
    // Births and deaths are dimensions: whole numbers.
    EXPECT_EQ(r.pairs[0].birth, 0.0);
    EXPECT_EQ(r.pairs[0].death, 1.0);
    EXPECT_EQ(r.pairs[2].death, kInf);
    EXPECT_EQ(r.pairs[3].dimension, 1);
    EXPECT_EQ(r.pairs[3].birth, 1.0);
    EXPECT_EQ(r.pairs[3].death, 2.0);
    EXPECT_EQ(r.betti_numbers, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(r.operations, 2u);
    EXPECT_EQ(r.pair_count, 4u);
    EXPECT_EQ(r.memory_bytes, 352u);  // 32 * (7 events + 4 pairs)
    EXPECT_EQ(r.backend, 0u);
    EXPECT_EQ(r.mode, 0u);
    EXPECT_FALSE(r.approximation_applied);
    EXPECT_EQ(r.approximation_tolerance, 1e-12);
    EXPECT_GE(r.elapsed_ms, 0.0);
}

TEST(UpdatePersistence, FailuresAndTheirOrder) {
    struct Case {
        std::string name;
        std::vector<PersistenceEvent> events;
        double max_radius;
        double error_tolerance;
        std::uint32_t code;
        const char* message;
    };
    // There are three ways to break faces-first: an edge before its vertices, a triangle with no
    // edges, and an edge whose vertex was removed first.
    const std::vector<Case> cases = {
        {"coface first",
         {add({0, 1})},
         1.0,
         1e-12,
         0x604,
         "persistence event stream must add simplex faces before cofaces"},
        {"missing one face",
         {add({0}), add({1}), add({0, 1}), add({0, 1, 2})},
         1.0,
         1e-12,
         0x604,
         "persistence event stream must add simplex faces before cofaces"},
        {"face removed before coface",
         {add({0}), add({1}), remove({1}), add({0, 1})},
         1.0,
         1e-12,
         0x604,
         "persistence event stream must add simplex faces before cofaces"},
        {"negative id",
         {add({0}), add({-1})},
         1.0,
         1e-12,
         0x604,
         "persistence event simplex must be non-empty and non-negative"},
        {"empty simplex",
         {add({0}), PersistenceEvent{0, Simplex()}},
         1.0,
         1e-12,
         0x604,
         "persistence event simplex must be non-empty and non-negative"},
        {"negative id in a removal",
         {remove({-3})},
         1.0,
         1e-12,
         0x604,
         "persistence event simplex must be non-empty and non-negative"},
        // The stream is judged in order: the bad simplex comes before the
        // missing face.
        {"first failure wins",
         {add({-1}), add({0, 1})},
         1.0,
         1e-12,
         0x604,
         "persistence event simplex must be non-empty and non-negative"},
        {"negative radius", {add({0, 1})}, -1.0, 1e-12, 0x604, "persistence max_radius must be non-negative"},
        {"NaN radius", {}, std::nan(""), 1e-12, 0x604, "persistence max_radius must be finite and non-negative"},
        {"bad tolerance", {}, 1.0, -1e-9, 0x604, "persistence error_tolerance must be finite and non-negative"},
    };
    // Only max_radius and error_tolerance differ from the defaults. The radius cases show that
    // options are judged before events, since add({0, 1}) alone would fail faces-first.
    for (const Case& c : cases) {
        PersistenceOptions options;
        options.max_radius = c.max_radius;
        options.error_tolerance = c.error_tolerance;
        const auto outcome = updatePersistence(c.events, options);
        EXPECT_EQ(outcome.code, c.code) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
        EXPECT_FALSE(outcome.value_.has_value()) << c.name;
    }
}

TEST(UpdatePersistence, RemovalsOfAbsentSimplicesAndOfFacesDoNothing) {
    auto events = filledTriangle();
    events.push_back(remove({7}));           // absent
    events.push_back(remove({0, 1}));        // still a face of the triangle
    events.push_back(remove({0}, -5));       // any non-zero type removes; a face of edges
    events.push_back(remove({0, 1, 2, 3}));  // absent, and its faces are absent too
    PersistenceOptions options;
    options.max_dim = 1;
    const auto outcome = updatePersistence(events, options);
    ASSERT_FALSE(outcome.failed()) << outcome.message;
    EXPECT_EQ(outcome.value().pairs.size(), 4u);
    EXPECT_EQ(outcome.value().betti_numbers, (std::vector<std::size_t>{1, 0}));
    // 11 events plus 4 pairs, 32 bytes each: removals that do nothing still count as events.
    EXPECT_EQ(outcome.value().memory_bytes, 32u * (11 + 4));

    // Removing the triangle opens the hole again; the edge can go after it.
    events.push_back(remove({0, 1, 2}));
    events.push_back(remove({0, 1}));
    const auto opened = updatePersistence(events, options);
    ASSERT_FALSE(opened.failed());
    EXPECT_EQ(opened.value().betti_numbers, (std::vector<std::size_t>{1}));  // a path 1-2-0: no pair above 0
    // Re-adding edge 0-1 after the triangle is gone closes the cycle 0-1-2 with nothing to fill
    // it, so one hole is left at the end.
    events.push_back(add({0, 1}));
    const auto hole = updatePersistence(events, options);
    ASSERT_FALSE(hole.failed());
    EXPECT_EQ(hole.value().betti_numbers, (std::vector<std::size_t>{1, 1}));
}

TEST(UpdatePersistence, NoEvents) {
    const auto outcome = updatePersistence({}, PersistenceOptions{});
    ASSERT_FALSE(outcome.failed());
    EXPECT_TRUE(outcome.value().pairs.empty());
    // Even with nothing added, betti_numbers holds one entry, for dimension 0.
    EXPECT_EQ(outcome.value().betti_numbers, (std::vector<std::size_t>{0}));
    EXPECT_EQ(outcome.value().memory_bytes, 0u);
    EXPECT_EQ(outcome.value().operations, 0u);
}

TEST(UpdatePersistence, ApproxModeDropsShortFinitePairs) {
    PersistenceOptions options;
    options.max_dim = 1;
    options.mode = PersistenceMode::APPROX;
    // Every finite pair in the triangle lives exactly 1 (0 to 1, or 1 to 2), which is under 1.5,
    // so they are dropped and only the infinite one stays.
    options.error_tolerance = 1.5;
    const auto outcome = updatePersistence(filledTriangle(), options);
    ASSERT_FALSE(outcome.failed());
    const auto& r = outcome.value();
    ASSERT_EQ(r.pairs.size(), 1u);  // only the class that never dies
    EXPECT_EQ(r.pairs[0].death, kInf);
    EXPECT_EQ(r.pair_count, 1u);
    // Memory still counts all 7 events plus the one kept pair: 32 * 8.
    EXPECT_EQ(r.memory_bytes, 32u * 8);
    EXPECT_EQ(r.mode, 1u);
    EXPECT_TRUE(r.approximation_applied);
    EXPECT_EQ(r.approximation_tolerance, 1.5);
}

// Reference replay through the complex's own operations, with the faces-first
// test as a scan of the simplex list.
struct Reference {
    // Set when an add finds a face missing. The complex then holds only the events before that
    // add.
    bool failed = false;
    SimplicialComplex complex;
};

// Removals go straight to the complex. For an add, each face is looked up in a linear scan of the
// current simplex list, stopping at the first face missing. This gives the faces-first rule an
// independent check against updatePersistence.
Reference replayThroughComplex(const std::vector<PersistenceEvent>& events) {
    const kelvo::core::DeterminismContract contract;
    Reference ref;
    for (const PersistenceEvent& e : events) {
        if (e.type != 0) {
            ref.complex.removeSimplex(e.simplex, contract);
            continue;
        }
        const auto present = ref.complex.getSimplices(contract);
        for (const Simplex& face : e.simplex.faces()) {
            if (std::find(present.begin(), present.end(), face) == present.end()) {
                ref.failed = true;
                return ref;
            }
        }
        ref.complex.addSimplex(e.simplex, contract);
    }
    return ref;
}

/// Random streams over 6 vertices: mostly adds of random simplices (some
/// before their faces), removals of random simplices (present or not, faces
/// or not), re-adds after removals.
std::vector<PersistenceEvent> randomStream(std::uint32_t seed, bool valid_only) {
    // Each step picks 1 to 4 vertices out of 6. Roughly 3 steps in 10 remove a simplex; the rest
    // add one.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size_dist(1, 4);
    std::uniform_int_distribution<int> vertex(0, 5);
    std::uniform_int_distribution<int> kind(0, 9);
    std::vector<PersistenceEvent> events;
    const kelvo::core::DeterminismContract contract;
    SimplicialComplex shadow;  // used only to keep valid streams valid
    for (int step = 0; step < 60; ++step) {
        std::vector<int> v;
        const int size = size_dist(rng);
        for (int i = 0; i < size; ++i) v.push_back(vertex(rng));
        Simplex s(v);
        // kind is drawn twice in a removal: once to choose the branch, once for the event type
        // 1..10.
        if (kind(rng) < 3) {
            events.push_back(remove(s.vertices(), 1 + kind(rng)));
            shadow.removeSimplex(s, contract);
            continue;
        }
        // In valid mode an add whose faces are not all in the shadow is skipped, so the stream
        // keeps faces-first. Otherwise adds go in unchecked and may break it.
        if (valid_only) {
            bool ok = true;
            const auto present = shadow.getSimplices(contract);
            for (const Simplex& f : s.faces()) ok = ok && std::find(present.begin(), present.end(), f) != present.end();
            if (!ok) continue;
            shadow.addSimplex(s, contract);
        }
        events.push_back(add(s.vertices()));
    }
    return events;
}

// Even seeds build valid streams, while odd seeds may break faces-first.
TEST(UpdatePersistence, RandomStreamsMatchAReplayThroughTheComplex) {
    int valid_streams = 0;
    for (std::uint32_t seed = 1; seed <= 80; ++seed) {
        const auto events = randomStream(seed, seed % 2 == 0);
        PersistenceOptions options;
        options.max_dim = 3;
        const auto outcome = updatePersistence(events, options);
        const Reference ref = replayThroughComplex(events);
        // updatePersistence and the replay must agree on whether the stream fails.
        ASSERT_EQ(outcome.failed(), ref.failed) << "seed " << seed;
        if (ref.failed) {
            EXPECT_EQ(outcome.message, "persistence event stream must add simplex faces before cofaces");
            continue;
        }
        ++valid_streams;
        // On success, the pairs, Betti numbers and operation count must equal exact Z2 persistence
        // of the replayed complex.
        const auto expected = kelvo::persistence::computeExactPersistenceZ2(ref.complex, 3);
        const auto& got = outcome.value();
        ASSERT_EQ(got.pairs.size(), expected.pairs.size()) << "seed " << seed;
        for (std::size_t i = 0; i < got.pairs.size(); ++i) {
            EXPECT_TRUE(kelvo_test::samePair(got.pairs[i], expected.pairs[i])) << "seed " << seed << " pair " << i;
        }
        EXPECT_EQ(got.betti_numbers, expected.betti_numbers) << "seed " << seed;
        EXPECT_EQ(got.operations, expected.operations) << "seed " << seed;
    }
    // At least half of the 80 seeds must give valid streams, and the 40 even seeds are built to be
    // valid.
    EXPECT_GE(valid_streams, 40);
}

}  // namespace
