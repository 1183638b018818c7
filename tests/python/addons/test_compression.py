"""kelvo_addons.compression: the pass-through compression interface."""

import pytest

from kelvo_addons import compression as c


def test_config_defaults_round_to_single_precision():
    cfg = c.CompressionConfig()
    assert (cfg.compression_method, cfg.pca_components, cfg.enable_gpu_acceleration) == ("pca", 4, False)
    assert cfg.target_compression_ratio == 2.0
    assert cfg.quality_threshold == 0.8999999761581421
    assert cfg.pca_variance_retained == 0.949999988079071
    cfg.quality_threshold = 0.1
    assert cfg.quality_threshold == 0.10000000149011612
    with pytest.raises(TypeError):
        cfg.pca_components = 2**31
    with pytest.raises(TypeError):
        c.CompressionResult().original_size = -1


def test_compress_is_a_copy_with_fixed_figures():
    pca = c.PCACompression()
    r = pca.compress([1.0, 2.0, 3.0])
    assert (r.original_size, r.compressed_size) == (12, 6)
    assert (r.compression_ratio, r.quality_score, r.compression_time_ms) == (2.0, 0.949999988079071, 0.0)
    assert r.compressed_data == [1.0, 2.0, 3.0]
    empty = pca.compress([])
    assert (empty.original_size, empty.compressed_size, empty.compressed_data) == (0, 0, [])
    assert repr(empty) == "CompressionResult(ratio=2.000000, quality=0.950000, time=0.000000ms)"
    assert repr(c.CompressionResult()) == "CompressionResult(ratio=1.000000, quality=1.000000, time=0.000000ms)"
    assert pca.decompress([0.1]) == [0.10000000149011612]
    assert pca.decompress(r.compressed_data) == [1.0, 2.0, 3.0]
    assert pca.compute_quality_score([1.0], [5.0, 6.0]) == 0.949999988079071
    assert pca.train([[1.0, 2.0], [3.0]]) is None
    with pytest.raises(TypeError):
        pca.train([1.0, 2.0])
    with pytest.raises(TypeError):
        pca.compress("abc")


def test_list_properties_copy():
    r = c.PCACompression(c.CompressionConfig()).compress([1.0, 2.0])
    got = r.compressed_data
    got.append(9.0)
    assert r.compressed_data == [1.0, 2.0]
    r.compressed_data = [4.0]
    assert r.compressed_data == [4.0]
    with pytest.raises(TypeError):
        c.PCACompression(config=None)
