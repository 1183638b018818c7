"""kelvo_addons.memory: counters, the page pool, pools and allocators.

Cases that need a fresh process (the page pool's first pages, the 268 MB size
class allocator, forged capsules) run in a child interpreter."""

import subprocess
import sys
import textwrap

import pytest

from kelvo_addons import memory


def run_child(code, timeout=60):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_registration_order_and_enum():
    public = [n for n in vars(memory) if not n.startswith("_")]
    classes = ["SizeClass", "GlobalPagePool", "RawArrayPool", "NumaAwareAllocator", "SizeClassAllocator"]
    assert [n for n in public if n in classes] == classes
    functions = [
        "get_global_allocation_count",
        "get_global_deallocation_count",
        "get_global_current_bytes",
        "get_global_peak_bytes",
        "track_alloc_event",
        "track_free_event",
        "reset_global_memory_stats",
        "get_slab_allocator_diagnostic_count",
        "estimate_memory_overhead",
    ]
    assert [n for n in public if n in functions] == functions
    members = list(memory.SizeClass.__members__)
    assert members[0] == "TINY16" and members[-1] == "HUGE262144" and len(members) == 15
    assert memory.TINY16.value == 16 and int(memory.TINY16) == 16
    assert 524288 not in [m.value for m in memory.SizeClass.__members__.values()]
    for cls in (memory.GlobalPagePool, memory.RawArrayPool, memory.NumaAwareAllocator, memory.SizeClassAllocator):
        assert not cls.__doc__


def test_counters_and_estimate():
    memory.reset_global_memory_stats()
    memory.track_alloc_event(10)
    memory.track_free_event(20)  # more freed than counted: 0, not 2**64 - 10
    assert memory.get_global_current_bytes() == 0
    memory.track_alloc_event(5)
    assert memory.get_global_current_bytes() == 5
    memory.track_alloc_event(2**64 - 1)  # saturates instead of wrapping to 4
    assert memory.get_global_current_bytes() == memory.get_global_peak_bytes() == 2**64 - 1
    memory.track_free_event(2**64 - 1)
    assert memory.get_global_current_bytes() == 0
    assert memory.get_slab_allocator_diagnostic_count() == memory.get_global_allocation_count() == 3
    assert memory.get_global_deallocation_count() == 2
    memory.reset_global_memory_stats()
    with pytest.raises(TypeError):
        memory.track_alloc_event(-1)
    with pytest.raises(TypeError):
        memory.track_alloc_event(2**64)
    assert memory.estimate_memory_overhead(1000, 24) == 32768
    assert memory.estimate_memory_overhead(10, 8, 0) == 0
    assert memory.estimate_memory_overhead(object_count=1, object_size=0, slab_capacity=256) == 2048


@pytest.mark.parametrize(
    "count, size, capacity",
    [
        (2**63, 2, 256),
        (2**64 - 1, 8, 1),
        (2**64 - 1, 2**64 - 1, 1),
        (1, 2**64 - 8, 1),
        (1, 2**64 - 9, 1),
        (2**64 - 1, 0, 2**64 - 1),
        (2**32, 8, 2**20),
        (2**59 - 1, 24, 16),
        (1000, 24, 256),
        (0, 2**64 - 1, 7),
    ],
)
def test_estimate_saturates_instead_of_wrapping(count, size, capacity):
    exact = -(-count // capacity) * capacity * (size + 8)  # Python ints do not overflow
    assert memory.estimate_memory_overhead(count, size, capacity) == min(exact, 2**64 - 1)


def test_page_pool_in_a_fresh_process():
    run_child("""
        from kelvo_addons import memory
        pool = memory.GlobalPagePool.instance()
        assert memory.GlobalPagePool.instance() is pool
        assert pool.page_size == 2097152
        assert (pool.pages_allocated(), pool.hugetlb_pages_allocated()) == (0, 0)
        a = pool.allocate_page()               # the constructor's page
        assert (pool.pages_allocated(), pool.hugetlb_pages_allocated()) == (1, 0)
        b = pool.allocate_page()               # a new mapping
        assert (pool.pages_allocated(), pool.hugetlb_pages_allocated()) == (2, 1)
        pool.deallocate_page(a)
        pool.deallocate_page(b)
        assert pool.pages_allocated() == 0
        pool.deallocate_page(None)
        assert pool.pages_allocated() == 0
        try:
            memory.GlobalPagePool()
        except TypeError:
            pass
        else:
            raise AssertionError("GlobalPagePool() must not construct")
        p = memory.RawArrayPool(use_hugepages=True)   # one 2 MiB page from the pool
        assert pool.pages_allocated() == 1
        del p
        assert pool.pages_allocated() == 0
    """)


def test_raw_array_pool_examples():
    pool = memory.RawArrayPool()
    assert (pool.total_allocated, pool.peak_utilization) == (0, 0)
    p = pool.allocate(1)
    assert (pool.total_allocated, pool.peak_utilization) == (64, 64)
    pool.deallocate(p, 1)
    assert (pool.total_allocated, pool.peak_utilization) == (0, 64)  # symmetric with allocate
    pool.allocate(100)
    pool.reset()
    assert pool.total_allocated == 0 and pool.peak_utilization == 128
    pool.deallocate(None, 64)  # None changes nothing
    assert pool.total_allocated == 0
    assert memory.RawArrayPool(0).allocate(2**64 - 1) is None
    with pytest.raises(MemoryError):
        memory.RawArrayPool(2**64 - 10)
    with pytest.raises(AttributeError):
        pool.total_allocated = 5
    with pytest.raises(TypeError):
        pool.allocate(-1)
    with pytest.raises(TypeError):
        pool.deallocate([1], 1)


def test_raw_array_pool_refuses_a_size_that_does_not_fit_its_block():
    pool = memory.RawArrayPool(1024)
    a = pool.allocate(64)
    for size in (1000, 65, 2**64 - 1):
        with pytest.raises(ValueError, match="does not match a block handed out at ptr"):
            pool.deallocate(a, size)
        assert pool.total_allocated == 64  # unchanged, never 2**64 - 960
    b = pool.allocate(100)
    with pytest.raises(ValueError):
        pool.deallocate(b, 129)
    pool.deallocate(b, 128)
    pool.deallocate(a, 64)  # the refusals left the capsule returnable
    assert (pool.total_allocated, pool.peak_utilization) == (0, 192)
    with pytest.raises(ValueError, match="already returned"):
        pool.deallocate(a, 64)
    assert pool.total_allocated == 0


def test_numa_allocator():
    alloc = memory.NumaAwareAllocator()
    assert alloc.preferred_node == -1
    alloc.preferred_node = 3
    assert alloc.preferred_node == 3
    before = memory.get_global_current_bytes()
    p = alloc.allocate(100)  # alignment 64
    assert memory.get_global_current_bytes() - before == 172
    alloc.deallocate(p, 100)
    assert memory.get_global_current_bytes() == before  # 172 both ways
    for bad in (0, 3, 24):
        assert alloc.allocate(100, bad) is None
    alloc.deallocate(None, 100)
    assert memory.get_global_current_bytes() == before


def test_size_class_allocator_in_a_child():
    out = run_child("""
        from kelvo_addons import memory
        memory.reset_global_memory_stats()
        try:
            alloc = memory.SizeClassAllocator()
        except MemoryError:
            print("skip: the 268 MB reservation was refused (strict overcommit)")
            raise SystemExit(0)
        assert memory.get_global_allocation_count() == 16
        assert memory.get_global_current_bytes() == 268431360
        assert alloc.total_allocated() == 0
        assert alloc.get_size_class(17) == 32 and alloc.get_size_class(0) == 16
        assert alloc.get_size_class(524288) == 524288 and alloc.get_size_class(524289) == 0
        p = alloc.allocate(17)
        assert alloc.total_allocated() == 64
        big = alloc.allocate(600000)
        assert big is not None and alloc.total_allocated() == 64
        alloc.deallocate(big, 600000)
        q = alloc.allocate(600)  # 640 bytes in the class of 1024
        try:
            alloc.deallocate(q, 1024)  # same class, but past the block: the pool refuses
        except ValueError:
            pass
        else:
            raise AssertionError("a size past the block was accepted")
        assert alloc.total_allocated() == 64 + 640
        alloc.deallocate(q, 600)
        alloc.deallocate(p, 17)
        assert alloc.total_allocated() == 0
        del alloc
        assert memory.get_global_current_bytes() == 0
        assert memory.get_global_deallocation_count() == 16
    """)
    if out.startswith("skip:"):
        pytest.skip(out.strip())


def test_capsule_fault_table_in_a_child():
    run_child("""
        import ctypes, gc
        from kelvo_addons import memory

        def refused(call):
            before = (memory.get_global_current_bytes(), memory.get_global_deallocation_count())
            try:
                call()
            except ValueError:
                pass
            else:
                raise AssertionError("accepted a capsule it must refuse")
            assert (memory.get_global_current_bytes(), memory.get_global_deallocation_count()) == before

        make = ctypes.pythonapi.PyCapsule_New
        make.restype = ctypes.py_object
        make.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        victim = ctypes.create_string_buffer(b"untouched", 64)
        foreign = make(ctypes.addressof(victim), None, None)
        forged = make(ctypes.addressof(victim), b"kelvo_addons.memory.address", None)

        pool_a, pool_b = memory.RawArrayPool(4096), memory.RawArrayPool(4096)
        numa = memory.NumaAwareAllocator()
        pages = memory.GlobalPagePool.instance()
        block = pool_a.allocate(64)
        nblock = numa.allocate(100)
        page = pages.allocate_page()

        for obj in (foreign, forged):                      # foreign and forged capsules
            refused(lambda: pool_a.deallocate(obj, 64))
            refused(lambda: numa.deallocate(obj, 64))
            refused(lambda: pages.deallocate_page(obj))
        refused(lambda: pool_b.deallocate(block, 64))      # another issuer
        refused(lambda: numa.deallocate(page, 64))         # a page to an allocator
        refused(lambda: pages.deallocate_page(nblock))     # a block to the page pool
        numa.deallocate(nblock, 100)
        refused(lambda: numa.deallocate(nblock, 100))      # double return
        pages.deallocate_page(page)
        n = pages.pages_allocated()
        refused(lambda: pages.deallocate_page(page))
        assert pages.pages_allocated() == n
        pool_a.reset()
        refused(lambda: pool_a.deallocate(block, 64))      # stale after reset
        other = memory.NumaAwareAllocator()
        orphan = other.allocate(32)
        del other
        gc.collect()
        refused(lambda: numa.deallocate(orphan, 32))       # its issuer is gone
        assert victim.value == b"untouched"

        # allocate(0) shares its address with the next block: both return once.
        z = pool_b.allocate(0)
        y = pool_b.allocate(64)
        pool_b.deallocate(z, 0)
        pool_b.deallocate(y, 64)
        refused(lambda: pool_b.deallocate(y, 64))
        # Valid round trips keep working.
        for _ in range(3):
            q = pages.allocate_page()
            pages.deallocate_page(q)
        print("ok")
    """)
