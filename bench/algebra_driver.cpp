// Benchmark driver for the algebraic core.
//
//   algebra_driver sha <bytes> <repeat>   SHA-256 of a fixed byte pattern
//   algebra_driver torus <m> <repeat>     Betti numbers of an m x m triangulated torus
//
// The byte pattern is byte i = (i * 2654435761) >> 24 (mod 2^32). Prints one
// JSON line: best wall time (s) over the repeats and the result (for sha:
// per message, small messages timed in batches).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/algebra/cellular_complex.hpp"
#include "core/determinism/determinism_contract.hpp"
#include "core/determinism/sha256.hpp"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

kelvo::algebra::CellularComplex torus(int m) {
    using kelvo::algebra::Cell;
    kelvo::algebra::CellularComplex c;
    auto v = [m](int i, int j) { return ((i + m) % m) * m + (j + m) % m; };
    for (int k = 0; k < m * m; ++k) c.addCell(Cell(0));
    const int base_h = m * m, base_v = 2 * m * m, base_d = 3 * m * m;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) c.addCell(Cell(1, {v(i, j), v(i, j + 1)}));  // horizontal
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) c.addCell(Cell(1, {v(i, j), v(i + 1, j)}));  // vertical
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) c.addCell(Cell(1, {v(i, j), v(i + 1, j + 1)}));  // diagonal
    auto h = [&](int i, int j) { return base_h + v(i, j); };
    auto ve = [&](int i, int j) { return base_v + v(i, j); };
    auto d = [&](int i, int j) { return base_d + v(i, j); };
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            c.addCell(Cell(2, {h(i, j), d(i, j), ve(i, j + 1)}));
            c.addCell(Cell(2, {ve(i, j), d(i, j), h(i + 1, j)}));
        }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s sha|torus <size> <repeat>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const long size = std::atol(argv[2]);
    const int repeat = std::atoi(argv[3]);
    double best = 1e300;
    if (mode == "sha") {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 2654435761u) >> 24);
        // Small messages are hashed many times per timing so that the clock's
        // resolution does not matter; the time reported is per message.
        const long inner = std::max(1L, (16L << 20) / std::max(1L, size));
        std::array<std::uint8_t, 32> digest{};
        for (int r = 0; r < repeat; ++r) {
            const double t0 = now();
            for (long k = 0; k < inner; ++k) {
                digest = kelvo::core::Sha256::digest(data.data(), data.size());
                // Compiler barrier: the input may have changed, so every call runs.
                asm volatile("" : : "r"(data.data()), "r"(digest.data()) : "memory");
            }
            best = std::min(best, (now() - t0) / static_cast<double>(inner));
        }
        std::printf("{\"seconds\": %.9g, \"digest\": \"", best);
        for (std::uint8_t b : digest) std::printf("%02x", b);
        std::printf("\"}\n");
        return 0;
    }
    if (mode == "torus") {
        const auto complex = torus(static_cast<int>(size));
        const kelvo::core::DeterminismContract contract;
        std::vector<int> betti;
        for (int r = 0; r < repeat; ++r) {
            const double t0 = now();
            betti = complex.computeBettiNumbers(contract).value();
            best = std::min(best, now() - t0);
        }
        std::printf("{\"seconds\": %.9g, \"cells\": %zu, \"betti\": [", best, complex.numCells());
        for (std::size_t k = 0; k < betti.size(); ++k) std::printf("%s%d", k ? ", " : "", betti[k]);
        std::printf("]}\n");
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
