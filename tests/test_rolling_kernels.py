"""Window kernels against their plain numpy formulas, bit for bit."""
import warnings

import numpy as np
import pandas as pd
import pytest

import reference
from velmora import rolling

WINDOWS = [1, 2, 3, 7, 8, 9, 16, 127, 128, 129, 300]


def _with_nan_runs(x, rng):
    x = x.copy()
    for start in rng.integers(0, len(x), 12):
        x[start:start + rng.integers(1, 12)] = np.nan
    return x


def _arrays():
    rng = np.random.default_rng(20240611)
    n = 420
    normal = rng.standard_normal(n)
    inf = normal.copy()
    inf[rng.integers(0, n, 8)] = np.inf
    inf[rng.integers(0, n, 8)] = -np.inf
    constant = np.full(n, 0.1)
    constant[150:320] = 5.0
    return {
        "normal": normal,
        "nan_runs": _with_nan_runs(normal, rng),
        "inf": inf,
        "ties": rng.integers(0, 4, n).astype(float),
        "constant": constant,
        "offset": 1e9 + rng.standard_normal(n),
        "scales": rng.standard_normal(n) * 10.0 ** rng.integers(-8, 12, n),
        "signed_zeros": rng.choice([0.0, -0.0, 1.0, -1.0], n),
        "huge": rng.choice([-1.0, 1.0], n) * 10.0 ** rng.uniform(100, 200, n),
        "mixed": rng.choice([np.nan, np.inf, -np.inf, 0.0, -0.0, 2.0, 2.0], n),
        # strided views reach the kernels too
        "reversed": normal[::-1],
        "every_other": _with_nan_runs(rng.standard_normal(2 * n), rng)[::2],
        # numpy settles a 0.0 / -0.0 tie in a strided window its own way
        "signed_zeros_strided": rng.choice([0.0, -0.0, 1.0, -1.0], 2 * n)[::-2],
    }


ARRAYS = _arrays()


def _run(func, *args):
    """The result and the warnings a call gives."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = func(*args)
    return result, sorted((w.category.__name__, str(w.message)) for w in caught)


def _series_for(x, w):
    """The whole series, a single window and two windows of it."""
    yield "whole", x
    if len(x) >= w:
        yield "one window", x[:w]
    if len(x) > w:
        yield "two windows", x[:w + 1]


def _assert_same_bits(got, want, msg):
    """Equal values, and for floats the same bits: signed zeros and NaN payloads too."""
    np.testing.assert_array_equal(got, want, err_msg=msg, strict=True)
    if got.dtype.kind == "f":
        bits = f"i{got.dtype.itemsize}"
        np.testing.assert_array_equal(got.view(bits), want.view(bits), err_msg=msg)


def _check_single(name, w):
    kernel, formula = getattr(rolling, name), getattr(reference, name)
    for label, base in ARRAYS.items():
        for part, x in _series_for(base, w):
            if len(x) < w:
                continue
            want, want_warnings = _run(formula, x, w)
            got, got_warnings = _run(kernel, x, w)
            msg = f"{name} window {w} on {label} ({part})"
            assert got.dtype == want.dtype, msg
            _assert_same_bits(got, want, msg)
            assert got_warnings == want_warnings, msg


@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name", ["count", "ts_rank", "product"])
def test_count_rank_product_match_numpy(name, w):
    _check_single(name, w)


@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name", ["ma", "ema", "wma", "std", "var", "slope", "sum", "ts_min", "ts_max"])
def test_moving_statistics_match_numpy(name, w):
    _check_single(name, w)


@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name", ["ts_argmax", "ts_argmin", "avedev", "zscore", "skew", "kurt"])
def test_positions_and_moments_match_numpy(name, w):
    _check_single(name, w)


@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name", ["covariance", "correlation", "regression"])
def test_two_series_kernels_match_numpy(name, w):
    kernel, formula = getattr(rolling, name), getattr(reference, name)
    labels = list(ARRAYS)
    for i, label in enumerate(labels):
        # each array against itself and against the next one in the table
        for other in (label, labels[(i + 1) % len(labels)]):
            a, b = ARRAYS[label], ARRAYS[other]
            for part, n in (("whole", len(a)), ("one window", w), ("two windows", w + 1)):
                if n > len(a):
                    continue
                want, want_warnings = _run(formula, w, a[:n], b[:n])
                got, got_warnings = _run(kernel, w, a[:n], b[:n])
                msg = f"{name} window {w} on {label} x {other} ({part})"
                _assert_same_bits(got, want, msg)
                assert got_warnings == want_warnings, msg


SINGLE_KERNELS = [
    "count", "ts_rank", "product", "ma", "ema", "wma", "std", "var", "slope", "sum", "ts_min",
    "ts_max", "ts_argmax", "ts_argmin", "avedev", "zscore", "skew", "kurt",
]


@pytest.mark.parametrize("name", SINGLE_KERNELS)
def test_native_path_serves_plain_float_series(name, monkeypatch):
    # The numpy formulas build window matrices; the native path never does.
    def refuse(*args):
        raise AssertionError("numpy formula used")

    monkeypatch.setattr(rolling, "rolling_window", refuse)
    x = np.random.default_rng(7).standard_normal(300)
    for w in (4, 20, 250):
        assert len(getattr(rolling, name)(x, w)) == 300 - w + 1


@pytest.mark.parametrize("name", ["covariance", "correlation", "regression"])
def test_native_path_serves_plain_float_pairs(name, monkeypatch):
    monkeypatch.setattr(rolling, "rolling_window", lambda *args: pytest.fail("numpy formula used"))
    rng = np.random.default_rng(8)
    a, b = rng.standard_normal(300), rng.standard_normal(300)
    assert len(getattr(rolling, name)(20, a, b)) == 281


def _other_inputs():
    rng = np.random.default_rng(3)
    floats = rng.standard_normal(40)
    floats[[5, 6, 20]] = np.nan
    return {
        "bool": rng.random(40) < 0.5,
        "int64": rng.integers(-5, 5, 40),
        "int32": rng.integers(-5, 5, 40).astype(np.int32),
        "float32": floats.astype(np.float32),
    }


@pytest.mark.parametrize("name", SINGLE_KERNELS)
@pytest.mark.parametrize("dtype", ["bool", "int64", "int32", "float32"])
def test_other_dtypes_follow_the_numpy_formula(name, dtype):
    x = _other_inputs()[dtype]
    for w in (1, 3, 8):
        want, want_warnings = _run(getattr(reference, name), x, w)
        got, got_warnings = _run(getattr(rolling, name), x, w)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want, strict=True)
        assert got_warnings == want_warnings


@pytest.mark.parametrize("name", ["ma", "sum", "ts_max", "count", "ts_rank", "kurt"])
def test_numpy_window_and_series_inputs(name):
    x = np.random.default_rng(4).standard_normal(30)
    want = getattr(reference, name)(x, 5)
    np.testing.assert_array_equal(getattr(rolling, name)(x, np.int64(5)), want)
    np.testing.assert_array_equal(np.asarray(getattr(rolling, name)(pd.Series(x), 5)), want)


@pytest.mark.filterwarnings("ignore:.*encountered:RuntimeWarning")
@pytest.mark.parametrize("name", SINGLE_KERNELS)
def test_unaligned_read_only_and_broadcast_arrays(name):
    values = np.random.default_rng(5).standard_normal(50)
    unaligned = np.frombuffer(b"\0" + values.tobytes(), dtype=np.float64, offset=1)
    read_only = values.copy()
    read_only.flags.writeable = False
    want = getattr(reference, name)(values, 7)
    for x in (unaligned, read_only, np.broadcast_to(values[3], 20)):
        np.testing.assert_array_equal(getattr(rolling, name)(x, 7), getattr(reference, name)(x, 7))
    np.testing.assert_array_equal(getattr(rolling, name)(read_only, 7), want)
    # a field of a record array: aligned as numpy sees a single value, but its
    # stride is no multiple of the item size
    field = np.array([(2.5, 1)], dtype=[("a", "f8"), ("b", "i4")])["a"]
    np.testing.assert_array_equal(getattr(rolling, name)(field, 1), getattr(reference, name)(field, 1))


def test_native_kernels_refuse_unaligned_data():
    values = np.random.default_rng(5).standard_normal(50)
    unaligned = np.frombuffer(b"\0" + values.tobytes(), dtype=np.float64, offset=1)
    with pytest.raises(ValueError, match="aligned"):
        rolling._native.mean(unaligned, 7)
    with pytest.raises(ValueError, match="aligned"):
        rolling._native.covariance(values, unaligned, 7)


@pytest.mark.parametrize("w", [1, 7, 9, 130])
def test_native_weighted_sum_takes_unaligned_weights(w):
    rng = np.random.default_rng(w)
    x = rng.standard_normal(200)
    weights = rng.standard_normal(w)
    unaligned = np.frombuffer(b"\0" + weights.tobytes(), dtype=np.float64, offset=1)
    want = (np.lib.stride_tricks.sliding_window_view(x, w) * weights).sum(axis=1)
    np.testing.assert_array_equal(rolling._native.weighted_sum(x, w, unaligned), want)


@pytest.mark.parametrize("name", SINGLE_KERNELS)
def test_series_shorter_than_window_fails_as_numpy_does(name):
    x = np.arange(5.0)
    with pytest.raises(ValueError):
        getattr(reference, name)(x, 6)
    with pytest.raises(ValueError):
        getattr(rolling, name)(x, 6)


def _outcome(func, *args):
    """What a call gives: its error, or its result's bits and its warnings."""
    try:
        result, caught = _run(func, *args)
    except Exception as exc:  # noqa: BLE001 - the error is the outcome
        return type(exc), str(exc)
    return result.dtype, result.tobytes(), caught


@pytest.mark.parametrize("name", SINGLE_KERNELS)
@pytest.mark.parametrize("window", [0, -1, 2.0, None])
def test_odd_windows_behave_as_the_formula(name, window):
    x = np.arange(5.0)
    assert _outcome(getattr(rolling, name), x, window) == _outcome(getattr(reference, name), x, window)


TINY = np.array([1e-200, 3e-200, 2e-200, 5e-200, 4e-200, 1e-200])


@pytest.mark.parametrize("mode", ["warn", "raise"])
@pytest.mark.parametrize(
    "name, args",
    [(name, (TINY, 3)) for name in ("product", "var", "std", "avedev", "zscore", "skew", "kurt")]
    + [(name, (3, TINY, TINY[::-1])) for name in ("covariance", "correlation", "regression")],
    ids=lambda value: value if isinstance(value, str) else "",
)
def test_underflow_follows_the_callers_error_state(name, args, mode):
    # numpy ignores underflow by default; a caller who asks for it gets it
    with np.errstate(under=mode):
        assert _outcome(getattr(rolling, name), *args) == _outcome(getattr(reference, name), *args)


def test_two_series_of_different_lengths_fail():
    a, b = np.arange(10.0), np.arange(9.0)
    for name in ("covariance", "correlation", "regression"):
        with pytest.raises(ValueError):
            getattr(rolling, name)(3, a, b)


X = np.array([1.0, 2.0, 4.0, 8.0])


@pytest.mark.parametrize(
    "name, expected",
    [
        ("ma", [7 / 3, 14 / 3]),
        ("ema", [2.625, 5.25]),
        ("wma", [17 / 6, 34 / 6]),
        ("std", [1.247219, 2.494438]),
        ("var", [1.555556, 6.222222]),
        ("slope", [1.5, 3.0]),
        ("sum", [7.0, 14.0]),
        ("ts_min", [1.0, 2.0]),
        ("ts_max", [4.0, 8.0]),
    ],
)
def test_moving_statistics_worked_example(name, expected):
    np.testing.assert_allclose(getattr(rolling, name)(X, 3), expected, rtol=1e-6)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: rolling.count(np.array([1, 0, np.nan, 2, 0]), 3), [2, 2, 2]),
        (lambda: rolling.count(np.array([True, False, True]), 1), [1, 0, 1]),
        (lambda: rolling.ts_rank(np.array([1.0, 2, 3, 4]), 3), [2 / 3, 2 / 3]),
        (lambda: rolling.ts_rank(np.array([3.0, 1, 2]), 3), [1 / 3]),
        (lambda: rolling.ts_rank(np.array([3.0, 2, 1]), 3), [0.0]),
        (lambda: rolling.ts_rank(np.array([1.0, 2, np.nan]), 3), [2 / 3]),
        (lambda: rolling.ts_rank(np.array([np.nan, 2, 1]), 3), [0.0]),
        (lambda: rolling.ts_rank(np.array([np.nan, 1, 2]), 3), [1 / 3]),
        # ties: the newest of equal values ranks highest
        (lambda: rolling.ts_rank(np.array([5.0, 5, 5]), 3), [2 / 3]),
        (lambda: rolling.ts_rank(np.array([np.nan, np.nan, np.nan]), 3), [2 / 3]),
        (lambda: rolling.ts_rank(np.array([1.0, 2, 3]), 1), [0.0, 0.0, 0.0]),
        (lambda: rolling.product(np.array([1.0, 2, 3, 4]), 2), [2, 6, 12]),
        (lambda: rolling.product(np.array([1.0, np.nan, 3, 4]), 2), [np.nan, np.nan, 12]),
        (lambda: rolling.ts_argmax(np.array([1.0, 3, 3, 2]), 4), [1.0]),
        (lambda: rolling.ts_argmax(np.array([1.0, 2, 5]), 3), [2.0]),
        (lambda: rolling.ts_argmax(np.array([2.0, np.nan, 5]), 3), [1.0]),
        (lambda: rolling.ts_argmin(np.array([2.0, np.nan, 5]), 3), [1.0]),
        (lambda: rolling.ts_argmin(np.array([4.0, 1, 1, 2]), 4), [1.0]),
        (lambda: rolling.avedev(np.array([1.0, 2, 3, 4]), 4), [1.0]),
        (lambda: rolling.avedev(np.array([5.0, 5, 5, 5]), 4), [0.0]),
        (lambda: rolling.zscore(np.array([1.0, 2, 3]), 3), [1.224744871391589]),
        (lambda: rolling.zscore(np.array([0.1, 0.1, 0.1]), 3), [-1.0]),
        (lambda: rolling.skew(np.array([1.0, 2, 4]), 3), [0.935219529582]),
        (lambda: rolling.kurt(np.array([1.0, 2, 3, 4]), 4), [-1.2]),
        (lambda: rolling.kurt(np.array([1.0, np.nan, 3, 4]), 2), [-2.0, -2.0, -2.0]),
        (lambda: rolling.covariance(3, np.array([1.0, 2, 3]), np.array([2.0, 4, 6])), [4 / 3]),
        (lambda: rolling.correlation(3, np.array([1.0, 2, 3]), np.array([2.0, 4, 6])), [1.0]),
        (lambda: rolling.regression(3, np.array([1.0, 2, 3]), np.array([2.0, 4, 7])), [2.5]),
        (lambda: rolling.covariance(1, np.array([1.0, 2]), np.array([3.0, 4])), [0.0, 0.0]),
    ],
)
def test_documented_values(call, expected):
    np.testing.assert_allclose(call(), expected, rtol=1e-12, atol=0)


def test_zscore_of_three_equal_tenths_is_exactly_minus_one():
    assert rolling.zscore(np.array([0.1, 0.1, 0.1]), 3)[0] == -1.0


@pytest.mark.parametrize(
    "call",
    [
        lambda: rolling.zscore(np.array([5.0, 5, 5]), 3),
        lambda: rolling.skew(np.array([5.0, 5, 5]), 3),
        lambda: rolling.kurt(np.array([5.0, 5, 5, 5]), 4),
        lambda: rolling.slope(np.array([1.0, 2, 3]), 1),
        lambda: rolling.correlation(3, np.array([5.0, 5, 5]), np.array([2.0, 4, 6])),
        lambda: rolling.regression(3, np.array([5.0, 5, 5]), np.array([1.0, 2, 3])),
    ],
)
def test_zero_over_zero_gives_nan_with_numpy_warning(call):
    with pytest.warns(RuntimeWarning, match="invalid value"):
        result = call()
    assert np.isnan(result).all()


def test_overflow_warns_like_numpy():
    x = np.array([1e200, 1e200, 1.0])
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert rolling.product(x, 2)[0] == np.inf


@pytest.mark.parametrize("n, value", [(1, -3.0), (2, -2.0), (3, -1.5)])
def test_kurt_short_windows_keep_length_and_dtype(n, value):
    for x in (np.array([1.0, np.nan, 3.0, 4.0, 5.0]), np.arange(5), np.arange(5, dtype=np.float32)):
        result = rolling.kurt(x, n)
        assert result.dtype == x.dtype and len(result) == 5 - n + 1
        np.testing.assert_array_equal(result, np.full(5 - n + 1, value).astype(x.dtype))


@pytest.mark.parametrize(
    "name, dtype",
    [("count", np.int64), ("ts_rank", np.float64), ("ts_argmax", np.float64), ("ma", np.float64),
     ("sum", np.int64), ("ts_max", np.bool_), ("ts_min", np.bool_), ("product", np.int64)],
)
def test_boolean_input_dtypes(name, dtype):
    x = np.array([True, False, True, True, False])
    assert getattr(rolling, name)(x, 2).dtype == dtype


# ---------------------------------------------------------------- rounding residue


@pytest.fixture(params=["native", "numpy formula"])
def pair_path(request, monkeypatch):
    if request.param == "numpy formula":
        monkeypatch.setattr(rolling, "_native_pair_ok", lambda *args: None)
    return request.param


rolling_window_view = np.lib.stride_tricks.sliding_window_view


def _plain(name, window, a, b):
    """The two-series formula without the residue rule."""
    wa, wb = rolling_window_view(a, window), rolling_window_view(b, window)
    if name == "correlation":
        cov = rolling_window_view(a * b, window).mean(axis=1) - wa.mean(axis=1) * wb.mean(axis=1)
        return cov / (wa.std(axis=1) * wb.std(axis=1))
    mx, my = wa.mean(axis=1), wb.mean(axis=1)
    sxy = rolling_window_view(a * b, window).sum(axis=1) - mx * my * window
    sxx = rolling_window_view(a * a, window).sum(axis=1) - mx * mx * window
    return sxy / sxx


@pytest.mark.filterwarnings("ignore:.*encountered:RuntimeWarning")
@pytest.mark.parametrize("value", [0.1, 1 / 3, 1 / 72, 0.7, 1e9 / 7])
def test_flat_window_with_rounding_residue_gives_nan(value, pair_path):
    rng = np.random.default_rng(72)
    flat = np.full(10, value)
    for _ in range(20):
        other = rng.standard_normal(10)
        assert np.isnan(rolling.correlation(10, flat, other)).all()
        assert np.isnan(rolling.correlation(10, other, flat)).all()
        assert np.isnan(rolling.regression(10, flat, other)).all()
        # only x's spread counts for the slope
        assert np.isfinite(rolling.regression(10, other, flat)).all()


@pytest.mark.filterwarnings("ignore:.*encountered:RuntimeWarning")
def test_correlation_of_ranks_stays_within_one(pair_path):
    # runs of equal ranks such as 1/72 beside moving ones, as ranks of thin markets give
    rng = np.random.default_rng(15)
    a = rng.integers(1, 73, 3000) / 72
    a[rng.random(3000) < 0.8] = 1 / 72
    b = rng.integers(1, 73, 3000) / 72
    for w in (3, 5, 10, 18):
        got = rolling.correlation(w, a, b)
        assert (np.abs(got[np.isfinite(got)]) <= 1 + 1e-9).all()
        assert not np.isinf(got).any()
        assert np.isnan(_plain("correlation", w, a, b)).sum() < np.isnan(got).sum()


@pytest.mark.filterwarnings("ignore:.*encountered:RuntimeWarning")
@pytest.mark.parametrize("name", ["correlation", "regression"])
def test_other_windows_keep_the_formula_bit_for_bit(name, pair_path):
    eps = 2.0 ** -52
    for label, a in ARRAYS.items():
        b = ARRAYS["normal"]
        for w in (2, 9, 130):
            got = getattr(rolling, name)(w, a, b)
            plain = _plain(name, w, a, b)
            wa = rolling_window_view(a, w)
            if name == "correlation":
                wb = rolling_window_view(b, w)
                residue = ((wa.std(axis=1) ** 2 <= 16 * w * eps * (wa * wa).mean(axis=1))
                           | (wb.std(axis=1) ** 2 <= 16 * w * eps * (wb * wb).mean(axis=1)))
            else:
                mx = wa.mean(axis=1)
                sxx = rolling_window_view(a * a, w).sum(axis=1) - mx * mx * w
                residue = sxx / w <= 16 * w * eps * (wa * wa).mean(axis=1)
            msg = f"{name} window {w} on {label}"
            assert np.isnan(got[residue]).all(), msg
            _assert_same_bits(got[~residue], plain[~residue], msg)


def test_equal_operands_keep_the_rounding_of_the_formula(pair_path):
    x = np.array([1.0, 2, 3])
    assert rolling.correlation(3, x, x)[0] == 1.0000000000000004
