#pragma once
// Regimes of a series of topological feature vectors: maximal runs of
// consecutive points in the same k-means cluster, with mean features, a
// stability score and an activity label; boundaries become regime changes.
// Also a small discrete state model trained from labelled points.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::anomaly {

class RegimeChangeDetector {
public:
    struct RegimeConfig {
        double regime_change_threshold = 0.2;    // updateAndDetect reports confidence >= this
        std::uint64_t min_regime_duration = 50;  // minimum points of a regime and of the input
        bool enable_hmm_detection = true;        // carried, read by no operation
        std::uint64_t num_regimes = 3;           // k of the clustering, states of trainHmm
        double transition_probability = 0.01;    // carried, read by no operation
    };

    struct Regime {
        std::int32_t regime_id = 0;
        std::vector<double> characteristic_features;
        double stability_score = 0.0;
        std::int64_t start_timestamp_ns = 0;
        std::int64_t end_timestamp_ns = 0;
        std::uint64_t duration_points = 0;
        std::string description;
    };

    struct RegimeChange {
        std::int64_t timestamp_ns = 0;
        std::int32_t from_regime_id = 0;
        std::int32_t to_regime_id = 0;
        double change_confidence = 0.0;
        std::vector<double> transition_features;  // always empty
        std::string change_description;
    };

    struct HMMModel {
        std::vector<std::vector<double>> emission_means;
        std::vector<std::vector<double>> emission_covariances;  // left empty
        std::vector<std::vector<double>> transition_matrix;
        std::vector<double> initial_probabilities;
    };

    explicit RegimeChangeDetector(const RegimeConfig& config);

    /// Segments the points; the result is also stored.  Throws
    /// std::invalid_argument when, past the early exits (fewer than
    /// min_regime_duration points or no timestamps), timestamps is shorter
    /// than topological_features.
    std::vector<Regime> detectRegimes(const std::vector<std::vector<float>>& topological_features,
                                      const std::vector<std::int64_t>& timestamps);
    /// One change per boundary between consecutive regimes.
    std::vector<RegimeChange> detectRegimeChanges(const std::vector<std::vector<float>>& topological_features,
                                                  const std::vector<std::int64_t>& timestamps);
    /// Appends the point; from 2 * min_regime_duration points on re-segments the
    /// whole history and reports its newest change.
    bool updateAndDetect(const std::vector<float>& new_features, std::int64_t timestamp_ns, RegimeChange& change);

    std::vector<double> extractRegimeFeatures(const std::vector<std::vector<float>>& feature_window) const;
    std::string characterizeRegime(const std::vector<double>& features) const;
    /// Cosine similarity clipped below at 0; 0 for an empty or zero vector.
    double computeRegimeSimilarity(const std::vector<double>& a, const std::vector<double>& b) const;
    /// Lloyd's k-means: evenly spaced initial picks, exactly 10 iterations.
    std::vector<std::vector<float>> clusterFeatures(const std::vector<std::vector<float>>& features,
                                                    std::uint64_t k) const;
    /// Empty model when the lists are empty, differ in length, or num_regimes is 0.
    /// Before allocating the model: std::length_error "num_regimes exceeds the
    /// largest possible model size" for tables no vector can hold or 64 bits
    /// cannot count, std::bad_alloc for tables beyond the physical memory.
    HMMModel trainHmm(const std::vector<std::vector<float>>& features,
                      const std::vector<std::int32_t>& regime_labels) const;
    std::vector<std::int32_t> predictRegimesHmm(const HMMModel& model,
                                                const std::vector<std::vector<float>>& features) const;

    const std::vector<Regime>& regimes() const { return regimes_; }
    const RegimeConfig& config() const { return config_; }

    /// The parallel-list check of detectRegimes (also used before a combined run).
    void checkParallelLists(std::size_t topological_features, std::size_t timestamps) const;

private:
    RegimeConfig config_;
    std::vector<Regime> regimes_;
    // Re-clustered whole on every test, so it is never trimmed.
    std::vector<std::vector<float>> feature_history_;
    std::vector<std::int64_t> timestamp_history_;
};

}  // namespace kelvo::anomaly
