// Eight plain threads mix every kind of manager request; meant for the
// ThreadSanitizer build (no OpenMP here).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serialization/core/framed_serializers.hpp"
#include "serialization/core/serialization_manager.hpp"

namespace ser = kelvo::serialization;

// Eight threads each register their own schema with maximum 1.3.0, then run 300 rounds that
// alternate FLATBUFFERS and ARROW frames while cycling through five side requests. An ARROW
// failure is tolerated because other rounds unregister ARROW. A FLATBUFFERS failure, a failed
// negotiation or a round trip that alters the data counts as a failure.
TEST(SerializationManagerConcurrency, MixedRequests) {
    auto& manager = ser::SerializationManager::instance();
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&manager, &failures, t] {
            const std::string own = "conc." + std::to_string(t);
            ser::SchemaMetadata meta;
            meta.schema_name = own;
            meta.max_compatible_version = ser::SchemaVersion(1, 3, 0);
            manager.registerSchema(meta);
            for (int round = 0; round < kRounds; ++round) {
                // Payloads run from 0 to 16 bytes, filled with the thread index, so empty payloads
                // occur and each thread's data differs.
                const std::vector<std::uint8_t> data(static_cast<std::size_t>(round % 17),
                                                     static_cast<std::uint8_t>(t));
                const auto format =
                    (round % 2 == 0) ? ser::SerializationFormat::FLATBUFFERS : ser::SerializationFormat::ARROW;
                const ser::SerializationContext context(
                    format, ser::SchemaVersion(1, static_cast<std::uint32_t>(round % 3), 0));
                switch (round % 5) {
                    case 0:
                        manager.registerSerializer(std::make_unique<ser::ArrowSerializer>());
                        break;
                    case 1:
                        manager.registerSchema(meta);
                        break;
                    case 2: {
                        // 1.2.0 lies inside this thread's registered range, so negotiation must
                        // succeed.
                        auto r = manager.negotiateVersion(own, ser::SchemaVersion(1, 2, 0),
                                                          ser::SerializationFormat::FLATBUFFERS);
                        if (!r.success) ++failures;
                        break;
                    }
                    case 3:
                        manager.unregisterSerializer(ser::SerializationFormat::ARROW);
                        break;
                    default:
                        (void)manager.getSupportedFormats();
                        break;
                }
                // Every round serializes regardless of which side request ran, so registry changes
                // from other threads race with these calls.
                auto frame = manager.serialize(own, data.data(), data.size(), context);
                if (frame.ok()) {
                    auto back = manager.deserialize(own, frame.value(), context);
                    // ARROW may have been unregistered in between by another thread.
                    if (back.ok() && back.value() != data) ++failures;
                } else if (format == ser::SerializationFormat::FLATBUFFERS) {
                    // FLATBUFFERS is never unregistered here, so its failure can only come from
                    // the manager itself.
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
