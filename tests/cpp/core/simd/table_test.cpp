// Kernel table: slot order, one-time thread-safe filling, the exported filling
// function, instruction-set levels and the CPU feature word.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu/cpu_features.hpp"
#include "core/simd/dispatch.hpp"
#include "core/simd/scalar_kernels.hpp"

namespace {

namespace s = kelvo::simd::scalar;
using kelvo::cpu::CpuFeatureFlags;
using kelvo::simd::SimdArch;
using kelvo::simd::SimdDispatchTable;

using AnyFn = void (*)();

// Turns any function pointer into the one type AnyFn, so kernels with different signatures can sit
// in one vector and be compared by address. Nothing is ever called through the AnyFn type.
template <class F>
AnyFn fn(F f) {
    return reinterpret_cast<AnyFn>(f);
}

// The fixed slot order, written out independently of the table type: callers
// in every module address kernels by these positions.
std::vector<AnyFn> expected_slots() {
    return {
        fn(&s::memcpy),
        fn(&s::memset),
        fn(&s::add),
        fn(&s::sub),
        fn(&s::mul),
        fn(&s::scale),
        fn(&s::axpy),
        fn(&s::fmad),
        fn(&s::reduce_sum),
        fn(&s::reduce_max),
        fn(&s::reduce_min),
        fn(&s::dot),
        fn(&s::norm2),
        fn(&s::sqdiff_sum),
        fn(&s::abs),
        fn(&s::neg),
        fn(&s::sqrt),
        fn(&s::exp),
        fn(&s::log),
        fn(&s::relu),
        fn(&s::sigmoid),
        fn(&s::tanh),
        fn(&s::min),
        fn(&s::max),
        fn(&s::clamp),
        fn(&s::fmad_f32),
        fn(&s::add_f32),
        fn(&s::sub_f32),
        fn(&s::mul_f32),
        fn(&s::scale_f32),
        fn(&s::axpy_f32),
        fn(&s::reduce_sum_f32),
        fn(&s::reduce_max_f32),
        fn(&s::reduce_min_f32),
        fn(&s::dot_f32),
        fn(&s::norm2_f32),
        fn(&s::neg_f32),
        fn(&s::sqrt_f32),
        fn(&s::exp_f32),
        fn(&s::log_f32),
        fn(&s::sigmoid_f32),
        fn(&s::tanh_f32),
        fn(&s::abs_f32),
        fn(&s::relu_f32),
        fn(&s::min_f32),
        fn(&s::max_f32),
        fn(&s::clamp_f32),
        fn(&s::sqdiff_sum_f32),
        fn(&s::euclidean_f32),
        fn(&s::cosine_f32),
        fn(&s::gemv_f32),
        fn(&s::ger_f32),
        fn(&s::add_f16),
        fn(&s::sub_f16),
        fn(&s::mul_f16),
        fn(&s::scale_f16),
        fn(&s::axpy_f16),
        fn(&s::fmad_f16),
        fn(&s::reduce_sum_f16),
        fn(&s::reduce_max_f16),
        fn(&s::reduce_min_f16),
        fn(&s::dot_f16),
        fn(&s::norm2_f16),
        fn(&s::neg_f16),
        fn(&s::sqrt_f16),
        fn(&s::exp_f16),
        fn(&s::log_f16),
        fn(&s::relu_f16),
        fn(&s::sigmoid_f16),
        fn(&s::tanh_f16),
        fn(&s::abs_f16),
        fn(&s::min_f16),
        fn(&s::max_f16),
        fn(&s::clamp_f16),
        fn(&s::sqdiff_sum_f16),
        fn(&s::gemv_f16),
        fn(&s::ger_f16),
        fn(&s::quantize_f16),
        fn(&s::dequantize_f16),
        fn(&s::gemv),
        fn(&s::ger),
    };
}

// Copies the table's raw bytes into a vector of kSimdSlotCount pointers. This works only if the
// table is laid out as exactly that many function pointers in declaration order, which is the
// order expected_slots spells out.
std::vector<AnyFn> slots_of(const SimdDispatchTable& t) {
    std::vector<AnyFn> out(kelvo::simd::kSimdSlotCount);
    std::memcpy(out.data(), &t, sizeof t);
    return out;
}

TEST(KernelTable, ConcurrentInitFillsEverySlotInTheFixedOrder) {
    // The first test to touch the table: many threads race on the first call.
    constexpr int kThreads = 16;
    // The ready counter and the go flag act as a start barrier. Every thread checks in, then spins
    // until the main thread releases them all at once, so the simd_init calls overlap as much as
    // possible.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the main thread reads them after join, so a
    // plain int is enough and no atomic is needed.
    std::vector<int> saw_null(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value so each thread keeps its own index. Everything else is shared by
        // reference.
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            kelvo::simd::simd_init();
            // Right after simd_init returns, the whole table must be visible.
            for (AnyFn f : slots_of(kelvo::simd::SIMD))
                if (f == nullptr) saw_null[t] = 1;
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    // This is set only once ready has counted all 16 threads, so no thread can call simd_init
    // before the others are waiting.
    go.store(true);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(saw_null[t], 0) << "thread " << t;

    const auto expected = expected_slots();
    // Pins the slot count: adding or removing a kernel without updating expected_slots fails here,
    // before any per-slot comparison runs.
    ASSERT_EQ(expected.size(), 81u);
    const auto got = slots_of(kelvo::simd::SIMD);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "slot " << i;
}

TEST(KernelTable, AssignScalarFillsACallerOwnedTableWithTheSameAddresses) {
    kelvo::simd::simd_init();
    SimdDispatchTable mine;
    // Zeroing first means that any slot the assign call does not write stays null and shows up as
    // a mismatch.
    std::memset(&mine, 0, sizeof mine);
    kelvo_simd_assign_scalar(&mine);
    EXPECT_EQ(slots_of(mine), slots_of(kelvo::simd::SIMD));
    // A second simd_init leaves the module table as it was.
    const auto before = slots_of(kelvo::simd::SIMD);
    // If this second call filled the table again, it would have to produce exactly the same
    // addresses for this check to pass.
    kelvo::simd::simd_init();
    EXPECT_EQ(slots_of(kelvo::simd::SIMD), before);
}

TEST(KernelTable, SlotsAreCallableThroughTheTable) {
    // The inputs are exactly representable: 1 + 2 + 3.5 = 6.5 in double, and sqrt(3*3 + 4*4) = 5
    // in float. That lets EXPECT_EQ compare exactly.
    kelvo::simd::simd_init();
    const double x[] = {1.0, 2.0, 3.5};
    EXPECT_EQ(kelvo::simd::SIMD.reduce_sum(x, 3), 6.5);
    const float a[] = {3.0f, 4.0f};
    EXPECT_EQ(kelvo::simd::SIMD.norm2_f32(a, 2), 5.0f);
}

TEST(SimdArchName, TextsOfEveryLevel) {
    // 6 and -1 lie outside the listed levels, and both must give "unknown" rather than an
    // out-of-range lookup.
    const std::pair<int, const char*> cases[] = {
        {0, "scalar"}, {1, "SSE4.1"}, {2, "AVX2"},    {3, "AVX-512"},
        {4, "NEON"},   {5, "SVE"},    {6, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [v, text] : cases) EXPECT_STREQ(kelvo::simd::simd_arch_name(static_cast<SimdArch>(v)), text) << v;
}

TEST(SimdArch, LevelFromFeatureWord) {
    using F = CpuFeatureFlags;
    // Only SSE41, AVX2 and AVX512F raise the level. SSE3 through FMA alone stay scalar, and AVX
    // without AVX2 stays at SSE41. AVX512F alone is enough for AVX512. The other AVX-512 bits
    // without F fall back to whatever lower bit is set, here SSE41.
    const std::pair<std::uint16_t, SimdArch> cases[] = {
        {0, SimdArch::SCALAR},
        {F::SSE3 | F::SSSE3 | F::SSE42 | F::AVX | F::FMA, SimdArch::SCALAR},
        {F::SSE41, SimdArch::SSE41},
        {F::SSE41 | F::AVX, SimdArch::SSE41},
        {F::AVX2, SimdArch::AVX2},
        {F::SSE41 | F::AVX2, SimdArch::AVX2},
        {F::AVX512F, SimdArch::AVX512},
        {F::AVX512F | F::AVX2 | F::SSE41, SimdArch::AVX512},
        {F::AVX512BW | F::AVX512DQ | F::AVX512VL | F::SSE41, SimdArch::SSE41},
    };
    for (const auto& [word, arch] : cases)
        EXPECT_EQ(kelvo::simd::simd_arch_from_features(word), arch) << "word " << word;
}

TEST(SimdArch, DetectedLevelMatchesThisProcessorAndTableStaysScalar) {
    // The detected level must be the one the pure mapping gives for this processor's feature word.
    // Even so, the table keeps the scalar dot, whatever the level.
    const std::uint16_t word = CpuFeatureFlags::detect();
    EXPECT_EQ(kelvo::simd::detect_simd_arch(), kelvo::simd::simd_arch_from_features(word));
    kelvo::simd::simd_init();
    EXPECT_EQ(reinterpret_cast<AnyFn>(kelvo::simd::SIMD.dot), fn(&s::dot));
}

TEST(CpuFeatureFlags, MapsCpuidRegistersToTheWord) {
    using F = CpuFeatureFlags;
    // ecx1 and ebx7 are the ECX output of CPUID leaf 1 and the EBX output of leaf 7. max_leaf is
    // the highest basic leaf the processor reports.
    struct Case {
        std::uint32_t max_leaf, ecx1, ebx7;
        std::uint16_t word;
    };
    // Each single-bit case names the CPUID bit behind one flag. For example, bit 19 of leaf-1 ECX
    // gives SSE41 and bit 5 of leaf-7 EBX gives AVX2. With every register bit set, the word is
    // 0x3FFF: fourteen flags in bits 0 to 13. When max_leaf is 0, the leaf-1 bits are dropped as
    // well.
    const Case cases[] = {
        {7, 1u << 0, 0, F::SSE3},
        {7, 1u << 9, 0, F::SSSE3},
        {7, 1u << 19, 0, F::SSE41},
        {7, 1u << 20, 0, F::SSE42},
        {7, 1u << 25, 0, F::AES},
        {7, 1u << 28, 0, F::AVX},
        {7, 1u << 12, 0, F::FMA},
        {7, 0, 1u << 3, F::BMI1},
        {7, 0, 1u << 8, F::BMI2},
        {7, 0, 1u << 5, F::AVX2},
        {7, 0, 1u << 16, F::AVX512F},
        {7, 0, 1u << 17, F::AVX512DQ},
        {7, 0, 1u << 30, F::AVX512BW},
        {7, 0, 1u << 31, F::AVX512VL},
        // Unrelated register bits map to nothing; bits 14 and 15 stay clear.
        {0x1F, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x3FFF},
        // Highest basic leaf below 7: whatever leaf 7 returned is not a feature.
        {6, 1u << 19, 0xFFFFFFFFu, F::SSE41},
        {1, 1u << 28, 1u << 16, F::AVX},
        {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(F::from_cpuid(c.max_leaf, c.ecx1, c.ebx7), c.word)
            << "max_leaf " << c.max_leaf << " ecx " << c.ecx1 << " ebx " << c.ebx7;
}

// detect must give the same word on every call, and bits 14 and 15 (mask 0xC000) must never be
// set, which matches the 0x3FFF ceiling of from_cpuid.
TEST(CpuFeatureFlags, DetectIsStableAndKeepsTopBitsClear) {
    const std::uint16_t a = CpuFeatureFlags::detect();
    EXPECT_EQ(a, CpuFeatureFlags::detect());
    EXPECT_EQ(a & 0xC000u, 0u);
#if defined(__x86_64__)
    // Every x86-64 processor able to run this build has SSE3 in practice;
    // more importantly the compiler's own view must agree with CPUID.
#if defined(__SSE4_1__)
    EXPECT_NE(a & CpuFeatureFlags::SSE41, 0u);
#endif
#if defined(__AVX2__)
    // If the compiler was told it may emit AVX2, CPUID must report AVX2 too, or the build would
    // not run here.
    EXPECT_NE(a & CpuFeatureFlags::AVX2, 0u);
#endif
#endif
}

}  // namespace
