// Determinism contracts, SHA-256, the enforcer and the context.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/determinism/determinism_context.hpp"
#include "core/determinism/determinism_contract.hpp"
#include "core/determinism/determinism_enforcer.hpp"
#include "core/determinism/sha256.hpp"

using kelvo::core::DeterminismContext;
using kelvo::core::DeterminismContract;
using kelvo::core::DeterminismEnforcer;
using kelvo::core::DeterminismLevel;
using kelvo::core::Sha256;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Lowercase hex, high nibble first, two characters per byte, so a digest gives 64 characters.
std::string hex(const std::array<std::uint8_t, 32>& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bool multiCore() {
    // hardware_concurrency returns 0 when the count is unknown. Both 0 and 1 count as not
    // multi-core, which the capability and validation tests use to pick their expected lists.
    const unsigned n = std::thread::hardware_concurrency();
    return n != 0 && n != 1;
}

}  // namespace

// ---------------------------------------------------------------- SHA-256

TEST(Sha256, StandardVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // Each message with its expected digest; the last is a million repeated characters, long
    // enough to span many blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // The same digest must come from the one-shot function, from computeChecksum over a byte
        // vector, and from the portable backend fed a string.
        EXPECT_EQ(hex(Sha256::digest(c.message.data(), c.message.size())), c.digest) << c.message.size();
        const Bytes bytes(c.message.begin(), c.message.end());
        EXPECT_EQ(hex(DeterminismEnforcer::computeChecksum(bytes)), c.digest);
        Sha256 portable(Sha256::Backend::Portable);
        portable.update(c.message);
        EXPECT_EQ(hex(portable.finish()), c.digest) << "portable";
    }
}

// Lengths around the padding boundaries (55/56 bytes fit or spill the length
// field), fed in one piece and in uneven pieces.
TEST(Sha256, PaddingBoundariesAndIncrementalFeeding) {
    struct Case {
        std::size_t len;
        const char* digest;
    };
    // Message bytes count up from 0. Lengths 63, 64 and 65 sit around one block, and 119 and 120
    // repeat the 55/56 boundary one block later.
    const Case cases[] = {
        {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        {120, "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
        {128, "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"},
    };
    for (const Case& c : cases) {
        Bytes msg(c.len);
        for (std::size_t i = 0; i < c.len; ++i) msg[i] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(hex(Sha256::digest(msg.data(), msg.size())), c.digest) << c.len;
        // Both backends are fed in pieces of 1, 7, 63, 65 and 130 bytes, so pieces end inside, at
        // and beyond block edges; the last piece is clipped to what remains.
        for (auto backend : {Sha256::Backend::Automatic, Sha256::Backend::Portable}) {
            for (std::size_t piece : {1u, 7u, 63u, 65u, 130u}) {
                Sha256 h(backend);
                for (std::size_t at = 0; at < msg.size(); at += piece)
                    h.update(msg.data() + at, std::min(piece, msg.size() - at));
                EXPECT_EQ(hex(h.finish()), c.digest) << c.len << " in pieces of " << piece;
                // After reset, the same object must hash the whole message in a single update and
                // give the same digest.
                h.reset();  // reusable after reset
                h.update(msg.data(), msg.size());
                EXPECT_EQ(hex(h.finish()), c.digest);
            }
        }
    }
}

// The processor's SHA extensions (when present) and the portable code agree
// on every message length across several blocks.
TEST(Sha256, BackendsAgree) {
    // A fixed seed, so the random message is the same on every run.
    std::mt19937 gen(7);
    Bytes msg(1500);
    for (auto& b : msg) b = static_cast<std::uint8_t>(gen());
    // Every length up to 200 is tried, then steps of 37 up to 1500, comparing the one-shot digest
    // with the portable backend.
    for (std::size_t len = 0; len <= msg.size(); len += (len < 200 ? 1 : 37)) {
        EXPECT_EQ(Sha256::digest(msg.data(), len), [&] {
            Sha256 h(Sha256::Backend::Portable);
            h.update(msg.data(), len);
            return h.finish();
        }()) << len;
    }
}

// ---------------------------------------------------------------- contract

TEST(DeterminismContract, DefaultSerializesToExactBytes) {
    const DeterminismContract c;
    EXPECT_TRUE(c.isValid());
    // Byte layout: two leading bytes, 16 seed bytes and 32 digest bytes (zero here), two 8-byte
    // integers, a 4-byte little-endian name length, then the name text. The 7-character "default"
    // makes 70 + 7 = 77 bytes.
    Bytes expected = {0x01, 0x0D};
    expected.insert(expected.end(), 16 + 32, 0x00);
    const Bytes tail = {0xE8, 0x03, 0,    0, 0, 0, 0,   0,   0x00, 0x04, 0,   0,   0,  0,
                        0,    0,    0x07, 0, 0, 0, 'd', 'e', 'f',  'a',  'u', 'l', 't'};
    expected.insert(expected.end(), tail.begin(), tail.end());
    ASSERT_EQ(expected.size(), 77u);
    EXPECT_EQ(c.serialize(), expected);
}

namespace {

// A contract whose every serialized field differs from the default.
DeterminismContract distinctiveContract() {
    // The name holds a 0xff byte and a control byte, so the name is written and read as raw bytes.
    DeterminismContract c(DeterminismLevel::FULL, "engine-\xff\x01");
    c.enable_checksum_validation = false;
    c.require_deterministic_threading = true;
    c.require_deterministic_random = false;
    c.has_rng_seed = false;
    c.params_hash_finalized = true;
    c.strict_flags = {true, false, true, false};
    for (int i = 0; i < 16; ++i) c.rng_seed[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (int i = 0; i < 32; ++i) c.params_hash[i] = static_cast<std::uint8_t>(0x10 + i);
    // A negative time must survive the round trip, so the field is kept as a signed value.
    c.max_execution_time = -5;
    c.max_memory_usage = 0x0102030405060708ull;
    return c;
}

}  // namespace

TEST(DeterminismContract, RoundTripRestoresSerializedFieldsOnly) {
    const DeterminismContract src = distinctiveContract();
    DeterminismContract dst;
    // These fields are set to values that must remain after deserialize, because they are not in
    // the record.
    dst.strict_flags[3] = true;
    dst.reserved_flag = false;
    dst.reserved_text = "kept";
    const auto stamp = dst.created_at;
    // deserialize returns true when the whole record, name included, was read.
    ASSERT_TRUE(dst.deserialize(src.serialize()));
    EXPECT_EQ(dst.level, src.level);
    EXPECT_EQ(dst.enable_checksum_validation, src.enable_checksum_validation);
    EXPECT_EQ(dst.require_deterministic_threading, src.require_deterministic_threading);
    EXPECT_EQ(dst.require_deterministic_random, src.require_deterministic_random);
    EXPECT_EQ(dst.has_rng_seed, src.has_rng_seed);
    EXPECT_EQ(dst.params_hash_finalized, src.params_hash_finalized);
    EXPECT_EQ(dst.strict_flags[0], true);
    EXPECT_EQ(dst.strict_flags[1], false);
    EXPECT_EQ(dst.strict_flags[2], true);
    EXPECT_EQ(dst.rng_seed, src.rng_seed);
    EXPECT_EQ(dst.params_hash, src.params_hash);
    EXPECT_EQ(dst.max_execution_time, -5);
    EXPECT_EQ(dst.max_memory_usage, src.max_memory_usage);
    EXPECT_EQ(dst.component_name, src.component_name);
    // Not part of the record: untouched.
    EXPECT_TRUE(dst.strict_flags[3]);
    EXPECT_FALSE(dst.reserved_flag);
    EXPECT_EQ(dst.reserved_text, "kept");
    EXPECT_EQ(dst.created_at, stamp);
    // Re-serializing the copy must reproduce the source bytes exactly.
    EXPECT_EQ(dst.serialize(), src.serialize());
}

// Every truncation length: false, with exactly the fields whose bytes were
// complete (in record order) taken over.
TEST(DeterminismContract, TruncatedInputUpdatesCompleteFieldsOnly) {
    const DeterminismContract src = distinctiveContract();
    const Bytes full = src.serialize();
    const DeterminismContract fresh;
    for (std::size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        DeterminismContract dst;
        // Exact-size copy so that the sanitizer build catches any over-read.
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_FALSE(dst.deserialize(cut));
        // Thresholds follow the layout. Byte 0 is the level and byte 1 carries the boolean flags;
        // the seed ends at 18, the digest at 50, and the two integers at 58 and 66. The name never
        // completes, so it stays "default".
        EXPECT_EQ(dst.level, len >= 1 ? src.level : fresh.level);
        EXPECT_EQ(dst.has_rng_seed, len >= 2 ? src.has_rng_seed : fresh.has_rng_seed);
        // The fresh contract's first strict flag is false and the source's is true, so the flag
        // flips once the flag byte is present.
        EXPECT_EQ(dst.strict_flags[0], len >= 2);
        EXPECT_EQ(dst.rng_seed, len >= 18 ? src.rng_seed : fresh.rng_seed);
        EXPECT_EQ(dst.params_hash, len >= 50 ? src.params_hash : fresh.params_hash);
        EXPECT_EQ(dst.max_execution_time, len >= 58 ? src.max_execution_time : fresh.max_execution_time);
        EXPECT_EQ(dst.max_memory_usage, len >= 66 ? src.max_memory_usage : fresh.max_memory_usage);
        EXPECT_EQ(dst.component_name, "default");
    }
}

TEST(DeterminismContract, TrailingBytesIgnoredAndOversizedCountsRejected) {
    const DeterminismContract src = distinctiveContract();
    Bytes bytes = src.serialize();
    const std::size_t exact = bytes.size();
    // Extra bytes after the name are ignored, and deserialize still succeeds.
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
    DeterminismContract dst;
    EXPECT_TRUE(dst.deserialize(bytes));
    EXPECT_EQ(dst.component_name, src.component_name);

    // Name lengths that exceed the input, including ones where 70 + N wraps
    // around in 32-bit arithmetic (N = 2^32 - 70 gives 0, N = 2^32 - 1 gives 69).
    const std::uint32_t counts[] = {
        static_cast<std::uint32_t>(exact - 70 + 1), 1000u, 0xFFFFFFBAu, 0xFFFFFFBBu, 0xFFFFFFFFu, 0x80000000u};
    for (std::uint32_t n : counts) {
        SCOPED_TRACE(n);
        Bytes b = src.serialize();
        // Overwrites the 4-byte length at offset 66, least significant byte first.
        for (int i = 0; i < 4; ++i) b[66 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        DeterminismContract d;
        EXPECT_FALSE(d.deserialize(b));
        // A rejected count leaves the name alone but keeps the fields read before it.
        EXPECT_EQ(d.component_name, "default");               // name untouched
        EXPECT_EQ(d.max_memory_usage, src.max_memory_usage);  // earlier fields taken over
    }

    // Zero-length name: exactly 70 bytes are enough.
    DeterminismContract empty_name(DeterminismLevel::NONE, "");
    const Bytes seventy = empty_name.serialize();
    ASSERT_EQ(seventy.size(), 70u);
    DeterminismContract d;
    EXPECT_TRUE(d.deserialize(seventy));
    EXPECT_EQ(d.component_name, "");
    EXPECT_EQ(d.level, DeterminismLevel::NONE);
}

TEST(DeterminismContract, ParamsHashSortsPairsAndSeparatesWithZeroBytes) {
    DeterminismContract c;
    // For each pair in sorted order, the hash takes the key, a zero byte, the value and another
    // zero byte, and the digest is marked finalized.
    c.computeParamsHash({{"b", "2"}, {"a", "1"}});
    EXPECT_TRUE(c.params_hash_finalized);
    EXPECT_EQ(hex(c.params_hash), "37664b19301f46515688d5a22cb9ee1852e0b6443e28c7f36340a13962f0c4f7");

    // Independent of the order of the pairs (including duplicates and ties on key).
    const std::vector<std::pair<std::string, std::string>> base = {{"k", "2"}, {"k", "1"},     {"alpha", "x"},
                                                                   {"k", "1"}, {"\xff", "hi"}, {"", ""}};
    DeterminismContract ref;
    ref.computeParamsHash(base);
    std::vector<std::pair<std::string, std::string>> perm = base;
    std::sort(perm.begin(), perm.end());
    // next_permutation, started from the sorted order, walks every distinct ordering of the six
    // pairs once, and each must give the reference digest.
    do {
        DeterminismContract other;
        other.computeParamsHash(perm);
        ASSERT_EQ(other.params_hash, ref.params_hash);
    } while (std::next_permutation(perm.begin(), perm.end()));

    // Byte order puts 0xff last: the digest equals the one of the sorted feed.
    Sha256 h;
    // Rebuilds the expected digest by hand from the pairs in sorted order, with a zero byte after
    // each key and each value.
    const std::uint8_t z = 0;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"alpha", "x"}, {"k", "1"}, {"k", "1"}, {"k", "2"}, {"\xff", "hi"}}) {
        h.update(k);
        h.update(&z, 1);
        h.update(v);
        h.update(&z, 1);
    }
    EXPECT_EQ(ref.params_hash, h.finish());

    // Moving a character across the separator changes the digest.
    DeterminismContract x, y;
    // Without the separator both inputs would feed the bytes "abc"; the zero byte between key and
    // value keeps them apart.
    x.computeParamsHash({{"ab", "c"}});
    y.computeParamsHash({{"a", "bc"}});
    EXPECT_NE(x.params_hash, y.params_hash);

    DeterminismContract none;
    none.computeParamsHash({});
    // With no pairs nothing is fed, so the digest equals that of the empty message, the first
    // vector above.
    EXPECT_EQ(hex(none.params_hash), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DeterminismContract, SeedsAndFinalization) {
    DeterminismContract c;
    // Pre-fills the seed so the test shows that setRngSeed overwrites all 16 bytes, not just the
    // low eight.
    c.rng_seed.fill(0xEE);
    c.has_rng_seed = false;
    // The 64-bit overload writes the value least significant byte first into bytes 0 to 7 and
    // zeroes bytes 8 to 15, so 42 gives 0x2A in byte 0.
    c.setRngSeed(std::uint64_t{42});
    std::array<std::uint8_t, 16> expected{};
    expected[0] = 0x2A;
    EXPECT_EQ(c.rng_seed, expected);
    EXPECT_TRUE(c.has_rng_seed);
    c.setRngSeed(0x0807060504030201ull);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(c.rng_seed[i], i < 8 ? i + 1 : 0);

    std::array<std::uint8_t, 16> raw{};
    for (int i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(200 + i);
    c.has_rng_seed = false;
    c.setRngSeed(raw);
    EXPECT_EQ(c.rng_seed, raw);
    EXPECT_TRUE(c.has_rng_seed);

    // finalizeParamsHash only sets the finalized flag and leaves the digest bytes as they are.
    c.params_hash[3] = 9;
    c.finalizeParamsHash();
    EXPECT_TRUE(c.params_hash_finalized);
    EXPECT_EQ(c.params_hash[3], 9);
}

TEST(DeterminismContract, LevelConstructorFlags) {
    const DeterminismContract s(DeterminismLevel::STRICT, "x");
    EXPECT_TRUE(s.require_deterministic_threading);
    // STRICT requires deterministic threading but clears every strict flag, while FULL does the
    // reverse.
    EXPECT_EQ(s.strict_flags, (std::array<bool, 4>{false, false, false, false}));
    const DeterminismContract f(DeterminismLevel::FULL, "x");
    EXPECT_FALSE(f.require_deterministic_threading);
    EXPECT_EQ(f.strict_flags, (std::array<bool, 4>{true, true, true, true}));
    EXPECT_EQ(f.component_name, "x");
    // FULL carries limits of 1000 for time and 1024 for memory.
    EXPECT_EQ(f.max_execution_time, 1000);
    EXPECT_EQ(f.max_memory_usage, 1024u);
}

TEST(DeterminismContract, ValidationMessagesInOrder) {
    const std::string m1 = "Invalid determinism level";
    const std::string m2 = "Component name required for determinism level BASIC and above";
    const std::string m3 = "Max execution time must be positive";
    const std::string m4 = "Max memory usage must be positive";
    const std::string m5 = "RNG seed required when deterministic random is enabled";
    const std::string m6 = "Params hash required when checksum validation is enabled";
    const std::string m7 = "Deterministic threading not supported on this system";
    const bool mc = multiCore();
    using V = std::vector<std::string>;

    EXPECT_EQ(DeterminismContract().validationErrors(), V{});
    EXPECT_TRUE(DeterminismContract(DeterminismLevel::NONE, "").isValid());

    DeterminismContract strict(DeterminismLevel::STRICT, "x");
    // STRICT lacks a finalized digest (m6). It also requires deterministic threading, so m7
    // appears only on multi-core machines.
    EXPECT_EQ(strict.validationErrors(), (mc ? V{m6, m7} : V{m6}));
    strict.finalizeParamsHash();
    // After finalizing, only the threading error can remain.
    EXPECT_EQ(strict.validationErrors(), (mc ? V{m7} : V{}));

    DeterminismContract full(DeterminismLevel::FULL, "x");
    EXPECT_EQ(full.validationErrors(), V{m6});
    full.finalizeParamsHash();
    EXPECT_TRUE(full.isValid());

    // An out-of-range level gives m1, and its empty name also gives m2 because the level does not
    // count as below BASIC.
    DeterminismContract seven(static_cast<DeterminismLevel>(7), "");
    EXPECT_EQ(seven.validationErrors(), (V{m1, m2, m6}));
    seven.finalizeParamsHash();
    EXPECT_EQ(seven.validationErrors(), (V{m1, m2}));

    // Every check fails at once, so the messages are collected in a fixed order rather than
    // stopping at the first.
    DeterminismContract all(static_cast<DeterminismLevel>(9), "");
    all.max_execution_time = -1;
    all.max_memory_usage = 0;
    all.has_rng_seed = false;
    all.require_deterministic_threading = true;
    EXPECT_EQ(all.validationErrors(), (mc ? V{m1, m2, m3, m4, m5, m6, m7} : V{m1, m2, m3, m4, m5, m6}));

    DeterminismContract zero_time;
    // Zero is rejected: the time must be strictly positive.
    zero_time.max_execution_time = 0;
    EXPECT_EQ(zero_time.validationErrors(), V{m3});
}

// ---------------------------------------------------------------- enforcer

TEST(DeterminismEnforcer, CapabilitiesAndViolationsFollowTheHardwareThreadCount) {
    const bool mc = multiCore();
    const auto caps = DeterminismEnforcer::getSystemCapabilities();
    // Threading and bitwise reproducibility are reported as available only when the machine is not
    // multi-core; the architecture and GPU strings are fixed.
    EXPECT_EQ(caps.deterministic_threading, !mc);
    EXPECT_FALSE(caps.deterministic_gpu);
    EXPECT_EQ(caps.bitwise_reproducibility, !mc);
    EXPECT_FALSE(caps.reserved_capability);
    EXPECT_EQ(caps.architecture, "x86_64");
    EXPECT_EQ(caps.gpu_backend, "None");

    const std::string v1 = "Deterministic threading required but not supported";
    const std::string v2 = "Bitwise reproducibility required but not supported";
    const std::string v3 = "Deterministic random required but no seed provided";
    const std::string v4 = "Strict determinism requires careful floating-point handling";
    using V = std::vector<std::string>;

    EXPECT_TRUE(DeterminismEnforcer::canSatisfyContract(DeterminismContract()));
    // Violations come in the order v1, v2, v3, v4. STRICT and FULL always report v4; on multi-core
    // machines STRICT adds v1 and v2, and FULL adds v2.
    EXPECT_EQ(
        DeterminismEnforcer::getContractViolations(DeterminismEnforcer::createContract(DeterminismLevel::STRICT, "x")),
        (mc ? V{v1, v2, v4} : V{v4}));
    EXPECT_EQ(
        DeterminismEnforcer::getContractViolations(DeterminismEnforcer::createContract(DeterminismLevel::FULL, "x")),
        (mc ? V{v2, v4} : V{v4}));
    DeterminismContract unseeded;
    unseeded.has_rng_seed = false;
    // A default contract with the seed flag cleared reports only the missing seed.
    EXPECT_EQ(DeterminismEnforcer::getContractViolations(unseeded), V{v3});
    EXPECT_TRUE(
        DeterminismEnforcer::canSatisfyContract(DeterminismEnforcer::createContract(DeterminismLevel::NONE, "")));
}

TEST(DeterminismEnforcer, CreateFillsSeedAndDigestBytes) {
    // The first value fills rng_seed bytes 0 to 7, least significant first, and the second fills
    // params_hash bytes 0 to 7 the same way. The two single bytes go to params_hash[8] and [9],
    // and all other bytes stay zero.
    const DeterminismContract c =
        DeterminismEnforcer::create(0x1122334455667788ull, 0x0102030405060708ull, true, 0xAB, 0xCD);
    // true selects STRICT with the last strict flag set, and false gives BASIC with it clear;
    // neither requires deterministic threading.
    EXPECT_EQ(c.level, DeterminismLevel::STRICT);
    EXPECT_TRUE(c.strict_flags[3]);
    EXPECT_FALSE(c.strict_flags[0]);
    EXPECT_FALSE(c.require_deterministic_threading);
    EXPECT_TRUE(c.params_hash_finalized);
    EXPECT_TRUE(c.has_rng_seed);
    const std::uint8_t seed[16] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    const std::uint8_t digest[32] = {8, 7, 6, 5, 4, 3, 2, 1, 0xAB, 0xCD};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(c.rng_seed[i], seed[i]) << i;
    for (int i = 0; i < 32; ++i) EXPECT_EQ(c.params_hash[i], digest[i]) << i;
    const DeterminismContract b = DeterminismEnforcer::create(1, 2, false, 0, 0);
    EXPECT_EQ(b.level, DeterminismLevel::BASIC);
    EXPECT_FALSE(b.strict_flags[3]);
}

TEST(DeterminismEnforcer, ChecksumValidationAndSeedCheck) {
    DeterminismContract c;
    const Bytes data = {'a', 'b', 'c'};
    const auto good = DeterminismEnforcer::computeChecksum(data);
    auto bad = good;
    // Flipping one bit of the last checksum byte must make validation fail.
    bad[31] ^= 1;
    EXPECT_TRUE(DeterminismEnforcer::validateComputationResult(c, data, good));
    EXPECT_FALSE(DeterminismEnforcer::validateComputationResult(c, data, bad));
    c.enable_checksum_validation = false;
    // With checksum validation off, any checksum is accepted.
    EXPECT_TRUE(DeterminismEnforcer::validateComputationResult(c, data, bad));

    // A value-initialized seed is rejected, and setting one byte is enough to pass.
    EXPECT_FALSE(DeterminismEnforcer::validateRngSeed({}));
    std::array<std::uint8_t, 16> s{};
    s[15] = 1;
    EXPECT_TRUE(DeterminismEnforcer::validateRngSeed(s));
}

namespace {

// MT19937 seeded from a seed sequence, written out from the published
// definitions (seed_seq::generate and the Mersenne Twister recurrence)
// independently of <random>.
class ReferenceMt {
public:
    explicit ReferenceMt(const std::array<std::uint8_t, 16>& seed) {
        // t = 11 because n is at least 623; p = 306 and q = 317 are the offsets of the two extra
        // words updated each round; and m equals n because s + 1 = 17 is below n.
        const std::size_t n = 624, s = seed.size(), t = 11, p = (n - t) / 2, q = p + t, m = n;
        std::uint32_t* b = x_;
        for (std::size_t i = 0; i < n; ++i) b[i] = 0x8b8b8b8bu;
        auto T = [](std::uint32_t v) { return v ^ (v >> 27); };
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint32_t r1 = 1664525u * T(b[k % n] ^ b[(k + p) % n] ^ b[(k + n - 1) % n]);
            std::uint32_t r2 = r1;
            // Round 0 adds the seed length, rounds 1 to 16 add the round index plus one seed byte
            // each, and later rounds add only the index.
            if (k == 0)
                r2 += static_cast<std::uint32_t>(s);
            else if (k <= s)
                r2 += static_cast<std::uint32_t>(k % n) + seed[k - 1];
            else
                r2 += static_cast<std::uint32_t>(k % n);
            b[(k + p) % n] += r1;
            b[(k + q) % n] += r2;
            b[k % n] = r2;
        }
        // The second pass of n rounds sums the words inside T instead of XOR-ing them, and applies
        // its results with XOR instead of addition.
        for (std::size_t k = m; k < m + n; ++k) {
            const std::uint32_t r3 = 1566083941u * T(b[k % n] + b[(k + p) % n] + b[(k + n - 1) % n]);
            const std::uint32_t r4 = r3 - static_cast<std::uint32_t>(k % n);
            b[(k + p) % n] ^= r3;
            b[(k + q) % n] ^= r4;
            b[k % n] = r4;
        }
    }
    // Regenerates the state word at i_ in place from itself, its successor and the word 397 ahead,
    // then tempers it. Later words therefore see already-updated neighbours once indices wrap,
    // giving the same words as twisting the whole block at once.
    std::uint32_t next() {
        const std::size_t n = 624;
        const std::uint32_t y = (x_[i_] & 0x80000000u) | (x_[(i_ + 1) % n] & 0x7fffffffu);
        x_[i_] = x_[(i_ + 397) % n] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
        std::uint32_t z = x_[i_];
        i_ = (i_ + 1) % n;
        z ^= z >> 11;
        z ^= (z << 7) & 0x9d2c5680u;
        z ^= (z << 15) & 0xefc60000u;
        z ^= z >> 18;
        return z;
    }

private:
    std::uint32_t x_[624];
    // i_ starts at 0, so the first call regenerates word 0 from the seeded state.
    std::size_t i_ = 0;
};

}  // namespace

TEST(DeterminismEnforcer, RandomDrawsMatchIndependentMt19937) {
    std::vector<std::array<std::uint8_t, 16>> seeds(4);
    // Four 16-byte seeds, including the bytes setRngSeed(42) produces and one of all 0xFF bytes.
    seeds[0][0] = 42;  // setRngSeed(42)
    for (int i = 0; i < 16; ++i) seeds[2][i] = static_cast<std::uint8_t>(17 * i + 3);
    seeds[3].fill(0xFF);
    for (const auto& seed : seeds) {
        DeterminismContract c;
        c.setRngSeed(seed);

        ReferenceMt ref(seed);
        const std::uint32_t x1 = ref.next();
        const std::uint32_t x2 = ref.next();

        std::seed_seq seq(seed.begin(), seed.end());
        std::mt19937 lib(seq);
        // Cross-checks the reference against std::mt19937 seeded through std::seed_seq, with the
        // 16 bytes as its entries.
        EXPECT_EQ(lib(), x1);  // the reference agrees with the standard engine

        EXPECT_EQ(DeterminismEnforcer::deterministicRandomUint32(c), x1);
        // Each call seeds a fresh engine from the contract, so repeated calls return the same
        // first word.
        EXPECT_EQ(DeterminismEnforcer::deterministicRandomUint32(c), x1);  // no sequence across calls

        // One rounding of the exact 64-bit value x1 + x2 * 2^32, then exact scaling.
        const std::uint64_t exact = (std::uint64_t{x2} << 32) | x1;
        // The 64-bit value is converted to double once, which can round up to 2^64; ldexp then
        // scales exactly by 2^-64, and a result of 1.0 is pulled down to the largest double below
        // one.
        double expected = std::ldexp(static_cast<double>(exact), -64);
        if (expected >= 1.0) expected = std::nextafter(1.0, 0.0);
        const double d = DeterminismEnforcer::deterministicRandomDouble(c);
        EXPECT_EQ(d, expected);
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
    }
    DeterminismContract c;
    c.setRngSeed(std::uint64_t{42});
    // setRngSeed(42) must be equivalent to seeding with 16 entries: 42 followed by fifteen zeros.
    std::seed_seq seq{42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::mt19937 lib(seq);
    EXPECT_EQ(DeterminismEnforcer::deterministicRandomUint32(c), lib());

    c.require_deterministic_random = false;
    // Draws return 0 when deterministic random is disabled or no seed is set.
    EXPECT_EQ(DeterminismEnforcer::deterministicRandomUint32(c), 0u);
    EXPECT_EQ(DeterminismEnforcer::deterministicRandomDouble(c), 0.0);
    c.require_deterministic_random = true;
    c.has_rng_seed = false;
    EXPECT_EQ(DeterminismEnforcer::deterministicRandomUint32(c), 0u);
    EXPECT_EQ(DeterminismEnforcer::deterministicRandomDouble(c), 0.0);
}

// ---------------------------------------------------------------- context

TEST(DeterminismContext, ActivationStates) {
    const bool mc = multiCore();
    {
        // A default contract is valid and satisfiable, so the context activates on construction.
        DeterminismContext ctx{DeterminismContract()};
        EXPECT_TRUE(ctx.isActive());
        EXPECT_EQ(ctx.contract().component_name, "default");
        // deactivateContract clears the active state and leaves the contract in place.
        ctx.deactivateContract();
        EXPECT_FALSE(ctx.isActive());
    }
    {
        // Invalid (level 7): inactive, no throw until failing is requested.
        DeterminismContext ctx{DeterminismContract(static_cast<DeterminismLevel>(7), "x")};
        EXPECT_FALSE(ctx.isActive());
        // Failing is off by default, so the invalid contract simply left the context inactive.
        // With failing on, activation throws with the first validation error appended to the
        // message.
        ctx.setFailOnNonDeterministic(true);
        try {
            ctx.activateContract();
            FAIL() << "expected a throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid determinism contract: Invalid determinism level");
        }
        // A failed activation leaves the context inactive.
        EXPECT_FALSE(ctx.isActive());
    }
    {
        // Valid but unsatisfiable (level 3, digest finalized): active unless failing.
        DeterminismContract full = DeterminismEnforcer::createContract(DeterminismLevel::FULL, "x");
        full.finalizeParamsHash();
        DeterminismContext ctx{full};
        EXPECT_TRUE(ctx.isActive());
        ctx.deactivateContract();
        ctx.setFailOnNonDeterministic(true);
        try {
            ctx.activateContract();
            FAIL() << "expected a throw";
        } catch (const std::runtime_error& e) {
            // The message carries the first violation: on multi-core machines the list is v2 then
            // v4, otherwise only v4.
            EXPECT_EQ(std::string(e.what()), std::string("Cannot satisfy determinism contract: ") +
                                                 (mc ? "Bitwise reproducibility required but not supported"
                                                     : "Strict determinism requires careful floating-point handling"));
        }
        EXPECT_FALSE(ctx.isActive());  // unchanged by the failed activation
    }
    {
        // Level 2 without a finalized digest is invalid: inactive.
        DeterminismContext ctx{DeterminismEnforcer::createContract(DeterminismLevel::STRICT, "x")};
        // Without a finalized digest the contract fails validation (m6), so the context never
        // activates.
        EXPECT_FALSE(ctx.isActive());
    }
}

TEST(DeterminismContext, MovesTransferTheActiveState) {
    DeterminismContext a{DeterminismContract()};
    // Moving transfers the contract and the active state and leaves the source inactive.
    DeterminismContext b(std::move(a));
    EXPECT_FALSE(a.isActive());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_TRUE(b.isActive());
    EXPECT_EQ(b.contract().component_name, "default");

    DeterminismContext c{DeterminismContract(DeterminismLevel::NONE, "other")};
    EXPECT_TRUE(c.isActive());
    // Move assignment replaces the target's contract, component name included, with the source's.
    c = std::move(b);
    EXPECT_TRUE(c.isActive());
    EXPECT_FALSE(b.isActive());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.contract().component_name, "default");
    auto& self = c;
    // Self-move assignment must leave the context active.
    c = std::move(self);
    EXPECT_TRUE(c.isActive());
}
