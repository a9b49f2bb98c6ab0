"""Segmented window kernels: one native call over many series gives each series' own result."""
import sys

import numpy as np
import pytest

from velmora import rolling
from velmora._core import rolling as native
from velmora.engine_v2 import _segmented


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
    assert list(flags != 0) == [r is None for r in one]
    pieces = np.split(out, np.cumsum([n - w + 1 for n in lengths])[:-1])
    for got, want in zip(pieces, one):
        if want is not None:
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)


def _apart(parts, seed):
    """The parts laid apart, out of order, in a larger series, and where each begins."""
    order = np.random.default_rng(seed).permutation(len(parts))
    base = np.full(sum(len(p) for p in parts) + 5 * len(parts) + 2, -99.0)
    begins = np.zeros(len(parts), dtype=np.int64)
    at = 2
    for j in order:
        begins[j] = at
        base[at:at + len(parts[j])] = parts[j]
        at += len(parts[j]) + 5
    return base, begins


@pytest.mark.parametrize("func, entry", KERNELS, ids=[f.__name__ for f, _ in KERNELS])
@pytest.mark.parametrize("w", [1, 5])
def test_segments_read_in_place_equal_the_segments_laid_out(func, entry, w):
    name, kind, extra = entry
    if kind == "kurt" and w <= 3:
        pytest.skip("constant answers, no native form")
    lengths = [w, w + 7, 3 * w + 11, 40]
    parts, others = _panel(w, lengths), _panel(w + 100, lengths)
    starts = np.concatenate([[0], np.cumsum(lengths)])
    x, y = np.concatenate(parts), np.concatenate(others)
    (xb, x_at), (yb, y_at) = _apart(parts, 1), _apart(others, 2)
    kernel = getattr(native, name + "_segments")
    if kind == "pair":
        want = kernel(x, y, w, starts)
        got = [kernel(xb, yb, w, starts, x_at, y_at), kernel(x, yb, w, starts, b_begins=y_at)]
    else:
        more = extra(w) if kind == "single" and extra is not None else ()
        want = kernel(x, w, *more, starts)
        got = [kernel(xb, w, *more, starts, x_at)]
    for out, flags in got:
        assert out.dtype == want[0].dtype
        np.testing.assert_array_equal(out, want[0])
        np.testing.assert_array_equal(flags, want[1])
    with pytest.raises(ValueError, match="outside"):
        if kind == "pair":
            kernel(xb, yb, w, starts, x_at, y_at + len(yb))
        else:
            kernel(xb, w, *more, starts, x_at + len(xb))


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


# Series that make the numpy formulas raise floating-point exceptions: flat
# windows (0/0, x/0), infinities (inf - inf, 0 * inf), squares and cubes that
# overflow or underflow, NaN runs, large offsets.
def _flat(r, n):
    return np.full(n, 0.1)


def _flat_offset(r, n):
    return np.full(n, 1e9 + 0.3)


def _half_flat(r, n):
    x = r.normal(size=n)
    x[: n // 2] = -7.77
    return x


def _offset(r, n):
    return 1e9 + r.normal(size=n)


def _infs(r, n):
    x = r.normal(size=n)
    x[n // 3] = np.inf
    x[-1] = -np.inf
    return x


def _inf_run(r, n):
    x = r.normal(size=n)
    x[n // 4: n // 2 + 1] = np.inf
    return x


def _nan_run(r, n):
    x = r.normal(size=n)
    x[n // 3: n // 3 + 3] = np.nan
    return x


def _zeros_and_infs(r, n):
    x = r.normal(size=n)
    x[::3] = 0.0
    x[1::5] = np.inf
    return x


def _signed_zeros(r, n):
    x = np.zeros(n)
    x[::2] = -0.0
    return x


def _mixed(r, n):
    x = r.normal(size=n) * 1e9
    x[::4] = 1e-300
    x[1::7] = np.nan
    return x


def _flat_with_nans(r, n):
    x = r.normal(size=n) * 1e6
    x[n // 4:] = 2.5e-9
    x[n // 2: n // 2 + 2] = np.nan
    return x


NASTY = [
    lambda r, n: r.normal(size=n), _flat, _flat_offset, _half_flat, _offset, _infs, _inf_run, _nan_run,
    lambda r, n: r.normal(size=n) * 1e200,  # squares overflow
    lambda r, n: r.normal(size=n) * 1e120,  # cubes overflow
    lambda r, n: r.uniform(0.5, 1.7, size=n) * 1e308,  # sums overflow
    lambda r, n: r.normal(size=n) * 1e-200,  # products underflow
    lambda r, n: r.normal(size=n) * 1e-160,  # cubes underflow
    lambda r, n: r.normal(size=n) * 1e-307,  # weighted values underflow
    _zeros_and_infs, _signed_zeros, _mixed, _flat_with_nans,
]

# numpy's error bits, as the segmented kernels report them, and the bit that
# tells a segment of moderate values (NaN, zeros, magnitudes in [2^-64, 2^64))
_BITS = {"divide by zero": 1, "overflow": 2, "underflow": 4, "invalid value": 8}
_MODERATE = 16


def _moderate(x):
    m = np.abs(x)
    return bool(np.all(np.isnan(x) | (m == 0) | ((m >= 2.0 ** -64) & (m < 2.0 ** 64))))


class _Log:
    """numpy's "log" callback: each exception with the frame numpy warns from."""

    def __init__(self):
        self.got = []

    def write(self, message):
        frame = sys._getframe(1)
        self.got.append((message, frame.f_code.co_filename, frame.f_lineno))


def _numpy_formula(func, args):
    """The kernel's numpy formula on args, the exceptions it raised (numpy's
    bits) and the places (text and line) of their warnings."""
    log = _Log()
    with np.errstate(all="log", call=log):
        value = func(*args)
    bits = 0
    for message, *_ in log.got:
        bits |= next(bit for words, bit in _BITS.items() if words in message)
    return value, bits, log.got


@pytest.mark.parametrize("func, entry", KERNELS, ids=[f.__name__ for f, _ in KERNELS])
@pytest.mark.parametrize("w", [1, 2, 3, 4, 5, 9, 40])
def test_flagged_segments_hold_the_numpy_formula(func, entry, w, monkeypatch):
    # The native run reports exactly the exceptions the numpy formula raises
    # on a segment, and on a reported segment the native values are the
    # formula's: where numpy would only ignore the exceptions, the native
    # values can stand. On moderate values the formulas that end in a
    # division by a spread raise only "divide by zero" and "invalid value",
    # and only there.
    name, kind, extra = entry
    if kind == "kurt" and w <= 3:
        pytest.skip("constant answers, no native form")
    r = np.random.default_rng(w)
    sizes = [w, w + 1, w + 5, 3 * w + 11]  # short segments too
    if kind == "pair":
        pairs = [(f(r, n), g(r, n)) for i, f in enumerate(NASTY) for j, g in enumerate(NASTY)
                 for n in [sizes[(i + j) % 4]]]
    else:
        pairs = [(f(r, n), None) for f in NASTY for n in sizes]
    lengths = [len(a) for a, _ in pairs]
    starts = np.concatenate([[0], np.cumsum(lengths)])
    x = np.concatenate([a for a, _ in pairs])
    if kind == "pair":
        y = np.concatenate([b for _, b in pairs])
        out, flags = getattr(native, name + "_segments")(x, y, w, starts)
    else:
        more = extra(w) if kind == "single" and extra is not None else ()
        out, flags = getattr(native, name + "_segments")(x, w, *more, starts)
    assert flags.dtype == np.uint8 and not (flags & ~np.uint8(31)).any()
    monkeypatch.setattr(rolling, "_native_form", lambda *args: None)
    pieces = np.split(out, np.cumsum([n - w + 1 for n in lengths])[:-1])
    flagged = moderate = 0
    for (a, b), got, bits in zip(pairs, pieces, flags.tolist()):
        want, raised, places = _numpy_formula(func, (w, a, b) if kind == "pair" else (a, w))
        assert raised == bits & 15, (a, b, raised, bits)
        if bits:
            flagged += 1
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)
            numbers = ~np.isnan(want)
            np.testing.assert_array_equal(np.signbit(got[numbers]), np.signbit(want[numbers]))
            assert bool(bits & _MODERATE) == (_moderate(a) and (b is None or _moderate(b)))
        if bits & _MODERATE and name in _segmented._ONE_DIVISION:
            moderate += 1
            assert not raised & ~(_BITS["divide by zero"] | _BITS["invalid value"])
            assert len({place[1:] for place in places}) == 1 and len(places) == bin(raised).count("1")
            assert all(message.endswith("encountered in divide\n") for message, *_ in places)
    if name not in ("count", "rank", "min", "max", "argmin", "argmax") and w > 1:
        assert flagged, "no segment raised an exception"
    if name in _segmented._ONE_DIVISION and name != "slope" and w > 1:
        assert moderate, "no segment of moderate values raised an exception"
