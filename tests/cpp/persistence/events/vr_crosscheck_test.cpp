// Two independent engines on one question: the Vietoris-Rips persistence of
// small point clouds.  The exact boundary-matrix reduction runs on the
// explicit Vietoris-Rips complex (vertices at 0, every simplex at its longest
// edge); the cohomology engine runs through the public entry point.  After
// the cohomology's own quantisation of deaths in dimension >= 1 and the same
// filters, the diagrams must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/clouds.hpp"
#include "core/algebra/simplicial_complex.hpp"
#include "core/determinism/determinism_contract.hpp"
#include "persistence/events/event_stream.hpp"
#include "persistence/front/entry_points.hpp"

namespace {

using kelvo::algebra::Simplex;
using kelvo::algebra::SimplicialComplex;

using kelvo_test::Cloud;

Cloud randomCloud(std::uint32_t seed, std::size_t n, std::size_t dim) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Cloud c;
    c.dim = dim;
    for (std::size_t i = 0; i < n * dim; ++i) c.xs.push_back(u(rng));
    return c;
}

/// Points evenly spaced on a circle of radius 0.5 (one essential-free loop).
Cloud circle(std::size_t n) {
    Cloud c;
    c.dim = 2;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        c.xs.push_back(0.5 * std::cos(a) + 0.013 * static_cast<double>(i % 3));
        c.xs.push_back(0.5 * std::sin(a));
    }
    return c;
}

/// The Vietoris-Rips complex within `radius` up to dimension `top`, every
/// simplex at its longest edge.
SimplicialComplex ripsComplex(const Cloud& c, double radius, std::size_t top) {
    const kelvo::core::DeterminismContract contract;
    const std::size_t n = c.size();
    std::vector<std::vector<double>> len(n, std::vector<double>(n, 0.0));
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) len[a][b] = kelvo_test::dist(c, a, b);
    SimplicialComplex complex;
    std::vector<std::pair<std::vector<int>, double>> frontier;
    for (std::size_t v = 0; v < n; ++v) {
        complex.addSimplexWithFiltration(Simplex({static_cast<int>(v)}), 0.0, contract);
        frontier.push_back({{static_cast<int>(v)}, 0.0});
    }
    for (std::size_t d = 1; d <= top; ++d) {
        std::vector<std::pair<std::vector<int>, double>> next;
        for (const auto& [clique, value] : frontier) {
            for (int w = clique.back() + 1; w < static_cast<int>(n); ++w) {
                double f = value;
                bool ok = true;
                for (int u : clique) {
                    if (len[u][w] > radius) {
                        ok = false;
                        break;
                    }
                    f = std::max(f, len[u][w]);
                }
                if (!ok) continue;
                std::vector<int> grown = clique;
                grown.push_back(w);
                complex.addSimplexWithFiltration(Simplex(grown), f, contract);
                next.push_back({std::move(grown), f});
            }
        }
        frontier = std::move(next);
    }
    return complex;
}

double quantise(double f) { return static_cast<double>(static_cast<std::int64_t>(f * 1000000.0 + 0.5)) * 0.000001; }

struct Bar {
    int dim;
    double birth;
    double death;
};

std::vector<Bar> bars(const std::vector<kelvo::Pair>& pairs) {
    std::vector<Bar> out;
    for (const auto& p : pairs) out.push_back({p.dimension, p.birth, p.death});
    std::sort(out.begin(), out.end(), [](const Bar& a, const Bar& b) {
        if (a.dim != b.dim) return a.dim < b.dim;
        if (a.birth != b.birth) return a.birth < b.birth;
        return a.death < b.death;
    });
    return out;
}

struct Case {
    const char* name;
    Cloud cloud;
    double radius;
    std::size_t max_dim;
};

TEST(VietorisRipsCrossCheck, ExactReductionEqualsTheCohomologyEngine) {
    const std::vector<Case> cases = {
        {"plane, 12 points", randomCloud(11, 12, 2), 0.55, 1},
        {"plane, 16 points", randomCloud(12, 16, 2), 0.45, 1},
        {"circle, 14 points", circle(14), 0.6, 1},
        {"space, 11 points", randomCloud(13, 11, 3), 0.8, 2},
        {"space, 13 points", randomCloud(14, 13, 3), 0.7, 2},
        {"space, 12 points, dim 1", randomCloud(15, 12, 3), 0.6, 1},
        {"4-space, 10 points", randomCloud(16, 10, 4), 0.95, 2},
        // Above 200 points the front takes its exact path.
        {"plane, 220 points", randomCloud(17, 220, 2), 0.11, 1},
        {"space, 205 points", randomCloud(18, 205, 3), 0.22, 2},
    };
    int finite_higher = 0;
    for (const Case& c : cases) {
        // The exact side: explicit complex up to max_dim + 1 (the simplices
        // that kill the top dimension), quantised deaths above dimension 0,
        // then the entry point's filters.
        const SimplicialComplex complex = ripsComplex(c.cloud, c.radius, c.max_dim + 1);
        auto exact = kelvo::persistence::computeExactPersistenceZ2(complex, c.max_dim);
        for (auto& p : exact.pairs) {
            if (p.dimension >= 1 && std::isfinite(p.death)) p.death = quantise(p.death);
        }
        kelvo::persistence::filterPairsByPersistence(exact.pairs, 1e-12);

        kelvo::persistence::PersistenceOptions options;
        options.max_dim = c.max_dim;
        options.max_radius = c.radius;
        const auto vr = kelvo::persistence::compute(
            kelvo::core::BufferView<const double>(c.cloud.xs.data(), c.cloud.xs.size()), c.cloud.dim, options);
        ASSERT_FALSE(vr.failed()) << c.name << ": " << vr.message;

        const auto a = bars(exact.pairs);
        const auto b = bars(vr.value().pairs);
        ASSERT_EQ(a.size(), b.size()) << c.name;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].dim, b[i].dim) << c.name << " bar " << i;
            // Edge lengths may differ in the last bit between the two distance
            // computations; everything else is exact.
            EXPECT_NEAR(a[i].birth, b[i].birth, 1e-12) << c.name << " bar " << i;
            if (std::isinf(a[i].death) || std::isinf(b[i].death)) {
                EXPECT_EQ(a[i].death, b[i].death) << c.name << " bar " << i;
            } else {
                EXPECT_NEAR(a[i].death, b[i].death, 1e-12) << c.name << " bar " << i;
                if (a[i].dim >= 1) ++finite_higher;
            }
        }
        auto betti = kelvo::persistence::bettiNumbersFromPairs(exact.pairs);
        auto vr_betti = vr.value().betti_numbers;
        betti.resize(std::max(betti.size(), vr_betti.size()), 0);
        vr_betti.resize(betti.size(), 0);
        EXPECT_EQ(betti, vr_betti) << c.name;
    }
    // The clouds are chosen so that the check covers finite classes above
    // dimension 0, not only merges.
    EXPECT_GE(finite_higher, 3);
}

}  // namespace
