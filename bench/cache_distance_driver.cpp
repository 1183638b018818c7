// Driver of bench_cache_distance.py: times the cache-aware distance matrices
// against the naive row-by-row double loop on one cloud and checks that every
// routine gives the naive matrix bit for bit.
//   cache_distance_driver <n> <dim> <repeats>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "persistence/strategies/cache_distance.hpp"

using namespace kelvo::persistence;

namespace {

// Reference matrix: only pairs i < j are computed and mirrored, the diagonal stays 0.0, and each
// squared difference is summed in coordinate order, which is the rounding every routine must
// reproduce to pass the bitwise check.
std::vector<double> naive(const std::vector<double>& p, std::size_t dim, std::size_t n) {
    std::vector<double> m(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < dim; ++k) {
                const double d = p[i * dim + k] - p[j * dim + k];
                s += d * d;
            }
            m[i * n + j] = m[j * n + i] = std::sqrt(s);
        }
    return m;
}

// Unlike the other drivers there is no warm-up; out holds the result of the last repeat, and with
// zero repeats out is untouched and 1e300 is returned.
template <typename F>
double bestMs(int repeats, F&& f, std::vector<double>& out) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        out = f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s n dim repeats\n", argv[0]);
        return 2;
    }
    const std::size_t n = std::strtoull(argv[1], nullptr, 10);
    const std::size_t dim = std::strtoull(argv[2], nullptr, 10);
    const int repeats = std::atoi(argv[3]);
    // A fixed seed gives the same uniform cloud in [-1, 1) on every run, so timings are comparable
    // between invocations.
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> p(n * dim);
    for (double& x : p) x = u(g);

    std::vector<double> ref, out;
    const double t_naive = bestMs(repeats, [&] { return naive(p, dim, n); }, ref);
    struct Row {
        const char* name;
        double ms;
        bool same;
    };
    std::vector<Row> rows;
    const auto run = [&](const char* name, auto&& f) {
        const double ms = bestMs(repeats, f, out);
        rows.push_back(
            {name, ms, out.size() == ref.size() && std::memcmp(out.data(), ref.data(), ref.size() * 8) == 0});
    };
    run("tiled", [&] { return computeDistanceMatrixTiled(p, dim, n, 0); });
    // This routine receives the full OpenMP thread count as its argument.
    run("partitioned", [&] { return computeDistanceMatrixNumaAware(p, dim, n, omp_get_max_threads()); });
    run("hierarchical", [&] { return computeDistanceMatrixHierarchical(p, dim, n); });
    std::printf("{\"naive_ms\": %.3f", t_naive);
    for (const Row& r : rows)
        std::printf(", \"%s_ms\": %.3f, \"%s_same\": %s", r.name, r.ms, r.name, r.same ? "true" : "false");
    std::printf("}\n");
    return 0;
}
