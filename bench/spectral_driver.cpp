// Benchmark driver for the spectral operators.
//   spectral_driver eig <matrix.bin> <repeats> <values.bin>
//       matrix.bin: uint64 n, then n*n doubles (row-major).  Prints the best
//       time of computeEigendecomposition in seconds; writes the eigenvalues.
//   spectral_driver laplacian <complex.bin> <repeats>
//       complex.bin: uint64 count, then per simplex uint32 k and k int32
//       vertices.  Prints the best time of building the Laplacian and reading
//       every dimension, and the peak resident memory of that work in KiB:
//       the process's resident high-water mark during the timed repeats above
//       the resident size before them (the complex already loaded).  Then the
//       best time of only allocating the same zero matrices (n_d rows of n_d
//       zeros for every dimension d), the floor of any result of this type.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/algebra/simplicial_complex.hpp"
#include "spectral/laplacian.hpp"

using kelvo::spectral::Laplacian;
using kelvo::spectral::Matrix;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// "<key>:  <n> kB" from /proc/self/status, -1 when absent.
long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// Resets the resident high-water mark to the current resident size; false
// where the system does not offer it.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

template <class T>
T read(std::ifstream& in) {
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: spectral_driver eig|laplacian <file> <repeats> [out]\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const int repeats = std::atoi(argv[3]);
    double best = 1e300;
    if (std::strcmp(argv[1], "eig") == 0) {
        const auto n = read<std::uint64_t>(in);
        Matrix a(n, std::vector<double>(n));
        for (auto& row : a) in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(n * 8));
        const Laplacian solver;
        std::vector<double> values;
        for (int r = 0; r < repeats; ++r) {
            const double t0 = now();
            solver.computeEigendecomposition(a, values);
            best = std::min(best, now() - t0);
        }
        std::ofstream out(argv[4], std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
        std::printf("%.9f\n", best);
        return 0;
    }
    const auto count = read<std::uint64_t>(in);
    kelvo::algebra::SimplicialComplex complex;
    const kelvo::core::DeterminismContract contract;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto k = read<std::uint32_t>(in);
        std::vector<int> v(k);
        in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(k * 4));
        complex.addSimplex(kelvo::algebra::Simplex(v), contract);
    }
    double checksum = 0.0;
    const bool reset = resetPeak();
    const long before = statusKiB("VmRSS");
    for (int r = 0; r < repeats; ++r) {
        const double t0 = now();
        const Laplacian l(complex);
        for (int d = 0; d <= l.maxDimension(); ++d) {
            const Matrix m = l.getLaplacian(d);
            if (!m.empty()) checksum += m[0][0];
        }
        best = std::min(best, now() - t0);
    }
    long peak = statusKiB("VmHWM");
    if (!reset || peak < 0) {  // no reset: the process's whole high-water mark
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        peak = ru.ru_maxrss;
    }
    std::vector<std::size_t> sizes;
    {
        const Laplacian l(complex);
        for (int d = 0; d <= l.maxDimension(); ++d) sizes.push_back(l.getLaplacian(d).size());
    }
    double zeros = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = now();
        for (const std::size_t n : sizes) {
            const Matrix m(n, std::vector<double>(n, 0.0));
            checksum += m.empty() ? 0.0 : m[0][0];
        }
        zeros = std::min(zeros, now() - t0);
    }
    std::printf("%.9f %ld %g %.9f\n", best, peak - (reset && before >= 0 ? before : 0), checksum, zeros);
    return 0;
}
