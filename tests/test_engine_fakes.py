"""A small hand-made market standing in for the data client in engine tests."""
import numpy as np
import pandas as pd

import tessavo

CLIENT_CALLS = (
    "get_trading_dates",
    "trading_date_offset",
    "get_latest_trading_date",
    "get_previous_trading_date",
    "all_instruments",
    "get_price",
    "get_factor",
    "index_components",
)


class FakeMarket:
    """Business days from 2020-01-01; every value is a frame dates x instruments.

    ``prices`` and ``factors`` map a field to such a frame (NaN cells give no row);
    ``unadjusted`` holds the fields served with adjust_type "none".
    """

    def __init__(self, ndays=20, ids=("A", "B", "C")):
        self.dates = pd.bdate_range("2020-01-01", periods=ndays)
        self.ids = list(ids)
        rng = np.random.default_rng(7)
        shape = (ndays, len(self.ids))

        def frame(values):
            return pd.DataFrame(values, index=self.dates, columns=self.ids)

        self.prices = {
            "open": frame(rng.uniform(9, 11, shape)),
            "close": frame(rng.uniform(9, 11, shape)),
            "high": frame(rng.uniform(11, 12, shape)),
            "low": frame(rng.uniform(8, 9, shape)),
            "volume": frame(rng.integers(1, 1000, shape).astype(float)),
            "total_turnover": frame(rng.uniform(1e4, 1e5, shape)),
            "num_trades": frame(rng.integers(1, 100, shape).astype(float)),
        }
        self.unadjusted = {k: v / 2 for k, v in self.prices.items()}
        self.unadjusted["volume"] = self.prices["volume"].copy()
        self.factors = {"pe_ratio": frame(rng.uniform(5, 50, shape))}
        self.members = {}
        self.latest = self.dates[-1]
        self.volume_available = True
        self.calls = []

    # --- helpers for tests
    def suspend(self, order_book_id, dates):
        for field in ("volume",):
            self.prices[field].loc[dates, order_book_id] = 0.0
            self.unadjusted[field].loc[dates, order_book_id] = 0.0

    def drop(self, order_book_id):
        """The instrument has no rows at all."""
        for table in (self.prices, self.unadjusted, self.factors):
            for k in table:
                table[k].loc[:, order_book_id] = np.nan

    def names(self):
        return [c[0] for c in self.calls]

    def install(self, monkeypatch):
        for name in CLIENT_CALLS:
            monkeypatch.setattr(tessavo, name, getattr(self, name), raising=False)

    # --- the client
    def _range(self, start, end):
        start, end = pd.Timestamp(start), pd.Timestamp(end)
        return self.dates[(self.dates >= start) & (self.dates <= end)]

    @staticmethod
    def _long(frames, ids, dates):
        parts = {}
        for name, df in frames.items():
            cols = list(dict.fromkeys(c for c in ids if c in df.columns))
            parts[name] = df.loc[dates, cols].stack()
        out = pd.DataFrame(parts)
        out.index.names = ["date", "order_book_id"]
        out = out.swaplevel().sort_index().dropna(how="all")
        return out

    def get_trading_dates(self, start_date, end_date):
        self.calls.append(("get_trading_dates", start_date, end_date))
        return list(self._range(start_date, end_date))

    def trading_date_offset(self, date, n):
        self.calls.append(("trading_date_offset", date, n))
        pos = self.dates.searchsorted(pd.Timestamp(date)) + n
        return self.dates[max(pos, 0)]

    def get_latest_trading_date(self):
        self.calls.append(("get_latest_trading_date",))
        return self.latest

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", date))
        return self.dates[self.dates.searchsorted(pd.Timestamp(date)) - 1]

    def all_instruments(self, type, date=None):
        self.calls.append(("all_instruments", type, date))
        return pd.DataFrame({"order_book_id": self.ids})

    def get_price(self, order_book_ids, start_date, end_date, frequency=None, fields=None,
                  adjust_type="pre", expect_df=False):
        self.calls.append(("get_price", order_book_ids, start_date, end_date,
                           dict(frequency=frequency, fields=fields, adjust_type=adjust_type)))
        if isinstance(order_book_ids, str):  # the end-date probe
            return 100.0 if self.volume_available else None
        table = self.unadjusted if adjust_type == "none" else self.prices
        fields = [fields] if isinstance(fields, str) else fields
        return self._long({f: table[f] for f in fields}, order_book_ids, self._range(start_date, end_date))

    def get_factor(self, order_book_ids, factor, start_date, end_date, universe=None, expect_df=False):
        self.calls.append(("get_factor", order_book_ids, factor, start_date, end_date, universe))
        names = [factor] if isinstance(factor, str) else factor
        if not all(n in self.factors for n in names):
            return None
        value = self.factors[names[0]]
        if not isinstance(value, pd.DataFrame):
            return value
        dates = value.index[(value.index >= pd.Timestamp(start_date)) & (value.index <= pd.Timestamp(end_date))]
        return self._long({n: self.factors[n] for n in names}, order_book_ids, dates)

    def index_components(self, universe, start_date=None, end_date=None):
        self.calls.append(("index_components", universe, start_date, end_date))
        return {d: list(self.members.get(d, self.members.get("default", [])))
                for d in self._range(start_date, end_date)}
