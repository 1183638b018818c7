#pragma once
// Empirical p-values, multiple-testing corrections, significance flags, an
// effect size and a confidence-interval half-width, plus two bounded windows
// of recent values (null and sample distribution) guarded by a lock.
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <vector>

namespace kelvo::anomaly {

class OnlinePValueCalculator {
public:
    struct PValueConfig {
        double significance_level = 0.05;  // significant when strictly below
        std::uint64_t min_samples = 30;    // carried, read by no operation
        bool enable_fdr_control = true;    // BH-style adjustment, else Bonferroni
        double fdr_rate = 0.1;             // carried, read by no operation
    };

    static constexpr std::size_t kMaxDistributionSize = 10000;

    explicit OnlinePValueCalculator(const PValueConfig& config);

    /// Share of null values whose magnitude is at least |x|; 1 for an empty
    /// sample; NaN for a NaN statistic (an infinite one compares as usual).
    double computePValue(double x, const std::vector<double>& null_sample) const;
    double computeTwoSidedPValue(double x, const std::vector<double>& null_sample) const;
    double computeEmpiricalPValue(double x, const std::vector<double>& null_sample) const;

    /// min(p_i * m, 1) in input order; NaN stays NaN.
    std::vector<double> bonferroniCorrection(const std::vector<double>& p_values) const;
    /// Running maximum of min(p * m / r, 1) from the smallest p-value upward;
    /// equal p-values share the rank of the last of them; NaN p-values rank
    /// after +inf, stay NaN and never move the running value.
    std::vector<double> benjaminiHochbergFdr(const std::vector<double>& p_values) const;
    bool isSignificant(double p) const;
    std::vector<bool> multipleTestingSignificance(const std::vector<double>& p_values) const;
    double computeEffectSize(double mean1, double mean2, double std1, double std2) const;
    double computeConfidenceInterval(const std::vector<double>& samples, double confidence_level) const;

    /// Append under the exclusive lock, keeping the newest 10000 values.
    void updateNullDistribution(double value);
    void updateSampleDistribution(double value);

private:
    friend struct OnlinePValueCalculatorTestPeer;

    PValueConfig config_;
    std::deque<double> null_distribution_;
    std::deque<double> sample_distribution_;
    mutable std::shared_mutex mutex_;
};

}  // namespace kelvo::anomaly
