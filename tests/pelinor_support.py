"""A small hand-made data source for the one-call analysis tests."""
import numpy as np
import pandas as pd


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
        frame = frame[frame.index <= pd.Timestamp(end_date)]
        # a date without any of the prices asked for has no row, as with the data client
        return frame.dropna(how="all").copy()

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
