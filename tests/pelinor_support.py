"""A small hand-made data source for the one-call analysis tests.

While the preprocessing modules are not in the tree yet, plain pandas /
statsmodels versions of ``winsorize`` and ``neutralize`` stand in for them.
"""
import sys
import types

import numpy as np
import pandas as pd


def _install_preprocessing_stand_ins():
    try:
        import velmora.analysis.winsorize  # noqa: F401
        import velmora.analysis.neutralize  # noqa: F401
        return False
    except ImportError:
        pass
    from velmora.exception import InvalidArgument

    def winsorize_std(series, n=3):
        return series.clip(series.mean() - series.std() * n, series.mean() + series.std() * n)

    def winsorize_percentile(series, left=0.025, right=0.975):
        lo, hi = np.nanpercentile(series, [left * 100, right * 100])
        return series.clip(lo, hi)

    def winsorize_mad(series, n=4.449):
        m = series.median()
        d = (series - m).abs().median()
        return series.clip(m - d * n, m + d * n)

    table = {"std": winsorize_std, "percentile": winsorize_percentile, "mad": winsorize_mad,
             "none": lambda s: s}

    def winsorize(series, how):
        if how not in table:
            raise InvalidArgument("invalid winsorize method: {}. valid methods: {}".format(
                how, list(table)))
        return table[how](series)

    def neutralize(series, method, industry_tag=None, data=None):
        import statsmodels.api as sm
        if industry_tag is not None:
            industry_tag = industry_tag.reindex(series.index)
        if data is not None:
            data = data.reindex(series.index)
        if method in ("market", "industry_market"):
            x = pd.DataFrame({"market_cap": np.log(data)})
        elif method in ("style", "industry_style"):
            x = pd.DataFrame(data)
        else:
            x = pd.DataFrame(index=series.index)
        if method in ("industry", "industry_market", "industry_style"):
            x = x.join(pd.get_dummies(industry_tag, dtype=float))
        elif method not in ("market", "style"):
            return series
        frame = pd.concat([series.rename("__y"), x], axis=1).dropna()
        fit = sm.OLS(frame["__y"], frame.drop(columns="__y")).fit()
        return fit.resid.reindex(series.index)

    for name, attrs in (("winsorize", {"winsorize": winsorize, "WINSORIZE_METHODS": table}),
                        ("neutralize", {"neutralize": neutralize})):
        module = types.ModuleType("velmora.analysis." + name)
        module.__dict__.update(attrs)
        sys.modules[module.__name__] = module
    return True


STAND_INS = _install_preprocessing_stand_ins()


class StubSource:
    """Every answer the one-call analysis asks a data source for, from small frames."""

    def __init__(self, dates, prices, industry, st=(), suspended=(), market_cap=None,
                 style=None, components=None):
        self.dates = pd.DatetimeIndex(dates)
        self.prices = prices
        self.industry = industry          # {code: name}
        self.st = set(st)                 # {(code, date)}
        self.suspended = set(suspended)
        self.market_cap = market_cap      # dates x codes
        self.style = style                # {date: frame by code} or None
        self.components = components or {}
        self.calls = []

    def get_trading_dates(self, start, end):
        self.calls.append(("get_trading_dates", start, end))
        return self.dates[(self.dates >= pd.Timestamp(start)) & (self.dates <= pd.Timestamp(end))]

    def get_close_price(self, order_book_ids, start_date, end_date):
        self.calls.append(("get_close_price", list(order_book_ids), start_date, end_date))
        cols = [c for c in order_book_ids if c in self.prices.columns]
        frame = self.prices[cols]
        if start_date is not None:
            frame = frame[frame.index >= pd.Timestamp(start_date)]
        return frame[frame.index <= pd.Timestamp(end_date)].copy()

    def is_st_stock(self, order_book_ids, date):
        self.calls.append(("is_st_stock", list(order_book_ids), date))
        return np.array([(c, date) in self.st for c in order_book_ids], dtype=bool)

    def is_suspended(self, order_book_ids, date):
        self.calls.append(("is_suspended", list(order_book_ids), date))
        return np.array([(c, date) in self.suspended for c in order_book_ids], dtype=bool)

    def get_industry_tag(self, order_book_ids, date):
        self.calls.append(("get_industry_tag", list(order_book_ids), date))
        return pd.Series(self.industry, dtype=object).reindex(order_book_ids)

    def get_market_cap(self, stocks, date):
        self.calls.append(("get_market_cap", list(stocks), date))
        return self.market_cap.loc[date].reindex(stocks)

    def get_style_factor(self, stocks, date, factors):
        self.calls.append(("get_style_factor", list(stocks), date, factors))
        if self.style is None or date not in self.style:
            return None
        frame = self.style[date].reindex(stocks)
        return frame if factors is None else frame[list(factors)]

    def index_components(self, universe, date):
        self.calls.append(("index_components", universe, date))
        return self.components.get(date)


def stock_table(codes, listed="2015-01-05", de_listed=None):
    """What ``tessavo.all_instruments('CS')`` gives for ``codes``."""
    de_listed = de_listed or {}
    listed = listed if isinstance(listed, dict) else {c: listed for c in codes}
    return pd.DataFrame({
        "order_book_id": list(codes),
        "symbol": list(codes),
        "type": "CS",
        "listed_date": [listed[c] for c in codes],
        "de_listed_date": [de_listed.get(c, "0000-00-00") for c in codes],
    })
