"""kelvo_addons.cache memory: reads create no stores, and a store grows with its puts.

Measured in a fresh interpreter so that other tests' allocations do not count."""

import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import kelvo_addons

    def rss_kb():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

    c = kelvo_addons.cache.FeatureCache(kelvo_addons.cache.CacheConfig())  # 100000 slots per symbol
    base = rss_kb()
    for s in range(2000):
        c.get_feature(s, 0)
        c.get_latest_feature(s)
    reads = rss_kb() - base
    v = [0.5] * 128
    base = rss_kb()
    for s in range(2000):
        c.put_feature(s, 1, v)
    puts = rss_kb() - base
    assert c.get_stats().total_entries == 2000
    print(reads, puts)
    """
)


def test_reads_and_single_puts_stay_small():
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    reads_kb, puts_kb = map(int, out.stdout.split())
    # With 6.4 MB reserved per touched symbol these would be about 12.8 GB.
    assert reads_kb < 8 * 1024
    # 2000 vectors of 512 bytes plus one slot, a store and a map node each.
    assert puts_kb < 8 * 1024
