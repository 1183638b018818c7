#pragma once
// Unusual points of a market series (price, volume, topological feature
// vector per step) against a sliding baseline of normal behaviour: price and
// volume z-scores and the deviation of the feature vector, folded into one
// combined event.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kelvo::anomaly {

class MarketAnomalyDetector {
public:
    struct MarketConfig {
        double price_change_threshold = 0.02;      // carried, read by no operation
        double volume_spike_threshold = 3.0;       // carried, read by no operation
        double topology_anomaly_threshold = 0.15;  // threshold of the topology test
        std::uint64_t lookback_window = 100;       // baseline length; warm-up of detectAnomalies
        bool enable_volume_analysis = true;
        bool enable_price_analysis = true;
        bool enable_topology_analysis = true;
    };

    struct AnomalyEvent {
        std::int64_t timestamp_ns = 0;
        std::string anomaly_type;  // "price", "volume", "topology", "combined" or "none"
        double anomaly_score = 0.0;
        double p_value = 0.0;
        std::string description;
        std::vector<double> contributing_factors;
        bool is_critical = false;
    };

    explicit MarketAnomalyDetector(const MarketConfig& config);

    void resetNormalBehavior();
    /// Replaces the three baselines, then keeps the newest lookback_window
    /// entries of each.
    void updateNormalBehavior(const std::vector<double>& prices, const std::vector<float>& volumes,
                              const std::vector<std::vector<float>>& topological_features);

    double computePriceZscore(double price) const;
    double computeVolumeZscore(float volume) const;
    double computeTopologyAnomalyScore(const std::vector<float>& features) const;
    std::vector<double> normalizeFeatures(const std::vector<double>& features) const;

    AnomalyEvent detectPriceAnomaly(double current_price, const std::vector<double>& price_history) const;
    AnomalyEvent detectVolumeAnomaly(float current_volume, const std::vector<float>& volume_history) const;
    AnomalyEvent detectTopologyAnomaly(const std::vector<float>& current_features,
                                       const std::vector<std::vector<float>>& feature_history) const;
    AnomalyEvent detectCombinedAnomaly(const std::vector<double>& factor_scores,
                                       const std::vector<std::string>& factor_names) const;
    /// Runs the enabled tests against the detector's own baselines.
    AnomalyEvent detectSingleAnomaly(std::int64_t timestamp_ns, double price, float volume,
                                     const std::vector<float>& topological_features) const;
    /// Tests the point against the baselines, then adds it to them (sliding).
    bool updateAndDetect(std::int64_t timestamp_ns, double price, float volume,
                         const std::vector<float>& topological_features, AnomalyEvent& event);
    /// Seeds the baselines with the first lookback_window points and streams
    /// the rest through updateAndDetect; returns the events with a positive
    /// score.  Throws std::invalid_argument, before changing anything, when
    /// prices, volumes or topological_features is shorter than timestamps.
    std::vector<AnomalyEvent> detectAnomalies(const std::vector<std::int64_t>& timestamps,
                                              const std::vector<double>& prices, const std::vector<float>& volumes,
                                              const std::vector<std::vector<float>>& topological_features);

    /// The parallel-list check of detectAnomalies.
    static void checkParallelLists(std::size_t timestamps, std::size_t prices, std::size_t volumes,
                                   std::size_t topological_features);

private:
    MarketConfig config_;
    std::deque<double> price_history_;
    std::deque<float> volume_history_;
    std::deque<std::vector<float>> topology_history_;
};

}  // namespace kelvo::anomaly
