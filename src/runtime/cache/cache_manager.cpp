/*
 * Implements the process-wide registry as a map of shared handles guarded by one shared_mutex.
 * Registration and cleanup take it exclusively, while lookup and name listing take it shared.
 * Lookups return a copy of the shared_ptr, so a caller keeps a cache alive even after it is
 * replaced or its name is overwritten.
 */
#include "runtime/cache/cache_manager.hpp"

#include <mutex>
#include <utility>

namespace kelvo::cache {

CacheManager& CacheManager::instance() {
    // A function-local static is initialised exactly once, even under concurrent first calls, by
    // the language's rules.
    static CacheManager manager;
    return manager;
}

void CacheManager::registerCache(const std::string& name, std::shared_ptr<FeatureCache> cache) {
    std::shared_ptr<FeatureCache> replaced;  // released after the lock
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto& slot = caches_[name];
    // If the manager held the last reference to the old cache, its destructor, which unmaps and
    // unlinks shared memory, runs after the unlock instead of under the exclusive lock.
    replaced = std::exchange(slot, std::move(cache));
    lock.unlock();
}

std::shared_ptr<FeatureCache> CacheManager::getCache(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto it = caches_.find(name);
    return it == caches_.end() ? nullptr : it->second;
}

std::vector<std::string> CacheManager::getCacheNames() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::vector<std::string> names;
    names.reserve(caches_.size());
    for (const auto& [name, cache] : caches_) names.push_back(name);
    return names;
}

void CacheManager::cleanupAllCaches() {
    // Held exclusively while each clearAll takes that cache's shard locks, which follows the
    // manager-before-cache order.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (auto& [name, cache] : caches_)
        if (cache) cache->clearAll();
}

}  // namespace kelvo::cache
