import numpy as np
import pandas as pd
import pytest

from velmora.analysis import winsorize as w
from velmora.exception import InvalidArgument, VelmoraUserException

nan = np.nan


def s(*values):
    return pd.Series(values, dtype=float, index=[f"{i:06d}.XSHE" for i in range(len(values))])


@pytest.mark.parametrize("func, kwargs, values, expected", [
    (w.winsorize_std, {"n": 1}, [1, 2, 3], [1, 2, 3]),
    (w.winsorize_std, {"n": 1}, [0, 0, 0, 10, nan], [0, 0, 0, 7.5, nan]),
    (w.winsorize_std, {}, [5, nan], [5, nan]),  # one value: no standard deviation
    (w.winsorize_mad, {}, [1, 2, 3, 4, 100], [1, 2, 3, 4, 7.449]),
    (w.winsorize_mad, {}, [1, 1, 1, 5], [1, 1, 1, 1]),  # MAD 0
    (w.winsorize_mad, {"n": 1}, [nan, 1, 2, 3, 4, 100, nan], [nan, 2, 2, 3, 4, 4, nan]),
    (w.winsorize_mad, {}, [2, 2, 9, 9], [2, 2, 9, 9]),  # ties around an even median
    (w.winsorize_percentile, {}, list(range(1, 11)), [1.225, *range(2, 10), 9.775]),
    (w.winsorize_percentile, {"left": 0.1, "right": 0.5}, [nan, 4, 1, 3, 2, nan],
     [nan, 2.5, 1.3, 2.5, 2, nan]),
    (w.winsorize_percentile, {}, [3, 3, 3], [3, 3, 3]),
])
def test_hand_worked(func, kwargs, values, expected):
    series = s(*values)
    before = series.copy()
    got = func(series, **kwargs)
    assert got is not series
    pd.testing.assert_series_equal(got, s(*expected), check_exact=False, rtol=1e-12)
    pd.testing.assert_series_equal(series, before)


@pytest.mark.parametrize("func", [w.winsorize_std, w.winsorize_mad, w.winsorize_percentile])
@pytest.mark.parametrize("values", [[], [nan, nan]], ids=["empty", "all_nan"])
@pytest.mark.filterwarnings("ignore:All-NaN slice:RuntimeWarning")
def test_nothing_to_clip_comes_back_unchanged(func, values):
    series = s(*values)
    got = func(series)
    assert got is not series
    pd.testing.assert_series_equal(got, series)


def test_batch_mad_matches_row_by_row():
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.standard_normal((30, 41)) * 10.0 ** rng.integers(-2, 6, (30, 1)),
                      index=pd.date_range("2020-01-01", periods=30, name="date"),
                      columns=pd.Index([f"{i:06d}.XSHE" for i in range(41)], name="order_book_id"))
    df.iloc[:, 3] = np.inf
    df.iloc[2, :] = nan
    df.iloc[5, ::2] = nan
    df.iloc[7, :] = 1.0
    df.iloc[7, 0] = 5.0
    df.iloc[9, 1] = -np.inf
    for n in (4.449, 1.0):
        got = w.batch_winsorize_mad(df, n)
        want = df.apply(lambda row: w.winsorize_mad(row, n), axis=1)
        pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got.iloc[2].isna().all()
    assert (w.batch_winsorize_mad(df).iloc[7] == 1.0).all()


def test_tables_and_dispatch():
    assert list(w.WINSORIZE_METHODS) == ["std", "percentile", "mad", "none"]
    assert w.WINSORIZE_METHODS["std"] is w.winsorize_std
    assert w.WINSORIZE_METHODS["percentile"] is w.winsorize_percentile
    assert w.WINSORIZE_METHODS["mad"] is w.winsorize_mad
    assert w.BATCH_WINSORIZE_METHODS == {"mad": w.batch_winsorize_mad}
    series = s(1, 2, 3, 4, 100)
    assert w.WINSORIZE_METHODS["none"](series) is series
    none = w.winsorize(series, "none")
    assert none is not series
    pd.testing.assert_series_equal(none, series)
    none.iloc[0] = 50.0
    assert series.iloc[0] == 1
    pd.testing.assert_series_equal(w.winsorize(series, "mad"), w.winsorize_mad(series))
    pd.testing.assert_series_equal(w.winsorize(series, "std"), w.winsorize_std(series, 3))
    pd.testing.assert_series_equal(w.winsorize(series, how="percentile"),
                                   w.winsorize_percentile(series, 0.025, 0.975))


@pytest.mark.parametrize("how", ["MAD", "", None, "quantile"])
def test_unknown_method(how):
    with pytest.raises(InvalidArgument) as info:
        w.winsorize(s(1, 2), how)
    assert str(info.value) == ("invalid winsorize method: {}. valid methods: "
                               "['std', 'percentile', 'mad', 'none']".format(how))
    assert isinstance(info.value, VelmoraUserException)


def pandas_batch_mad(df, n):
    """The whole-frame pandas formula."""
    median = df.median(axis=1)
    median_diff = df.subtract(median, axis=0).abs().median(axis=1)
    return df.clip(median - median_diff * n, median + median_diff * n, axis=0)


def _nasty_frame(rows, cols, seed):
    rng = np.random.default_rng(seed)
    kind = rng.integers(0, 6, rows)
    a = rng.standard_normal((rows, cols))
    a[kind == 1] = 1e9 + rng.standard_normal((int((kind == 1).sum()), cols))
    a[kind == 2] = rng.integers(-3, 4, (int((kind == 2).sum()), cols))  # ties
    a[kind == 3] = np.where(rng.random((int((kind == 3).sum()), cols)) < 0.5, -0.0, 0.0)
    a[kind == 4] = rng.choice([1.5e308, 1.6e308, -1.7e308, 2.0], (int((kind == 4).sum()), cols))
    a[kind == 5] = 7.25  # constant: MAD 0
    holes = rng.random((rows, cols))
    a[holes < 0.15] = np.nan
    a[holes > 0.98] = np.inf
    a[(holes > 0.96) & (holes <= 0.98)] = -np.inf
    if rows > 2:
        a[1] = np.nan
        a[2, : cols // 2] = np.nan  # a NaN run
    return pd.DataFrame(a, index=pd.date_range("2021-01-01", periods=rows),
                        columns=[f"{i:06d}.XSHE" for i in range(cols)])


@pytest.mark.parametrize("rows, cols", [(1, 1), (1, 5), (1, 700), (2, 2), (4, 1), (9, 7), (30, 8),
                                        (20, 127), (12, 599), (12, 600), (6, 1001)])
@pytest.mark.parametrize("n", [4.449, 1, 0.0, -2.0, np.inf, np.nan])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_batch_mad_bit_for_bit_against_pandas(rows, cols, n):
    for seed in range(3):
        df = _nasty_frame(rows, cols, seed + rows * cols)
        before = df.copy()
        got = w.batch_winsorize_mad(df, n)
        want = pandas_batch_mad(df, n)
        pd.testing.assert_frame_equal(got, want, check_exact=True)
        np.testing.assert_array_equal(np.signbit(got.to_numpy()), np.signbit(want.to_numpy()))
        pd.testing.assert_frame_equal(df, before)


def test_batch_mad_views_and_other_frames():
    df = _nasty_frame(40, 50, 1)
    with np.errstate(all="ignore"):
        for frame in (df.iloc[::3, ::-2], df.T.copy().T, df.astype(np.float32), df.astype(object)):
            pd.testing.assert_frame_equal(w.batch_winsorize_mad(frame), pandas_batch_mad(frame, 4.449),
                                          check_exact=True)
    mixed = pd.DataFrame({"a": [1, 2, 100, 3], "b": [1.0, 5.0, 2.0, np.nan]})
    pd.testing.assert_frame_equal(w.batch_winsorize_mad(mixed, 1), pandas_batch_mad(mixed, 1))
    empty = df.iloc[:0]
    assert w.batch_winsorize_mad(empty).shape == (0, 50)


def pandas_mad(series, n):
    median = series.median()
    median_diff = (series - median).abs().median()
    return series.clip(median - median_diff * n, median + median_diff * n)


@pytest.mark.parametrize("cols", [1, 2, 5, 8, 599, 600, 1001])
@pytest.mark.parametrize("n", [4.449, 0, -1.5, np.nan])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_mad_bit_for_bit_against_pandas(cols, n):
    df = _nasty_frame(12, cols, cols)
    for _, row in df.iterrows():
        row = row.rename("factor")
        got, want = w.winsorize_mad(row, n), pandas_mad(row, n)
        pd.testing.assert_series_equal(got, want, check_exact=True)
        np.testing.assert_array_equal(np.signbit(got.to_numpy()), np.signbit(want.to_numpy()))
    ints = pd.Series([1, 2, 3, 4, 100])
    pd.testing.assert_series_equal(w.winsorize_mad(ints), pandas_mad(ints, 4.449))
