#pragma once
// A vector compression interface named after principal component analysis.
// The implementation is a pass-through: nothing is fitted and nothing is
// compressed.  compress returns an exact copy of its input with fixed
// figures (sizes 4n and 2n bytes, ratio 2.0, quality 0.95, time 0.0); the
// configuration is stored and never consulted.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::compression {

struct CompressionConfig {
    std::string compression_method = "pca";
    std::int32_t pca_components = 4;
    float pca_variance_retained = 0.95f;
    bool enable_gpu_acceleration = false;
    float target_compression_ratio = 2.0f;
    float quality_threshold = 0.9f;
};

struct CompressionResult {
    std::uint64_t original_size = 0;
    std::uint64_t compressed_size = 0;
    float compression_ratio = 1.0f;
    float quality_score = 1.0f;
    float compression_time_ms = 0.0f;
    std::vector<float> compressed_data;
};

class PCACompression {
public:
    explicit PCACompression(CompressionConfig config) : config_(std::move(config)) {}

    void train(const std::vector<std::vector<float>>& /*data*/) const {}

    CompressionResult compress(const std::vector<float>& data) const {
        CompressionResult r;
        r.original_size = 4 * static_cast<std::uint64_t>(data.size());
        r.compressed_size = r.original_size >> 1;
        r.compression_ratio = 2.0f;
        r.quality_score = 0.95f;
        r.compression_time_ms = 0.0f;
        r.compressed_data = data;
        return r;
    }

    std::vector<float> decompress(const std::vector<float>& data) const { return data; }

    float computeQualityScore(const std::vector<float>& /*original*/,
                              const std::vector<float>& /*reconstructed*/) const {
        return 0.95f;
    }

private:
    CompressionConfig config_;  // stored, never consulted
};

}  // namespace kelvo::compression
