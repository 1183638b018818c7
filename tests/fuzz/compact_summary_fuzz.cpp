// CompactSummary::deserialize and HighDimExtension::deserializeExtension on
// arbitrary bytes: a read never stores a count beyond its capacity, and a
// successful read writes back bytes that read again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "serialization/artifacts/compact_summary.hpp"

using kelvo::summary::CompactSummary;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Called after every read, failed or not, so a rejected input must still leave each count within
// its fixed capacity.
void checkCounts(const CompactSummary& s) {
    check(s.num_pairs <= 10 && s.num_betti <= 5 && s.num_entries <= 10);
    check(s.highdim_extension.num_highdim_betti <= 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    CompactSummary s;
    const bool ok = s.deserialize(bytes);
    checkCounts(s);
    const std::vector<std::uint8_t> written = s.serialize();
    // Serializing runs even after a failed read; whatever state is left must encode to exactly
    // sizeBytes() bytes, never more than 523.
    check(written.size() == s.sizeBytes() && written.size() <= 523);
    (void)s.isValid();
    if (ok) {
        // A successful read uses at most the input's bytes, so the re-encoding can't be longer.
        check(written.size() <= bytes.size());
        CompactSummary again;
        check(again.deserialize(written) && again.serialize() == written);
    }

    CompactSummary::HighDimExtension e;
    // The extension reader gets the whole input on its own, not the bytes after a summary.
    const bool ext_ok = e.deserializeExtension(bytes);
    check(e.num_highdim_betti <= 8);
    const std::vector<std::uint8_t> ext = e.serializeExtension();
    check(ext.size() == e.extensionSizeBytes());
    if (ext_ok) {
        check(ext.size() <= bytes.size());
        CompactSummary::HighDimExtension again;
        check(again.deserializeExtension(ext) && again.serializeExtension() == ext);
    }
    // Seven dimensions, 0, 37, …, 222, reach low and out-of-range values; results are discarded,
    // so only a crash or sanitizer report fails here.
    for (unsigned d = 0; d < 256; d += 37) {
        (void)s.getHighdimBetti(static_cast<std::uint8_t>(d));
        (void)s.getLifetimeStats(static_cast<std::uint8_t>(d));
        (void)s.getDimensionComplexity(static_cast<std::uint8_t>(d));
    }
    return 0;
}
