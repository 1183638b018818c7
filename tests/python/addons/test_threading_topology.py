"""kelvo_addons.threading: the CpuTopology record, its queries and the functions' faces."""

import os

import pytest

import kelvo_addons

threading_mod = kelvo_addons.threading
CpuTopology = threading_mod.CpuTopology

INT = "typing.SupportsInt | typing.SupportsIndex"
SELF = "self: kelvo_addons.threading.CpuTopology"


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (
            CpuTopology.package_of,
            f"package_of({SELF}, cpu_id: {INT}) -> int",
            "Return the package (socket) ID for a logical CPU",
        ),
        (
            CpuTopology.numa_node_of,
            f"numa_node_of({SELF}, cpu_id: {INT}) -> int",
            "Return the NUMA node for a logical CPU",
        ),
        (CpuTopology.core_of, f"core_of({SELF}, cpu_id: {INT}) -> int", "Return the physical core for a logical CPU"),
        (
            CpuTopology.same_core_as,
            f"same_core_as({SELF}, a: {INT}, b: {INT}) -> bool",
            "Return True if two logical CPUs share a physical core",
        ),
        (
            CpuTopology.same_numa_as,
            f"same_numa_as({SELF}, a: {INT}, b: {INT}) -> bool",
            "Return True if two logical CPUs share a NUMA node",
        ),
        (
            threading_mod.detect_cpu_topology,
            "detect_cpu_topology() -> kelvo_addons.threading.CpuTopology",
            "Detect the system CPU topology",
        ),
        (
            threading_mod.pin_current_thread_to_core,
            f"pin_current_thread_to_core(cpu_id: {INT}) -> None",
            "Pin the calling thread to a specific CPU core",
        ),
        (
            threading_mod.pin_current_thread_to_package,
            f"pin_current_thread_to_package(package_id: {INT}) -> None",
            "Pin the calling thread to a specific CPU package/socket",
        ),
        (
            threading_mod.pin_current_thread_to_numa_node,
            f"pin_current_thread_to_numa_node(numa_node: {INT}) -> None",
            "Pin the calling thread to a specific NUMA node",
        ),
        (threading_mod.get_current_cpu, "get_current_cpu() -> int", "Return the logical CPU ID of the calling thread"),
        (
            threading_mod.get_current_numa_node,
            "get_current_numa_node() -> int",
            "Return the NUMA node of the calling thread",
        ),
    ],
)
def test_signatures_and_docstrings(obj, signature, doc):
    assert obj.__doc__ == f"{signature}\n\n{doc}\n"


def test_submodule_surface():
    assert threading_mod.__doc__ == "CPU topology detection and thread-pinning utilities"
    public = {name for name in dir(threading_mod) if not name.startswith("__")}
    assert public == {
        "CpuTopology",
        "detect_cpu_topology",
        "pin_current_thread_to_core",
        "pin_current_thread_to_package",
        "pin_current_thread_to_numa_node",
        "get_current_cpu",
        "get_current_numa_node",
    }
    assert CpuTopology.__doc__ is None


def test_new_record_and_out_of_range_queries():
    t = CpuTopology()
    assert repr(t) == "CpuTopology(packages=0, cores=0, threads=0, numa_nodes=1)"
    assert (t.num_packages, t.num_cores, t.num_threads, t.numa_nodes) == (0, 0, 0, 1)
    assert t.core_of(5) == 5
    assert t.core_of(-3) == -3
    assert t.numa_node_of(5) == 0
    assert t.package_of(5) == 0
    assert t.same_core_as(3, 3) is True
    assert t.same_core_as(3, 4) is False
    assert t.same_numa_as(3, 4) is True
    assert t.same_core_as(b=1, a=0) == t.same_core_as(0, 1)
    assert t.core_of(cpu_id=2**31 - 1) == 2**31 - 1
    assert t.core_of(-(2**31)) == -(2**31)


@pytest.mark.parametrize("bad", [2**31, -(2**31) - 1, 1.0, "1", None])
def test_int32_conversion_rejects(bad):
    t = CpuTopology()
    for method in (
        t.numa_node_of,
        t.core_of,
        t.package_of,
        threading_mod.pin_current_thread_to_core,
        threading_mod.pin_current_thread_to_package,
        threading_mod.pin_current_thread_to_numa_node,
    ):
        with pytest.raises(TypeError):
            method(bad)
    with pytest.raises(TypeError):
        t.same_core_as(0, bad)


def test_counts_are_read_only_and_no_new_attributes():
    t = CpuTopology()
    for name in ("num_packages", "num_cores", "num_threads", "numa_nodes"):
        with pytest.raises(AttributeError):
            setattr(t, name, 3)
        assert not CpuTopology.__dict__[name].__doc__
    with pytest.raises(AttributeError):
        t.extra = 1


def test_detected_topology_follows_the_processor_count():
    n = os.cpu_count()
    cores = n if n <= 1 else n // 2
    t = threading_mod.detect_cpu_topology()
    assert repr(t) == f"CpuTopology(packages=1, cores={cores}, threads={n}, numa_nodes=1)"
    # Model: CPU i on core i mod cores, every CPU in package 0 and node 0.
    assert [t.core_of(i) for i in range(n)] == [i % cores for i in range(n)]
    assert {t.numa_node_of(i) for i in range(n)} == {0}
    assert {t.package_of(i) for i in range(n)} == {0}
    assert t.core_of(n) == n
    assert threading_mod.detect_cpu_topology() is not t


def test_current_cpu_and_node():
    assert threading_mod.get_current_numa_node() == 0
    cpu = threading_mod.get_current_cpu()
    assert cpu == -1 or 0 <= cpu < 1024
