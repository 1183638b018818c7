#pragma once
// A small mutation fuzzer shared by every parser of outside bytes.
//
// Adding a target (one parser = one program):
//   1. Write tests/fuzz/<name>_fuzz.cpp defining
//        extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
//      which feeds the bytes to the parser, catches the exceptions the parser
//      documents for malformed input, and calls std::abort() when a property
//      that must hold is broken (a round trip that differs, a size out of
//      bounds).  Return 0.  The same file builds as a libFuzzer target.
//   2. Put a few seed inputs into tests/fuzz/seeds/<name>/ (valid files of
//      each version, the documented examples, small edge cases).
//   3. tests/fuzz/CMakeLists.txt builds fuzz_<name> from every *_fuzz.cpp
//      and adds a short smoke run to ctest; link any further library there.
//   4. Run it: tools/run-fuzz <name> [seconds]   (libFuzzer, clang, ASan +
//      UBSan), or tools/run-fuzz --blind <name> [iterations] (this driver).
//      tools/run-fuzz --refresh-corpus <name> grows tests/fuzz/corpus/<name>.
//
// The driver starts from the seeds and stacks 1 to 8 random mutations per
// input: bit flips, random and interesting bytes and integers, insertion of
// tokens common to the parsers (NPY headers, JSON, text numbers), deletion,
// duplication and splicing with another seed.  It has no coverage feedback;
// it is meant to hammer bounds and size arithmetic.  A sanitizer report, an
// abort or a per-input time limit writes the input to
// fuzz-failure-<name>.bin in the working directory before the process dies.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));
// Called after every input when a program defines it (blind_coverage.cpp
// records the coverage the blind driver reaches); absent otherwise.
extern "C" __attribute__((weak)) void kelvo_fuzz_input_done(const uint8_t* data, size_t size);

namespace kelvo_fuzz {

using Bytes = std::vector<std::uint8_t>;

class Mutator {
public:
    explicit Mutator(std::uint64_t seed, std::size_t max_size) : rng_(seed), max_size_(max_size) {}

    /// A new input: a mutated copy of `base`, sometimes spliced with `other`.
    Bytes mutate(const Bytes& base, const Bytes& other) {
        Bytes out = base;
        const int rounds = 1 + static_cast<int>(below(8));
        for (int r = 0; r < rounds; ++r) mutateOnce(out, other);
        if (out.size() > max_size_) out.resize(max_size_);
        return out;
    }

    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

private:
    void mutateOnce(Bytes& b, const Bytes& other) {
        static const std::uint64_t interesting[] = {
            0,          1,          2,          7,          8,          16,         20,     63,      64,
            127,        128,        255,        256,        0x7FFF,     0x8000,     0xFFFF, 0x10000, 0x7FFFFFFF,
            0x80000000, 0xFFFFFFFF, 1ULL << 32, 1ULL << 40, 1ULL << 62, ~0ULL >> 1, ~0ULL};
        static const std::string_view tokens[] = {"\x93NUMPY",
                                                  "\x01\x00",
                                                  "\x02\x00",
                                                  "\x03\x00",
                                                  "'descr'",
                                                  "'fortran_order'",
                                                  "'shape'",
                                                  ": ",
                                                  "'<f8'",
                                                  "'<i4'",
                                                  "'>f8'",
                                                  "'|u1'",
                                                  "True",
                                                  "False",
                                                  "(",
                                                  ")",
                                                  "(,)",
                                                  ", ",
                                                  "{",
                                                  "}",
                                                  "\n",
                                                  "\r",
                                                  "\t",
                                                  " ",
                                                  "'",
                                                  "[",
                                                  "]",
                                                  "[[",
                                                  "]]",
                                                  ",",
                                                  "null",
                                                  "nul",
                                                  "inf",
                                                  "-inf",
                                                  "nan",
                                                  "infinity",
                                                  "0x1p3",
                                                  "1e308",
                                                  "1e-320",
                                                  "-0",
                                                  "99999999999999999999",
                                                  "18446744073709551615",
                                                  "4294967296",
                                                  "{\"version\":1,\"pairs\":[",
                                                  "]}"};
        switch (below(11)) {
            case 0:  // flip a bit
                if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 1:  // random byte
                if (!b.empty()) b[below(b.size())] = static_cast<std::uint8_t>(below(256));
                break;
            case 2:  // interesting little-endian integer of 1, 2, 4 or 8 bytes
                if (!b.empty()) {
                    const std::size_t width = std::size_t{1} << below(4);
                    const std::size_t at = below(b.size());
                    const std::uint64_t v = interesting[below(std::size(interesting))];
                    for (std::size_t i = 0; i < width && at + i < b.size(); ++i) {
                        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
                    }
                }
                break;
            case 3:  // insert a token
            case 4: {
                const std::string_view t = tokens[below(std::size(tokens))];
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), t.begin(), t.end());
                break;
            }
            case 5:  // overwrite with a token
                if (!b.empty()) {
                    const std::string_view t = tokens[below(std::size(tokens))];
                    const std::size_t at = below(b.size());
                    for (std::size_t i = 0; i < t.size() && at + i < b.size(); ++i)
                        b[at + i] = static_cast<std::uint8_t>(t[i]);
                }
                break;
            case 6:  // delete a range
                if (!b.empty()) {
                    const std::size_t at = below(b.size());
                    const std::size_t n = 1 + below(std::min<std::size_t>(b.size() - at, 64));
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                            b.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
            case 7:  // duplicate a range
                if (!b.empty() && b.size() < max_size_) {
                    const std::size_t at = below(b.size());
                    const std::size_t n = 1 + below(std::min<std::size_t>(b.size() - at, 256));
                    const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at),
                                      b.begin() + static_cast<std::ptrdiff_t>(at + n));
                    const std::size_t to = below(b.size() + 1);
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
                }
                break;
            case 8:  // truncate
                if (!b.empty()) b.resize(below(b.size() + 1));
                break;
            case 9:  // splice: keep a prefix, continue with a piece of another seed
                if (!other.empty()) {
                    const std::size_t keep = below(b.size() + 1);
                    const std::size_t from = below(other.size());
                    b.resize(keep);
                    b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                }
                break;
            default:  // random bytes appended
            {
                const std::size_t n = 1 + below(16);
                for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(below(256)));
                break;
            }
        }
    }

    std::mt19937_64 rng_;
    std::size_t max_size_;
};

inline std::vector<Bytes> loadSeeds(const std::vector<std::string>& dirs) {
    std::vector<Bytes> seeds;
    for (const auto& dir : dirs) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(dir, ec)) {
            std::ifstream in(dir, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if (seeds.empty()) seeds.emplace_back();
    return seeds;
}

// The input under test, written out when the process dies on it.
inline const Bytes* g_current = nullptr;
inline std::string g_failure_path;

inline void dumpCurrent() {
    if (g_current == nullptr) return;
    if (FILE* f = std::fopen(g_failure_path.c_str(), "wb")) {
        std::fwrite(g_current->data(), 1, g_current->size(), f);
        std::fclose(f);
        std::fprintf(stderr, "fuzz: failing input written to %s\n", g_failure_path.c_str());
    }
}

inline void onFatalSignal(int sig) {
    dumpCurrent();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

/// Usage: <program> [-seed=N] [-max_len=N] [-timeout=S] iterations seed-dir-or-file...
inline int runMutationDriver(int argc, char** argv) {
    std::uint64_t seed = 0x6b656c766f;
    std::size_t max_len = 1 << 16;
    unsigned timeout = 10;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("-seed=", 0) == 0) {
            seed = std::strtoull(a.c_str() + 6, nullptr, 10);
        } else if (a.rfind("-max_len=", 0) == 0) {
            max_len = std::strtoull(a.c_str() + 9, nullptr, 10);
        } else if (a.rfind("-timeout=", 0) == 0) {
            timeout = static_cast<unsigned>(std::strtoul(a.c_str() + 9, nullptr, 10));
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty()) {
        std::fprintf(stderr, "usage: %s [-seed=N] [-max_len=N] [-timeout=S] iterations seed-dir...\n", argv[0]);
        return 2;
    }
    const std::uint64_t iterations = std::strtoull(positional[0].c_str(), nullptr, 10);
    const std::vector<Bytes> seeds = loadSeeds({positional.begin() + 1, positional.end()});
    g_failure_path = "fuzz-failure-" + std::filesystem::path(argv[0]).filename().string() + ".bin";
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(dumpCurrent);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) std::signal(sig, onFatalSignal);

    Mutator mutator(seed, max_len);
    // Every seed as it is first, then mutations.
    for (const Bytes& s : seeds) {
        g_current = &s;
        ::alarm(timeout);
        LLVMFuzzerTestOneInput(s.data(), s.size());
        if (kelvo_fuzz_input_done != nullptr) kelvo_fuzz_input_done(s.data(), s.size());
    }
    for (std::uint64_t i = 0; i < iterations; ++i) {
        const Bytes& base = seeds[mutator.below(seeds.size())];
        const Bytes& other = seeds[mutator.below(seeds.size())];
        const Bytes input = mutator.mutate(base, other);
        g_current = &input;
        ::alarm(timeout);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        if (kelvo_fuzz_input_done != nullptr) kelvo_fuzz_input_done(input.data(), input.size());
    }
    ::alarm(0);
    g_current = nullptr;
    std::printf("fuzz: %llu inputs from %zu seeds, no finding\n", static_cast<unsigned long long>(iterations),
                seeds.size());
    return 0;
}

}  // namespace kelvo_fuzz
