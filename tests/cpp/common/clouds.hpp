#pragma once
// Point clouds for the persistence tests: a row-major cloud, its plain
// Euclidean distances and the point families the tests draw from.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace kelvo_test {

struct Cloud {
    std::size_t dim = 2;
    std::vector<double> xs;  // row-major
    std::size_t size() const { return xs.size() / dim; }
};

/// A cloud with the radius and the top dimension to compute it at.
struct CloudCase {
    const char* name;
    Cloud cloud;
    double radius;
    int max_dim;
};

/// Euclidean distance of points i and j, squares summed in coordinate order.
inline double dist(const Cloud& c, std::size_t i, std::size_t j) {
    double s = 0.0;
    for (std::size_t k = 0; k < c.dim; ++k) {
        const double d = c.xs[i * c.dim + k] - c.xs[j * c.dim + k];
        s += d * d;
    }
    return std::sqrt(s);
}

inline Cloud uniform(std::size_t n, std::size_t dim, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Cloud c;
    c.dim = dim;
    for (std::size_t i = 0; i < n * dim; ++i) c.xs.push_back(static_cast<double>(rng() >> 11) * 0x1.0p-53);
    return c;
}

inline Cloud sphere(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    Cloud c;
    c.dim = 3;
    for (std::size_t i = 0; i < n; ++i) {
        double x = g(rng), y = g(rng), z = g(rng);
        const double r = std::sqrt(x * x + y * y + z * z);
        c.xs.insert(c.xs.end(), {x / r, y / r, z / r});
    }
    return c;
}

inline Cloud torus(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Cloud c;
    c.dim = 3;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = static_cast<double>(rng() >> 11) * 0x1.0p-53 * 6.283185307179586;
        const double b = static_cast<double>(rng() >> 11) * 0x1.0p-53 * 6.283185307179586;
        c.xs.insert(c.xs.end(), {(2 + std::cos(b)) * std::cos(a), (2 + std::cos(b)) * std::sin(a), std::sin(b)});
    }
    return c;
}

inline Cloud twoClusters(std::size_t n, std::uint64_t seed) {
    Cloud c = uniform(n, 2, seed);
    for (std::size_t i = 0; i < c.size() / 2; ++i) c.xs[i * 2] += 5.0;
    return c;
}

inline Cloud grid(std::initializer_list<int> sides, double step) {
    Cloud c;
    c.dim = sides.size();
    std::vector<int> s(sides);
    std::vector<int> at(s.size(), 0);
    while (true) {
        for (int v : at) c.xs.push_back(v * step);
        std::size_t k = 0;
        while (k < s.size() && ++at[k] == s[k]) at[k++] = 0;
        if (k == s.size()) break;
    }
    return c;
}

inline Cloud points(std::size_t dim, std::initializer_list<double> xs) {
    Cloud c;
    c.dim = dim;
    c.xs = xs;
    return c;
}

// A grid whose coordinates are moved by a few 1e-13: its edge lengths are all
// distinct but chain within 1e-12 into the tie groups of the exact grid.
inline Cloud jittered(Cloud c, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (double& x : c.xs) x += (static_cast<double>(rng() % 7) - 3.0) * 1.5e-13;
    return c;
}

// Every point of c twice (coincident copies, zero-length edges).
inline Cloud doubled(const Cloud& c) {
    Cloud d = c;
    d.xs.insert(d.xs.end(), c.xs.begin(), c.xs.end());
    return d;
}

inline Cloud scaled(Cloud c, double factor) {
    for (double& x : c.xs) x *= factor;
    return c;
}

}  // namespace kelvo_test
