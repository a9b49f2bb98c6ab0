import array
import sys

import numpy as np
import pytest

from velmora import _zelvo
from velmora._zelvo import zelvo, zelvo_array


def _ref_zelvo(s, alpha):
    """The recursion in Python floats: every product and sum rounded on its own."""
    s = [float(x) for x in s]
    out = s[:1]
    m = 1.0 - alpha
    for x in s[1:]:
        out.append(m * out[-1] + alpha * x)
    return np.array(out, dtype=float)


def _ref_zelvo_array(s, alpha):
    s = [float(x) for x in s]
    out = s[:1]
    for x, w in zip(s[1:], list(alpha)[1:]):
        w = float(w)
        out.append((1.0 - w) * out[-1] + w * x)
    return np.array(out, dtype=float)


def _series(n, rng):
    noise = rng.standard_normal(n)
    nan_runs = noise.copy()
    nan_runs[n // 3: n // 3 + 4] = np.nan
    with_inf = noise.copy()
    if n > 2:
        with_inf[n // 2] = np.inf
        with_inf[-1] = -np.inf
    ties = np.round(noise)
    return {
        "noise": noise,
        "offset": 1e9 + noise,
        "scaled": noise * 10.0 ** rng.integers(-8, 12, n),
        "nan_runs": nan_runs,
        "inf": with_inf,
        "ties": ties,
        "constant": np.full(n, 0.1),
        "signed_zero": np.full(n, -0.0),
    }


WEIGHTS = [0.5, 0.25, 1 / 3, 2 / 13, 1.0, 0.0, 1.5, -0.2, 1e-12]


def _same_bits(got, want):
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(np.signbit(got), np.signbit(want))


@pytest.mark.parametrize("n", [0, 1, 2, 3, 7, 8, 9, 128, 300])
def test_zelvo_matches_python_recursion_bit_for_bit(n):
    rng = np.random.default_rng(n)
    for name, s in _series(n, rng).items():
        for w in WEIGHTS:
            got = zelvo(s, w)
            assert got.dtype == np.float64 and got.shape == (n,), name
            _same_bits(got, _ref_zelvo(s, w))


@pytest.mark.parametrize("n", [0, 1, 2, 9, 128, 300])
def test_zelvo_array_matches_python_recursion_bit_for_bit(n):
    rng = np.random.default_rng(1000 + n)
    weights = {
        "uniform": rng.uniform(0, 1, n),
        "wide": rng.uniform(-0.5, 1.5, n),
        "nan_inside": np.where(np.arange(n) == n // 2, np.nan, rng.uniform(0, 1, n)),
    }
    for name, s in _series(n, rng).items():
        for wname, alpha in weights.items():
            got = zelvo_array(s, alpha)
            assert got.dtype == np.float64 and got.shape == (n,), (name, wname)
            _same_bits(got, _ref_zelvo_array(s, alpha))


@pytest.mark.parametrize(
    "s, alpha, want",
    [
        ([1.0, 2.0, 3.0], 0.5, [1.0, 1.5, 2.25]),
        ([4.0, 2.0, 8.0], 0.25, [4.0, 3.5, 4.625]),
        ([7.0], 0.3, [7.0]),
        ([7.0], np.nan, [7.0]),
        ([1.0, 5.0, -2.0], 1.0, [1.0, 5.0, -2.0]),
        ([1.0, 5.0, -2.0], 0.0, [1.0, 1.0, 1.0]),
        ([1.0, np.nan, 3.0, 4.0], 1.0, [1.0, np.nan, np.nan, np.nan]),
        ([np.nan, 2.0, 3.0], 0.5, [np.nan, np.nan, np.nan]),
        ([1.0, 2.0, 3.0], np.nan, [1.0, np.nan, np.nan]),
    ],
)
def test_zelvo_values(s, alpha, want):
    np.testing.assert_array_equal(zelvo(np.array(s), alpha), want)


def test_zelvo_array_values_and_first_weight_unused():
    s = np.array([1.0, 2.0, 3.0, 4.0])
    np.testing.assert_array_equal(zelvo_array(s, np.array([np.nan, 0.5, 0.5, 0.5])), zelvo(s, 0.5))
    np.testing.assert_array_equal(
        zelvo_array(s, np.array([0.5, 1.0, np.nan, 0.5])), [1.0, 2.0, np.nan, np.nan]
    )
    rng = np.random.default_rng(7)
    s = 1e9 + rng.standard_normal(500)
    for w in (0.5, 1 / 3, 0.15384615384615385):
        _same_bits(zelvo_array(s, np.full(500, w)), zelvo(s, w))


def test_result_is_fresh_contiguous_array():
    for s in (np.array([3.0]), np.array([1.0, 2.0, 3.0]), np.empty(0)):
        for got in (zelvo(s, 0.5), zelvo_array(s, s.copy())):
            assert got is not s and not np.shares_memory(got, s)
            assert got.flags.c_contiguous and got.flags.writeable and got.dtype == np.float64
    assert zelvo(np.empty(0), 0.5).shape == (0,)


def test_strided_and_reversed_views_read_in_place():
    rng = np.random.default_rng(3)
    base = rng.standard_normal(40)
    weights = rng.uniform(0, 1, 40)
    for view in (base[::3], base[::-1], base[::-2], base[5:30]):
        _same_bits(zelvo(view, 0.3), zelvo(view.copy(), 0.3))
    _same_bits(zelvo_array(base[::-1], weights[::-1]), zelvo_array(base[::-1].copy(), weights[::-1].copy()))
    _same_bits(zelvo_array(base[::2], weights[1::2]), _ref_zelvo_array(base[::2], weights[1::2]))
    # a field of a packed record array: a stride that is no multiple of 8 bytes
    rec = np.zeros(6, dtype=[("a", "i4"), ("b", "f8")])
    rec["b"] = np.arange(6.0)
    _same_bits(zelvo(rec["b"], 0.5), _ref_zelvo(np.arange(6.0), 0.5))


def test_other_writable_double_buffers_are_accepted():
    _same_bits(zelvo(array.array("d", [1.0, 2.0, 3.0]), 0.5), [1.0, 1.5, 2.25])
    _same_bits(zelvo(memoryview(np.array([4.0, 2.0, 8.0])), 0.25), [4.0, 3.5, 4.625])


def _read_only():
    a = np.arange(3.0)
    a.flags.writeable = False
    return a


BAD_SERIES = [
    pytest.param([1.0, 2.0], TypeError, id="list"),
    pytest.param(None, TypeError, id="none"),
    pytest.param(2.0, TypeError, id="number"),
    pytest.param(np.arange(3), ValueError, id="int64"),
    pytest.param(np.arange(3.0) > 1, ValueError, id="bool"),
    pytest.param(np.zeros(3, np.float32), ValueError, id="float32"),
    pytest.param(np.array([1.0], dtype=object), ValueError, id="object"),
    pytest.param(np.zeros(3, ">f8" if np.little_endian else "<f8"), ValueError, id="swapped"),
    pytest.param(np.zeros((2, 2)), ValueError, id="2d"),
    pytest.param(np.float64(1.0), ValueError, id="0d"),
    pytest.param(_read_only(), ValueError, id="read-only"),
]


@pytest.mark.parametrize("bad, exc", BAD_SERIES)
def test_series_refusals(bad, exc):
    good = np.arange(3.0)
    with pytest.raises(exc):
        zelvo(bad, 0.5)
    with pytest.raises(exc):
        zelvo_array(bad, good)
    with pytest.raises(exc):
        zelvo_array(good, bad)


def test_refusal_order_series_then_weight_then_lengths():
    with pytest.raises(ValueError):
        zelvo(np.arange(3), "x")
    with pytest.raises(ValueError):
        zelvo_array(np.arange(3), [1.0])
    with pytest.raises(TypeError):
        zelvo_array(np.arange(3.0), [1.0])
    with pytest.raises(ValueError):
        zelvo_array(np.arange(5.0), np.arange(4))
    with pytest.raises(AssertionError) as info:
        zelvo_array(np.arange(5.0), np.arange(4.0))
    assert info.value.args == ()


@pytest.mark.parametrize("alpha", ["0.5", None, [0.5], object()])
def test_zelvo_weight_must_convert_to_double(alpha):
    with pytest.raises(TypeError):
        zelvo(np.arange(3.0), alpha)


def test_weight_accepts_numbers_of_any_kind():
    s = np.array([1.0, 2.0, 3.0])
    for alpha in (0.5, np.float64(0.5), np.float32(0.5)):
        _same_bits(zelvo(s, alpha), [1.0, 1.5, 2.25])
    _same_bits(zelvo(s, 1), s)
    _same_bits(zelvo(s, True), s)


def test_arity_and_keywords():
    s = np.array([1.0, 2.0])
    _same_bits(zelvo(s=s, alpha=0.5), [1.0, 1.5])
    _same_bits(zelvo_array(alpha=np.array([0.0, 0.5]), s=s), [1.0, 1.5])
    for call in (lambda: zelvo(s), lambda: zelvo(s, 0.5, 1), lambda: zelvo_array(s), lambda: zelvo()):
        with pytest.raises(TypeError):
            call()


def test_module_surface():
    public = sorted(n for n in dir(_zelvo) if not n.startswith("_"))
    assert public == ["np", "zelvo", "zelvo_array"]
    assert _zelvo.np is np
    assert not hasattr(_zelvo, "__all__")


@pytest.mark.parametrize("bad", [np.arange(3), np.zeros((2, 2)), _read_only()], ids=["int64", "2d", "read-only"])
def test_refused_series_is_released(bad):
    good = np.arange(3.0)
    before = sys.getrefcount(bad), sys.getrefcount(good)
    for call in (lambda: zelvo(bad, 0.5), lambda: zelvo_array(bad, good), lambda: zelvo_array(good, bad)):
        for _ in range(5):
            with pytest.raises(ValueError):
                call()
    assert (sys.getrefcount(bad), sys.getrefcount(good)) == before


# The engine's call of a kernel over a fixed node: begun at the first value of
# the arguments flagged (1: the series, 2: the weight series), NaN before it
_N = np.nan
_BEGUN = [
    ("leading NaN", 1, [_N, _N, 1.0, 3.0, -2.0], 0.5, 2),
    ("a NaN after the first value stays", 1, [_N, 1.0, _N, 3.0], 0.5, 1),
    ("a first value at once", 1, [4.0, 2.0, 8.0], 0.25, 0),
    ("no value at all", 1, [_N, _N, _N], 0.5, 3),
    ("one value, last", 1, [_N, _N, 7.0], 0.5, 2),
    ("empty", 1, [], 0.5, 0),
    ("infinity is a value", 1, [_N, np.inf, 1.0], 0.5, 1),
    ("weights sliced with the series", 1, [_N, 1.0, 2.0, 4.0], [_N, _N, 0.5, 0.25], 1),
    ("the weights' first value", 2, [1.0, 1.0, 2.0, 4.0, 8.0], [_N, _N, 0.5, 0.5, 0.25], 2),
    ("the later of the two", 3, [_N, _N, _N, 4.0, 8.0], [_N, 0.5, 0.5, 0.5, 0.25], 3),
    ("the series unflagged", 2, [_N, 1.0, 2.0], [0.5, 0.5, 0.5], 0),
]


@pytest.mark.parametrize("which, s, alpha, start", [case[1:] for case in _BEGUN], ids=[case[0] for case in _BEGUN])
def test_begun_at_the_first_value(which, s, alpha, start):
    from velmora.engine_v2._recursive import from_first_value

    s = np.array(s, dtype=float)
    weighted = not isinstance(alpha, float)
    kernel, ref = (zelvo_array, _ref_zelvo_array) if weighted else (zelvo, _ref_zelvo)
    alpha = np.array(alpha, dtype=float) if weighted else alpha
    want = np.full(len(s), np.nan)
    if start < len(s):
        want[start:] = ref(s[start:], alpha[start:] if weighted else alpha)
    got = from_first_value(kernel, which, s, alpha)
    assert got.dtype == np.float64 and got.shape == s.shape
    _same_bits(got, want)
    if start == 0:
        _same_bits(got, kernel(s, alpha))


# With an instrument's days in a universe (0 out, end-aligned with the
# series): begun so again in each stretch of days in, NaN on the days out
_STRETCHED = [
    ("out, then in", 1, [1.0, 2.0, 3.0, 4.0], 0.5, [0, 0, 1, 1]),
    ("in, out, in again", 1, [1.0, 2.0, 3.0, 4.0, 5.0], 0.5, [1, 1, 0, 1, 1]),
    ("each stretch's leading NaN", 1, [_N, 1.0, _N, _N, 5.0, 6.0], 0.25, [1, 1, 0, 1, 1, 1]),
    ("a NaN inside a stretch stays", 1, [1.0, _N, 3.0, 4.0], 0.5, [1, 1, 1, 1]),
    ("days before the series", 1, [1.0, 2.0, 3.0], 0.5, [0, 0, 1, 0, 1]),
    ("the weights' first value in each stretch", 2, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
     [0.5, _N, 0.25, _N, 0.5, 0.75], [1, 1, 0, 1, 1, 1]),
    ("never in", 1, [1.0, 2.0], 0.5, [0, 0]),
    ("a day the mask lacks counts as in", 1, [1.0, 2.0, 3.0], 0.5, [_N, _N, 0]),
]


@pytest.mark.parametrize("which, s, alpha, member", [case[1:] for case in _STRETCHED],
                         ids=[case[0] for case in _STRETCHED])
def test_begun_in_each_stretch_of_days_in(which, s, alpha, member):
    from velmora.engine_v2._recursive import from_first_value

    s = np.array(s, dtype=float)
    given = np.array(member, dtype=float)
    member = given[len(given) - len(s):]
    weighted = not isinstance(alpha, float)
    alpha = np.array(alpha, dtype=float) if weighted else alpha
    kernel, ref = (zelvo_array, _ref_zelvo_array) if weighted else (zelvo, _ref_zelvo)
    want = np.full(len(s), np.nan)
    edges = np.flatnonzero(np.diff(np.r_[0, (member != 0).astype(int), 0]))
    for lo, hi in zip(edges[::2], edges[1::2]):
        firsts = [lo + int(np.argmax(~np.isnan(a[lo:hi]))) if (~np.isnan(a[lo:hi])).any() else hi
                  for a, flag in ((s, 1), (alpha, 2)) if which & flag]
        begin = max(firsts)
        if begin < hi:
            want[begin:hi] = ref(s[begin:hi], alpha[begin:hi] if weighted else alpha)
    got = from_first_value(kernel, which, s, alpha, given)
    _same_bits(got, want)


def test_begun_leaves_the_kernels_refusals_as_they_are():
    from velmora.engine_v2._recursive import from_first_value

    with pytest.raises(ValueError):
        from_first_value(zelvo, 1, np.arange(3), 0.5)
    with pytest.raises(AssertionError):
        from_first_value(zelvo_array, 3, np.array([_N, 1.0, 2.0]), np.array([_N, 0.5]))
