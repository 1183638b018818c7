// Library-only timings of the three diagram vectorisations, without the
// Python layer (argument conversion, list results).
//
// Run: vectorisation_driver <diagram file> <pairs> <kind> <a> <b> [repeat]
//   diagram file: 2 * pairs raw float64 values, (birth, death) row-major
//   kind betti:     a, b unused
//   kind image:     a = resolution, b = sigma
//   kind landscape: a = levels, b = resolution
// Prints one line: "<best ms> <peak RSS growth in bytes during the calls>".
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "analytics/betti_curve.hpp"
#include "analytics/landscape.hpp"
#include "analytics/persistence_image.hpp"
#include "driver_timing.hpp"

namespace {

long peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024L;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s file pairs betti|image|landscape a b [repeat]\n", argv[0]);
        return 2;
    }
    const std::size_t pairs = std::strtoull(argv[2], nullptr, 10);
    const std::string kind = argv[3];
    const double a = std::strtod(argv[4], nullptr);
    const double b = std::strtod(argv[5], nullptr);
    const int repeat = argc > 6 ? std::atoi(argv[6]) : 5;
    std::vector<double> values(2 * pairs);
    FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr || std::fread(values.data(), sizeof(double), values.size(), f) != values.size()) {
        std::fprintf(stderr, "cannot read %zu pairs from %s\n", pairs, argv[1]);
        return 2;
    }
    std::fclose(f);
    const std::span<const double> d(values);
    using namespace kelvo::algorithms;
    volatile std::size_t sink = 0;
    const long rss_before = peak_rss_bytes();
    double ms = 0.0;
    if (kind == "betti") {
        ms = best_ms([&] { sink = sink + compute_betti_curve<double>(d, pairs, -1).size(); }, repeat);
    } else if (kind == "image") {
        ms = best_ms(
            [&] { sink = sink + compute_persistence_image<double>(d, pairs, static_cast<int>(a), b).image.size(); },
            repeat);
    } else if (kind == "landscape") {
        ms = best_ms(
            [&] { sink = sink + compute_landscape<double>(d, pairs, static_cast<int>(a), b).landscape_levels.size(); },
            repeat);
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    std::printf("%.6f %ld\n", ms, peak_rss_bytes() - rss_before);
    return 0;
}
