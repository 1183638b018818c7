// Sheaf engine: layout checks, the two storage paths, queries, failed builds.
#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "sheaf/engine.hpp"
#include "sheaf/parallel.hpp"

using namespace kelvo::sheaf;

namespace {

// Runs f and requires it to throw E whose what() equals message exactly; a normal return is
// recorded as a failure, and an exception of any other type is not caught here, so it escapes and
// fails the enclosing test.
template <typename E, typename F>
void expectError(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Only the number of points varies in these tests; every point is default-constructed.
std::vector<Point> points(std::size_t n) { return std::vector<Point>(n); }

}  // namespace

// Each bad field is set on a freshly reset default config, so exactly one field is invalid per
// check and the shared message cannot come from a leftover value.
TEST(SheafEngine, ConstructorRejectsBadConfigs) {
    const std::string msg = "SheafConfig contains an invalid negative or zero field";
    SheafConfig c;
    c.gpu_batch_size = 0;
    expectError<std::invalid_argument>([&] { SheafEngine e(c); }, msg);
    c = SheafConfig{};
    c.num_threads = -1;
    expectError<std::invalid_argument>([&] { SheafEngine e(c); }, msg);
    c = SheafConfig{};
    c.num_stalks = -3;
    expectError<std::invalid_argument>([&] { SheafEngine e(c); }, msg);
    c = SheafConfig{};
    c.memory_pool_size = 0;
    EXPECT_NO_THROW(SheafEngine{c});
    // c still has memory_pool_size 0, which was just accepted, so this throw comes from
    // num_threads alone; its message is not checked.
    c.num_threads = 100000;
    EXPECT_THROW(SheafEngine{c}, std::invalid_argument);
}

TEST(SheafEngine, EmptyLayout) {
    SheafEngine e(SheafConfig{});
    // Computing before any build throws; after building an empty layout, an empty cocycle gives a
    // successful, empty result.
    expectError<std::runtime_error>([&] { e.computeCohomology({}); },
                                    "SheafEngine::buildSheaf must be called before computation");
    e.buildSheaf({}, {});
    EXPECT_EQ(e.totalDimension(), 0u);
    const SheafResult r = e.computeCohomology({});
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.cohomology.empty());
    EXPECT_GE(r.computation_time_ms, 0.0);
    std::vector<float> out;
    // With no stalks, id 0 is already out of range.
    expectError<std::out_of_range>([&] { e.applyMorphism(0, 0, {}, out); }, "stalk id is out of range");
}

// Each call breaks several rules at once, so the message shows which check runs first. Sizes 2 vs
// 3 are reported first; {-1, 3} fails the count of 3 before its negative entry is examined; {2,
// -1, 2} fails the configured dimension 2 before negativity is checked. Only the default-config
// engine reaches the non-negative check.
TEST(SheafEngine, LayoutChecksInOrder) {
    SheafConfig c;
    c.num_stalks = 3;
    c.stalk_dimension = 2;
    SheafEngine e(c);
    expectError<std::invalid_argument>([&] { e.buildSheaf(points(2), {2, 2, 2}); },
                                       "stalk_positions and stalk_dimensions sizes differ");
    expectError<std::invalid_argument>([&] { e.buildSheaf(points(2), {-1, 3}); },
                                       "stalk count does not match SheafConfig::num_stalks");
    expectError<std::invalid_argument>([&] { e.buildSheaf(points(3), {2, -1, 2}); },
                                       "stalk dimensions do not match SheafConfig::stalk_dimension");
    SheafEngine open(SheafConfig{});
    expectError<std::invalid_argument>([&] { open.buildSheaf(points(2), {1, -1}); },
                                       "Stalk dimensions must be non-negative");
}

TEST(SheafEngine, StoragePaths) {
    SheafEngine e(SheafConfig{});
    e.buildSheaf(points(3), {2, 2, 3});  // dimensions differ: zero-filled serial path
    ASSERT_EQ(e.stalks().size(), 3u);
    EXPECT_EQ(e.stalks()[2].id, 2);
    EXPECT_EQ(e.stalks()[2].data, std::vector<float>(3, 0.0f));
    // 2 + 2 + 3 = 7.
    EXPECT_EQ(e.totalDimension(), 7u);

    // Rebuilding the same engine replaces its stalks.
    e.buildSheaf(points(3), {2, 2, 2});  // equal: the builder's values
    EXPECT_EQ(e.stalks()[0].data[0], 0.774f);
    EXPECT_EQ(e.stalks()[0].data[1], 0.015f);
    // Every stalk object must start on a 64-byte boundary.
    for (const auto& s : e.stalks()) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&s) % 64, 0u);

    // With use_parallel off, equal dimensions still yield zero-filled data.
    SheafConfig serial;
    serial.use_parallel = false;
    SheafEngine z(serial);
    z.buildSheaf(points(2), {2, 2});
    EXPECT_EQ(z.stalks()[0].data, std::vector<float>(2, 0.0f));

    SheafEngine zero_dim(SheafConfig{});
    // A zero-dimension stalk is accepted and adds nothing: 0 + 3 = 3.
    zero_dim.buildSheaf(points(2), {0, 3});
    EXPECT_EQ(zero_dim.totalDimension(), 3u);
}

// Only a stalk mapped to itself succeeds here: out {9} is replaced by a copy of the three inputs.
TEST(SheafEngine, ApplyMorphismIdentityOnly) {
    SheafEngine e(SheafConfig{});
    e.buildSheaf(points(2), {2, 3});
    std::vector<float> out{9.0f};
    e.applyMorphism(1, 1, {1.0f, 2.0f, 3.0f}, out);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    std::vector<float> kept{7.0f};
    expectError<std::invalid_argument>([&] { e.applyMorphism(0, 1, {1.0f}, kept); },
                                       "No restriction map is registered between the requested stalks");
    // Id 2 equals the stalk count, so it is out of range, like -1.
    expectError<std::out_of_range>([&] { e.applyMorphism(2, 2, {}, kept); }, "stalk id is out of range");
    expectError<std::out_of_range>([&] { e.applyMorphism(0, -1, {}, kept); }, "stalk id is out of range");
    // Stalk 0 has dimension 2, so a length-1 input is refused.
    expectError<std::invalid_argument>([&] { e.applyMorphism(0, 0, {1.0f}, kept); },
                                       "morphism input length does not match the stalk dimension");
    // None of the failed calls touched the output vector.
    EXPECT_EQ(kept, std::vector<float>{7.0f});
    std::vector<float> same{4.0f, 5.0f};
    // Passing the same vector as input and output leaves its values intact.
    e.applyMorphism(0, 0, same, same);
    EXPECT_EQ(same, (std::vector<float>{4.0f, 5.0f}));
    // The total dimension is 2 + 3 = 5, so four entries are refused and five give a five-entry
    // result.
    expectError<std::invalid_argument>([&] { e.computeCohomology({1, 2, 3, 4}); },
                                       "cocycle length does not match total stalk dimension");
    EXPECT_EQ(e.computeCohomology({1, 2, 3, 4, 5}).cohomology.size(), 5u);
}

TEST(SheafEngine, FailedRebuildKeepsPreviousSheaf) {
    SheafEngine e(SheafConfig{});
    e.buildSheaf(points(2), {2, 3});
    EXPECT_THROW(e.buildSheaf(points(1), {-1}), std::invalid_argument);
    // Storage beyond physical memory, on both paths: refused before allocating.
    const int big = std::numeric_limits<int>::max();
    // Sixteen stalks of 2147483647 floats each total 34359738352 floats, about 137 GB; equal
    // dimensions take one storage path and the uneven set (1 + 15 × 2147483647) takes the other.
    // Both must throw bad_alloc.
    EXPECT_THROW(e.buildSheaf(points(16), std::vector<std::int32_t>(16, big)), std::bad_alloc);
    std::vector<std::int32_t> uneven(16, big);
    uneven[0] = 1;
    EXPECT_THROW(e.buildSheaf(points(16), uneven), std::bad_alloc);
    // After all three failed builds, the two-stalk sheaf from the first build still answers
    // totalDimension, computeCohomology and applyMorphism.
    EXPECT_EQ(e.totalDimension(), 5u);
    EXPECT_TRUE(e.computeCohomology({1, 2, 3, 4, 5}).success);
    ASSERT_EQ(e.stalks().size(), 2u);
    std::vector<float> out;
    e.applyMorphism(1, 1, {1, 2, 3}, out);
    EXPECT_EQ(out.size(), 3u);
}

TEST(SheafEngine, HardwareReport) {
    const SheafHardwareInfo info = detectSheafHardware();
    EXPECT_FALSE(info.has_gpu);
    EXPECT_FALSE(info.has_avx512);
    EXPECT_FALSE(info.has_avx2);
    // hardware_concurrency may be 0 when the count is unknown; the report must match it either
    // way.
    EXPECT_EQ(info.num_cores, static_cast<int>(std::thread::hardware_concurrency()));
}
