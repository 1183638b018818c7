// The PH5/PH6 engine: construction, input checks, the canonical records and
// their checksums (against a byte-level FNV-1a written here), the output
// values and positions, the error list, and the two run-comparing checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "persistence/events/ph5ph6_engine.hpp"

namespace {

using kelvo::persistence::PH5PH6EngineD;
using Engine = PH5PH6EngineD;
using Rows = std::vector<std::vector<double>>;
using kelvo::persistence::PersistenceOptions;
using kelvo::persistence::PersistenceResult;
using Outcome = kelvo::errors::ErrorResult<PersistenceResult>;
// Positive infinity: the death value of a class that never dies, and a non-finite coordinate the
// input checks must reject.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- scripted entry points -------------------------------------------------

std::vector<kelvo::Pair> g_pairs;
// scriptedEntry writes these three on every call, so after computeCanonical a test can read the
// options, point dimension and flat point buffer the engine passed in. They are shared by all
// tests, so a test reads them only after its own run.
PersistenceOptions g_seen_options;
std::size_t g_seen_dimension = 0;
std::vector<double> g_seen_points;

// Records its arguments in the globals above and returns g_pairs unchanged, with operations 7 and
// memory_bytes 1234. The metrics check expects 1234 as peak_memory_bytes, 7 as original_simplices,
// and 3 pairs over 7 operations as compression 3/7.
Outcome scriptedEntry(kelvo::core::BufferView<const double> points, std::size_t dimension,
                      const PersistenceOptions& options) {
    g_seen_options = options;
    g_seen_dimension = dimension;
    g_seen_points.assign(points.begin(), points.end());
    PersistenceResult r;
    r.pairs = g_pairs;
    r.operations = 7;
    r.memory_bytes = 1234;
    return Outcome(r);
}

// Gives the same pairs as scriptedEntry in reverse order, so two runs differ only in the order the
// pairs arrive.
Outcome reversedEntry(kelvo::core::BufferView<const double> points, std::size_t dimension,
                      const PersistenceOptions& options) {
    Outcome out = scriptedEntry(points, dimension, options);
    std::reverse(out.value().pairs.begin(), out.value().pairs.end());
    return out;
}

// Returns no pairs and zero counters. It is used where only validation, the input checksum or the
// error list matters.
Outcome emptyEntry(kelvo::core::BufferView<const double>, std::size_t, const PersistenceOptions&) {
    return Outcome(PersistenceResult{});
}

// Always fails with code 0x600. The failure test expects the engine to record that code under its
// own message, not this one.
Outcome failingEntry(kelvo::core::BufferView<const double>, std::size_t, const PersistenceOptions&) {
    return Outcome::error(0x600, "boom inside the pipeline");
}

kelvo::Pair pair(double birth, double death, int dim) {
    kelvo::Pair p;
    p.birth = birth;
    p.death = death;
    p.dimension = dim;
    return p;
}

// ---- independent record builders -------------------------------------------

void put(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // Writes v as eight bytes, lowest byte first, whatever the host byte order; 2 becomes 02 00 00
    // 00 00 00 00 00. Both records below are built from these words.
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>((v >> (8 * b)) & 0xff));
}

// Builds the input record separately from the engine: row count, max_dimension, the eight seed
// words, then each row's length followed by the raw IEEE-754 bits of each coordinate. Two rows of
// three give 80 header bytes plus 2 * (8 + 24).
std::vector<std::uint8_t> inputRecord(const Rows& rows, std::uint64_t max_dimension,
                                      const std::array<std::uint64_t, 8>& seeds) {
    std::vector<std::uint8_t> out;
    put(out, rows.size());
    put(out, max_dimension);
    for (auto s : seeds) put(out, s);
    for (const auto& row : rows) {
        put(out, row.size());
        for (double x : row) put(out, std::bit_cast<std::uint64_t>(x));
    }
    return out;
}

// Byte-at-a-time FNV-1a: XOR the byte into the lane, then multiply by the 64-bit FNV prime,
// wrapping mod 2^64. The lane passed in is the starting value; an empty byte list returns it
// unchanged.
std::uint64_t fnv1a(std::uint64_t lane, const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) {
        lane ^= b;
        lane *= 0x100000001b3ULL;
    }
    return lane;
}

// Hashes the same bytes once per lane seed. Lane i starts from seed i, so distinct seeds give four
// different 64-bit results.
kelvo::persistence::Ph5Ph6Checksum checksumOf(const std::vector<std::uint8_t>& bytes) {
    kelvo::persistence::Ph5Ph6Checksum c{};
    for (std::size_t i = 0; i < 4; ++i) c[i] = fnv1a(kelvo::persistence::kPh5Ph6LaneSeeds[i], bytes);
    return c;
}

// n rows of d values drawn from [0, 0.6) by an mt19937 seeded with seed, so equal arguments always
// give equal rows.
Rows randomRows(std::uint32_t seed, std::size_t n, std::size_t d) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 0.6);
    Rows rows(n, std::vector<double>(d));
    for (auto& r : rows)
        for (auto& x : r) x = u(rng);
    return rows;
}

// ---- tests -----------------------------------------------------------------

TEST(PH5PH6Engine, FreshEngineAndContract) {
    // Only the id and the checksum flag differ from the defaults; the contract must carry both.
    // Every metric holds its neutral starting value before any run.
    Engine::Config config;
    config.computation_id = "run-17";
    config.enable_checksum_validation = false;
    Engine engine(config);
    EXPECT_FALSE(engine.hasErrors());
    EXPECT_EQ(engine.getLastError(), "No errors recorded");
    const auto m = engine.getComputationMetrics();
    EXPECT_EQ(m.computation_time_ms, 0.0);
    EXPECT_EQ(m.peak_memory_bytes, 0u);
    EXPECT_EQ(m.original_simplices, 0u);
    EXPECT_EQ(m.final_simplices, 0u);
    EXPECT_EQ(m.compression_ratio, 1.0);
    EXPECT_EQ(m.quality_score, 1.0);
    EXPECT_TRUE(m.passed_stability_checks);
    EXPECT_TRUE(m.checksum_validation_passed);
    EXPECT_EQ(m.determinism_level, 1);

    const auto& c = engine.contract();
    EXPECT_EQ(c.component_name, "PH5PH6");
    EXPECT_EQ(c.level, kelvo::core::DeterminismLevel::BASIC);
    EXPECT_FALSE(c.enable_checksum_validation);
    EXPECT_EQ(c.reserved_text, "run-17");
    std::array<std::uint8_t, 16> seed{};
    seed[0] = 42;
    EXPECT_EQ(c.rng_seed, seed);
    EXPECT_FALSE(c.params_hash_finalized);
    // The default seed block runs 42 to 49. The contract's 16-byte rng_seed holds the first seed,
    // 42, in byte 0 and zeros elsewhere.
    EXPECT_EQ(engine.seedBlock(), (std::array<std::uint64_t, 8>{42, 43, 44, 45, 46, 47, 48, 49}));
}

TEST(PH5PH6Engine, ConstructionErrorsInOrder) {
    struct Case {
        double tolerance;
        std::uint64_t iterations;
        const char* message;  // nullptr: accepted
    };
    // Tolerance is checked before iterations: {-1.0, 0} breaks both rules but reports the
    // tolerance message. -0.0 is accepted because it is not below zero, and so is a zero tolerance
    // with one iteration.
    const char* tol = "PH5PH6Config numerical_tolerance must be finite and non-negative";
    const char* it = "PH5PH6Config max_iterations must be positive";
    const Case cases[] = {
        {std::nan(""), 10, tol}, {kInf, 10, tol},     {-1e-300, 10, tol}, {-1.0, 0, tol},
        {1e-9, 0, it},           {-0.0, 10, nullptr}, {0.0, 1, nullptr},
    };
    for (const Case& c : cases) {
        Engine::Config config;
        config.numerical_tolerance = c.tolerance;
        config.max_iterations = c.iterations;
        if (c.message == nullptr) {
            EXPECT_NO_THROW(Engine{config});
            continue;
        }
        // A bad config must throw invalid_argument carrying the exact text. Reaching ADD_FAILURE
        // means it was accepted.
        try {
            Engine engine(config);
            ADD_FAILURE() << "accepted " << c.tolerance << ", " << c.iterations;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(PH5PH6Engine, InputChecksRecordTheFirstFailure) {
    const double nan = std::nan("");
    struct Case {
        Rows rows;
        std::size_t max_dimension;
        const char* message;
    };
    // The expected order is max_dimension, then emptiness, then per row: zero length, non-finite
    // coordinates, and length against row 0. So the empty list with max_dimension 0 reports the
    // dimension.
    const std::vector<Case> cases = {
        {{{0.0, 0.0}}, 0, "max_dimension must be > 0"},
        {{}, 0, "max_dimension must be > 0"},
        {{}, 1, "Empty input point set"},
        {{{}, {1.0}}, 1, "Point dimension cannot be zero"},
        {{{nan, 0.0}, {1.0}}, 1, "Point coordinates must be finite"},  // row 0 before row 1's length
        {{{0.0, 0.0}, {1.0}}, 1, "Inconsistent point dimensions"},
        {{{0.0, 0.0}, {1.0, kInf}}, 1, "Point coordinates must be finite"},
    };
    // Each case uses a fresh engine, so exactly one error with code 0x604 must be recorded. Both
    // input checksums stay value-initialized because the run stops at validation.
    for (const Case& c : cases) {
        Engine engine;
        EXPECT_FALSE(engine.computeCanonical(c.rows, c.max_dimension, &scriptedEntry).has_value());
        ASSERT_EQ(engine.errors().size(), 1u);
        EXPECT_EQ(engine.getLastError(), c.message);
        EXPECT_EQ(engine.errors().back().code, 0x604u);
        EXPECT_EQ(engine.getComputationMetrics().input_checksum, (kelvo::persistence::Ph5Ph6Checksum{}));
        EXPECT_EQ(engine.lastInputChecksum(), (kelvo::persistence::Ph5Ph6Checksum{}));
    }
}

TEST(PH5PH6Engine, LongFirstRowThenShortRowsIsAnInconsistentInput) {
    // Row 0 claims 2^20 coordinates, 2^21 rows follow: a buffer sized from
    // row 0 alone would need 2^41 doubles.  The input check must answer.
    Rows rows(std::size_t{1} << 21);
    // Rows 1 onward are empty, yet the expected message is the mismatch, not "Point dimension
    // cannot be zero". Only row 0's length is expected to hit the zero-length check.
    rows[0].assign(std::size_t{1} << 20, 0.5);
    Engine engine;
    EXPECT_FALSE(engine.computeCanonical(rows, 1, &scriptedEntry).has_value());
    EXPECT_EQ(engine.getLastError(), "Inconsistent point dimensions");
    EXPECT_EQ(engine.errors().back().code, 0x604u);
}

TEST(PH5PH6Engine, ChecksumIsFourFnv1aLanes) {
    // Published FNV-1a 64-bit test vectors on the standard offset basis.
    EXPECT_EQ(kelvo::persistence::ph5ph6Checksum({})[0], 0xcbf29ce484222325ULL);
    EXPECT_EQ(kelvo::persistence::ph5ph6Checksum({'a'})[0], 0xaf63dc4c8601ec8cULL);
    const std::vector<std::uint8_t> foobar = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(kelvo::persistence::ph5ph6Checksum(foobar)[0], 0x85944171f73967e8ULL);
    // The four lane seeds must be pairwise distinct, or two lanes would always agree. Lane 0's
    // value for the empty input above is its seed itself, since FNV-1a over no bytes returns the
    // starting lane.
    const auto seeds = kelvo::persistence::kPh5Ph6LaneSeeds;
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(seeds[i], seeds[j]);
    // All four lanes of the library checksum must match the ones computed here.
    EXPECT_EQ(kelvo::persistence::ph5ph6Checksum(foobar), checksumOf(foobar));
}

TEST(PH5PH6Engine, CanonicalInputAndOutputRecords) {
    // Three pairs, one of which never dies. scriptedEntry hands them back in this order.
    g_pairs = {pair(0.0, 0.5, 0), pair(0.0, kInf, 0), pair(0.25, 0.75, 1)};
    Engine engine;
    const Rows rows = {{0.0, 1.0, 2.0}, {3.0, 4.0, -5.5}};
    const auto out = engine.computeCanonical(rows, 2, &scriptedEntry);
    ASSERT_TRUE(out.has_value());

    // What the entry saw: fixed options and one flat row-major buffer.
    EXPECT_EQ(g_seen_options.mode, kelvo::persistence::PersistenceMode::EXACT);
    EXPECT_EQ(g_seen_options.backend, kelvo::persistence::PersistenceBackend::CPU_EXACT);
    // max_dim comes from the max_dimension argument. The other fields are expected at these values
    // whatever the rows are.
    EXPECT_EQ(g_seen_options.max_dim, 2u);
    EXPECT_EQ(g_seen_options.max_radius, 1.0);
    EXPECT_EQ(g_seen_options.threads, 0u);
    EXPECT_EQ(g_seen_options.error_tolerance, 1e-12);
    // The point dimension is the row length, 3, and the two rows are joined row by row into six
    // doubles.
    EXPECT_EQ(g_seen_dimension, 3u);
    EXPECT_EQ(g_seen_points, (std::vector<double>{0.0, 1.0, 2.0, 3.0, 4.0, -5.5}));

    const auto m = engine.getComputationMetrics();
    const auto in_record = inputRecord(rows, 2, {42, 43, 44, 45, 46, 47, 48, 49});
    // 80 header bytes (row count, max dimension, eight seeds) plus, for each row, an 8-byte length
    // and three 8-byte coordinates: 80 + 2 * 32 = 144.
    EXPECT_EQ(in_record.size(), 80u + 2 * (8 + 8 * 3));
    EXPECT_EQ(m.input_checksum, checksumOf(in_record));
    EXPECT_EQ(engine.lastInputChecksum(), m.input_checksum);
    EXPECT_TRUE(engine.contract().params_hash_finalized);
    // params_hash lays out the input checksum lane by lane, each lane lowest byte first. Byte
    // lane*8+b is bits 8b..8b+7 of that lane, so byte 9 is the second-lowest byte of lane 1.
    for (std::size_t lane = 0; lane < 4; ++lane)
        for (std::size_t b = 0; b < 8; ++b)
            EXPECT_EQ(engine.contract().params_hash[lane * 8 + b],
                      static_cast<std::uint8_t>(m.input_checksum[lane] >> (8 * b)));

    std::vector<std::uint8_t> out_record;
    // Each output entry is hashed as 32 bytes: the length of its index vector (2), its two index
    // words, and the raw bits of its value.
    for (const auto& e : *out) {
        put(out_record, 2);
        put(out_record, e.first[0]);
        put(out_record, e.first[1]);
        put(out_record, std::bit_cast<std::uint64_t>(e.second));
    }
    EXPECT_EQ(m.output_checksum, checksumOf(out_record));
    EXPECT_EQ(m.rng_seed, engine.contract().rng_seed);

    // memory_bytes and operations come straight from the entry. final_simplices is the pair count,
    // and compression is final over original: 3 / 7.
    EXPECT_EQ(m.peak_memory_bytes, 1234u);
    EXPECT_EQ(m.original_simplices, 7u);
    EXPECT_EQ(m.final_simplices, 3u);
    EXPECT_DOUBLE_EQ(m.compression_ratio, 3.0 / 7.0);
    EXPECT_GE(m.computation_time_ms, 0.0);
}

TEST(PH5PH6Engine, OutputValuesAndCanonicalPositions) {
    const double nan = std::nan("");
    g_pairs = {pair(0.5, 0.25, 1),                                        // death below birth: value 0
               pair(0.0, kInf, 0), pair(0.0, 0.5, 0), pair(0.1, nan, 2),  // NaN death: never dies
               pair(0.3, 0.7, -1)};                                       // negative dimension: index 0
    Engine engine;
    const Rows rows = {{0.0}};
    const auto forward = engine.computeCanonical(rows, 3, &scriptedEntry);
    // Read before the second run overwrites the metrics.
    const auto forward_sum = engine.getComputationMetrics().output_checksum;
    const auto backward = engine.computeCanonical(rows, 3, &reversedEntry);
    ASSERT_TRUE(forward && backward);
    // Positions follow (dimension, birth, death), whatever order the entry
    // returned the pairs in.
    EXPECT_EQ(*forward, *backward);
    EXPECT_EQ(engine.getComputationMetrics().output_checksum, forward_sum);

    // The trace is as follows. Dimension -1 sorts first but gets index word 0, with value 0.7 -
    // 0.3. Among the dimension-0 pairs, death 0.5 comes before death inf. Next comes dimension 1,
    // where death is below birth, so the value is 0. Last comes dimension 2 with a NaN death,
    // reported as inf. The second word is the running position 0..4.
    ASSERT_EQ(forward->size(), 5u);
    const auto& f = *forward;
    EXPECT_EQ(f[0].first, (std::vector<std::uint64_t>{0, 0}));  // dimension -1 first
    EXPECT_DOUBLE_EQ(f[0].second, 0.7 - 0.3);
    EXPECT_EQ(f[1].first, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(f[1].second, 0.5);
    EXPECT_EQ(f[2].first, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(f[2].second, kInf);
    EXPECT_EQ(f[3].first, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(f[3].second, 0.0);
    EXPECT_EQ(f[4].first, (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(f[4].second, kInf);
}

TEST(PH5PH6Engine, OneChangedInputByteChangesEveryLane) {
    g_pairs = {};
    const Rows base = randomRows(3, 5, 3);
    Engine engine;
    ASSERT_TRUE(engine.computeCanonical(base, 1, &emptyEntry));
    const auto reference = engine.getComputationMetrics().input_checksum;
    ASSERT_TRUE(engine.computeCanonical(base, 1, &emptyEntry));
    EXPECT_EQ(engine.getComputationMetrics().input_checksum, reference);  // equal across runs

    std::vector<kelvo::persistence::Ph5Ph6Checksum> variants;
    // The flips hit the low mantissa, mid mantissa, lowest exponent bit and sign of row 4, column
    // 2. A flip giving a non-finite value would be rejected by validation, so it is skipped. Up to
    // 6 variants result, and 5 is the minimum accepted.
    for (std::size_t bit : {0u, 17u, 52u, 63u}) {
        Rows flipped = base;
        auto raw = std::bit_cast<std::uint64_t>(flipped[4][2]);
        raw ^= std::uint64_t{1} << bit;
        flipped[4][2] = std::bit_cast<double>(raw);
        if (!std::isfinite(flipped[4][2])) continue;
        ASSERT_TRUE(engine.computeCanonical(flipped, 1, &emptyEntry));
        variants.push_back(engine.getComputationMetrics().input_checksum);
    }
    // Only max_dimension changes, which is the second word of the record.
    ASSERT_TRUE(engine.computeCanonical(base, 2, &emptyEntry));
    variants.push_back(engine.getComputationMetrics().input_checksum);
    Engine::Config other_seeds;
    // The last seed word is part of the record header, so changing it changes the input checksum
    // with the rows unchanged.
    other_seeds.seeds[7] = 50;
    Engine seeded(other_seeds);
    ASSERT_TRUE(seeded.computeCanonical(base, 1, &emptyEntry));
    variants.push_back(seeded.getComputationMetrics().input_checksum);

    ASSERT_GE(variants.size(), 5u);
    // Each variant must differ from the reference in all four lanes, not just in one.
    for (const auto& v : variants)
        for (std::size_t lane = 0; lane < 4; ++lane) EXPECT_NE(v[lane], reference[lane]) << "lane " << lane;
}

TEST(PH5PH6Engine, FailedEntryKeepsTheInputChecksum) {
    Engine engine;
    const Rows rows = {{0.0, 0.0}, {0.5, 0.5}};
    EXPECT_FALSE(engine.computeCanonical(rows, 1, &failingEntry));
    ASSERT_EQ(engine.errors().size(), 1u);
    EXPECT_EQ(engine.getLastError(), "Canonical persistence engine failed");
    EXPECT_EQ(engine.errors().back().code, 0x600u);
    const auto m = engine.getComputationMetrics();
    // The rows passed validation, so the input checksum is published even though the entry then
    // fails. The output checksum, final count and rng_seed stay at their empty values.
    EXPECT_EQ(m.input_checksum, checksumOf(inputRecord(rows, 1, engine.seedBlock())));
    EXPECT_EQ(m.output_checksum, (kelvo::persistence::Ph5Ph6Checksum{}));
    EXPECT_EQ(m.final_simplices, 0u);
    EXPECT_EQ(m.rng_seed, (std::array<std::uint8_t, 16>{}));

    // A successful run afterwards leaves no error behind.
    EXPECT_TRUE(engine.computeCanonical(rows, 1, &emptyEntry));
    EXPECT_FALSE(engine.hasErrors());
    EXPECT_EQ(engine.getLastError(), "No errors recorded");
    EXPECT_EQ(engine.getComputationMetrics().compression_ratio, 1.0);  // no operations
}

TEST(PH5PH6Engine, ErrorListKeepsTheNewest128) {
    Engine engine;
    // 200 errors go into a list that keeps 128. Errors 0 through 71 are dropped, so the front is
    // "error 72" and the back is "error 199".
    for (int i = 0; i < 200; ++i) engine.recordError("error " + std::to_string(i), 0x604);
    ASSERT_EQ(engine.errors().size(), 128u);
    EXPECT_EQ(engine.errors().front().message, "error 72");
    EXPECT_EQ(engine.getLastError(), "error 199");
    // Every run starts from an empty list.
    EXPECT_FALSE(engine.computeCanonical({}, 1, &emptyEntry));
    EXPECT_EQ(engine.errors().size(), 1u);
}

TEST(PH5PH6Engine, RealEntryPointsAreReproducible) {
    // 18 random 2-D points go through the real entry points rather than a scripted one.
    const Rows rows = randomRows(9, 18, 2);
    Engine engine;
    const auto cohomology = engine.computePersistenceCohomology(rows, 1);
    ASSERT_TRUE(cohomology.has_value());
    const auto first = engine.getComputationMetrics();
    EXPECT_EQ(first.compression_ratio, 1.0);  // the entries count one operation per pair
    EXPECT_EQ(first.final_simplices, cohomology->size());
    // A second run on the same engine must repeat the pairs and both checksums exactly.
    const auto again = engine.computePersistenceCohomology(rows, 1);
    EXPECT_EQ(*again, *cohomology);
    EXPECT_EQ(engine.getComputationMetrics().input_checksum, first.input_checksum);
    EXPECT_EQ(engine.getComputationMetrics().output_checksum, first.output_checksum);

    // All four entry points are expected to give the same canonical list for these rows.
    const auto witness = engine.computePersistenceCompressedWitness(rows, 1);
    const auto block = engine.computePersistenceBlockSparse(rows, 1);
    const auto hybrid = engine.computePersistenceHybrid(rows, 1);
    ASSERT_TRUE(witness && block && hybrid);
    EXPECT_EQ(*witness, *block);
    EXPECT_EQ(*witness, *hybrid);
    EXPECT_EQ(*witness, *cohomology);  // only the reported backend differs

    // Positions run 0, 1, 2, ... and dimensions never decrease.
    for (std::size_t i = 0; i < cohomology->size(); ++i) {
        EXPECT_EQ((*cohomology)[i].first[1], i);
        if (i > 0) {
            EXPECT_LE((*cohomology)[i - 1].first[0], (*cohomology)[i].first[0]);
        }
    }
}

TEST(PH5PH6Engine, StabilityAndDeterminismChecks) {
    const Rows rows = randomRows(21, 15, 3);
    Engine engine;
    // Both contain +inf values (the class that never dies): they pass.
    EXPECT_TRUE(kelvo::persistence::runStabilityTest(engine, rows, 2, 3));
    // A single run at max dimension 1 also passes.
    EXPECT_TRUE(kelvo::persistence::runStabilityTest(engine, rows, 1, 1));
    EXPECT_TRUE(kelvo::persistence::validateDeterministicResult(engine, rows, 2));
    EXPECT_FALSE(engine.hasErrors());

    // A failing run makes them return false with the reason recorded.
    const Rows ragged = {{0.0, 0.0}, {1.0}};
    // The ragged rows fail validation on the first run, so the helper returns false and the engine
    // keeps the reason readable.
    EXPECT_FALSE(kelvo::persistence::runStabilityTest(engine, ragged, 1, 5));
    EXPECT_EQ(engine.getLastError(), "Inconsistent point dimensions");
    EXPECT_FALSE(kelvo::persistence::validateDeterministicResult(engine, ragged, 1));
    // After two failing helper calls only one error is listed, because each run clears the list
    // before recording.
    EXPECT_EQ(engine.errors().size(), 1u);

    struct Case {
        std::size_t max_dimension;
        std::size_t num_runs;
        const char* message;
    };
    // max_dimension is checked before num_runs, so {0, 0} reports the dimension. These throw
    // before any run, unlike the false return for bad rows.
    const Case cases[] = {{0, 0, "max_dimension must be positive"},
                          {0, 3, "max_dimension must be positive"},
                          {1, 0, "num_runs must be positive"}};
    for (const Case& c : cases) {
        try {
            kelvo::persistence::runStabilityTest(engine, ragged, c.max_dimension, c.num_runs);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // validateDeterministicResult applies the same positive max_dimension rule and throws as well.
    EXPECT_THROW(kelvo::persistence::validateDeterministicResult(engine, rows, 0), std::invalid_argument);
}

}  // namespace
