"""kelvo_addons.serialization: the CompactSummary and HighDimExtension records."""

import gc

import pytest

from kelvo_addons import serialization as s

INF = float("inf")


def test_defaults_and_list_copies():
    c = s.CompactSummary()
    assert (c.pairs, c.betti_numbers, c.entries) == ([], [], [])
    assert c.real_values == [0.0, 0.0, 0.0] and c.u64_values == [0, 0]
    assert (c.u32_value, c.u16_value, c.trailing_real, c.has_highdim_extension) == (0, 0, 0.0, False)
    e = c.highdim_extension
    assert isinstance(e, s.HighDimExtension)
    assert e.highdim_betti == [] and e.lifetime_stats == [[0.0] * 4] * 8
    assert e.dimension_complexity == [0.0] * 8 and e.dimension_aux == [0] * 8 and e.aux_reals == [0.0] * 4
    assert (e.aux_flag, e.aux_byte, e.aux_u32) == (False, 0, 0)
    pairs = c.pairs
    pairs.append((1.0, 2.0, 0, 1.0))
    assert c.pairs == []


def test_values_round_to_single_precision_and_view_keeps_summary_alive():
    c = s.CompactSummary()
    c.pairs = [(0.1, INF, 255, INF), (1, 2, 0, 1)]
    assert c.pairs == [(0.10000000149011612, INF, 255, INF), (1.0, 2.0, 0, 1.0)]
    c.trailing_real = 0.1
    assert c.trailing_real == 0.10000000149011612
    c.entries = [(2.5, 65535)]
    assert c.entries == [(2.5, 65535)]
    ext = s.CompactSummary().highdim_extension
    gc.collect()
    ext.aux_u32 = 7
    assert ext.aux_u32 == 7
    # Writing through the view changes the summary; assigning copies whole.
    c.highdim_extension.aux_byte = 9
    assert c.highdim_extension.aux_byte == 9
    other = s.HighDimExtension()
    other.highdim_betti = [4, 5]
    c.highdim_extension = other
    other.highdim_betti = []
    assert c.highdim_extension.highdim_betti == [4, 5]


@pytest.mark.parametrize(
    "owner,name,value",
    [
        ("summary", "pairs", [(0.0, 1.0, 0, 1.0)] * 11),
        ("summary", "betti_numbers", [1] * 6),
        ("summary", "entries", [(1.0, 1)] * 11),
        ("summary", "real_values", [1.0, 2.0]),
        ("summary", "real_values", [1.0, 2.0, 3.0, 4.0]),
        ("summary", "u64_values", [1]),
        ("extension", "highdim_betti", [1] * 9),
        ("extension", "lifetime_stats", [[1.0] * 4] * 7),
        ("extension", "lifetime_stats", [[1.0] * 4] * 7 + [[1.0] * 3]),
        ("extension", "dimension_complexity", [1.0] * 9),
        ("extension", "dimension_aux", [1] * 7),
        ("extension", "aux_reals", [1.0] * 5),
    ],
)
def test_wrong_lengths_raise_value_error_and_change_nothing(owner, name, value):
    c = s.CompactSummary()
    target = c if owner == "summary" else c.highdim_extension
    before = getattr(target, name)
    with pytest.raises(ValueError):
        setattr(target, name, value)
    assert getattr(target, name) == before
    assert len(c.highdim_extension.lifetime_stats) == 8


@pytest.mark.parametrize(
    "owner,name,value",
    [
        ("summary", "pairs", [(0.0, 1.0, 256, 1.0)]),
        ("summary", "pairs", [(0.0, 1.0, 0)]),
        ("summary", "betti_numbers", [65536]),
        ("summary", "entries", [(1.0, -1)]),
        ("summary", "u64_values", [2**64, 0]),
        ("summary", "u32_value", 2**32),
        ("summary", "u16_value", -1),
        ("extension", "aux_byte", 256),
        ("extension", "dimension_aux", [-1] * 8),
        ("extension", "highdim_betti", [1.5]),
    ],
)
def test_out_of_range_integers_raise_type_error(owner, name, value):
    c = s.CompactSummary()
    target = c if owner == "summary" else c.highdim_extension
    before = getattr(target, name)
    with pytest.raises(TypeError):
        setattr(target, name, value)
    assert getattr(target, name) == before


def test_extension_sizes_through_the_serializer():
    ser = s.PH5PH6SchemaSerializer()
    ctx = s.SerializationContext()
    m = s.PH5PH6ArtifactMetadata()
    c = s.CompactSummary()
    c.highdim_extension.highdim_betti = [1, 2, 3]
    assert len(ser.serialize_compact_summary(c, m, ctx)) - 133 == 42  # flag clear: extension not written
    c.has_highdim_extension = True
    out = ser.serialize_compact_summary(c, m, ctx)
    assert len(out) - 133 == 42 + 215 + 6
    back, _ = ser.deserialize_compact_summary(out, ctx)
    assert back.has_highdim_extension and back.highdim_extension.highdim_betti == [1, 2, 3]
    # A non-zero flag byte reads as true.
    raw = bytearray(out)
    raw[133 + 41] = 7
    assert ser.deserialize_compact_summary(bytes(raw), ctx)[0].has_highdim_extension is True
