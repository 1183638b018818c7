/*
 * Checks the capability probes and wrappers as built here: both probes report false, the
 * capability text is fixed apart from the core count, and getOptimalFastvrConfig changes only its
 * strategy and memory budget with problem size. The VR wrappers fail with code 0x200 exactly when
 * acceleration is requested, and succeed on the same input otherwise.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "persistence/front/vr_front.hpp"
#include "persistence/runtime/capabilities.hpp"

using namespace kelvo::persistence;

TEST(Capabilities, ProbesAreFalseAndTextIsExact) {
    EXPECT_FALSE(is_cuda_available());
    EXPECT_FALSE(isAdaptiveAccelerationAvailable());
    auto r = getAdaptiveAccelerationCapabilities();
    ASSERT_EQ(r.code, 0u);
    EXPECT_TRUE(r.message.empty());
    // The core count comes from std::thread::hardware_concurrency, so the expected text is built
    // at run time rather than hard-coded; that call may return 0, which would then appear in the
    // text as 0.
    EXPECT_EQ(r.value(), "Adaptive Acceleration Capabilities:\nCUDA Available: No\nCPU Cores: " +
                             std::to_string(std::thread::hardware_concurrency()) + "\n");
}

TEST(Capabilities, PresetConfiguration) {
    struct Case {
        std::size_t n, d;
        std::int32_t strategy;
        double memory_mb;
    };
    // Strategy switches from 1 to 4 between 499 and 500 points. The budget stays at 512 for small
    // inputs, is 12207.03125 at 1e8 points in 16 dimensions and reaches 16384 at the largest size.
    const Case cases[] = {
        {499, 3, 1, 512.0},           {500, 3, 4, 512.0}, {1000, 3, 4, 512.0}, {100000000, 16, 4, 12207.03125},
        {1000000000, 16, 4, 16384.0},
    };
    for (const auto& c : cases) {
        const auto cfg = getOptimalFastvrConfig(c.n, c.d);
        EXPECT_EQ(cfg.strategy, c.strategy) << c.n;
        EXPECT_EQ(cfg.memory_budget_mb, c.memory_mb) << c.n;
        EXPECT_EQ(cfg.max_dim, 2u);
        EXPECT_EQ(cfg.max_radius, 1.0);
        EXPECT_EQ(cfg.threads, 0u);
        EXPECT_FALSE(cfg.approximate);
        for (bool f : cfg.acceleration_flags) EXPECT_FALSE(f);
        EXPECT_EQ(cfg.approximation_tolerance, 1e-6);
        EXPECT_EQ(cfg.relative_tolerance, 1e-6);
        EXPECT_EQ(cfg.batch_size, 1000u);
        EXPECT_EQ(cfg.log_level, "info");
        EXPECT_EQ(cfg.chunk_size, 65536u);
        EXPECT_EQ(cfg.min_landmarks, 1024u);
        EXPECT_EQ(cfg.max_landmarks, 10000u);
    }
}

TEST(Capabilities, WrappersReportAccelerationUnavailable) {
    // Four points on a unit square: valid input, so only the missing
    // accelerator can fail the wrappers.
    const std::vector<double> pts = {0, 0, 1, 0, 0, 1, 1, 1};
    kelvo::common::VRConfig cfg;
    cfg.max_radius = 2.0;
    auto adaptive = computeVrPersistenceAdaptiveAcceleration(PointsView(pts.data(), pts.size()), 2, cfg);
    EXPECT_EQ(adaptive.code, 0x200u);
    // Setting the first acceleration flag makes the fast wrapper fail like the adaptive one;
    // clearing it again lets the same valid input succeed with code 0.
    cfg.acceleration_flags[0] = true;
    auto fast = computeVrPersistenceFastResult(PointsView(pts.data(), pts.size()), 2, cfg);
    EXPECT_EQ(fast.code, 0x200u);
    cfg.acceleration_flags[0] = false;
    auto plain = computeVrPersistenceFastResult(PointsView(pts.data(), pts.size()), 2, cfg);
    EXPECT_EQ(plain.code, 0u);
}
