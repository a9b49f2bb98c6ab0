"""factor_analysis over the demo market: milliseconds per sampled date.

Workload: every stock of the demo market, three years, daily sampling, MAD
winsorization, standardisation, industry and size neutralization, IC decay
over 20 periods. The same per-date steps are then written directly with
pandas, scipy and statsmodels (a plain loop over the same dates, the same data
source) and timed in the same run; the table prints ours (min and median of
three rounds), the reference and their ratio, then the share of our time spent
in data access, preprocessing and statistics (from a run with those calls
timed) and the peak of traced memory (from a run under tracemalloc).

Run after `make install`: .venv/bin/python benchmarks/bench_one_call.py
"""
import collections
import inspect
import logging
import time
import tracemalloc

import numpy as np
import pandas as pd
import statsmodels.api as sm
from scipy import stats

import tessavo
from velmora.analysis import pelinor
from velmora.analysis.feluspa import AnalysisDataSource

# The data source's calls as factor_analysis makes them on AnalysisDataSource:
# the whole-run readers, the prices and the calendar.
DATA_CALLS = ("_st_flags", "_suspended_flags", "_industry_tags", "_market_caps",
              "get_close_price", "get_trading_dates")
PREPROCESS = ("winsorize", "normalize", "_residuals")
ROUNDS = 3


class _Timed:
    """Wraps callables and adds their wall time to a bucket."""

    def __init__(self):
        self.seconds = collections.Counter()

    def wrap(self, bucket, fn):
        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds[bucket] += time.perf_counter() - t0
        return timed


def _patched(timer):
    """(owner, name, saved attribute) of every timed call, once wrapped."""
    saved = []
    for name in PREPROCESS:
        saved.append((pelinor, name, getattr(pelinor, name)))
        setattr(pelinor, name, timer.wrap("preprocessing", getattr(pelinor, name)))
    for name in DATA_CALLS:
        raw = inspect.getattr_static(AnalysisDataSource, name)
        saved.append((AnalysisDataSource, name, raw))
        if isinstance(raw, (staticmethod, classmethod)):
            setattr(AnalysisDataSource, name, type(raw)(timer.wrap("data access", raw.__func__)))
        else:
            setattr(AnalysisDataSource, name, timer.wrap("data access", raw))
    return saved


def _factor():
    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date())
    start = tessavo.trading_date_offset(end, -3 * 252)
    ids = list(tessavo.all_instruments("CS").order_book_id)
    close = tessavo.get_price(ids, start, end, fields="close", adjust_type="post")
    return close / close.shift(5) - 1     # five-day return: the demo market reverses it


def _run(factor):
    return pelinor.factor_analysis(factor.copy(), AnalysisDataSource(), 1, ascending=False,
                                   neutralization="industry_market")


def _ours(factor):
    """The result, the seconds of each round, the seconds of each share (from a
    separate run with the calls timed) and the peak of traced memory."""
    rounds = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        res = _run(factor)
        rounds.append(time.perf_counter() - t0)
    timer = _Timed()
    saved = _patched(timer)
    try:
        t0 = time.perf_counter()
        _run(factor)
        timer.seconds["total"] = time.perf_counter() - t0
    finally:
        for owner, name, value in saved:
            setattr(owner, name, value)
    tracemalloc.start()
    _run(factor)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return res, rounds, timer.seconds, peak


def _reference(factor, dates, returns, instruments, source):
    """The per-date steps written directly with pandas, scipy and statsmodels."""
    ic = {}
    decay = collections.defaultdict(list)
    for index, date in enumerate(dates):
        series = factor.loc[date]
        stocks = instruments[instruments.is_living | (instruments.de_int > date.year * 10000
                                                      + date.month * 100 + date.day)]
        stocks = stocks[date - stocks.listed_date >= pd.Timedelta(days=180)].index.tolist()
        stocks = np.array(stocks)[~source.is_st_stock(stocks, date)].tolist()
        stocks = sorted(np.array(stocks)[~source.is_suspended(stocks, date)].tolist())
        series = series.reindex(stocks)
        tags = source.get_industry_tag(stocks, date).reindex(stocks)
        m = series.median()
        d = (series - m).abs().median()
        x = series.clip(m - 4.449 * d, m + 4.449 * d)
        x = (x - x.mean()) / x.std()
        cap = source.get_market_cap(stocks, date).reindex(stocks)
        exog = pd.concat([np.log(cap).rename("cap"), pd.get_dummies(tags, dtype=float)], axis=1)
        f_s = sm.OLS(x, exog, missing="drop").fit().resid.reindex(stocks)
        r_s = returns.iloc[index].reindex(stocks)
        demeaned = f_s - f_s.mean()
        weight = (demeaned / demeaned.abs().sum()).dropna()
        np.sum(weight.values * r_s.reindex(weight.index).values)
        ok = f_s.notna()
        ic[date] = stats.spearmanr(f_s[ok], r_s[ok])
        groups = collections.defaultdict(list)
        f_s.groupby(tags).apply(lambda g: groups[g.name].extend(g.values))
        q = pd.qcut(f_s.rank(method="first", ascending=False), 5, ["q0", "q1", "q2", "q3", "q4"])
        q.dropna().groupby(q.dropna().values, observed=True).agg(
            lambda g: (r_s.reindex(g.index).mean(), set(g.index)))
        compounded = (returns.iloc[index:index + 20] + 1).cumprod() - 1
        compounded = compounded.reindex(f_s.index, axis=1).values
        for k in range(1, min(len(compounded), 20)):
            decay[k].append(stats.spearmanr(f_s[ok], compounded[k][ok.values])[0])
    return pd.Series({d: v[0] for d, v in ic.items()})


def main():
    logging.disable(logging.WARNING)
    factor = _factor()
    _ours(factor.iloc[-60:])                         # warm the store's caches
    res, rounds, seconds, peak = _ours(factor)
    n = len(res.ic)
    ours = min(rounds)
    # the reference visits the same dates with the same forward returns and stock table
    source = AnalysisDataSource()
    shifted = factor.shift(1).iloc[1:]
    dates = res.ic.index
    more = dates.append(pd.DatetimeIndex([res.total_return.index[-1]]))
    returns = pelinor.load_returns_v2(factor.columns.tolist(), None, more[-1], more,
                                      data_source=source).iloc[:-1]
    table = pelinor._instruments_table().rename(columns={"de_listed_date_int": "de_int"})
    t0 = time.perf_counter()
    ref_ic = _reference(shifted, dates, returns, table, source)
    ref = time.perf_counter() - t0
    gap = np.nanmax(np.abs(ref_ic.to_numpy() - res.ic.to_numpy()))
    timed, data, pre = seconds["total"], seconds["data access"], seconds["preprocessing"]
    print(f"factor_analysis: {len(factor.columns)} stocks, {n} sampled dates, daily, mad, "
          f"industry_market, IC decay 20 (largest IC difference to the reference {gap:.1e})")
    print(f"{'workload':<34}{'ours ms/date':>14}{'median':>8}{'reference ms/date':>20}{'ratio':>8}")
    print(f"{'per sampled date, whole call':<34}{ours / n * 1e3:>14.2f}"
          f"{np.median(rounds) / n * 1e3:>8.2f}{ref / n * 1e3:>20.2f}{ref / ours:>8.1f}")
    rest = timed - data - pre
    print(f"share of our time: data access {data / timed:.0%}, preprocessing {pre / timed:.0%}, "
          f"statistics and the rest {rest / timed:.0%}; peak traced memory {peak / 2 ** 20:.0f} MiB")


if __name__ == "__main__":
    main()
