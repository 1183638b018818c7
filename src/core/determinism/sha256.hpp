#pragma once
// SHA-256 (FIPS 180-4), used for determinism checksums and parameter digests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo::core {

/// Incremental SHA-256. Feed bytes with update() in any pieces, then call
/// finish() once to obtain the 32-byte digest (big-endian words, as the
/// standard defines the digest's byte order). After finish() the object must
/// be reset() before reuse.
class Sha256 {
public:
    /// Block function: the x86 SHA extensions when the processor has them
    /// (Automatic), or the portable code in every case (Portable). Both give
    /// identical digests.
    enum class Backend { Automatic, Portable };

    explicit Sha256(Backend backend = Backend::Automatic);

    /// Whether Backend::Automatic uses the processor's SHA extensions here.
    static bool hardwareAccelerated();

    /// Restarts with the initial hash value and an empty message (same backend).
    void reset();

    /// Appends `len` bytes starting at `data` to the message. `data` may be
    /// null when `len` is 0.
    void update(const void* data, std::size_t len);

    /// Appends the bytes of `text`.
    void update(std::string_view text) { update(text.data(), text.size()); }

    /// Pads the message and returns its digest.
    std::array<std::uint8_t, 32> finish();

    /// One-shot digest of `len` bytes at `data`.
    static std::array<std::uint8_t, 32> digest(const void* data, std::size_t len);

private:
    using BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

    BlockFunction compress_;

    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace kelvo::core
