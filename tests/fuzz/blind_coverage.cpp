// Coverage bookkeeping for the blind mutation driver built with clang's
// coverage instrumentation (fuzz_<name>_blind in the TARSEL_LIBFUZZER tree).
// It does not steer the driver: after every input it reads the edge counters,
// and an input that shows an edge, or an edge hit-count bucket, that no
// earlier input showed is written to $KELVO_FUZZ_SAVE_DIR.  Replaying that
// directory through the libFuzzer program (-runs=0) gives the blind run's
// coverage in libFuzzer's own terms (cov: edges, ft: features), so the two
// drivers compare on the same instrumented code.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Counters {
    std::uint8_t* start = nullptr;
    std::uint8_t* stop = nullptr;
};

std::vector<Counters>& regions() {
    static std::vector<Counters> r;
    return r;
}

std::vector<bool> g_seen;  // edge * 8 + hit-count bucket, over every region in order
std::size_t g_edges = 0;
std::size_t g_features = 0;
std::size_t g_saved = 0;
std::size_t g_inputs = 0;

/// libFuzzer's hit-count buckets: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
unsigned bucket(std::uint8_t v) {
    if (v <= 3) return v - 1u;
    if (v < 8) return 3;
    if (v < 16) return 4;
    if (v < 32) return 5;
    if (v < 128) return 6;
    return 7;
}

void report() {
    std::fprintf(stderr, "blind coverage: %zu inputs, %zu edges, %zu features, %zu inputs saved\n", g_inputs, g_edges,
                 g_features, g_saved);
}

}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop) {
    if (start == stop) return;
    for (const Counters& c : regions()) {
        if (c.start == start) return;
    }
    regions().push_back({start, stop});
}

extern "C" void kelvo_fuzz_input_done(const uint8_t* data, size_t size) {
    static const char* dir = std::getenv("KELVO_FUZZ_SAVE_DIR");
    static const bool once = (std::atexit(report), true);
    (void)once;
    ++g_inputs;
    bool fresh = false;
    std::size_t base = 0;
    for (const Counters& c : regions()) {
        const std::size_t n = static_cast<std::size_t>(c.stop - c.start);
        if (g_seen.size() < (base + n) * 8) g_seen.resize((base + n) * 8, false);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t v = c.start[i];
            if (v == 0) continue;
            const std::size_t edge = (base + i) * 8;
            bool edge_known = false;
            for (unsigned b = 0; b < 8; ++b) edge_known = edge_known || g_seen[edge + b];
            const std::size_t f = edge + bucket(v);
            if (!g_seen[f]) {
                g_seen[f] = true;
                ++g_features;
                fresh = true;
                if (!edge_known) ++g_edges;
            }
        }
        std::memset(c.start, 0, n);
        base += n;
    }
    if (fresh && dir != nullptr) {
        const std::string path = std::string(dir) + "/blind-" + std::to_string(g_saved);
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(data, 1, size, f);
            std::fclose(f);
            ++g_saved;
        }
    }
}
