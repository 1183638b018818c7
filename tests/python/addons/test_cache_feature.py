"""kelvo_addons.cache: FeatureCache, its records, RingBuffer and CacheManager from Python."""

import time

import pytest

import kelvo_addons

cache = kelvo_addons.cache
INT = "typing.SupportsInt | typing.SupportsIndex"
FC = "self: kelvo_addons.cache.FeatureCache"


def make_cache(max_entries=100, ttl_ns=10):
    cfg = cache.CacheConfig()
    cfg.max_entries = max_entries
    cfg.ttl_ns = ttl_ns
    return cache.FeatureCache(cfg)


def stats_tuple(c):
    s = c.get_stats() if isinstance(c, cache.FeatureCache) else c
    return (s.total_entries, s.memory_usage_bytes, s.hit_rate, s.miss_rate, s.evictions, s.accesses)


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (cache.FeatureCache.__init__, f"__init__({FC}, config: kelvo_addons.cache.CacheConfig) -> None", None),
        (
            cache.FeatureCache.put_feature,
            f"put_feature({FC}, symbol_id: {INT}, timestamp_ns: {INT}, features: "
            "collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> bool",
            "Store a feature vector for a symbol at a timestamp",
        ),
        (
            cache.FeatureCache.get_feature,
            f"get_feature({FC}, symbol_id: {INT}, timestamp_ns: {INT}) -> tuple[bool, list[float]]",
            "Retrieve a feature vector; returns (found, features)",
        ),
        (
            cache.FeatureCache.get_latest_feature,
            f"get_latest_feature({FC}, symbol_id: {INT}) -> tuple[bool, list[float], int]",
            "Retrieve the latest feature for a symbol; returns (found, features, timestamp_ns)",
        ),
        (
            cache.FeatureCache.get_features_batch,
            f"get_features_batch({FC}, symbol_ids: collections.abc.Sequence[{INT}], timestamps: "
            f"collections.abc.Sequence[{INT}]) -> tuple[list[bool], list[list[float]]]",
            "Retrieve multiple feature vectors",
        ),
        (
            cache.FeatureCache.evict_lru,
            f"evict_lru({FC}, target_size: {INT}) -> None",
            "Evict LRU entries down to target_size",
        ),
        (cache.FeatureCache.get_stats, f"get_stats({FC}) -> kelvo_addons.cache.CacheStats", "Get cache statistics"),
        (
            cache.RingBuffer.__init__,
            f"__init__(self: kelvo_addons.cache.RingBuffer, capacity: {INT}) -> None",
            "Create a ring buffer with the given capacity",
        ),
        (
            cache.RingBuffer.push,
            "push(self: kelvo_addons.cache.RingBuffer, entry: kelvo_addons.cache.FeatureEntry) -> bool",
            "Push an entry; returns False if full",
        ),
        (
            cache.CacheManager.instance,
            "instance() -> kelvo_addons.cache.CacheManager",
            "Get the global CacheManager singleton",
        ),
        (
            cache.CacheManager.get_cache_names,
            "get_cache_names(self: kelvo_addons.cache.CacheManager) -> list[str]",
            "Get names of all registered caches",
        ),
    ],
)
def test_signatures_and_docstrings(obj, signature, doc):
    assert obj.__doc__ == (f"{signature}\n" if doc is None else f"{signature}\n\n{doc}\n")


def test_records():
    cfg = cache.CacheConfig()
    assert (
        cfg.max_entries,
        cfg.feature_dim,
        cfg.ttl_ns,
        cfg.eviction_threshold,
        cfg.enable_lru,
        cfg.enable_shared_memory,
        cfg.shm_name,
    ) == (100000, 128, 60000000000, 0.800000011920929, True, True, "kelvo_cache")
    e = cache.FeatureEntry()
    assert (e.timestamp_ns, e.symbol_id, e.features, e.access_count, e.is_valid) == (0, 0, [], 0, False)
    with pytest.raises(AttributeError):
        e.timestamp_ns = 5
    assert stats_tuple(cache.CacheStats()) == (0, 0, 0.0, 0.0, 0, 0)
    with pytest.raises(AttributeError):
        cache.CacheStats().hit_rate = 1.0
    assert [n for n in dir(cache) if not n.startswith("__")] == sorted(
        ["CacheConfig", "FeatureEntry", "CacheStats", "FeatureCache", "RingBuffer", "CacheManager"]
    )


def test_config_is_copied_at_construction():
    cfg = cache.CacheConfig()
    cfg.max_entries = 3
    cfg.ttl_ns = 1
    c = cache.FeatureCache(cfg)
    cfg.max_entries = 10
    for t in (1, 2, 3, 4):
        c.put_feature(1, t * 1000, [float(t)])
    assert c.get_feature(1, 1000) == (False, [])
    assert c.get_feature(1, 4000) == (True, [4.0])
    assert c.get_stats().total_entries == 3


def test_part_examples():
    c = make_cache(ttl_ns=60_000_000_000)
    assert c.get_feature(1, 0) == (False, [])
    s = c.get_stats()
    assert (s.accesses, s.miss_rate, s.total_entries) == (1, 1.0, 0)
    assert c.put_feature(1, 1000, [0.5, 1.5]) is True
    assert c.get_feature(1, 1000) == (True, [0.5, 1.5])
    assert c.get_latest_feature(1) == (True, [0.5, 1.5], 1000)
    assert c.get_latest_feature(2) == (False, [], 0)
    assert c.get_features_batch([1, 2], [1000, 1000]) == ([True, False], [[0.5, 1.5], []])
    c.put_feature(3, 1000, [0.1])
    assert c.get_feature(3, 1000) == (True, [0.10000000149011612])
    assert c.get_feature(symbol_id=3, timestamp_ns=1000)[0]


def test_latest_feature_at_zero_and_negative_timestamps():
    c = make_cache()
    c.put_feature(4, 0, [0.0])
    c.put_feature(4, -5, [-5.0])
    assert c.get_latest_feature(4) == (True, [0.0], 0)


def test_expiry_uses_the_steady_clock():
    c = make_cache(ttl_ns=1_000_000_000)
    now = time.monotonic_ns()
    c.put_feature(1, now, [1.0])
    c.put_feature(1, now - 2_000_000_000, [2.0])
    c.put_feature(2, time.time_ns(), [3.0])  # a wall-clock stamp
    c.evict_expired()
    s = c.get_stats()
    assert (s.total_entries, s.evictions) == (1, 2)
    assert c.get_latest_feature(1) == (True, [1.0], now)
    assert c.get_latest_feature(2) == (False, [], 0)


def test_refill_after_eviction_overwrites_the_oldest():
    c = make_cache(max_entries=3, ttl_ns=1)
    for t in (1, 2, 3, 4):
        c.put_feature(9, t, [float(t)])
    c.evict_lru(2)
    for t in (5, 6, 7):
        c.put_feature(9, t, [float(t)])
    found, _ = c.get_features_batch([9] * 7, list(range(1, 8)))
    assert found == [False] * 4 + [True] * 3


def test_clears_and_statistics():
    c = make_cache(max_entries=4, ttl_ns=100)
    for t in (10, 20, 30):
        c.put_feature(1, t, [1.0])
    for _ in range(3):
        c.get_feature(1, 10)
    c.get_feature(2, 10)
    assert stats_tuple(c) == (3, 192, 0.75, 0.25, 0, 4)
    c.evict_lru(1)
    assert c.get_latest_feature(1) == (True, [1.0], 30)  # the last put survives
    c.evict_lru(5)
    c.clear_symbol(1)
    c.clear_symbol(12345)
    assert c.get_stats().evictions == 2
    c.put_feature(1, 40, [4.0])
    c.reset_stats()
    assert stats_tuple(c) == (1, 64, 0.0, 0.0, 0, 0)
    c.get_feature(1, 40)
    c.clear_all()
    assert stats_tuple(c) == (0, 0, 0.0, 0.0, 0, 0)


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.put_features_batch([1, 2], [10], [[1.0], [2.0]]),
        lambda c: c.put_features_batch([1, 2], [10, 20], [[1.0]]),
        lambda c: c.get_features_batch([1, 2], [10]),
    ],
)
def test_short_batch_lists_are_refused_before_anything_happens(call):
    c = make_cache()
    with pytest.raises(ValueError, match="must be at least as long as symbol_ids"):
        call(c)
    assert stats_tuple(c) == (0, 0, 0.0, 0.0, 0, 0)


def test_longer_batch_lists_ignore_the_extra_elements():
    c = make_cache()
    c.put_features_batch([1], [10, 20], [[1.0], [2.0]])
    assert c.get_features_batch([1], [10, 99]) == ([True], [[1.0]])
    assert c.get_stats().total_entries == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.evict_lru(-1),
        lambda c: c.evict_lru(2**64),
        lambda c: c.put_feature(2**63, 0, [1.0]),
        lambda c: c.get_feature(1, -(2**63) - 1),
        lambda c: c.get_feature(1.0, 0),
        lambda c: c.put_feature(1, 0, "abc"),
        lambda c: c.put_feature(1, 0, None),
        lambda c: c.clear_symbol(None),
        lambda c: cache.FeatureCache(None),
        lambda c: cache.RingBuffer(-1),
        lambda c: cache.RingBuffer(4).push(None),
        lambda c: cache.CacheManager(),
    ],
)
def test_conversions_reject(call):
    with pytest.raises(TypeError):
        call(make_cache())


def test_extreme_int64_values_work():
    c = make_cache(ttl_ns=2**63 - 1)
    c.put_feature(-(2**63), -(2**63), [1.0])
    assert c.get_feature(-(2**63), 2**63 - 1) == (False, [])
    assert c.get_feature(-(2**63), -2) == (True, [1.0])


def test_zero_max_entries_is_refused():
    cfg = cache.CacheConfig()
    cfg.max_entries = 0
    with pytest.raises(ValueError, match="max_entries must be at least 1"):
        cache.FeatureCache(cfg)


def test_ring_buffer():
    rb = cache.RingBuffer(1)
    assert rb.push(cache.FeatureEntry()) is True
    assert rb.push(cache.FeatureEntry()) is False
    assert (rb.size(), rb.capacity(), rb.full(), rb.empty()) == (1, 1, True, False)
    rb.clear()
    assert rb.empty()
    zero = cache.RingBuffer(0)
    assert zero.empty() and zero.full() and zero.push(cache.FeatureEntry()) is False
    big = cache.RingBuffer(2 * 10**8)  # slots come with the pushes
    assert big.capacity() == 2 * 10**8 and big.push(cache.FeatureEntry())
    with pytest.raises(ValueError):
        cache.RingBuffer(2**64 - 1)


def test_manager():
    with pytest.raises(TypeError, match=r"kelvo_addons\.cache\.CacheManager: No constructor defined!$"):
        cache.CacheManager()
    m = cache.CacheManager.instance()
    assert cache.CacheManager.instance() is m
    assert m.get_cache("py-never-registered") is None
    c1, c2 = make_cache(), make_cache()
    m.register_cache("py-same", c1)
    m.register_cache("py-same", c2)
    assert m.get_cache("py-same") is c2
    assert m.get_cache_names().count("py-same") == 1
    m.register_cache("py-none", None)
    assert m.get_cache("py-none") is None
    assert "py-none" in m.get_cache_names()
    # A registered cache outlives its Python object.
    c3 = make_cache()
    c3.put_feature(1, 5, [2.5])
    m.register_cache("py-kept", c3)
    del c3
    assert m.get_cache("py-kept").get_feature(1, 5) == (True, [2.5])
    c2.put_feature(1, 1, [1.0])
    m.cleanup_all_caches()
    assert m.get_cache("py-kept").get_stats().total_entries == 0
    assert c2.get_stats().total_entries == 0
    assert {"py-same", "py-none", "py-kept"} <= set(m.get_cache_names())
