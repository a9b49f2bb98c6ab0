"""Segmented window kernels: one native call over many series gives each series' own result."""
import numpy as np
import pytest

from velmora import rolling
from velmora._core import rolling as native


def _panel(seed, lengths):
    rng = np.random.default_rng(seed)
    parts = []
    for i, n in enumerate(lengths):
        x = rng.normal(size=n) + (1e9 if i % 3 == 0 else 0.0)
        if i % 4 == 1:
            x[: n // 2] = 0.1  # a flat stretch: 0/0 in spreads
        if i % 5 == 2:
            x[n // 3] = np.nan
        if i % 7 == 3:
            x[-1] = np.inf
        parts.append(x)
    return parts


KERNELS = sorted(rolling._NATIVE.items(), key=lambda kv: kv[1][0] + kv[0].__name__)


@pytest.mark.parametrize("func, entry", KERNELS, ids=[f.__name__ for f, _ in KERNELS])
@pytest.mark.parametrize("w", [1, 2, 5, 9, 130])
def test_segments_equal_the_per_series_kernel(func, entry, w):
    name, kind, extra = entry
    if kind == "kurt" and w <= 3:
        pytest.skip("constant answers, no native form")
    lengths = [w, w + 1, w + 7, 3 * w + 11, 140, 2 * w]
    parts = _panel(w, lengths)
    x = np.concatenate(parts)
    y = np.concatenate(_panel(w + 100, lengths))
    starts = np.concatenate([[0], np.cumsum(lengths)])
    if kind == "pair":
        out, flags = getattr(native, name + "_segments")(x, y, w, starts)
        one = [getattr(native, name)(a, b, w) for a, b in zip(parts, np.split(y, starts[1:-1]))]
    else:
        more = extra(w) if kind == "single" and extra is not None else ()
        out, flags = getattr(native, name + "_segments")(x, w, *more, starts)
        one = [getattr(native, name)(a, w, *more) for a in parts]
    assert list(flags) == [r is None for r in one]
    pieces = np.split(out, np.cumsum([n - w + 1 for n in lengths])[:-1])
    for got, want in zip(pieces, one):
        if want is not None:
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)


def test_segments_must_cover_the_series_and_hold_a_window():
    x = np.arange(10.0)
    with pytest.raises(ValueError):
        native.mean_segments(x, 3, np.array([0, 5]))
    with pytest.raises(ValueError):
        native.mean_segments(x, 3, np.array([0, 2, 10]))
    with pytest.raises(ValueError):
        native.mean_segments(x, 0, np.array([0, 10]))
    out, flags = native.mean_segments(x, 3, np.array([0, 4, 10]))
    np.testing.assert_array_equal(out, [1, 2, 5, 6, 7, 8])
    assert not flags.any()
