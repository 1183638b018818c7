// Benchmark driver for the anomaly statistics.
//
//   anomaly_driver ks <a.f64> <b.f64> <repeat>          computePValue (KS statistic and p-value)
//   anomaly_driver wasserstein <a.f32> <b.f32> <repeat> computeSlicedWassersteinDistance
//   anomaly_driver bh <p.f64> <repeat>                  benjaminiHochbergFdr
//   anomaly_driver kmeans <x.f32> <dim> <k> <repeat>    clusterFeatures (10 Lloyd iterations)
//
// Inputs are raw little-endian arrays.  Prints one JSON line: the best wall
// time (s) over the repeats of the library call alone (inputs are converted to
// library vectors beforehand) and the result.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "analytics/anomaly/betti_change_detector.hpp"
#include "analytics/anomaly/lifetime_drift_detector.hpp"
#include "analytics/anomaly/online_pvalue_calculator.hpp"
#include "analytics/anomaly/regime_change_detector.hpp"

namespace {

// Returns steady-clock seconds since an unspecified epoch, so only differences between two calls
// mean anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

template <typename T>
std::vector<T> load(const char* path) {
    // Opening at the end makes tellg report the file size, which sets the element count; trailing
    // bytes that do not fill a whole T are dropped, e.g. a 20-byte file read as double gives 2
    // values and 16 bytes read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // A missing or unreadable file ends the process with status 2 instead of timing an empty
    // input.
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", path);
        std::exit(2);
    }
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<T> v(bytes / sizeof(T));
    in.seekg(0);
    // Bytes are copied unchanged, so the file's byte order must match the host's.
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return v;
}

template <typename F>
double best(int repeat, F&& f) {
    // One untimed warm-up call; the best of the timed calls that follow is returned, and a repeat
    // count of zero or less returns 1e300.
    f();
    double t_best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const double t0 = now();
        f();
        const double t = now() - t0;
        if (t < t_best) t_best = t;
    }
    return t_best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ks|wasserstein|bh|kmeans <files...> <repeat>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    // Each mode requires its exact argument count; any mismatch, like an unknown mode, falls
    // through to "bad arguments" and status 2.
    if (mode == "ks" && argc == 5) {
        const auto a = load<double>(argv[2]);
        const auto b = load<double>(argv[3]);
        // The detector gets a value-initialised configuration.
        const kelvo::anomaly::BettiChangeDetector det({});
        double p = 0.0;
        const double t = best(std::atoi(argv[4]), [&] { p = det.computePValue(a, b); });
        // The statistic is computed once, outside the timed call, only so that it can be reported
        // next to the p-value.
        const double d = kelvo::anomaly::BettiChangeDetector::computeKolmogorovSmirnovStatistic(a, b);
        std::printf("{\"time\": %.9g, \"p_value\": %.17g, \"statistic\": %.17g}\n", t, p, d);
    } else if (mode == "wasserstein" && argc == 5) {
        const auto a = load<float>(argv[2]);
        const auto b = load<float>(argv[3]);
        const kelvo::anomaly::LifetimeDriftDetector det({});
        double w = 0.0;
        const double t = best(std::atoi(argv[4]), [&] { w = det.computeSlicedWassersteinDistance(a, b, 100); });
        std::printf("{\"time\": %.9g, \"value\": %.17g}\n", t, w);
    } else if (mode == "bh" && argc == 4) {
        const auto p = load<double>(argv[2]);
        const kelvo::anomaly::OnlinePValueCalculator calc({});
        std::vector<double> adj;
        const double t = best(std::atoi(argv[3]), [&] { adj = calc.benjaminiHochbergFdr(p); });
        // The adjusted p-values are reduced to their sum as a compact checksum instead of printing
        // the whole vector.
        double sum = 0.0;
        for (double v : adj) sum += v;
        std::printf("{\"time\": %.9g, \"sum\": %.17g}\n", t, sum);
    } else if (mode == "kmeans" && argc == 6) {
        const auto flat = load<float>(argv[2]);
        const auto dim = static_cast<std::size_t>(std::atol(argv[3]));
        const auto k = static_cast<std::uint64_t>(std::atol(argv[4]));
        // The row count is flat.size() / dim, so floats that do not complete a row are ignored: 10
        // floats with dim 3 give 3 rows and drop the last float.
        std::vector<std::vector<float>> rows(flat.size() / dim);
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i].assign(flat.begin() + i * dim, flat.begin() + (i + 1) * dim);
        kelvo::anomaly::RegimeChangeDetector::RegimeConfig cfg;
        const kelvo::anomaly::RegimeChangeDetector det(cfg);
        std::vector<std::vector<float>> c;
        const double t = best(std::atoi(argv[5]), [&] { c = det.clusterFeatures(rows, k); });
        // Centroids are printed as a JSON array of arrays, one inner array per centroid.
        std::printf("{\"time\": %.9g, \"centroids\": [", t);
        for (std::size_t i = 0; i < c.size(); ++i) {
            std::printf("%s[", i ? ", " : "");
            for (std::size_t j = 0; j < c[i].size(); ++j) std::printf("%s%.9g", j ? ", " : "", c[i][j]);
            std::printf("]");
        }
        std::printf("]}\n");
    } else {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    return 0;
}
