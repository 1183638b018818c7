/*
 * Reports x86 CPU features in two ways. detect reads the raw CPUID leaves 1 and 7 and passes the
 * registers to from_cpuid, a pure bit-to-flag mapping that does not touch the hardware. host
 * probes once, through compiler builtins plus CPUID, and caches the result. cacheSizes computes
 * L1–L3 sizes from CPUID leaf 4. On other architectures detect returns 0 and the other functions
 * return default-constructed structures.
 */
#include "core/cpu/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kelvo::cpu {

namespace {
inline std::uint16_t bit_if(std::uint32_t reg, unsigned bit, std::uint16_t flag) {
    // Yields flag when the given bit of reg is set and 0 otherwise, so results combine with |=.
    return ((reg >> bit) & 1u) ? flag : std::uint16_t{0};
}
}  // namespace

std::uint16_t CpuFeatureFlags::from_cpuid(std::uint32_t max_leaf, std::uint32_t leaf1_ecx,
                                          std::uint32_t leaf7_ebx) noexcept {
    std::uint16_t f = 0;
    if (max_leaf >= 1) {
        f |= bit_if(leaf1_ecx, 0, SSE3);
        f |= bit_if(leaf1_ecx, 9, SSSE3);
        f |= bit_if(leaf1_ecx, 19, SSE41);
        f |= bit_if(leaf1_ecx, 20, SSE42);
        f |= bit_if(leaf1_ecx, 25, AES);
        f |= bit_if(leaf1_ecx, 28, AVX);
        f |= bit_if(leaf1_ecx, 12, FMA);
    }
    // A processor whose highest basic leaf is below 7 answers leaf 7 with the
    // data of its highest leaf: those bits must not be read as features.
    if (max_leaf >= 7) {
        f |= bit_if(leaf7_ebx, 3, BMI1);
        f |= bit_if(leaf7_ebx, 8, BMI2);
        f |= bit_if(leaf7_ebx, 5, AVX2);
        f |= bit_if(leaf7_ebx, 16, AVX512F);
        f |= bit_if(leaf7_ebx, 17, AVX512DQ);
        f |= bit_if(leaf7_ebx, 30, AVX512BW);
        f |= bit_if(leaf7_ebx, 31, AVX512VL);
    }
    return f;
}

std::uint16_t CpuFeatureFlags::detect() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;
    // Registers for leaves above max_leaf are left at zero, and from_cpuid checks max_leaf again
    // in any case.
    if (max_leaf >= 1) {
        __cpuid_count(1, 0, eax, ebx, ecx, edx);
        leaf1_ecx = ecx;
    }
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        leaf7_ebx = ebx;
    }
    return from_cpuid(max_leaf, leaf1_ecx, leaf7_ebx);
#else
    return 0;
#endif
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
HostCpu probeHost() noexcept {
    HostCpu h;
    __builtin_cpu_init();
    h.avx2 = __builtin_cpu_supports("avx2");
    h.fma = __builtin_cpu_supports("fma");
    h.avx512f = __builtin_cpu_supports("avx512f");
    h.avx512dq = __builtin_cpu_supports("avx512dq");
    h.avx512bw = __builtin_cpu_supports("avx512bw");
    h.avx512vl = __builtin_cpu_supports("avx512vl");
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid and __get_cpuid_count return 0 for a leaf above the processor's maximum, leaving
    // the matching fields unset.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        h.ssse3 = (ecx >> 9) & 1u;
        h.sse41 = (ecx >> 19) & 1u;
        // Leaf 1's eax is saved now because the leaf 7 and leaf 0 calls below overwrite eax.
        const unsigned leaf1_eax = eax;
        if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) h.sha = (ebx >> 29) & 1u;
        unsigned vendor_ebx = 0, vendor_ecx = 0, vendor_edx = 0;
        if (__get_cpuid(0, &eax, &vendor_ebx, &vendor_ecx, &vendor_edx)) {
            // "AuthenticAMD"
            const bool amd = vendor_ebx == 0x68747541u && vendor_edx == 0x69746e65u && vendor_ecx == 0x444d4163u;
            const unsigned base_family = (leaf1_eax >> 8) & 0xfu;
            // The extended family field is added only when the base family is 0xF. For example,
            // base 0xF with extended 0x08 gives 0x17, while base 6 stays 6.
            const unsigned family = base_family == 0xfu ? base_family + ((leaf1_eax >> 20) & 0xffu) : base_family;
            h.splits_512bit_ops = amd && family == 0x19u;
        }
    }
    return h;
}
#else
HostCpu probeHost() noexcept { return HostCpu{}; }
#endif

}  // namespace

const HostCpu& host() noexcept {
    // A function-local static is probed once, on the first call, and the language serializes its
    // initialization even across threads.
    static const HostCpu h = probeHost();
    return h;
}

CacheSizes cacheSizes() noexcept {
    CacheSizes sizes;
#if defined(__x86_64__) || defined(__i386__)
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf >= 4) {
        const unsigned subleaves[3] = {0, 2, 3};
        std::uint64_t* targets[3] = {&sizes.l1, &sizes.l2, &sizes.l3};
        for (int s = 0; s < 3; ++s) {
            unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
            __cpuid_count(4, subleaves[s], eax, ebx, ecx, edx);
            // The low five bits of eax are the cache type field.
            if ((eax & 0x1Fu) == 0) continue;  // no cache at this subleaf
            const std::uint64_t ways = (ebx >> 22) & 0x3FFu;
            const std::uint64_t partitions = (ebx >> 12) & 0x3FFu;
            const std::uint64_t line = ebx & 0xFFFu;
            const std::uint64_t sets = ecx;
            *targets[s] = (ways + 1) * (partitions + 1) * (line + 1) * (sets + 1);
        }
    }
#endif
    return sizes;
}

}  // namespace kelvo::cpu
