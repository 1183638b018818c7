#pragma once
// Naive per-pair references written from the distance formulas, and helpers
// shared by the distance tests.  Every sum starts at 0 and runs in index
// order in one accumulator of the element type.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ref {

template <typename T>
T euclidean(const T* a, const T* b, std::size_t dim) {
    T s = T(0);
    for (std::size_t k = 0; k < dim; ++k) {
        const T d = a[k] - b[k];
        const T sq = d * d;
        s = s + sq;
    }
    return std::sqrt(s);
}

/// Sum of chunk sums of |a - b|; chunk = 0 means one running sum.
template <typename T>
T manhattan(const T* a, const T* b, std::size_t dim, std::size_t chunk) {
    if (chunk == 0) {
        chunk = dim == 0 ? 1 : dim;
    }
    T total = T(0);
    for (std::size_t k0 = 0; k0 < dim; k0 += chunk) {
        T c = T(0);
        for (std::size_t k = k0; k < dim && k < k0 + chunk; ++k) {
            c = c + std::fabs(a[k] - b[k]);
        }
        total = total + c;
    }
    return total;
}

template <typename T>
T chebyshev(const T* a, const T* b, std::size_t dim) {
    T m = T(0);
    for (std::size_t k = 0; k < dim; ++k) {
        const T d = std::fabs(a[k] - b[k]);
        if (d > m) {
            m = d;
        }
    }
    return m;
}

/// Cosine of the metric classes and dense matrices (float, double): exact
/// zero norms give 1.
template <typename T>
T cosine_norms(const T* a, const T* b, std::size_t dim) {
    T dot = T(0), sa = T(0), sb = T(0);
    for (std::size_t k = 0; k < dim; ++k) {
        const T p = a[k] * b[k];
        dot = dot + p;
    }
    for (std::size_t k = 0; k < dim; ++k) {
        const T p = a[k] * a[k];
        sa = sa + p;
    }
    for (std::size_t k = 0; k < dim; ++k) {
        const T p = b[k] * b[k];
        sb = sb + p;
    }
    const T na = std::sqrt(sa);
    const T nb = std::sqrt(sb);
    if (na == T(0) || nb == T(0)) {
        return T(1);
    }
    const T s = dot / (na * nb);
    if (s < T(-1)) {
        return T(2);
    }
    return T(1) - (s > T(1) ? T(1) : s);
}

/// Cosine of the per-pair function: squared norms <= 1e-10 count as zero.
template <typename T>
T cosine_sums(const T* a, const T* b, std::size_t dim) {
    if (dim == 0) {
        return T(0);
    }
    T dot = T(0), na = T(0), nb = T(0);
    for (std::size_t k = 0; k < dim; ++k) {
        dot = dot + a[k] * b[k];
        na = na + a[k] * a[k];
        nb = nb + b[k] * b[k];
    }
    const T eps = static_cast<T>(std::is_same_v<T, float> ? 1e-10f : 1e-10);
    if (na <= eps) {
        return nb <= eps ? T(0) : T(1);
    }
    if (nb <= eps) {
        return T(1);
    }
    T sim = dot / std::sqrt(na * nb);
    if (sim < T(-1)) sim = T(-1);
    if (sim > T(1)) sim = T(1);
    return T(1) - sim;
}

/// Bitwise equality (value bits only for long double).
template <typename T>
bool same_bits(T x, T y) {
    if constexpr (sizeof(T) == 16) {
        unsigned char bx[10], by[10];
        std::memcpy(bx, &x, 10);
        std::memcpy(by, &y, 10);
        return std::memcmp(bx, by, 10) == 0;
    } else {
        return std::memcmp(&x, &y, sizeof(T)) == 0;
    }
}

/// First index where two vectors differ bitwise, or -1.
template <typename T>
long first_difference(const std::vector<T>& x, const std::vector<T>& y) {
    if (x.size() != y.size()) {
        return -2;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_bits(x[i], y[i])) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

/// Random cloud in [-scale, scale] with a few special rows: an all-zero row,
/// a row of negative zeros, a duplicate of row 0 and a negated row 1.
template <typename T>
std::vector<T> cloud(std::size_t n, std::size_t dim, std::uint64_t seed, double scale = 10.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-scale, scale);
    std::vector<T> pts(n * dim);
    for (auto& v : pts) {
        v = static_cast<T>(u(rng));
    }
    if (n > 4) {
        for (std::size_t k = 0; k < dim; ++k) {
            pts[2 * dim + k] = T(0);
            pts[3 * dim + k] = -T(0);
            pts[4 * dim + k] = pts[k];
        }
    }
    if (n > 6) {
        for (std::size_t k = 0; k < dim; ++k) {
            pts[5 * dim + k] = -pts[dim + k];
        }
    }
    return pts;
}

}  // namespace ref
