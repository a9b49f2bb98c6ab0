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
    assert w.winsorize(series, "none") is series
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
