#pragma once
// Process-wide registry of named feature caches, held by shared ownership.
// Lock order: the manager's lock before a cache's own lock.
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/cache/feature_cache.hpp"

namespace kelvo::cache {

class CacheManager {
public:
    /// The one manager, built on first use.
    static CacheManager& instance();

    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    /// Stores `cache` under `name`, replacing an earlier entry; an empty
    /// handle is registered as such.
    void registerCache(const std::string& name, std::shared_ptr<FeatureCache> cache);
    /// The handle registered under `name`; empty when none is.
    std::shared_ptr<FeatureCache> getCache(const std::string& name) const;
    /// Every registered name once, in the map's (hash) order.
    std::vector<std::string> getCacheNames() const;
    /// `clearAll` on every registered cache (empty handles skipped); the
    /// names stay registered.
    void cleanupAllCaches();

private:
    CacheManager() = default;
    ~CacheManager() = default;

    std::unordered_map<std::string, std::shared_ptr<FeatureCache>> caches_;
    mutable std::shared_mutex mutex_;
};

}  // namespace kelvo::cache
