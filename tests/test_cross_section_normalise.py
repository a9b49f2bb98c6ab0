"""SCALE, DEMEAN and CS_ZSCORE computed natively give pandas' results bit for bit."""
import warnings

import numpy as np
import pandas as pd
import pytest

import velmora._core
from velmora import manteru

VALUES = [0.0, -0.0, 1.0, 2.0, 0.1, np.nan, np.inf, -np.inf, 1e9, -1e-300, 3.5, 1.0 + 2 ** -52]


def finite(df):
    return df.replace([np.inf, -np.inf], np.nan)


# the pandas formulas of the three operators
REFERENCE = {
    "scale": lambda df, to=1: df.divide(finite(df).abs().sum(axis=1), axis="index") * to,
    "demean": lambda df: df.subtract(finite(df).mean(axis=1), axis="index"),
    "zscore": lambda df: df.subtract(finite(df).mean(axis=1), axis="index").divide(
        finite(df).std(axis=1), axis="index"
    ),
}


def assert_same(got, want):
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    a, b = (f.to_numpy(dtype=float, na_value=np.nan) for f in (got, want))
    # signed zeros too
    np.testing.assert_array_equal(np.signbit(a), np.signbit(b))


def run(call, df):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(df)
    return result, sorted({(w.category, str(w.message)) for w in caught}, key=str)


def nasty_values(seed, min_rows, values, trials=36, more_rows=100):
    """Blocks of dates x instruments: values from a table, mixed magnitudes,
    1e9 offsets, ties on 0.1 steps and integers, with an all-NaN date, a NaN
    run and a constant date."""
    rng = np.random.default_rng(seed)
    for trial in range(trials):
        rows, cols = int(rng.integers(min_rows, min_rows + more_rows)), int(rng.integers(1, 300))
        x = [
            lambda: rng.choice(values, size=(rows, cols)),
            lambda: rng.standard_normal((rows, cols)) * 10.0 ** rng.uniform(-6, 6, (rows, cols)),
            lambda: 1e9 + rng.standard_normal((rows, cols)),
            lambda: rng.integers(-2, 3, (rows, cols)) * 0.1,
            lambda: rng.integers(0, 30, (rows, cols)).astype(float),
        ][trial % 5]()
        x[0] = np.nan
        x[1 % rows, : cols // 2] = np.nan
        x[2 % rows] = 0.7
        yield x


def nasty_blocks():
    for x in nasty_values(11, 6, VALUES):
        x[3] = -0.0
        x[4, ::3] = np.inf
        yield x
    yield np.arange(40.0).reshape(8, 5) * 0.1  # one value per date per column
    yield np.full((7, 1), 2.5)  # one column
    yield np.linspace(-1, 1, 8)[:, None] * np.ones((8, 3))


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("how", ["scale", "demean", "zscore"])
def test_native_rows_match_pandas(how, order):
    for x in nasty_blocks():
        df = pd.DataFrame(np.asarray(x, order=order), index=pd.date_range("2024-01-01", periods=len(x)))
        # the engine's frames: one float block stored instrument after instrument
        assert manteru._native_normalise(df, how, 1) is not None
        got, got_warnings = run(getattr(manteru, how), df)
        want, want_warnings = run(REFERENCE[how], df)
        assert_same(got, want)
        assert got_warnings == want_warnings == []


@pytest.mark.parametrize("to", [1, 2, 0.5, 3.25, 7.0])
def test_scale_target(to):
    for x in nasty_blocks():
        df = pd.DataFrame(x)
        assert_same(manteru.scale(df, to=to), REFERENCE["scale"](df, to))


def test_kernel_reads_any_layout():
    from velmora._core import cross_section

    rng = np.random.default_rng(5)
    x = rng.standard_normal((130, 90)) * 10.0 ** rng.uniform(-4, 4, (130, 90))
    x[rng.random(x.shape) < 0.2] = np.nan
    x[7, 4] = -np.inf
    for how in ("scale", "demean", "zscore"):
        want, overflow = cross_section.normalise(np.asfortranarray(x), how, 1.0)
        assert not overflow and want.flags.f_contiguous
        for layout in (np.ascontiguousarray(x), np.asfortranarray(x)[::-1][::-1], np.repeat(x, 2, axis=1)[:, ::2]):
            got, _ = cross_section.normalise(layout, how, 1.0)
            np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))
        # pandas' own reductions of the same block
        df = pd.DataFrame(np.asfortranarray(x))
        assert_same(pd.DataFrame(want), REFERENCE[how](df))


@pytest.mark.parametrize("how", ["scale", "demean", "zscore"])
def test_overflowing_statistics_take_pandas_with_its_warnings(how):
    x = np.ones((8, 6))
    x[2] = [1e308, 1e308, -5.0, np.nan, 2.0, 1e300]  # sums overflow
    x[5] = [3e200, 3e200, 3e200, np.nan, 3e200, 3e200]  # squares overflow at the missing cell
    df = pd.DataFrame(x)
    got, got_warnings = run(getattr(manteru, how), df)
    want, want_warnings = run(REFERENCE[how], df)
    assert_same(got, want)
    assert got_warnings == want_warnings
    if how != "demean":
        assert want_warnings


def _blocks():
    rng = np.random.default_rng(9)
    x = rng.standard_normal((10, 12))
    x[3, 4] = np.nan
    return x


def refuse_native(monkeypatch):
    def refuse(*args):
        raise AssertionError("native road taken")

    monkeypatch.setattr(velmora._core.cross_section, "normalise", refuse)


@pytest.mark.parametrize(
    "make",
    [
        lambda x: pd.DataFrame(x[:5]),  # fewer than six dates: pandas sums otherwise
        lambda x: pd.DataFrame(x, copy=False),  # a block stored date after date
        lambda x: pd.DataFrame({j: x[:, j] for j in range(12)}).assign(extra=np.arange(10)),
        lambda x: pd.DataFrame(np.round(np.nan_to_num(x) * 10).astype(np.int64)),
        lambda x: pd.DataFrame(x).astype("Float64"),
        lambda x: pd.DataFrame(index=range(8)),
    ],
)
def test_other_frames_take_pandas(monkeypatch, make):
    df = make(_blocks())
    manteru._normalise_proven()
    refuse_native(monkeypatch)
    for how in ("scale", "demean", "zscore"):
        assert_same(getattr(manteru, how)(df), REFERENCE[how](df))


@pytest.mark.parametrize("to", [np.float64(2.0), True, 2 ** 60])
def test_other_targets_take_pandas(monkeypatch, to):
    df = pd.DataFrame(_blocks())
    refuse_native(monkeypatch)
    assert_same(manteru.scale(df, to=to), REFERENCE["scale"](df, to))


def test_result_is_a_new_frame_with_the_input_labels():
    x = _blocks()
    index = pd.date_range("2024-01-01", periods=10, name="date")
    columns = pd.Index(["A", "B", "A"] + list("CDEFGHIJK"), name="order_book_id")
    df = pd.DataFrame(x, index=index, columns=columns)
    before = df.copy()
    for how in ("scale", "demean", "zscore"):
        got = getattr(manteru, how)(df)
        assert_same(got, REFERENCE[how](df))
        assert got.index.name == "date" and got.columns.name == "order_book_id"
        got.iloc[0, 0] = 99.0
        pd.testing.assert_frame_equal(df, before)
