/*
 * Groups feature vectors into regimes by k-means and reads a time series as runs of points that
 * share their nearest centroid. clusterFeatures seeds k evenly spaced points and runs ten Lloyd
 * iterations. When every row holds dim values it uses a transposed block layout with optional AVX2
 * lanes; otherwise it uses a per-row scalar path. detectRegimes keeps runs of at least
 * min_regime_duration points and stores them in regimes_. detectRegimeChanges compares
 * neighbouring kept regimes, and updateAndDetect appends to the histories and reruns both over
 * everything held. trainHmm counts labelled states into means, transitions and initial shares, and
 * predictRegimesHmm picks the nearest mean for each point.
 */
#include "analytics/anomaly/regime_change_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "analytics/output_limits.hpp"
#include "core/cpu/cpu_features.hpp"

namespace kelvo::anomaly {

namespace {

// This is the starting "best" distance. Comparisons against it are strict, so a NaN distance or
// one not below this value never claims a centroid, and index 0 stays chosen.
constexpr double kLargest = std::numeric_limits<double>::max();

// Sum of (x_j - y_j)^2 over j below `limit`, each float widened first.
template <typename Y>
double squaredDistance(const float* x, const Y* y, std::size_t limit) {
    // The sum accumulates in double, so float rows lose nothing to the subtraction.
    double s = 0.0;
    for (std::size_t j = 0; j < limit; ++j) {
        const double d = static_cast<double>(x[j]) - static_cast<double>(y[j]);
        s += d * d;
    }
    return s;
}

// Index of the reference vector nearest to x (strictly smaller distance wins,
// so ties and NaN distances never displace an earlier index); its distance in
// `best` (the largest finite double when none was smaller).
template <typename Rows>
std::size_t nearest(const std::vector<float>& x, const Rows& refs, double& best) {
    // With no reference rows, the result is index 0 and best stays kLargest.
    best = kLargest;
    std::size_t index = 0;
    for (std::size_t c = 0; c < refs.size(); ++c) {
        // Only the common prefix of the two lengths is compared, so extra trailing values on
        // either side are ignored.
        const double d = squaredDistance(x.data(), refs[c].data(), std::min(x.size(), refs[c].size()));
        if (d < best) {
            best = d;
            index = c;
        }
    }
    return index;
}

template <typename It>
std::vector<double> meanFeatures(It first, It last) {
    // An empty range gives an empty vector.
    if (first == last) return {};
    // The length comes from the first row. Longer rows are cut to it, while shorter rows add
    // nothing to the missing entries but still count in the divisor. For example, rows {1, 2} and
    // {3} give {2, 1}.
    const std::size_t n = first->size();
    std::vector<double> m(n, 0.0);
    std::size_t count = 0;
    for (It it = first; it != last; ++it, ++count) {
        const std::size_t k = std::min(n, it->size());
        for (std::size_t j = 0; j < k; ++j) m[j] += static_cast<double>((*it)[j]);
    }
    const double div = static_cast<double>(count);
    for (double& v : m) v /= div;
    return m;
}

std::string label(const std::vector<double>& f) {
    if (f.empty()) return "unknown";
    double s = 0.0;
    for (double v : f) s += v;
    // For example, {0.1, 0.5} has mean 0.3 and is labelled "moderate". A NaN mean fails every test
    // below and is labelled "extreme".
    const double mean = s / static_cast<double>(f.size());
    if (mean < 0.2) return "low-activity";
    if (mean < 0.5) return "moderate";
    if (mean < 0.8) return "high-activity";
    return "extreme";
}

// Sixteen points form one block, held as four vectors of four double lanes each.
constexpr std::size_t kBlock = 16;
using v4d = double __attribute__((vector_size(32)));
using v4f = float __attribute__((vector_size(16)));
using v4l = long long __attribute__((vector_size(32)));

// Assignment of one block of kBlock points stored transposed (xt[j * kBlock +
// b], dim values per point).  The kBlock sums run side by side in vector
// lanes; each still adds its terms in ascending j with the same operations as
// the scalar loop, so the distances (and the choices) are exact.
template <int Variant>  // instantiated once per target, inlined into it
__attribute__((always_inline)) inline void assignBlockImpl(const float* xt,
                                                           const std::vector<std::vector<float>>& centroids,
                                                           std::size_t dim, std::size_t* labels) {
    constexpr std::size_t q_count = kBlock / 4;
    v4d best[q_count];
    v4l idx[q_count];
    for (std::size_t q = 0; q < q_count; ++q) {
        best[q] = v4d{kLargest, kLargest, kLargest, kLargest};
        idx[q] = v4l{0, 0, 0, 0};
    }
    for (std::size_t c = 0; c < centroids.size(); ++c) {
        const float* cen = centroids[c].data();
        v4d acc[q_count] = {};
        for (std::size_t j = 0; j < dim; ++j) {
            const double cj = static_cast<double>(cen[j]);
            const v4d cv = {cj, cj, cj, cj};
            for (std::size_t q = 0; q < q_count; ++q) {
                v4f xf;
                // This copies dimension j of points 4q to 4q+3, which sit next to each other in
                // the transposed block. memcpy avoids an aligned vector load.
                std::memcpy(&xf, xt + j * kBlock + 4 * q, sizeof xf);
                const v4d d = __builtin_convertvector(xf, v4d) - cv;
                acc[q] += d * d;
            }
        }
        const auto cl = static_cast<long long>(c);
        const v4l cvec = {cl, cl, cl, cl};
        for (std::size_t q = 0; q < q_count; ++q) {
            // A true lane is all ones, and the vector ternary selects lane by lane. The strict
            // test keeps the earlier centroid on ties, as nearest does.
            const v4l better = acc[q] < best[q];  // NaN never wins
            best[q] = better ? acc[q] : best[q];
            idx[q] = better ? cvec : idx[q];
        }
    }
    // Point b's label is lane b % 4 of vector b / 4.
    for (std::size_t b = 0; b < kBlock; ++b) labels[b] = static_cast<std::size_t>(idx[b / 4][b % 4]);
}

void assignBlockPlain(const float* xt, const std::vector<std::vector<float>>& centroids, std::size_t dim,
                      std::size_t* labels) {
    // Variant only keeps this instantiation separate from the AVX2 one, so each body is compiled
    // for its own target.
    assignBlockImpl<0>(xt, centroids, dim, labels);
}

__attribute__((target("avx2"))) void assignBlockAvx2(const float* xt, const std::vector<std::vector<float>>& centroids,
                                                     std::size_t dim, std::size_t* labels) {
    assignBlockImpl<1>(xt, centroids, dim, labels);
}

// This is queried once per lloydContiguous call and reused by every iteration.
bool hasAvx2() { return cpu::host().avx2; }

using v8f = float __attribute__((vector_size(32)));
using v8i = int __attribute__((vector_size(32)));

// Update sums for dim <= 8 and k <= 8 from rows padded to 8 floats: every
// point adds its row to each centroid's running vector, masked to +0.0 unless
// it is a member.  Adding +0.0 leaves a sum that started at +0.0 bit for bit
// unchanged (it is never -0.0), so each centroid still receives exactly its
// members, in index order; the k vectors stay in registers.
template <int Variant, int K>  // instantiated once per target, inlined into it
__attribute__((always_inline)) inline void sumSmallImpl(const float* rows8, const std::size_t* labels, std::size_t n,
                                                        float* sums8) {
    v8f acc[K] = {};
    for (std::size_t i = 0; i < n; ++i) {
        v8f x;
        std::memcpy(&x, rows8 + 8 * i, sizeof x);
        v8i bits;
        // The row is reinterpreted as integers so that masking works on its bits.
        std::memcpy(&bits, &x, sizeof bits);
        const int l = static_cast<int>(labels[i]);
        for (int c = 0; c < K; ++c) {
            // The lane compare gives all ones for the point's own cluster and zero elsewhere.
            // ANDing keeps the float bits or leaves +0.0.
            const v8i mask = (v8i{l, l, l, l, l, l, l, l} == v8i{c, c, c, c, c, c, c, c});
            const v8i kept = bits & mask;
            v8f add;
            std::memcpy(&add, &kept, sizeof add);
            acc[c] += add;
        }
    }
    // This writes K * 8 floats, which is at most the 64 floats of the caller's buffer. The caller
    // then reads only k rows.
    std::memcpy(sums8, acc, sizeof acc);  // K rows of 8
}

void sumSmallPlain(const float* rows8, const std::size_t* labels, std::size_t n, std::size_t k, float* sums8) {
    // Labels are always below k, so with K = 4 the unused accumulators of a k below 4 just add
    // zeros.
    if (k <= 4) {
        sumSmallImpl<0, 4>(rows8, labels, n, sums8);
    } else {
        sumSmallImpl<0, 8>(rows8, labels, n, sums8);
    }
}

__attribute__((target("avx2"))) void sumSmallAvx2(const float* rows8, const std::size_t* labels, std::size_t n,
                                                  std::size_t k, float* sums8) {
    if (k <= 4) {
        sumSmallImpl<1, 4>(rows8, labels, n, sums8);
    } else {
        sumSmallImpl<1, 8>(rows8, labels, n, sums8);
    }
}

// Every row holds at least dim values: the first dim of each full block of
// kBlock rows are copied once, transposed, and read by both steps of every
// iteration; the last n mod kBlock rows are read in place.
void lloydContiguous(const std::vector<std::vector<float>>& features, std::size_t dim,
                     std::vector<std::vector<float>>& centroids) {
    const std::size_t n = features.size();
    const std::size_t k = centroids.size();
    // For example, n = 40 gives 2 blocks (32 transposed points) and 8 tail points handled by the
    // scalar loop.
    const std::size_t blocks = n / kBlock;
    const std::size_t stride = dim * kBlock;
    std::vector<float> xt(blocks * stride);
    for (std::size_t blk = 0; blk < blocks; ++blk) {
        float* out = xt.data() + blk * stride;
        for (std::size_t b = 0; b < kBlock; ++b) {
            const float* row = features[blk * kBlock + b].data();
            // Point b's value j lands at j * kBlock + b, so a dimension's sixteen values are
            // contiguous.
            for (std::size_t j = 0; j < dim; ++j) out[j * kBlock + b] = row[j];
        }
    }
    // Few clusters of few dimensions: rows padded to 8 floats for the update.
    const bool small = dim <= 8 && k <= 8;
    std::vector<float> rows8(small ? 8 * n : 0, 0.0f);
    if (small) {
        for (std::size_t i = 0; i < n; ++i) std::copy_n(features[i].data(), dim, rows8.data() + 8 * i);
    }
    std::vector<std::size_t> labels(n, 0);
    std::vector<std::size_t> counts(k);
    const bool avx2 = hasAvx2();
    // A fixed ten iterations are run, with no convergence test.
    for (int iter = 0; iter < 10; ++iter) {
        for (std::size_t blk = 0; blk < blocks; ++blk) {
            if (avx2) {
                assignBlockAvx2(xt.data() + blk * stride, centroids, dim, labels.data() + blk * kBlock);
            } else {
                assignBlockPlain(xt.data() + blk * stride, centroids, dim, labels.data() + blk * kBlock);
            }
        }
        // Tail points use the same strict rule as the blocks, over the first dim values.
        for (std::size_t i = blocks * kBlock; i < n; ++i) {
            double best = kLargest;
            std::size_t index = 0;
            for (std::size_t c = 0; c < k; ++c) {
                const double d = squaredDistance(features[i].data(), centroids[c].data(), dim);
                if (d < best) {
                    best = d;
                    index = c;
                }
            }
            labels[i] = index;
        }
        // Counts are rebuilt from this iteration's labels. They serve only as divisors and as the
        // empty-cluster test.
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++counts[labels[i]];
        std::vector<std::vector<float>> sums(k);
        for (std::size_t c = 0; c < k; ++c) sums[c].assign(dim, 0.0f);
        if (small) {
            // This holds 64 floats, 8 rows of 8 lanes, enough for k ≤ 8.
            alignas(32) float sums8[64];
            if (avx2) {
                sumSmallAvx2(rows8.data(), labels.data(), n, k, sums8);
            } else {
                sumSmallPlain(rows8.data(), labels.data(), n, k, sums8);
            }
            for (std::size_t c = 0; c < k; ++c) std::copy_n(sums8 + 8 * c, dim, sums[c].data());
        } else {
            // Members are added in index order.
            for (std::size_t blk = 0; blk < blocks; ++blk) {
                const float* in = xt.data() + blk * stride;
                for (std::size_t b = 0; b < kBlock; ++b) {
                    float* sum = sums[labels[blk * kBlock + b]].data();
                    for (std::size_t j = 0; j < dim; ++j) sum[j] += in[j * kBlock + b];
                }
            }
            for (std::size_t i = blocks * kBlock; i < n; ++i) {
                float* sum = sums[labels[i]].data();
                for (std::size_t j = 0; j < dim; ++j) sum[j] += features[i][j];
            }
        }
        for (std::size_t c = 0; c < k; ++c) {
            // An empty cluster keeps its previous centroid, so k centroids always remain.
            if (counts[c] == 0) continue;
            // Sums and means stay in float. Only the distances are taken in double.
            const float div = static_cast<float>(counts[c]);
            for (float& v : sums[c]) v /= div;
            centroids[c] = std::move(sums[c]);
        }
    }
}

// Rows of any length: distances over j below min(row, centroid, dim).
void lloydRagged(const std::vector<std::vector<float>>& features, std::size_t dim,
                 std::vector<std::vector<float>>& centroids) {
    const std::size_t n = features.size();
    const std::size_t k = centroids.size();
    std::vector<std::size_t> labels(n, 0);
    std::vector<std::size_t> counts(k);
    for (int iter = 0; iter < 10; ++iter) {
        for (std::size_t i = 0; i < n; ++i) {
            double best = kLargest;
            std::size_t index = 0;
            // Each row is compared over at most dim values, and also over no more than the
            // centroid's length.
            const std::size_t len = std::min(features[i].size(), dim);
            for (std::size_t c = 0; c < k; ++c) {
                const double d =
                    squaredDistance(features[i].data(), centroids[c].data(), std::min(len, centroids[c].size()));
                if (d < best) {
                    best = d;
                    index = c;
                }
            }
            // With dim 0 every distance is zero, and every point is placed in cluster 0.
            labels[i] = dim == 0 ? 0 : index;
        }
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++counts[labels[i]];
        std::vector<std::vector<float>> sums(k);
        for (std::size_t c = 0; c < k; ++c) {
            // Only clusters with members get a sum row, because only those are moved into
            // centroids.
            if (counts[c] > 0) sums[c].assign(dim, 0.0f);
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<float>& s = sums[labels[i]];
            const std::size_t lim = std::min(features[i].size(), dim);
            const float* p = features[i].data();
            // A row shorter than dim adds only to its leading entries but is still counted in the
            // divisor.
            for (std::size_t j = 0; j < lim; ++j) s[j] += p[j];
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;
            const float div = static_cast<float>(counts[c]);
            for (float& v : sums[c]) v /= div;
            centroids[c] = std::move(sums[c]);
        }
    }
}

// Refuses, before anything is allocated, a model whose tables cannot exist:
// k rows of dim means, k rows of k transitions, k counts and k probabilities.
// Tables beyond what a vector can hold or 64 bits can count are a length
// error naming num_regimes (they can only come from it: dim is the length of
// a point already in memory); tables beyond the physical memory are
// std::bad_alloc, rather than rows allocated one by one until the system
// gives out.
void requireModelFits(std::uint64_t k, std::size_t dim) {
    // Per state: a row of dim means, a row of k transitions (each row with its
    // vector header), one count and one probability.
    constexpr std::uint64_t kRow = sizeof(std::vector<double>);
    // Each count and each probability takes one cell.
    constexpr std::uint64_t kCell = sizeof(double);
    // k must fit the largest size of both vector kinds before the byte arithmetic is trusted.
    const bool countable = k <= std::vector<std::vector<double>>().max_size() && k <= std::vector<double>().max_size();
    std::uint64_t means = 0, transitions = 0, per_state = 0, total = 0;
    // total = k * (dim * 8 + k * 8 + 2 * kRow + 16). For dim 3 and k 4, each state needs 24 + 32 +
    // 2 * kRow + 16 bytes. Any overflow in the chain makes fits false.
    const bool fits = countable && !__builtin_mul_overflow(static_cast<std::uint64_t>(dim), kCell, &means) &&
                      !__builtin_mul_overflow(k, kCell, &transitions) &&
                      !__builtin_add_overflow(means, transitions, &per_state) &&
                      !__builtin_add_overflow(per_state, 2 * kRow + 2 * kCell, &per_state) &&
                      !__builtin_mul_overflow(k, per_state, &total);
    if (!fits) throw std::length_error("num_regimes exceeds the largest possible model size");
    // A reported physical size of 0 skips this check.
    const std::uint64_t physical = algorithms::detail::physical_memory_bytes();
    if (physical != 0 && total > physical) throw std::bad_alloc();
}

}  // namespace

RegimeChangeDetector::RegimeChangeDetector(const RegimeConfig& config) : config_(config) {}

std::vector<double> RegimeChangeDetector::extractRegimeFeatures(
    const std::vector<std::vector<float>>& feature_window) const {
    // This returns the per-dimension mean of the window, sized by its first row.
    return meanFeatures(feature_window.begin(), feature_window.end());
}

std::string RegimeChangeDetector::characterizeRegime(const std::vector<double>& features) const {
    return label(features);
}

// This is cosine similarity over the common prefix, with negative values clamped to 0. For
// example, a = {1, 0} and b = {1, 1} give 1 / sqrt(2) ≈ 0.707. A zero-norm side gives 0.
double RegimeChangeDetector::computeRegimeSimilarity(const std::vector<double>& a, const std::vector<double>& b) const {
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t k = std::min(a.size(), b.size());
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        dot += a[j] * b[j];
        na += a[j] * a[j];
        nb += b[j] * b[j];
    }
    const double denom = std::sqrt(na) * std::sqrt(nb);
    if (denom <= 0.0) return 0.0;
    const double cosine = dot / denom;
    return cosine > 0.0 ? cosine : 0.0;
}

std::vector<std::vector<float>> RegimeChangeDetector::clusterFeatures(const std::vector<std::vector<float>>& features,
                                                                      std::uint64_t k_requested) const {
    // An empty input or k = 0 gives no centroids.
    if (features.empty() || k_requested == 0) return {};
    const std::size_t dim = features[0].size();
    const std::size_t n = features.size();
    // Asking for more clusters than points is capped at the point count.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(k_requested, n));
    std::vector<std::vector<float>> centroids(k);
    for (std::size_t c = 0; c < k; ++c) {
        // floor(c * n / k) without overflow: c < k <= n.
        const auto pick = static_cast<std::size_t>(static_cast<unsigned __int128>(c) * n / k);
        centroids[c] = features[pick];
    }
    // The block path needs dim > 0 and every row at least dim long. Anything else takes the ragged
    // path.
    bool full = dim > 0;
    for (const auto& row : features) full = full && row.size() >= dim;
    if (full) {
        lloydContiguous(features, dim, centroids);
    } else {
        lloydRagged(features, dim, centroids);
    }
    return centroids;
}

void RegimeChangeDetector::checkParallelLists(std::size_t topological_features, std::size_t timestamps) const {
    // The check only runs when detectRegimes would go on to read t, so inputs it returns early on
    // never throw.
    if (topological_features < config_.min_regime_duration || timestamps == 0) return;
    if (timestamps < topological_features) {
        throw std::invalid_argument("timestamps has fewer entries than topological_features");
    }
}

std::vector<RegimeChangeDetector::Regime> RegimeChangeDetector::detectRegimes(const std::vector<std::vector<float>>& f,
                                                                              const std::vector<std::int64_t>& t) {
    const std::size_t n = f.size();
    const std::uint64_t min_len = config_.min_regime_duration;
    // Too few points or no timestamps gives no regimes and leaves regimes_ unchanged.
    if (n < min_len || t.empty()) return {};
    checkParallelLists(n, t.size());
    const std::vector<std::vector<float>> centroids = clusterFeatures(f, config_.num_regimes);
    // With fewer than two centroids there is nothing to segment.
    if (centroids.size() < 2) return {};

    std::vector<Regime> out;
    std::int32_t current = 0;
    std::int64_t start = t[0];
    std::uint64_t size = 1;
    for (std::size_t i = 1; i < n; ++i) {
        double delta = 0.0;
        // delta receives the squared distance from f[i] to its own nearest centroid.
        const auto d = static_cast<std::int32_t>(nearest(f[i], centroids, delta));
        if (d == current) {
            ++size;
            continue;
        }
        // Runs shorter than min_len are dropped, not merged into their neighbours.
        if (size >= min_len) {
            Regime r;
            r.regime_id = current;
            r.start_timestamp_ns = start;
            r.end_timestamp_ns = t[i - 1];
            r.duration_points = size;
            // The run covers points i - size through i - 1.
            const auto first = f.begin() + static_cast<std::ptrdiff_t>(i - size);
            r.characteristic_features = meanFeatures(first, f.begin() + static_cast<std::ptrdiff_t>(i));
            // This uses the distance of point i, the first point of the next run, scaled by that
            // point's length. For example, delta 0.3 over 3 values gives ratio 0.1 and stability
            // 0.9.
            const double ratio = delta / (static_cast<double>(f[i].size()) + 1e-10);
            r.stability_score = 1.0 - std::min(1.0, ratio);
            r.description = label(r.characteristic_features);
            out.push_back(std::move(r));
        }
        start = t[i];
        size = 1;
        current = d;
    }
    // The final run always gets stability 1.
    if (size >= min_len) {
        Regime r;
        r.regime_id = current;
        r.start_timestamp_ns = start;
        r.end_timestamp_ns = t.back();
        r.duration_points = size;
        r.characteristic_features = meanFeatures(f.end() - static_cast<std::ptrdiff_t>(size), f.end());
        r.stability_score = 1.0;
        r.description = label(r.characteristic_features);
        out.push_back(std::move(r));
    }
    // regimes_ keeps only the latest result.
    regimes_ = out;
    return out;
}

std::vector<RegimeChangeDetector::RegimeChange> RegimeChangeDetector::detectRegimeChanges(
    const std::vector<std::vector<float>>& f, const std::vector<std::int64_t>& t) {
    const std::vector<Regime> r = detectRegimes(f, t);
    std::vector<RegimeChange> out;
    // Because short runs are dropped, neighbouring kept regimes can share an id. Runs 0, a short
    // 1, then 0 yield a change from 0 to 0.
    for (std::size_t i = 1; i < r.size(); ++i) {
        RegimeChange c;
        c.timestamp_ns = r[i].start_timestamp_ns;
        c.from_regime_id = r[i - 1].regime_id;
        c.to_regime_id = r[i].regime_id;
        // Confidence is 1 minus the similarity, so orthogonal or opposed feature means give 1.
        c.change_confidence =
            1.0 - computeRegimeSimilarity(r[i - 1].characteristic_features, r[i].characteristic_features);
        c.change_description = "Regime " + std::to_string(c.from_regime_id) + " -> " + std::to_string(c.to_regime_id);
        out.push_back(std::move(c));
    }
    return out;
}

bool RegimeChangeDetector::updateAndDetect(const std::vector<float>& new_features, std::int64_t timestamp_ns,
                                           RegimeChange& change) {
    // Each call appends the point and then reruns detection over the whole held history.
    feature_history_.push_back(new_features);
    timestamp_history_.push_back(timestamp_ns);
    const std::uint64_t min_len = config_.min_regime_duration;
    // This needs at least 2 * min_len points. For example, min_len 5 needs 10 points.
    if (min_len > feature_history_.size() / 2 || feature_history_.size() < 2 * min_len) return false;
    std::vector<RegimeChange> changes = detectRegimeChanges(feature_history_, timestamp_history_);
    if (changes.empty()) return false;
    // Only the latest change is reported. change is filled even when the result is false.
    change = std::move(changes.back());
    return change.change_confidence >= config_.regime_change_threshold;
}

RegimeChangeDetector::HMMModel RegimeChangeDetector::trainHmm(const std::vector<std::vector<float>>& f,
                                                              const std::vector<std::int32_t>& y) const {
    HMMModel model;
    const std::uint64_t k = config_.num_regimes;
    // Empty or mismatched lists, or k = 0, return an empty model.
    if (f.empty() || y.empty() || f.size() != y.size() || k == 0) return model;
    const std::size_t dim = f[0].size();
    // This throws before any table is allocated.
    requireModelFits(k, dim);
    const std::size_t kk = static_cast<std::size_t>(k);
    // A label maps to its value modulo k, with negative labels wrapped through 64 bits. With k =
    // 3, label 5 gives state 2 and label -1 gives state 0.
    auto state = [k](std::int32_t label_value) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(label_value)) % k);
    };
    model.emission_means.assign(kk, std::vector<double>(dim, 0.0));
    std::vector<std::uint64_t> count(kk, 0);
    for (std::size_t j = 0; j < f.size(); ++j) {
        const std::size_t s = state(y[j]);
        ++count[s];
        const std::size_t lim = std::min(f[j].size(), dim);
        // A row shorter than the first row adds only to its leading means.
        for (std::size_t d = 0; d < lim; ++d) model.emission_means[s][d] += static_cast<double>(f[j][d]);
    }
    for (std::size_t s = 0; s < kk; ++s) {
        // States with no points keep zero means.
        if (count[s] == 0) continue;
        const double div = static_cast<double>(count[s]);
        for (double& v : model.emission_means[s]) v /= div;
    }
    model.transition_matrix.assign(kk, std::vector<double>(kk, 0.0));
    // Each pair of consecutive labels adds one transition.
    for (std::size_t j = 1; j < y.size(); ++j) model.transition_matrix[state(y[j - 1])][state(y[j])] += 1.0;
    const double uniform = 1.0 / static_cast<double>(k);
    for (auto& row : model.transition_matrix) {
        double sum = 0.0;
        for (double v : row) sum += v;
        // Rows are normalised to sum to 1. A state with no outgoing transition gets a uniform row.
        if (sum > 0.0) {
            for (double& v : row) v /= sum;
        } else {
            std::fill(row.begin(), row.end(), uniform);
        }
    }
    std::uint64_t total = 0;
    for (std::uint64_t c : count) total += c;
    // Initial probabilities are the label frequencies over the whole sequence, falling back to
    // uniform.
    model.initial_probabilities.assign(kk, uniform);
    if (total > 0) {
        for (std::size_t s = 0; s < kk; ++s) {
            model.initial_probabilities[s] = static_cast<double>(count[s]) / static_cast<double>(total);
        }
    }
    return model;
}

std::vector<std::int32_t> RegimeChangeDetector::predictRegimesHmm(
    const HMMModel& model, const std::vector<std::vector<float>>& features) const {
    if (features.empty() || model.emission_means.empty()) return {};
    std::vector<std::int32_t> out(features.size());
    for (std::size_t i = 0; i < features.size(); ++i) {
        double best = 0.0;
        // Transitions are not used here: each point takes the nearest emission mean, with ties
        // going to the lower state.
        out[i] = static_cast<std::int32_t>(nearest(features[i], model.emission_means, best));
    }
    return out;
}

}  // namespace kelvo::anomaly
