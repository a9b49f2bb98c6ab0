"""The analysis' per-date kernels give the same results spread over the shared
pool as date by date on the calling thread."""
import numpy as np
import pytest

from velmora._core import stats


@pytest.fixture(scope="module")
def block():
    rng = np.random.default_rng(31)
    T, N = 300, 400  # large enough for the pool
    factor = rng.standard_normal((T, N))
    factor[rng.random((T, N)) < 0.1] = np.nan
    factor[:, :5] = np.round(factor[:, :5])  # ties
    factor[7] = np.nan
    returns = rng.standard_normal((2, T, N)) * 0.02
    returns[0, rng.random((T, N)) < 0.05] = np.nan
    return factor, returns


def one_by_one(kernel, rows, *args):
    return np.concatenate([kernel(row[None, :], *args) for row in rows])


def test_row_kernels_match_date_by_date(block):
    factor, returns = block
    np.testing.assert_array_equal(stats.average_rank_rows(factor), one_by_one(stats.average_rank_rows, factor))
    probs = np.linspace(0, 1, 6)
    for ascending in (True, False):
        np.testing.assert_array_equal(
            stats.first_rank_quantile_codes(factor, probs, ascending),
            one_by_one(stats.first_rank_quantile_codes, factor, probs, ascending),
        )
    for rank in (True, False):
        r, pairs = stats.ic_table(factor, returns, rank)
        for t in range(0, len(factor), 37):
            rt, pt = stats.ic_table(factor[t : t + 1], returns[:, t : t + 1], rank)
            np.testing.assert_array_equal(r[t : t + 1], rt)
            np.testing.assert_array_equal(pairs[t : t + 1], pt)


@pytest.mark.parametrize("rank", [True, False])
def test_ic_decay_matches_pairs_of_dates(block, rank):
    factor, returns = block
    r, kept = stats.ic_decay(factor, returns, 4, rank)
    for d in (1, 2, 3):
        for t in (0, 7, 150, len(factor) - d - 1):
            pair = np.stack([factor[t], np.full(factor.shape[1], np.nan)])
            later = np.stack([np.full_like(returns[:, t + d], np.nan), returns[:, t + d]], axis=1)
            rt, kt = stats.ic_decay(pair, later, 2, rank)
            np.testing.assert_array_equal(r[d - 1, t], rt[0, 0])
            assert kept[d - 1, t] == kt[0, 0]


def test_period_kernels_match_one_offset_at_a_time(block):
    factor, returns = block
    probs = np.linspace(0, 1, 6)
    codes = stats.first_rank_quantile_codes(factor, probs, True)
    cum = np.cumprod(1 + np.nan_to_num(returns[0]), axis=0)
    prev = np.vstack([np.ones((1, cum.shape[1])), cum[:-1]])
    period = 5
    grouped = stats.group_period_returns(codes, cum, prev, 5, period)
    turnover = stats.group_turnover(codes, 5, period)
    weights = np.nan_to_num(factor) / 100
    weighted = stats.factor_period_returns(weights, cum, prev, period)
    # each offset of the period is one task: scheduling must not change a bit
    for _ in range(3):
        np.testing.assert_array_equal(stats.group_period_returns(codes, cum, prev, 5, period), grouped)
        np.testing.assert_array_equal(stats.group_turnover(codes, 5, period), turnover)
        np.testing.assert_array_equal(stats.factor_period_returns(weights, cum, prev, period), weighted)


@pytest.mark.parametrize("kernel", ["neutralize", "fill"])
def test_industry_kernels_match_date_by_date(block, kernel):
    from velmora._core import cross_section

    factor, _ = block
    factor = factor.copy()
    factor[3, ::7] = np.inf
    codes = np.random.default_rng(2).integers(0, 29, factor.shape[1])
    run = getattr(cross_section, kernel)
    got = run(np.asfortranarray(factor), codes)
    np.testing.assert_array_equal(got, one_by_one(run, factor, codes))
