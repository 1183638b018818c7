#pragma once
// Change points in a stream of Betti vectors: the mean vector of a window of
// recent observations is compared with that of the window before it by a
// Kolmogorov-Smirnov / chi-squared distance.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kelvo::anomaly {

class BettiChangeDetector {
public:
    struct ChangeConfig {
        double significance_level = 0.05;      // carried, read by no operation
        std::uint64_t min_window_size = 100;   // window of detectChanges; lower bound of the adaptive window
        std::uint64_t max_window_size = 1000;  // upper bound of the adaptive window
        bool enable_trend_detection = true;    // carried, read by no operation
        double min_change_threshold = 0.1;     // reported when change_magnitude >= this
    };

    struct ChangePoint {
        std::int64_t timestamp_ns = 0;
        std::uint64_t window_index = 0;  // always 0
        std::vector<double> betti_before;
        std::vector<double> betti_after;
        double change_magnitude = 0.0;
        double p_value = 0.0;
        std::string change_type;  // "statistical"
    };

    struct TrendInfo {
        bool is_trending = false;
        double trend_slope = 0.0;
        double trend_strength = 0.0;
        std::string trend_direction;  // "stable", "increasing" or "decreasing"
    };

    explicit BettiChangeDetector(const ChangeConfig& config);

    /// Tests every position d = w .. N - w (w = min_window_size) between the
    /// mean of the w vectors before d and the mean of the w vectors from d on;
    /// reports each position whose magnitude reaches min_change_threshold.
    std::vector<ChangePoint> detectChanges(const std::vector<std::vector<double>>& sequences,
                                           const std::vector<std::int64_t>& timestamps) const;
    ChangePoint detectSingleChange(const std::vector<double>& before, const std::vector<double>& after,
                                   std::int64_t timestamp) const;
    /// Appends one vector; once the history holds two adaptive windows, tests
    /// the latest two and writes `point`.  Returns whether a change was found.
    bool updateAndDetect(const std::vector<double>& betti, std::int64_t timestamp, ChangePoint& point);

    /// max(Kolmogorov-Smirnov statistic, chi-squared statistic of a against b).
    double computeStatisticalDistance(const std::vector<double>& a, const std::vector<double>& b) const;
    /// 2 exp(-2 lambda^2), lambda = sqrt(n m / (n + m)) D; 1 when a sample is
    /// empty.  Not clamped to 1.  NaN values are not part of the samples.
    double computePValue(const std::vector<double>& a, const std::vector<double>& b) const;
    TrendInfo analyzeTrend(const std::vector<double>& series) const;

    /// Two-sample Kolmogorov-Smirnov statistic; NaN values are skipped and n, m
    /// count the values kept.
    static double computeKolmogorovSmirnovStatistic(const std::vector<double>& a, const std::vector<double>& b);
    /// Sum over common indices with b_i > 0 (neither value NaN) of (a_i - b_i)^2 / b_i.
    static double computeChiSquaredStatistic(const std::vector<double>& a, const std::vector<double>& b);

private:
    void updateWindowSize();

    ChangeConfig config_;
    // Only the latest 2 * max_window_size vectors can take part in a test; the
    // total count drives the adaptive window.
    std::deque<std::vector<double>> history_;
    std::uint64_t history_count_ = 0;
    std::uint64_t window_size_;
};

}  // namespace kelvo::anomaly
