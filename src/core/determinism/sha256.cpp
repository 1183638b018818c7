/*
 * Implements streaming SHA-256. update() gathers input into a 64-byte buffer and passes whole
 * blocks to a compression function. finish() appends the padding and the big-endian bit length,
 * then writes the eight state words big-endian. The constructor picks the compression function
 * once per object: the SHA-NI version under Backend::Automatic when the cached CPU probe reports
 * SSSE3, SSE4.1 and SHA, otherwise the portable one. Both versions update the same eight-word
 * state.
 */
#include "core/determinism/sha256.hpp"

#include <cstring>

#include "core/cpu/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVO_SHA256_X86 1
#endif

namespace kelvo::core {
namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// n must lie in 1..31, since n = 0 would shift by 32. Every caller here passes a constant within
// that range.
constexpr std::uint32_t rotr(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32u - n)); }

// One pass of the FIPS 180-4 compression function per 64-byte block.
void compressPortable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t w[64];
        // Message words are read big-endian: bytes 01 02 03 04 become 0x01020304.
        for (int t = 0; t < 16; ++t) {
            w[t] = (std::uint32_t(blocks[4 * t]) << 24) | (std::uint32_t(blocks[4 * t + 1]) << 16) |
                   (std::uint32_t(blocks[4 * t + 2]) << 8) | std::uint32_t(blocks[4 * t + 3]);
        }
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + S1 + ch + kRound[t] + w[t];
            const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the working variables back chains this block's result into the next block's
        // starting state.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef KELVO_SHA256_X86
// The same compression with the SHA extensions (SHA-NI): two rounds per
// sha256rnds2, message schedule by sha256msg1/msg2. State kept as ABEF/CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void compressShaNi(std::uint32_t* state, const std::uint8_t* blocks,
                                                               std::size_t count) {
    // This mask reverses the bytes within each 32-bit lane, turning big-endian message words into
    // native order.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // The SHA instructions want the state split as A,B,E,F and C,D,G,H. These steps convert the
    // stored A..H order into that layout, and the steps after the loop convert it back before
    // storing.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_save = state0;
        const __m128i cdgh_save = state1;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
#pragma GCC unroll 16
        // Each iteration does four rounds, as two sha256rnds2 calls on the low and high halves of
        // msg with constants kRound[4i..4i+3], so 16 iterations cover all 64 rounds. w is a
        // rolling window of four 4-word schedule groups.
        for (int i = 0; i < 16; ++i) {
            __m128i& cur = w[i & 3];
            __m128i& next = w[(i + 1) & 3];
            __m128i& prev = w[(i + 3) & 3];
            __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // At iteration i, msg2 completes group i+1 (i = 3..14) and msg1 starts group i+3 (i =
            // 1..12). Each reuses the slot of a group that has already been consumed, so groups
            // 4..15 are ready before they are needed.
            if (i >= 3 && i <= 14) {
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            // This moves the upper two words of msg into the low half, because sha256rnds2 reads
            // only the low two words.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            if (i >= 1 && i <= 12) prev = _mm_sha256msg1_epu32(prev, cur);
        }
        state0 = _mm_add_epi32(state0, abef_save);
        state1 = _mm_add_epi32(state1, cdgh_save);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

#endif

// Evaluated once during static initialization. All three extensions are required because
// compressShaNi is compiled for them.
const bool kHasShaNi =
#ifdef KELVO_SHA256_X86
    kelvo::cpu::host().ssse3 && kelvo::cpu::host().sse41 && kelvo::cpu::host().sha;
#else
    false;
#endif

}  // namespace

Sha256::Sha256(Backend backend) : compress_(compressPortable) {
#ifdef KELVO_SHA256_X86
    // Any backend other than Automatic keeps the portable function.
    if (backend == Backend::Automatic && kHasShaNi) compress_ = compressShaNi;
#endif
    reset();
}

bool Sha256::hardwareAccelerated() { return kHasShaNi; }

void Sha256::reset() {
    state_ = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    buffered_ = 0;
    total_bytes_ = 0;
}

void Sha256::update(const void* data, std::size_t len) {
    if (len == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    total_bytes_ += len;
    // First top up a partly filled buffer. For example, with 10 bytes buffered and 100 new ones,
    // 54 complete the block, which is compressed, and the remaining 46 are buffered.
    if (buffered_ > 0) {
        const std::size_t take = len < 64 - buffered_ ? len : 64 - buffered_;
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        len -= take;
        if (buffered_ < 64) return;
        compress_(state_.data(), buffer_.data(), 1);
        buffered_ = 0;
    }
    // Whole blocks are compressed straight from the caller's memory, without copying.
    if (len >= 64) {
        const std::size_t blocks = len / 64;
        compress_(state_.data(), p, blocks);
        p += 64 * blocks;
        len -= 64 * blocks;
    }
    if (len > 0) {
        std::memcpy(buffer_.data(), p, len);
        buffered_ = len;
    }
}

std::array<std::uint8_t, 32> Sha256::finish() {
    // The message length in bits is taken modulo 2^64, as the standard's
    // 64-bit length field holds it.
    const std::uint64_t bit_length = total_bytes_ * 8u;
    // buffered_ is below 64 after every update, so there is always room for the 0x80 marker.
    buffer_[buffered_++] = 0x80;
    // With fewer than 8 bytes left for the length, padding spills into an extra block. For
    // example, 60 buffered bytes become 61 with the marker; that block is zero-filled and
    // compressed, and the length goes into a fresh block.
    if (buffered_ > 56) {
        std::memset(buffer_.data() + buffered_, 0, 64 - buffered_);
        compress_(state_.data(), buffer_.data(), 1);
        buffered_ = 0;
    }
    std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
    // The length fills bytes 56..63 big-endian; 3 input bytes give 24, stored as seven zero bytes
    // and 0x18.
    for (int i = 0; i < 8; ++i) buffer_[56 + i] = std::uint8_t(bit_length >> (56 - 8 * i));
    compress_(state_.data(), buffer_.data(), 1);
    // The state is not reset here; reset() restores the initial values before a new message.
    buffered_ = 0;

    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = std::uint8_t(state_[i] >> 24);
        out[4 * i + 1] = std::uint8_t(state_[i] >> 16);
        out[4 * i + 2] = std::uint8_t(state_[i] >> 8);
        out[4 * i + 3] = std::uint8_t(state_[i]);
    }
    return out;
}

std::array<std::uint8_t, 32> Sha256::digest(const void* data, std::size_t len) {
    Sha256 h;
    h.update(data, len);
    return h.finish();
}

}  // namespace kelvo::core
