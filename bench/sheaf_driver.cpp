// Timing driver for bench_sheaf.py.
//   sheaf_driver apply <dir> <reps>   : SparseMorphism::apply on dir/a.* and dir/x.f32
//   sheaf_driver chain <dir> <reps>   : registerChain of dir/a.* then dir/b.*
//   sheaf_driver build <n> <d> <threads> <reps> : ParallelSheafBuilder::build, repeated on one builder
//   sheaf_driver build-fresh <n> <d> <threads> <reps> : the first build of a fresh builder
// Matrices are raw little-endian files: <m>.meta (int32 rows, cols, nnz),
// <m>.rp / <m>.ci (int32) and <m>.v (float32).  Prints the best time in
// milliseconds and a checksum.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sheaf/batched.hpp"
#include "sheaf/parallel.hpp"

using namespace kelvo::sheaf;

namespace {

template <typename T>
std::vector<T> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<T> out(bytes / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
    return out;
}

morphism::SparseMorphism readMap(const std::string& base) {
    const auto meta = readRaw<std::int32_t>(base + ".meta");
    morphism::SparseMorphism m;
    m.to_dim = meta[0];
    m.from_dim = meta[1];
    m.row_ptr = readRaw<std::int32_t>(base + ".rp");
    m.col_idx = readRaw<std::int32_t>(base + ".ci");
    m.values = readRaw<float>(base + ".v");
    return m;
}

template <typename F>
double bestMs(int reps, F&& f) {
    double best = 1e300;
    f();  // warm-up
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sheaf_driver apply|chain <dir> <reps> | build <n> <d> <threads> <reps>\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "apply") {
        const std::string dir = argv[2];
        const int reps = std::atoi(argv[3]);
        const auto m = readMap(dir + "/a");
        const auto x = readRaw<float>(dir + "/x.f32");
        std::vector<float> y;
        const double ms = bestMs(reps, [&] { m.apply(x, y); });
        double sum = 0.0;
        for (float v : y) sum += v;
        std::printf("%.6f %.9g\n", ms, sum);
    } else if (mode == "chain") {
        const std::string dir = argv[2];
        const int reps = std::atoi(argv[3]);
        morphism::MorphismCompositionOptimizer opt;
        opt.addMorphism(0, 1, readMap(dir + "/a"));
        opt.addMorphism(1, 2, readMap(dir + "/b"));
        const double ms = bestMs(reps, [&] { opt.registerChain({0, 1, 2}); });
        const auto c = opt.getComposed(0, 2);
        double sum = 0.0;
        for (float v : c.values) sum += v;
        std::printf("%.6f %.9g\n", ms, sum);
    } else if (mode == "build" || mode == "build-fresh") {
        parallel::ParallelSheafBuilder::SheafConfig cfg;
        cfg.num_stalks = std::atoi(argv[2]);
        cfg.stalk_dimension = std::atoi(argv[3]);
        cfg.num_threads = std::atoi(argv[4]);
        const int reps = std::atoi(argv[5]);
        double ms = 1e30;
        float sum = 0.0f;
        if (mode == "build") {
            parallel::ParallelSheafBuilder b(cfg);
            ms = bestMs(reps, [&] { b.build(); });
            sum = b.valueSum();
        } else {
            for (int r = 0; r <= reps; ++r) {  // the first builder warms up
                parallel::ParallelSheafBuilder b(cfg);
                const auto t0 = std::chrono::steady_clock::now();
                b.build();
                const auto t1 = std::chrono::steady_clock::now();
                if (r > 0) ms = std::min(ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
                sum = b.valueSum();
            }
        }
        std::printf("%.6f %.9g\n", ms, static_cast<double>(sum));
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
