#include "core/cpu/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kelvo::cpu {

namespace {
inline std::uint16_t bit_if(std::uint32_t reg, unsigned bit, std::uint16_t flag) {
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

}  // namespace kelvo::cpu
