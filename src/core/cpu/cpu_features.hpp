#pragma once
// Everything the library asks about the processor, in one place.
//
// * CpuFeatureFlags: the interface's 16-bit feature word (raw CPUID bits),
//   read by the kernel table when a module is loaded.
// * host(): what this process may execute (instruction sets that the
//   processor has and the operating system has enabled), probed once; every
//   kernel that picks an instruction-set variant asks here.
// * cacheSizes(): the data and unified cache sizes from CPUID leaf 4.
#include <cstdint>

namespace kelvo::cpu {

/// 16-bit word of processor features; bits 14 and 15 are always zero.
struct CpuFeatureFlags {
    enum Bit : std::uint16_t {
        SSE3 = 1u << 0,       // leaf 1 ECX bit 0
        SSSE3 = 1u << 1,      // leaf 1 ECX bit 9
        SSE41 = 1u << 2,      // leaf 1 ECX bit 19
        SSE42 = 1u << 3,      // leaf 1 ECX bit 20
        AES = 1u << 4,        // leaf 1 ECX bit 25
        AVX = 1u << 5,        // leaf 1 ECX bit 28
        FMA = 1u << 6,        // leaf 1 ECX bit 12
        BMI1 = 1u << 7,       // leaf 7.0 EBX bit 3
        BMI2 = 1u << 8,       // leaf 7.0 EBX bit 8
        AVX2 = 1u << 9,       // leaf 7.0 EBX bit 5
        AVX512F = 1u << 10,   // leaf 7.0 EBX bit 16
        AVX512DQ = 1u << 11,  // leaf 7.0 EBX bit 17
        AVX512BW = 1u << 12,  // leaf 7.0 EBX bit 30
        AVX512VL = 1u << 13,  // leaf 7.0 EBX bit 31
    };

    /// Executes CPUID and returns the feature word.  Leaf 7 is read only when
    /// the processor reports it (highest basic leaf >= 7); otherwise its bits
    /// are zero.  Returns 0 on a non-x86 build.
    static std::uint16_t detect() noexcept;

    /// The pure mapping used by detect(): `max_leaf` is CPUID.0:EAX,
    /// `leaf1_ecx` is CPUID.1:ECX and `leaf7_ebx` is CPUID.(7,0):EBX (ignored
    /// unless max_leaf >= 7; leaf 1 is ignored when max_leaf < 1).
    static std::uint16_t from_cpuid(std::uint32_t max_leaf, std::uint32_t leaf1_ecx, std::uint32_t leaf7_ebx) noexcept;
};

/// Instruction sets this process may use.  The vector extensions (AVX and
/// up) count only when the operating system saves their registers, as the
/// compiler's own checks report them.  All false on a non-x86 build.
struct HostCpu {
    bool ssse3 = false;
    bool sse41 = false;
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
    bool avx512dq = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool sha = false;  // SHA extensions (leaf 7.0 EBX bit 29)
    /// AMD family 19h (Zen 4): each 512-bit operation executes as two 256-bit
    /// halves, so 512-bit vectors bring no extra arithmetic rate.
    bool splits_512bit_ops = false;

    /// AVX-512 F, DQ, BW and VL together (what the 512-bit kernels need).
    bool avx512() const noexcept { return avx512f && avx512dq && avx512bw && avx512vl; }
};

/// The running processor, probed on first use (thread-safe).
const HostCpu& host() noexcept;

/// Data and unified cache sizes in bytes (0 when unknown).
struct CacheSizes {
    std::uint64_t l1 = 0;
    std::uint64_t l2 = 0;
    std::uint64_t l3 = 0;
};

/// Cache sizes from CPUID leaf 4, subleaves 0 (L1 data), 2 (L2) and 3 (L3);
/// a subleaf of cache type 0 leaves its size at 0.  All 0 when leaf 4 is not
/// available or on a non-x86 build.
CacheSizes cacheSizes() noexcept;

}  // namespace kelvo::cpu
