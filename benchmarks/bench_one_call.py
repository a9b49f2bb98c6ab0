"""factor_analysis over the demo market: milliseconds per sampled date.

Workload: every stock of the demo market, three years, daily sampling, MAD
winsorization, standardisation, industry and size neutralization, IC decay
over 20 periods. The same per-date steps are then written directly with
pandas, scipy and statsmodels (a plain loop over the same dates, the same data
source) and timed in the same run; the table prints both and their ratio, and
the share of our time spent in data access, preprocessing and statistics.

Run: .venv/bin/python benchmarks/bench_one_call.py
"""
import collections
import logging
import os
import sys
import time

import numpy as np
import pandas as pd
import statsmodels.api as sm
from scipy import stats

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import tessavo  # noqa: E402
from velmora.analysis import pelinor  # noqa: E402
from velmora.analysis.feluspa import AnalysisDataSource  # noqa: E402

DATA_CALLS = ("get_close_price", "is_st_stock", "is_suspended", "get_industry_tag",
              "get_market_cap", "get_style_factor", "index_components", "get_trading_dates")
PREPROCESS = ("winsorize", "normalize", "neutralize")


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


class _TimedSource:
    def __init__(self, source, timer):
        self._source = source
        self._timer = timer

    def __getattr__(self, name):
        value = getattr(self._source, name)
        return self._timer.wrap("data access", value) if name in DATA_CALLS else value


def _factor():
    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date())
    start = tessavo.trading_date_offset(end, -3 * 252)
    ids = list(tessavo.all_instruments("CS").order_book_id)
    close = tessavo.get_price(ids, start, end, fields="close", adjust_type="post")
    return close / close.shift(5) - 1     # five-day return: the demo market reverses it


def _ours(factor):
    timer = _Timed()
    saved = {name: getattr(pelinor, name) for name in PREPROCESS}
    try:
        for name in PREPROCESS:
            setattr(pelinor, name, timer.wrap("preprocessing", saved[name]))
        source = _TimedSource(AnalysisDataSource(), timer)
        t0 = time.perf_counter()
        res = pelinor.factor_analysis(factor.copy(), source, 1, ascending=False,
                                      neutralization="industry_market")
        total = time.perf_counter() - t0
    finally:
        for name, fn in saved.items():
            setattr(pelinor, name, fn)
    return res, total, timer.seconds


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
    res, ours, seconds = _ours(factor)
    n = len(res.ic)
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
    data, pre = seconds["data access"], seconds["preprocessing"]
    print(f"factor_analysis: {len(factor.columns)} stocks, {n} sampled dates, daily, mad, "
          f"industry_market, IC decay 20 (largest IC difference to the reference {gap:.1e})")
    print(f"{'workload':<34}{'ours ms/date':>14}{'reference ms/date':>20}{'ratio':>8}")
    print(f"{'per sampled date, whole call':<34}{ours / n * 1e3:>14.2f}{ref / n * 1e3:>20.2f}"
          f"{ref / ours:>8.1f}")
    rest = ours - data - pre
    print(f"share of our time: data access {data / ours:.0%}, preprocessing {pre / ours:.0%}, "
          f"statistics and the rest {rest / ours:.0%}")


if __name__ == "__main__":
    main()
