// Library-only timings of the dense distance matrices and the kNN search,
// without the Python layer (argument conversion, result copy).
//
// Build: the CMake target distance_driver (TARSEL_BUILD_BENCH=ON), with the
// library's numeric flags; bench/timing.py driver("distance_driver") builds
// it into build/bench/drivers.  Run:
//   build/bench/drivers/distance_driver [n] [knn_n] [dims, comma-separated]
//
// For each metric and dimension it prints the best-of-5 time of compute()
// (a std::vector result) and of compute_into() (a fresh, untouched malloc
// buffer each run, with the huge-page advice NumPy's empty() gives), at one thread and at all
// threads, and of compute_into() on a buffer already written once ("warm":
// the computation without page faults), plus the time of simply writing n*n
// values into fresh memory (the floor set by page faults and bandwidth).
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "distance/distance_matrix.hpp"
#include "distance/knn.hpp"
#include "driver_timing.hpp"

using kelvo::algorithms::DistanceMatrixComputer;
using kelvo::algorithms::KNNComputer;

namespace {

std::vector<double> cloud(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::vector<double> x(n * dim);
    for (auto& v : x) v = nd(rng);
    return x;
}

// A fresh buffer as NumPy's empty() makes it: malloc, and for 4 MiB and up
// huge-page advice on the aligned interior before anything touches it.
double* numpy_like_empty(std::size_t bytes) {
    auto* p = static_cast<double*>(std::malloc(bytes));
    if (bytes >= (std::size_t(4) << 20)) {
        constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
        const auto first = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t end = (first + bytes) & ~(kHuge - 1);
        if (end > begin) {
            (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        }
    }
    return p;
}

const char* kNames[] = {"euclidean", "manhattan", "cosine", "chebyshev"};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000;
    const std::size_t kn = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    std::vector<std::size_t> dims = {3, 16, 64};
    if (argc > 3) {
        dims.clear();
        for (char* p = argv[3]; *p != '\0';) {
            dims.push_back(std::strtoull(p, &p, 10));
            if (*p == ',') ++p;
        }
    }
    const int cores = omp_get_max_threads();
    const std::size_t bytes = n * n * sizeof(double);

    for (int threads : {1, cores}) {
        omp_set_num_threads(threads);
        const double floor_ms = best_ms([&] {
            auto* p = numpy_like_empty(bytes);
#pragma omp parallel for schedule(static) if (threads > 1)
            for (std::size_t i = 0; i < n * n; ++i) p[i] = double(i & 7);
            asm volatile("" ::"r"(p) : "memory");
            std::free(p);
        });
        std::printf("\nDense float64, n = %zu, %d thread(s); write floor %.1f ms\n", n, threads, floor_ms);
        for (std::size_t dim : dims) {
            const auto x = cloud(n, dim, 7);
            for (int m = 0; m < 4; ++m) {
                DistanceMatrixComputer<double>::Config cfg;
                cfg.metric = static_cast<DistanceMatrixComputer<double>::Config::Metric>(m);
                cfg.use_openmp = threads > 1;
                DistanceMatrixComputer<double> comp(cfg);
                const double t_vec = best_ms([&] {
                    auto r = comp.compute(std::span<const double>(x), n, dim);
                    asm volatile("" ::"r"(r.data()) : "memory");
                });
                const double t_into = best_ms([&] {
                    auto* p = numpy_like_empty(bytes);
                    comp.compute_into(std::span<const double>(x), n, dim, p);
                    asm volatile("" ::"r"(p) : "memory");
                    std::free(p);
                });
                std::vector<double> warm(n * n);
                const double t_warm = best_ms([&] {
                    comp.compute_into(std::span<const double>(x), n, dim, warm.data());
                    asm volatile("" ::"r"(warm.data()) : "memory");
                });
                std::printf(
                    "  %-10s dim %3zu  compute %7.1f ms  compute_into fresh %7.1f ms  warm "
                    "%7.1f ms\n",
                    kNames[m], dim, t_vec, t_into, t_warm);
            }
        }
    }

    for (int threads : {1, cores}) {
        omp_set_num_threads(threads);
        std::printf("\nkNN float64 k = 10, n = %zu, %d thread(s)\n", kn, threads);
        for (std::size_t dim : dims) {
            const auto x = cloud(kn, dim, 11);
            KNNComputer<double>::Config cfg;
            cfg.k = 10;
            cfg.use_openmp = threads > 1;
            KNNComputer<double> comp(cfg);
            const double t = best_ms(
                [&] {
                    auto r = comp.compute(std::span<const double>(x), kn, dim);
                    asm volatile("" ::"r"(r.distances.data()) : "memory");
                },
                3);
            std::printf("  dim %3zu  %8.1f ms\n", dim, t);
        }
    }
    return 0;
}
