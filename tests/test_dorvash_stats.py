"""Native statistics of the analysis against numpy, pandas and scipy."""
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats as sps

from velmora._core import stats as native
from velmora.analysis import _stats


def _series(n, rng):
    """Nasty 1-D inputs: NaN runs, infinities, ties, constants, large offsets."""
    base = rng.standard_normal(n)
    with_nan = base.copy()
    with_nan[n // 3: n // 3 + max(1, n // 5)] = np.nan
    ties = np.round(base * 2) / 2
    ties[::7] = np.nan
    offset = 1e9 + rng.standard_normal(n)
    scaled = base * 10.0 ** rng.integers(-6, 6, n)
    infs = base.copy()
    if n:
        infs[0] = np.inf
        infs[-1] = -np.inf
    return {"plain": base, "nan_run": with_nan, "ties": ties, "offset": offset,
            "scaled": scaled, "infs": infs, "constant": np.full(n, 0.1)}


SIZES = [0, 1, 2, 3, 5, 8, 9, 127, 128, 129, 300]


def _scipy(x, y, rank):
    m = ~(np.isnan(x) | np.isnan(y))
    if m.sum() < 2:
        return np.nan, np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = (sps.spearmanr if rank else sps.pearsonr)(x[m], y[m])
    return float(res[0]), float(res[1])


def _close(got, want, tol=1e-12):
    if np.isnan(want):
        return np.isnan(got)
    return abs(got - want) <= tol * max(1.0, abs(want))


@pytest.mark.parametrize("n", SIZES)
def test_average_rank_matches_scipy_and_pandas(n):
    rng = np.random.default_rng(n)
    for name, x in _series(n, rng).items():
        for view in (x, x[::-1], x[::2]):
            got = native.average_rank(view)
            want = sps.rankdata(view, method="average", nan_policy="omit") if len(view) else view
            np.testing.assert_array_equal(got, want, err_msg=name)
            np.testing.assert_array_equal(got, pd.Series(view).rank().to_numpy(), err_msg=name)


def test_average_rank_rows_ranks_each_row():
    x = np.array([[3.0, 1.0, np.nan, 3.0], [np.nan, np.nan, np.nan, np.nan], [2.0, 2.0, 2.0, 1.0]])
    np.testing.assert_array_equal(native.average_rank_rows(x),
                                  pd.DataFrame(x).rank(axis=1).to_numpy())


@pytest.mark.parametrize("rank", [False, True])
@pytest.mark.parametrize("n", SIZES)
def test_correlations_match_scipy_on_valid_pairs(n, rank):
    rng = np.random.default_rng(100 + n)
    xs = _series(n, rng)
    ys = _series(n, np.random.default_rng(200 + n))
    func = native.spearman if rank else native.pearson
    for xname, x in xs.items():
        for yname, y in ys.items():
            y = y + 0.5 * np.nan_to_num(x, nan=0.0, posinf=0.0, neginf=0.0)
            r, pairs = func(x, y)
            assert pairs == int((~(np.isnan(x) | np.isnan(y))).sum())
            want_r, want_p = _scipy(x, y, rank)
            assert _close(r, want_r), (xname, yname, r, want_r)
            got_r, got_p, _ = _stats.nan_corr(x, y, rank)
            assert _close(got_p, want_p, 1e-9), (xname, yname, got_p, want_p)


def test_pearson_of_two_pairs_is_exactly_a_sign():
    assert native.pearson(np.array([1.0, 2.0]), np.array([5.0, 3.0]))[0] == -1.0
    r, p, n = _stats.nan_corr(np.array([1.0, 2.0]), np.array([3.0, 5.0]))
    assert (r, p, n) == (1.0, 1.0, 2)


def test_strided_and_reversed_views():
    rng = np.random.default_rng(7)
    x = rng.standard_normal(301)
    y = rng.standard_normal(301) + x
    for view in (slice(None, None, -1), slice(None, None, 3)):
        assert _close(native.pearson(x[view], y[view])[0], sps.pearsonr(x[view], y[view])[0])
        assert _close(native.spearman(x[view], y[view])[0], sps.spearmanr(x[view], y[view])[0])


def test_refuses_mismatched_lengths_and_shapes():
    with pytest.raises(ValueError):
        native.pearson(np.zeros(3), np.zeros(4))
    with pytest.raises(ValueError):
        native.spearman(np.zeros((2, 2)), np.zeros((2, 2)))


@pytest.mark.parametrize("rank", [False, True])
def test_ic_table_matches_scipy_per_date(rank):
    rng = np.random.default_rng(11)
    T, N = 40, 60
    factor = rng.standard_normal((T, N))
    factor[rng.random((T, N)) < 0.2] = np.nan
    factor[3] = np.nan                       # no pair
    factor[4, 1:] = np.nan                   # one pair
    factor[5] = 1.0                          # constant
    fields = [rng.standard_normal((T, N)) * 0.01 + 0.001 * np.nan_to_num(factor) for _ in range(3)]
    fields[1][rng.random((T, N)) < 0.3] = np.nan
    r, p, n = _stats.ic_table(factor, fields, rank)
    for t in range(T):
        for k, ret in enumerate(fields):
            want_r, want_p = _scipy(factor[t], ret[t], rank)
            assert _close(r[t, k], want_r), (t, k)
            assert _close(p[t, k], want_p, 1e-9), (t, k)
            assert n[t, k] == int((~(np.isnan(factor[t]) | np.isnan(ret[t]))).sum())


def _reference_decay(factor, fields, max_decay, rank):
    func = sps.spearmanr if rank else sps.pearsonr
    T = factor.shape[0]
    out = {}
    for d in range(1, max_decay):
        for t in range(T - d):
            valid = ~np.isnan(factor[t])
            for ret in fields:
                valid &= ~np.isnan(ret[t + d])
            m = int(valid.sum())
            if m == 0:
                continue
            row = []
            for ret in fields:
                if m < 2:
                    row.append(0.0)
                    continue
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    row.append(float(func(ret[t + d][valid], factor[t][valid])[0]))
            out[(t, d)] = row
    return out


@pytest.mark.parametrize("rank", [False, True])
def test_ic_decay_block_matches_scipy(rank):
    rng = np.random.default_rng(5)
    T, N = 25, 30
    factor = rng.standard_normal((T, N))
    factor[rng.random((T, N)) < 0.15] = np.nan
    factor[6, 2:] = np.nan
    fields = [rng.standard_normal((T, N)) for _ in range(2)]
    fields[0][rng.random((T, N)) < 0.2] = np.nan
    fields[1][10] = np.nan
    r, kept = native.ic_decay(factor, np.stack(fields), 6, rank)
    want = _reference_decay(factor, fields, 6, rank)
    assert r.shape == (5, T, 2) and kept.shape == (5, T)
    for d in range(1, 6):
        for t in range(T):
            if (t, d) in want:
                assert kept[d - 1, t] == 1
                for k in range(2):
                    assert _close(r[d - 1, t, k], want[(t, d)][k]), (d, t, k)
            else:
                assert kept[d - 1, t] == 0
    assert native.ic_decay(factor, np.stack(fields), 1, rank)[0].shape == (0, T, 2)


def _numpy_quantile(arr, q, labels):
    """The plain numpy cut: interpolated edges, first lowered by 1, right-closed."""
    res = np.zeros(arr.size, dtype="O")
    msk = ~np.isnan(arr)
    x = arr[msk]
    res[~msk] = np.nan
    if x.size == 0:
        return res
    ls = np.linspace(0, 1, q + 1)
    idx = ls * (x.size - 1)
    fraction = idx % 1
    pos = idx.astype(int)
    _x = np.sort(x)
    a = _x[pos]
    b = np.roll(_x, shift=-1)[pos]
    bins = a + (b - a) * fraction
    bins[0] -= 1
    res[msk] = labels[np.digitize(x, bins, True) - 1]
    return res


@pytest.mark.parametrize("q", [1, 2, 3, 5, 7, 10])
def test_quantile_codes_match_the_numpy_cut(q):
    rng = np.random.default_rng(q)
    labels = np.array([f"q{i}" for i in range(1, q + 1)])
    rows = [np.arange(1.0, m + 1) for m in (1, 2, 3, 4, 6, 7, 10, 11, 12, 13, 129)]
    rows += [rng.permutation(np.arange(1.0, 40)), np.round(rng.standard_normal(50), 1),
             np.full(9, 2.5)]
    for row in rows:
        row = row.copy()
        width = max(len(r) for r in rows)
        padded = np.full(width, np.nan)
        padded[rng.permutation(width)[: len(row)]] = row
        codes = native.quantile_codes(padded[None, :], np.linspace(0, 1, q + 1))[0]
        got = np.where(codes >= 0, labels[np.maximum(codes, 0)].astype(object), np.nan)
        want = _numpy_quantile(padded, q, labels)
        for g, w in zip(got, want):
            assert (g == w) or (isinstance(w, float) and np.isnan(g) and np.isnan(w))


def test_quantile_codes_worked_table():
    expected = {10: [2, 2, 2, 2, 2], 12: [3, 2, 2, 2, 3], 11: [3, 2, 2, 2, 2],
                7: [2, 1, 1, 1, 2], 6: [2, 1, 1, 1, 1], 4: [1, 1, 0, 1, 1],
                3: [1, 0, 1, 0, 1], 1: [1, 0, 0, 0, 0]}
    for m, counts in expected.items():
        codes = native.quantile_codes(np.arange(1.0, m + 1)[None, :], np.linspace(0, 1, 6))[0]
        assert np.bincount(codes, minlength=5).tolist() == counts, m
    empty = native.quantile_codes(np.full((1, 3), np.nan), np.linspace(0, 1, 6))
    assert empty.tolist() == [[-1, -1, -1]]


def test_group_turnover_counts_new_members_against_the_last_date_with_members():
    codes = np.array([[-1, -1, -1, -1],
                      [0, 0, 1, 1],
                      [0, 1, 0, 1],
                      [-1, -1, -1, -1],
                      [0, 0, 0, 0]], dtype=np.int32)
    out = native.group_turnover(codes, 2, 1)[0]
    np.testing.assert_array_equal(out[0], [np.nan, 0.0, 0.5, np.nan, 0.5])
    np.testing.assert_array_equal(out[1], [np.nan, 0.0, 0.5, np.nan, np.nan])
    # period 2, offset 1: blocks start on rows 1 and 3; inside a block nothing changes
    two = native.group_turnover(codes, 2, 2)
    np.testing.assert_array_equal(two[0, 0], [np.nan, 0.0, 0.0, np.nan, np.nan])
    np.testing.assert_array_equal(two[1, 0], [np.nan, np.nan, 0.0, 0.0, 0.5])


def test_group_period_returns_within_and_across_blocks():
    # one instrument per group; growth index cum, holding measured from the row before
    cum = np.array([[1.0, 1.0], [1.1, 1.0], [1.21, 0.9], [1.21, 0.9], [1.331, 0.99]])
    prev = np.vstack([np.ones((1, 2)), cum[:-1]])
    codes = np.array([[-1, -1], [0, 1], [0, 1], [0, -1], [0, -1]], dtype=np.int32)
    out = native.group_period_returns(codes, cum, prev, 2, 2)
    # offset 1 rebalances on rows 1 and 3: the group's return since the block began
    np.testing.assert_allclose(out[0, 0], [np.nan, 0.1, 0.1, 0.0, 0.1], rtol=1e-14)
    # group 2 is empty in the second block: NaN on its rebalancing row, then 0
    np.testing.assert_allclose(out[0, 1], [np.nan, 0.0, -0.1, np.nan, 0.0], rtol=1e-14)
    # offset 2 rebalances on rows 2 and 4
    np.testing.assert_allclose(out[1, 0], [np.nan, np.nan, 0.1, 0.0, 0.1], rtol=1e-14)
    np.testing.assert_allclose(out[1, 1], [np.nan, np.nan, -0.1, 0.0, np.nan], rtol=1e-14)


def _valued_window_means(values, window):
    """The mean of the values that are not NaN in each full window; NaN before
    the first full window, where a window has none and after the last value."""
    out = np.full(len(values), np.nan)
    valued = np.flatnonzero(~np.isnan(values))
    last = valued[-1] if len(valued) else -1
    for end in range(window - 1, last + 1):
        part = values[end - window + 1:end + 1]
        part = part[~np.isnan(part)]
        if len(part):
            out[end] = part.mean()
    return out


_ROLLING_SIZES = [0, 1, 5, 11, 12, 13, 40, 300]


@pytest.mark.parametrize("n", _ROLLING_SIZES)
@pytest.mark.parametrize("window", [1, 2, 7, 12, 13])
def test_rolling_ic_averages_the_dates_with_an_ic(n, window):
    rng = np.random.default_rng(n * 31 + window)
    for name, values in _series(n, rng).items():
        if name == "infs":
            continue                         # an IC is finite
        index = pd.bdate_range("2020-01-01", periods=n)
        got = _stats.rolling_ic(pd.Series(values, index=index), window)
        assert got.index.equals(index)
        old = pd.Series(values, index=index).rolling(window=window).mean().to_numpy()
        if not np.isnan(values).any():
            # no date without an IC: pandas' default, bit for bit
            np.testing.assert_array_equal(got.to_numpy(), old, err_msg=name)
            continue
        # every window without a NaN keeps the default's value, bit for bit
        whole = ~np.isnan(old)
        np.testing.assert_array_equal(got.to_numpy()[whole], old[whole], err_msg=name)
        np.testing.assert_allclose(got.to_numpy(), _valued_window_means(values, window),
                                   rtol=1e-15, atol=1e-15, err_msg=name)
        assert np.isnan(got.to_numpy()[:window - 1]).all()


def test_rolling_ic_of_a_frame_goes_column_by_column():
    rng = np.random.default_rng(5)
    ic = pd.DataFrame(rng.normal(0, 0.1, (30, 3)), index=pd.bdate_range("2021-01-04", periods=30),
                      columns=["P_1", "P_5", "P_10"])
    ic.iloc[14, 0] = np.nan                  # one date without an IC
    ic.iloc[3:20, 1] = np.nan                # a run longer than the window
    got = _stats.rolling_ic(ic, 12)
    for column in ic.columns:
        np.testing.assert_allclose(got[column].to_numpy(), _valued_window_means(ic[column].to_numpy(), 12),
                                   rtol=1e-15, atol=1e-15)
    # only the windows without a value stay NaN
    assert got["P_1"].iloc[11:].notna().all()
    assert got["P_5"].isna().tolist() == [True] * 11 + [False] * 3 + [True] * 6 + [False] * 10
    pd.testing.assert_series_equal(got["P_10"], ic["P_10"].rolling(12).mean())


@pytest.mark.parametrize("tail", [1, 5, 11, 12, 13])
def test_rolling_ic_ends_at_the_last_ic(tail):
    # the last dates of a k-day period have no forward return, so no IC: no
    # window past the last IC averages fewer and fewer of them
    rng = np.random.default_rng(tail)
    values = rng.normal(0, 0.1, 40)
    values[7] = np.nan
    values[-tail:] = np.nan
    ic = pd.DataFrame({"P_1": rng.normal(0, 0.1, 40), "P_10": values},
                      index=pd.bdate_range("2021-01-04", periods=40))
    got = _stats.rolling_ic(ic, 12)
    assert got["P_10"].iloc[-tail:].isna().all()
    np.testing.assert_allclose(got["P_10"].to_numpy(), _valued_window_means(values, 12), rtol=1e-15, atol=1e-15)
    # each column ends at its own last IC
    assert got["P_1"].iloc[11:].notna().all()
    pd.testing.assert_series_equal(_stats.rolling_ic(ic["P_10"], 12), got["P_10"])


@pytest.mark.parametrize("window", [0, "3D"])
def test_rolling_ic_takes_pandas_default_for_other_windows(window):
    ic = pd.Series([0.1, np.nan, 0.2, -0.1], index=pd.bdate_range("2021-01-04", periods=4))
    pd.testing.assert_series_equal(_stats.rolling_ic(ic, window), ic.rolling(window=window).mean())
