#pragma once
// Drift of the distribution of persistence lifetimes: a reference sample (the
// pooled lifetimes of the first observations) against a current sample (the
// pooled lifetimes of a later window), by sliced Wasserstein / earth mover
// distances and a histogram KL divergence, with an adaptive threshold.
//
// Only finite lifetimes enter a distance: NaN, +inf (the class of a diagram
// that never dies) and -inf are left out of every sample first, and a sample
// with no finite value left counts as an empty one.  The drift score is
// therefore always finite, and 0 for two samples with the same finite values.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kelvo::anomaly {

class LifetimeDriftDetector {
public:
    struct DriftConfig {
        double drift_threshold = 0.1;               // start of the adaptive threshold, factor of its update
        std::uint64_t reference_window_size = 500;  // leading observations pooled into the reference
        std::uint64_t detection_window_size = 100;  // observations pooled into each current sample
        bool enable_adaptive_threshold = true;
        std::string distance_metric = "wasserstein";  // carried, read by no operation
        double wasserstein_order = 2.0;               // carried, read by no operation
    };

    struct DriftPoint {
        std::int64_t timestamp_ns = 0;
        double drift_score = 0.0;  // max(sliced Wasserstein, EMD), finite
        double p_value = 0.0;      // 2 exp(-KL divergence), not clamped
        std::vector<float> reference_lifetimes;
        std::vector<float> current_lifetimes;
        double distance_value = 0.0;  // equal to drift_score
        bool is_drift_detected = false;
    };

    explicit LifetimeDriftDetector(const DriftConfig& config);

    /// Tests the windows i .. i + D - 1 (i = R, R + 1, ...) against the pooled
    /// first R observations; returns the detections.  Each detection moves the
    /// adaptive threshold for every later test.
    std::vector<DriftPoint> detectDrift(const std::vector<std::vector<float>>& sequences,
                                        const std::vector<std::int64_t>& timestamps);
    DriftPoint detectSingleDrift(const std::vector<float>& reference, const std::vector<float>& current,
                                 std::int64_t timestamp) const;
    /// Appends one lifetime list; once R + D lists were received, tests the
    /// latest D against the stored reference (filled from the first R when
    /// empty).  Never moves the adaptive threshold.
    bool updateAndDetect(const std::vector<float>& lifetimes, std::int64_t timestamp, DriftPoint& point);

    /// Mean |a_i - b_i| over the sorted finite values up to the shorter
    /// length; 0 when a sample has no finite value.  num_projections is not
    /// used.
    double computeSlicedWassersteinDistance(const std::vector<float>& a, const std::vector<float>& b,
                                            std::uint64_t num_projections) const;
    /// Sum of |F_a - F_b| over the steps of a merged walk of the sorted
    /// finite values (rank based); 0 when neither sample has one.
    double computeEmdDistance(const std::vector<float>& a, const std::vector<float>& b) const;
    /// KL divergence of 50-bin histograms of the finite values, each spanning
    /// its own sample's range; 0 when a sample has no finite value.
    double computeKlDivergence(const std::vector<float>& a, const std::vector<float>& b) const;

    void updateReferenceDistribution(const std::vector<float>& reference);
    void resetReference();

    /// `bins` counts of the non-NaN values; bin positions computed in single
    /// precision and clamped (below 0 to the first bin, at or past the end and
    /// NaN to the last).  The KL divergence passes finite values only.
    static std::vector<double> computeHistogram(const std::vector<float>& values, std::size_t bins);

private:
    void updateAdaptiveThreshold(double score);

    DriftConfig config_;
    std::vector<float> reference_;
    // The first R observations (refill source of the reference) and the last
    // D (the current window) are all a test can read.
    std::vector<std::vector<float>> leading_;
    std::deque<std::vector<float>> trailing_;
    std::uint64_t history_count_ = 0;
    double threshold_;
};

}  // namespace kelvo::anomaly
