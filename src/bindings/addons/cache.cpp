// kelvo_addons.cache: the feature cache, its records, the ring buffer and
// the process-wide cache manager.  Feature values cross as 32-bit floats.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"
#include "runtime/cache/cache_manager.hpp"
#include "runtime/cache/feature_cache.hpp"
#include "runtime/cache/ring_buffer.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

// Registers the configuration and record types before the classes whose methods take or return
// them, so generated signatures name the Python classes.
void register_cache(py::module_& m) {
    using kelvo::cache::CacheManager;
    using kelvo::cache::FeatureCache;
    using kelvo::cache::RingBuffer;
    using Config = FeatureCache::CacheConfig;
    using Entry = FeatureCache::FeatureEntry;
    using Stats = FeatureCache::CacheStats;
    using Ids = std::vector<std::int64_t>;

    // Each field is a plain read-write attribute; FeatureCache's constructor takes the whole
    // record by const reference.
    py::class_<Config>(m, "CacheConfig")
        .def(py::init<>())
        .def_readwrite("max_entries", &Config::max_entries)
        .def_readwrite("feature_dim", &Config::feature_dim)
        .def_readwrite("ttl_ns", &Config::ttl_ns)
        .def_readwrite("eviction_threshold", &Config::eviction_threshold)
        .def_readwrite("enable_lru", &Config::enable_lru)
        .def_readwrite("enable_shared_memory", &Config::enable_shared_memory)
        .def_readwrite("shm_name", &Config::shm_name);

    // Python can build an empty FeatureEntry but can't assign its fields, which are exposed
    // read-only.
    py::class_<Entry>(m, "FeatureEntry")
        .def(py::init<>())
        .def_readonly("timestamp_ns", &Entry::timestamp_ns)
        .def_readonly("symbol_id", &Entry::symbol_id)
        .def_readonly("features", &Entry::features)
        .def_readonly("access_count", &Entry::access_count)
        .def_readonly("is_valid", &Entry::is_valid);

    // Read-only statistics record, as returned by get_stats.
    py::class_<Stats>(m, "CacheStats")
        .def(py::init<>())
        .def_readonly("total_entries", &Stats::total_entries)
        .def_readonly("memory_usage_bytes", &Stats::memory_usage_bytes)
        .def_readonly("hit_rate", &Stats::hit_rate)
        .def_readonly("miss_rate", &Stats::miss_rate)
        .def_readonly("evictions", &Stats::evictions)
        .def_readonly("accesses", &Stats::accesses);

    // The shared_ptr holder lets the same FeatureCache object cross as a std::shared_ptr. Passing
    // None for config raises TypeError instead of reaching the constructor.
    py::class_<FeatureCache, std::shared_ptr<FeatureCache>>(m, "FeatureCache")
        .def(py::init<const Config&>(), py::arg("config").none(false))
        .def("put_feature", &FeatureCache::putFeature, py::arg("symbol_id"), py::arg("timestamp_ns"),
             py::arg("features"), "Store a feature vector for a symbol at a timestamp")
        .def(
            "get_feature",
            [](FeatureCache& c, std::int64_t symbol_id, std::int64_t timestamp_ns) {
                // getFeature fills an out-parameter; the wrapper turns it into a (found, features)
                // tuple. features starts empty and is returned whatever found is.
                std::vector<float> features;
                const bool found = c.getFeature(symbol_id, timestamp_ns, features);
                return std::make_tuple(found, std::move(features));
            },
            py::arg("symbol_id"), py::arg("timestamp_ns"), "Retrieve a feature vector; returns (found, features)")
        .def(
            "get_latest_feature",
            [](FeatureCache& c, std::int64_t symbol_id) {
                std::vector<float> features;
                // Starts at 0, so if getLatestFeature leaves it unwritten, Python receives 0 in
                // the third slot.
                std::int64_t timestamp_ns = 0;
                const bool found = c.getLatestFeature(symbol_id, features, timestamp_ns);
                // Tuple order is (found, features, timestamp_ns); callers unpack it by position.
                return std::make_tuple(found, std::move(features), timestamp_ns);
            },
            py::arg("symbol_id"), "Retrieve the latest feature for a symbol; returns (found, features, timestamp_ns)")
        .def("put_features_batch", &FeatureCache::putFeaturesBatch, py::arg("symbol_ids"), py::arg("timestamps"),
             py::arg("features"), "Store multiple feature vectors")
        .def(
            "get_features_batch",
            [](FeatureCache& c, const Ids& symbol_ids, const Ids& timestamps) {
                std::vector<std::vector<float>> features;
                // std::vector<bool> converts to a list of Python bools, one per entry that
                // getFeaturesBatch writes.
                std::vector<bool> found;
                c.getFeaturesBatch(symbol_ids, timestamps, features, found);
                // The found list comes first, matching the (found, features) order of the
                // single-item get_feature.
                return std::make_tuple(std::move(found), std::move(features));
            },
            py::arg("symbol_ids"), py::arg("timestamps"), "Retrieve multiple feature vectors")
        .def("evict_expired", &FeatureCache::evictExpired, "Evict expired entries")
        .def("evict_lru", &FeatureCache::evictLru, py::arg("target_size"), "Evict LRU entries down to target_size")
        .def("clear_symbol", &FeatureCache::clearSymbol, py::arg("symbol_id"), "Clear all entries for a symbol")
        .def("clear_all", &FeatureCache::clearAll, "Clear all cached entries")
        .def("get_stats", &FeatureCache::getStats, "Get cache statistics")
        .def("reset_stats", &FeatureCache::resetStats, "Reset cache statistics");

    // Capacity is unsigned 64-bit, so a negative value fails to convert; push refuses None with
    // TypeError.
    py::class_<RingBuffer>(m, "RingBuffer")
        .def(py::init<std::uint64_t>(), py::arg("capacity"), "Create a ring buffer with the given capacity")
        .def("push", &RingBuffer::push, py::arg("entry").none(false), "Push an entry; returns False if full")
        .def("size", &RingBuffer::size, "Current number of entries")
        .def("capacity", &RingBuffer::capacity, "Maximum capacity")
        .def("empty", &RingBuffer::empty, "Check if empty")
        .def("full", &RingBuffer::full, "Check if full")
        .def("clear", &RingBuffer::clear, "Clear all entries");

    // No constructor is bound, so instance() is the only way in. The reference policy and the
    // nodelete holder mean Python never owns or deletes the singleton.
    py::class_<CacheManager, std::unique_ptr<CacheManager, py::nodelete>>(m, "CacheManager")
        .def_static("instance", &CacheManager::instance, py::return_value_policy::reference,
                    "Get the global CacheManager singleton")
        .def("register_cache", &CacheManager::registerCache, py::arg("name"), py::arg("cache"),
             "Register a named cache")
        .def("get_cache", &CacheManager::getCache, py::arg("name"), "Get a registered cache by name")
        .def("cleanup_all_caches", &CacheManager::cleanupAllCaches, "Clear all registered caches")
        .def("get_cache_names", &CacheManager::getCacheNames, "Get names of all registered caches");
}

}  // namespace kelvo::bindings::addons
