"""kelvo_addons.batching: BatchConfig and MicroBatchProcessor."""

import numpy as np
import pytest

import kelvo_addons

batching = kelvo_addons.batching
BatchConfig = batching.BatchConfig
MicroBatchProcessor = batching.MicroBatchProcessor

INT = "typing.SupportsInt | typing.SupportsIndex"
SELF = "self: kelvo_addons.batching.MicroBatchProcessor"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (
            MicroBatchProcessor.__init__,
            f"__init__({SELF}, batch_size: {INT} = 32, max_pending: {INT} = 128) -> None",
            None,
        ),
        (
            MicroBatchProcessor.submit,
            f"submit({SELF}, input: collections.abc.Sequence[{FLOAT}]) -> None",
            "Submit a data vector for processing",
        ),
        (MicroBatchProcessor.flush_batch, f"flush_batch({SELF}) -> None", "Flush the current pending batch"),
        (
            MicroBatchProcessor.set_batch_size,
            f"set_batch_size({SELF}, batch_size: {INT}) -> None",
            "Set the batch size",
        ),
        (BatchConfig.__init__, "__init__(self: kelvo_addons.batching.BatchConfig) -> None", None),
    ],
)
def test_signatures_and_docstrings(obj, signature, doc):
    assert obj.__doc__ == (f"{signature}\n" if doc is None else f"{signature}\n\n{doc}\n")


def test_counter_properties_carry_their_docstrings():
    assert MicroBatchProcessor.processed.__doc__ == "Number of items processed"
    assert MicroBatchProcessor.batches_completed.__doc__ == "Number of batches completed"
    assert MicroBatchProcessor.pending.__doc__ == "Number of pending items"
    assert MicroBatchProcessor.processed.fget.__doc__ == "(arg0: kelvo_addons.batching.MicroBatchProcessor) -> int\n"


def test_submodule_surface():
    assert batching.__doc__ == "Micro-batch processing utilities"
    assert {n for n in dir(batching) if not n.startswith("__")} == {"BatchConfig", "MicroBatchProcessor"}


def test_batch_config_defaults_and_fields():
    c = BatchConfig()
    assert (
        c.max_batch_size,
        c.max_wait_time_ms,
        c.min_batch_size,
        c.num_batch_threads,
        c.max_queue_size,
        c.enable_zero_copy,
    ) == (32, 10, 1, 4, 1000, True)
    c.max_batch_size = 2**64 - 1
    c.enable_zero_copy = False
    assert (c.max_batch_size, c.enable_zero_copy) == (2**64 - 1, False)
    for bad in (-1, 2**64, 1.0, "3", None):
        with pytest.raises(TypeError):
            c.max_batch_size = bad
    with pytest.raises(AttributeError):
        c.other = 1


def submissions_until_flush(p, limit=200):
    start = p.batches_completed
    for k in range(1, limit + 1):
        p.submit([float(k)])
        if p.batches_completed != start:
            return k
    return None


@pytest.mark.parametrize(
    "args, kwargs, flush_at",
    [
        ((), {}, 32),
        ((4,), {}, 4),
        ((), {"max_pending": 2}, 32),
        ((), {"batch_size": 5, "max_pending": 1}, 5),
        ((1,), {}, 1),
        ((0,), {}, 1),
    ],
)
def test_automatic_flush(args, kwargs, flush_at):
    p = MicroBatchProcessor(*args, **kwargs)
    assert submissions_until_flush(p) == flush_at
    assert (p.pending, p.processed, p.batches_completed) == (0, flush_at, 1)


def test_batch_size_two_and_explicit_flush():
    p = MicroBatchProcessor(2)
    assert p.submit([1.0, 2.0]) is None
    assert (p.pending, p.processed, p.batches_completed) == (1, 0, 0)
    assert p.submit([3.0]) is None
    assert (p.pending, p.processed, p.batches_completed) == (0, 2, 1)
    assert p.flush_batch() is None
    assert (p.pending, p.processed, p.batches_completed) == (0, 2, 1)
    p.submit([])  # an empty vector counts as one submission
    assert p.pending == 1
    p.flush_batch()
    assert (p.pending, p.processed, p.batches_completed) == (0, 3, 2)


def test_lowering_the_batch_size_flushes_nothing_until_the_next_submit():
    p = MicroBatchProcessor(10)
    for _ in range(3):
        p.submit([0.5])
    assert p.set_batch_size(2) is None
    assert p.pending == 3
    p.submit([0.5])
    assert (p.pending, p.processed, p.batches_completed) == (0, 4, 1)
    p.set_batch_size(batch_size=3)
    assert submissions_until_flush(p) == 3


@pytest.mark.parametrize(
    "value",
    [
        [1.0, 2.5],
        (1.0, -2.0),
        [1, 2],
        [True, 0.5],
        [np.float64(0.25), np.float32(1.5), np.int64(3)],
        np.array([1.0, 2.0]),
        np.array([1, 2], dtype=np.int32),
        range(3),
        (x * 0.5 for x in range(3)),
        {1.5},
        [float("nan"), float("inf")],
        [],
        (),
    ],
    ids=lambda v: type(v).__name__,
)
def test_submit_accepts_sequences_of_numbers(value):
    p = MicroBatchProcessor(100)
    p.submit(value)
    assert p.pending == 1


@pytest.mark.parametrize(
    "value",
    [
        "abc",
        b"ab",
        [1.0, "x"],
        ["1.0"],
        [None],
        [1.0, None],
        {1: 2.0},
        3.0,
        None,
        [[1.0]],
        [10**400],
        [1.0, 2.0, object()],
    ],
    ids=repr,
)
def test_submit_rejects_what_is_not_a_sequence_of_numbers(value):
    p = MicroBatchProcessor(100)
    with pytest.raises(TypeError):
        p.submit(value)
    assert p.pending == 0


@pytest.mark.parametrize("bad", [-1, 2**64, 1.5, "abc", None])
def test_size_arguments_are_unsigned_64_bit(bad):
    with pytest.raises(TypeError):
        MicroBatchProcessor(bad)
    with pytest.raises(TypeError):
        MicroBatchProcessor(32, bad)
    with pytest.raises(TypeError):
        MicroBatchProcessor().set_batch_size(bad)


def test_max_pending_is_a_hint():
    p = MicroBatchProcessor(32, 10**12)
    for _ in range(40):
        p.submit([1.0, 2.0])
    assert (p.pending, p.processed, p.batches_completed) == (8, 32, 1)
    MicroBatchProcessor(2, 2**58)  # below the largest list length (about 3.8e17)
    with pytest.raises(ValueError):
        MicroBatchProcessor(32, 2**64 - 1)


def test_counters_are_read_only():
    p = MicroBatchProcessor()
    for name in ("processed", "batches_completed", "pending"):
        with pytest.raises(AttributeError):
            setattr(p, name, 1)
    with pytest.raises(AttributeError):
        p.results = []
