#pragma once
// IEEE 754 binary16 storage type of the half-precision kernels and its exact
// conversions to and from single precision.
#include <cstdint>
#include <cstring>

namespace kelvo::simd {

/// A binary16 value kept as its 16-bit pattern.  Arithmetic on halves is done
/// by widening to float (exact) and narrowing the result once.
struct half {
    std::uint16_t bits = 0;

    constexpr half() = default;
    static constexpr half from_bits(std::uint16_t b) noexcept {
        half h;
        h.bits = b;
        return h;
    }
    friend constexpr bool operator==(half a, half b) noexcept { return a.bits == b.bits; }
};
static_assert(sizeof(half) == 2, "half must occupy 16 bits");

/// Exact widening binary16 -> binary32 (subnormals, infinities and NaN
/// payloads included).
inline float half_to_float(half h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h.bits & 0x8000u) << 16;
    const std::uint32_t exp = (h.bits >> 10) & 0x1Fu;
    std::uint32_t mant = h.bits & 0x3FFu;
    std::uint32_t out;
    if (exp == 0x1Fu) {
        out = sign | 0x7F800000u | (mant << 13);  // inf or NaN (payload kept)
    } else if (exp != 0) {
        out = sign | ((exp + 112u) << 23) | (mant << 13);
    } else if (mant == 0) {
        out = sign;  // signed zero
    } else {
        // Subnormal half: normalise into a float.
        std::uint32_t e = 113u;
        while ((mant & 0x400u) == 0) {
            mant <<= 1;
            --e;
        }
        mant &= 0x3FFu;
        out = sign | (e << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &out, sizeof f);
    return f;
}

/// Narrowing binary32 -> binary16: round to nearest, ties to even; values
/// beyond the half range become infinity; NaN stays NaN (quiet).
inline half float_to_half(float f) noexcept {
    std::uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t absx = x & 0x7FFFFFFFu;
    if (absx >= 0x7F800000u) {
        if (absx == 0x7F800000u) return half::from_bits(sign | 0x7C00u);
        // NaN: keep the top payload bits and force the quiet bit so the
        // result can never collapse into infinity.
        return half::from_bits(static_cast<std::uint16_t>(sign | 0x7E00u | ((absx >> 13) & 0x3FFu)));
    }
    if (absx >= 0x477FF000u) {
        // >= 65520 rounds to infinity (65504 is the largest finite half).
        return half::from_bits(sign | 0x7C00u);
    }
    if (absx >= 0x38800000u) {
        // Normal half range (>= 2^-14).
        const std::uint32_t mant_odd = (absx >> 13) & 1u;
        std::uint32_t v = absx + 0xFFFu + mant_odd;  // round to nearest even
        v -= 112u << 23;                             // rebias 127 -> 15
        return half::from_bits(static_cast<std::uint16_t>(sign | (v >> 13)));
    }
    if (absx < 0x33000000u) {
        // Below half of the smallest subnormal (2^-25): rounds to zero
        // (exactly 2^-25 is a tie with even 0).
        return half::from_bits(sign);
    }
    // Subnormal half: value = m * 2^-24 with m in [1, 1023].
    const std::uint32_t e = absx >> 23;  // 102 .. 112
    const std::uint32_t m = (absx & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 126u - e;  // 14 .. 24
    std::uint32_t q = m >> shift;
    const std::uint32_t rem = m & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    if (rem > halfway || (rem == halfway && (q & 1u))) ++q;
    return half::from_bits(static_cast<std::uint16_t>(sign | q));
}

}  // namespace kelvo::simd
