import numpy as np
import pytest

from velmora._core import pairwise


def _arrays(n, rng):
    scaled = rng.standard_normal(n) * 10.0 ** rng.integers(-3, 10, n)
    offset = 1e9 + rng.standard_normal(n)
    signed_zero = np.full(n, -0.0)
    return [scaled, offset, signed_zero]


@pytest.mark.parametrize("n", range(0, 301))
def test_sum_matches_numpy_bit_for_bit(n):
    rng = np.random.default_rng(n)
    for a in _arrays(n, rng):
        for view in (a, a[::-1], a[::3]):
            got = pairwise.sum(view)
            want = np.add.reduce(view)
            assert got == want or (np.isnan(got) and np.isnan(want))
            assert np.signbit(got) == np.signbit(want)


@pytest.mark.parametrize("n", [1000, 4097, 10000])
def test_sum_long_arrays(n):
    a = np.random.default_rng(n).standard_normal(n) * 1e6
    assert pairwise.sum(a) == np.add.reduce(a)


def test_sum_propagates_nan_and_inf():
    assert np.isnan(pairwise.sum(np.array([1.0, np.nan, 2.0])))
    assert pairwise.sum(np.array([1.0, np.inf])) == np.inf
    assert np.isnan(pairwise.sum(np.array([np.inf, -np.inf] * 10)))


@pytest.mark.parametrize("bad", [np.zeros((2, 2)), np.zeros(3, dtype=np.float32), np.zeros(3, dtype=int)])
def test_sum_refuses_other_shapes_and_dtypes(bad):
    with pytest.raises((TypeError, ValueError)):
        pairwise.sum(bad)


def test_sum_refuses_unaligned_data():
    values = np.random.default_rng(3).standard_normal(20)
    unaligned = np.frombuffer(b"\0" + values.tobytes(), dtype=np.float64, offset=1)
    with pytest.raises(ValueError, match="aligned"):
        pairwise.sum(unaligned)
