// FeatureCache's shared-memory segment: created only fresh (never attached to
// a segment someone else owns), removed only by its creator, refused for bad
// names and overflowing sizes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/cache/feature_cache.hpp"

namespace {

using kelvo::cache::FeatureCache;

// The process id in the name keeps concurrent runs from sharing a segment.
std::string unique_name(const char* tag) { return std::string("kelvo_test_") + tag + "_" + std::to_string(getpid()); }

/// Size of the segment /name, or -1 when it does not exist.
long long segment_size(const std::string& name) {
    struct stat st {};
    // On Linux, POSIX shared memory objects appear as files under /dev/shm.
    if (stat(("/dev/shm/" + name).c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// enable_shared_memory keeps its default, which must be on for the first test's segment to appear.
FeatureCache::CacheConfig shm_config(const std::string& name, std::uint64_t max_entries = 10) {
    FeatureCache::CacheConfig c;
    c.max_entries = max_entries;
    c.shm_name = name;
    return c;
}

TEST(CacheSharedMemory, FreshNameIsCreatedAndRemoved) {
    const std::string name = unique_name("fresh");
    // A bare name and a slash-prefixed name refer to the same segment.
    for (const std::string& given : {name, "/" + name}) {
        {
            FeatureCache cache(shm_config(given));
            EXPECT_EQ(segment_size(name), -1);  // the constructor sets nothing up
            cache.initializeSharedMemory();
            // 10 entries × 64 bytes.
            EXPECT_EQ(segment_size(name), 640);
            cache.initializeSharedMemory();  // a second set-up changes nothing
            EXPECT_EQ(segment_size(name), 640);
            cache.cleanupSharedMemory();
            EXPECT_EQ(segment_size(name), -1);
            cache.initializeSharedMemory();
            EXPECT_EQ(segment_size(name), 640);
        }
        EXPECT_EQ(segment_size(name), -1);  // the destructor cleans up
    }
}

TEST(CacheSharedMemory, ExistingSegmentIsNeitherResizedWrittenNorRemoved) {
    const std::string name = unique_name("owned");
    // O_EXCL makes the segment the test's own before any cache sees the name.
    const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    const char canary[] = "canary-bytes-17";
    ASSERT_EQ(ftruncate(fd, 100), 0);
    ASSERT_EQ(pwrite(fd, canary, sizeof(canary), 0), static_cast<ssize_t>(sizeof(canary)));
    {
        FeatureCache cache(shm_config(name));
        cache.initializeSharedMemory();
        // The cache neither resizes the foreign segment to 640 nor, on cleanup, unlinks it.
        EXPECT_EQ(segment_size(name), 100);
        cache.cleanupSharedMemory();
        EXPECT_EQ(segment_size(name), 100);
    }
    {
        // Destruction without a set-up must leave the segment too.
        FeatureCache other(shm_config(name));  // destroyed without a set-up
    }
    EXPECT_EQ(segment_size(name), 100);
    char back[sizeof(canary)] = {};
    ASSERT_EQ(pread(fd, back, sizeof(back), 0), static_cast<ssize_t>(sizeof(back)));
    // The first bytes were not overwritten.
    EXPECT_EQ(std::memcmp(back, canary, sizeof(canary)), 0);
    close(fd);
    // The segment belongs to the test, so the test removes it.
    shm_unlink(("/" + name).c_str());
}

TEST(CacheSharedMemory, InvalidOrOverflowingRequestsCreateNothing) {
    const std::string name = unique_name("bad");
    struct Case {
        std::string shm_name;
        std::uint64_t max_entries;
        bool enabled;
    };
    // Rejected inputs: an empty name, a bare slash, an embedded slash, an overlong name, entry
    // counts whose × 64 size wraps or overflows, and a disabled segment.
    const std::vector<Case> cases = {
        {"", 10, true},
        {"/", 10, true},
        {name + "/x", 10, true},
        {std::string(300, 'k'), 10, true},
        {name, std::numeric_limits<std::uint64_t>::max() / 64 + 1, true},  // size wraps
        {name, std::numeric_limits<std::uint64_t>::max(), true},
        {name, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shm_name.substr(0, 40) + " " + std::to_string(c.max_entries));
        FeatureCache::CacheConfig cfg = shm_config(c.shm_name, c.max_entries);
        cfg.enable_shared_memory = c.enabled;
        FeatureCache cache(cfg);
        cache.initializeSharedMemory();
        // Checks every path that a wrong creation could leave, including a 255-character prefix of
        // the long name.
        EXPECT_EQ(segment_size(name), -1);
        EXPECT_EQ(segment_size(name + "/x"), -1);
        EXPECT_EQ(segment_size(std::string(255, 'k')), -1);
    }
}

}  // namespace
