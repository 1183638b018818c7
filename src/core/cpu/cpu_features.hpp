#pragma once
// Processor feature word (x86-64 CPUID), read once when a module is loaded.
#include <cstdint>

namespace kelvo::cpu {

/// 16-bit word of processor features; bits 14 and 15 are always zero.
struct CpuFeatureFlags {
    enum Bit : std::uint16_t {
        SSE3 = 1u << 0,      // leaf 1 ECX bit 0
        SSSE3 = 1u << 1,     // leaf 1 ECX bit 9
        SSE41 = 1u << 2,     // leaf 1 ECX bit 19
        SSE42 = 1u << 3,     // leaf 1 ECX bit 20
        AES = 1u << 4,       // leaf 1 ECX bit 25
        AVX = 1u << 5,       // leaf 1 ECX bit 28
        FMA = 1u << 6,       // leaf 1 ECX bit 12
        BMI1 = 1u << 7,      // leaf 7.0 EBX bit 3
        BMI2 = 1u << 8,      // leaf 7.0 EBX bit 8
        AVX2 = 1u << 9,      // leaf 7.0 EBX bit 5
        AVX512F = 1u << 10,  // leaf 7.0 EBX bit 16
        AVX512DQ = 1u << 11, // leaf 7.0 EBX bit 17
        AVX512BW = 1u << 12, // leaf 7.0 EBX bit 30
        AVX512VL = 1u << 13, // leaf 7.0 EBX bit 31
    };

    /// Executes CPUID and returns the feature word.  Leaf 7 is read only when
    /// the processor reports it (highest basic leaf >= 7); otherwise its bits
    /// are zero.  Returns 0 on a non-x86 build.
    static std::uint16_t detect() noexcept;

    /// The pure mapping used by detect(): `max_leaf` is CPUID.0:EAX,
    /// `leaf1_ecx` is CPUID.1:ECX and `leaf7_ebx` is CPUID.(7,0):EBX (ignored
    /// unless max_leaf >= 7; leaf 1 is ignored when max_leaf < 1).
    static std::uint16_t from_cpuid(std::uint32_t max_leaf, std::uint32_t leaf1_ecx,
                                    std::uint32_t leaf7_ebx) noexcept;
};

}  // namespace kelvo::cpu
