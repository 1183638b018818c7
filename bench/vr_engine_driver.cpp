// Benchmark driver for the Vietoris-Rips cohomology engine.
//
//   vr_engine_driver <points.bin> <radius|inf> <max_dim> <pairs.bin>
//
// points.bin: uint64 n, uint64 dimension, then n * dimension doubles (rows).
// Builds the radius graph (plain Euclidean distances, compact CSR), runs the
// engine and writes the pairs as (int32 dimension, double birth, double death)
// records.  Prints one JSON line with the wall time of graph + engine, the
// resident set size before the work and the peak afterwards (KiB).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "persistence/engine/cohomology.hpp"

namespace {

// VmRSS / VmHWM of this process (the high-water mark restarts at exec,
// unlike ru_maxrss, which inherits the parent's peak across fork + exec).
long statusKiB(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t len = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, len, key) == 0) return std::strtol(line.c_str() + len, nullptr, 10);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s points.bin radius max_dim pairs.bin\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::uint64_t n = 0, d = 0;
    in.read(reinterpret_cast<char*>(&n), 8);
    in.read(reinterpret_cast<char*>(&d), 8);
    if (!in || d == 0 || n > (1ULL << 31) || d > 4096) {
        std::fprintf(stderr, "bad points file\n");
        return 2;
    }
    std::vector<double> xs(n * d);
    in.read(reinterpret_cast<char*>(xs.data()), static_cast<std::streamsize>(xs.size() * sizeof(double)));
    if (!in) {
        std::fprintf(stderr, "truncated points file\n");
        return 2;
    }
    const double radius = std::strcmp(argv[2], "inf") == 0 ? INFINITY : std::strtod(argv[2], nullptr);
    const int max_dim = std::atoi(argv[3]);
    const long before = statusKiB("VmRSS:");

    const auto t0 = std::chrono::steady_clock::now();
    kelvo::persistence::CohomologyGraph g;
    g.n = n;
    {
        std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(n);
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = i + 1; j < n; ++j) {
                double s = 0.0;
                for (std::uint64_t k = 0; k < d; ++k) {
                    const double t = xs[i * d + k] - xs[j * d + k];
                    s += t * t;
                }
                const double dist = std::sqrt(s);
                if (dist <= radius) {
                    rows[i].emplace_back(static_cast<std::uint32_t>(j), dist);
                    rows[j].emplace_back(static_cast<std::uint32_t>(i), dist);
                }
            }
        g.offsets.reserve(n + 1);
        g.offsets.push_back(0);
        std::uint64_t total = 0;
        for (const auto& r : rows) total += r.size();
        g.neighbors.reserve(total);
        g.lengths.reserve(total);
        for (auto& r : rows) {
            // Row i receives j < i first (ascending), then j > i (ascending).
            for (const auto& [v, len] : r) {
                g.neighbors.push_back(v);
                g.lengths.push_back(len);
            }
            g.offsets.push_back(g.neighbors.size());
            std::vector<std::pair<std::uint32_t, double>>().swap(r);
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    const kelvo::persistence::CohomologyResult res =
        kelvo::persistence::computeExactCohomologyZ2Fast(g, max_dim, radius);
    const auto t2 = std::chrono::steady_clock::now();

    const long peak = statusKiB("VmHWM:");
    std::FILE* out = std::fopen(argv[4], "wb");
    if (!out) return 3;
    for (const kelvo::Pair& p : res.pairs) {
        std::fwrite(&p.dimension, 4, 1, out);
        std::fwrite(&p.birth, 8, 1, out);
        std::fwrite(&p.death, 8, 1, out);
    }
    std::fclose(out);
    std::printf(
        "{\"seconds\": %.6f, \"graph_seconds\": %.6f, \"rss_before_kib\": %ld, \"peak_kib\": %ld, \"pairs\": %zu}\n",
        std::chrono::duration<double>(t2 - t0).count(), std::chrono::duration<double>(t1 - t0).count(), before, peak,
        res.pairs.size());
    return 0;
}
