import tessavo
import logging
import pandas as pd
import numpy as np
from tessavo.validators import ensure_date_int


class AnalysisDataSource:
    # the classification of the industry tags, which the industry charts name
    _industry_source = "citics_2019"

    def __init__(self):
        pass

    @staticmethod
    def get_trading_dates(start, end):
        return pd.to_datetime(tessavo.get_trading_dates(start, end))

    @staticmethod
    def is_st_stock(order_book_ids, date):
        date = ensure_date_int(date)
        if isinstance(order_book_ids, str):
            order_book_ids = [order_book_ids]
        data = tessavo.client.get_client().execute("get_st_days", order_book_ids, date, date)
        # bool also for no codes: callers invert the result with ~
        return np.array([bool(data[i]) for i in order_book_ids], dtype=bool)

    @staticmethod
    def get_close_price(order_book_ids, start_date, end_date):
        df = tessavo.get_price(order_book_ids, start_date, end_date, fields="close",
                               adjust_type="post", expect_df=True)
        if df is None:
            return pd.DataFrame()
        return df["close"].unstack("order_book_id")

    @staticmethod
    def is_new_stock(order_book_id, date):
        listed = pd.Timestamp(tessavo.instruments(order_book_id).listed_date)
        return (date - listed).days < 180

    @staticmethod
    def is_suspended(order_book_ids, date):
        d = pd.Timestamp(date)
        dateint = d.year * 10000 + d.month * 100 + d.day
        if isinstance(order_book_ids, str):
            order_book_ids = [order_book_ids]
        data = tessavo.client.get_client().execute("get_suspended_days", order_book_ids,
                                                    dateint, dateint)
        suspended = {k for k, v in data.items() if v}
        return np.array([i in suspended for i in order_book_ids], dtype=bool)

    def get_industry_tag(self, order_book_ids, date):
        date = pd.Timestamp(date)
        df = tessavo.get_instrument_industry(order_book_ids, source=self._industry_source, date=date)
        return df["first_industry_name"]

    @staticmethod
    def get_price_change_rate(stocks, start_date, end_date):
        if isinstance(stocks, str):
            stocks = [stocks]
        start = tessavo.get_previous_trading_date(start_date)
        prices = tessavo.get_price(stocks, start, end_date, fields="close", adjust_type="post")
        # A missing close carries the last one forward, so its day changes by 0.
        return prices.ffill().pct_change(axis=0).iloc[1:]

    @staticmethod
    def get_combined_index_components(index_name, start_date, end_date):
        records = tessavo.client.get_client().execute(
            "__internal__index_components", index_name=index_name,
            start_date=ensure_date_int(start_date), end_date=ensure_date_int(end_date))
        components = set()
        if not records or pd.Timestamp(records[0]["trade_date"]) > pd.Timestamp(start_date):
            # Before the index's first membership list the client knows no members.
            components = set(tessavo.index_components(index_name, start_date) or ())
        for record in records:
            components.update(record["component_ids"])
        return sorted(components)

    @staticmethod
    def get_style_factor(stocks, date, factors):
        df = tessavo.get_style_factor_exposure(stocks, date, date, factors)
        if df is None:
            logging.warning("got none style factors at date: {}, ignore.".format(date))
            return None
        return df.reset_index(level="date", drop=True)

    @staticmethod
    def get_market_cap(stocks, date):
        df = tessavo.get_factor(stocks, "market_cap", date, date, expect_df=True)
        return df["market_cap"].droplevel("date")

    # Whole-run readers: what the per-date method of the same subject answers on
    # each of ``dates``, as arrays aligned on (dates, order_book_ids), read at once.

    @staticmethod
    def _status_flags(query, order_book_ids, dates):
        ids = list(order_book_ids)
        days = np.array([ensure_date_int(d) for d in dates], dtype=np.int64)
        out = np.zeros((len(days), len(ids)), dtype=bool)
        if not len(days) or not ids:
            return out
        data = tessavo.client.get_client().execute(query, ids, int(days.min()), int(days.max()))
        for j, code in enumerate(ids):
            flagged = data[code]
            if flagged:
                out[:, j] = np.isin(days, np.asarray(flagged, dtype=np.int64))
        return out

    @classmethod
    def _st_flags(cls, order_book_ids, dates):
        return cls._status_flags("get_st_days", order_book_ids, dates)

    @classmethod
    def _suspended_flags(cls, order_book_ids, dates):
        return cls._status_flags("get_suspended_days", order_book_ids, dates)

    @staticmethod
    def _market_caps(order_book_ids, dates):
        ids = list(order_book_ids)
        dates = pd.DatetimeIndex(dates)
        df = None
        if len(dates) and ids:
            df = tessavo.get_factor(ids, "market_cap", dates.min(), dates.max(), expect_df=True)
        if df is None:
            return np.full((len(dates), len(ids)), np.nan)
        wide = df["market_cap"].unstack("order_book_id")
        return wide.reindex(index=dates, columns=ids).to_numpy(dtype=float)

    def _industry_tags(self, order_book_ids, dates):
        """Industry of every code on every date as (codes, labels): codes index the
        sorted labels, -1 where a code has none. The classification changes only
        where a membership record or a listing starts or ends, so
        ``get_industry_tag`` is asked once for each stretch of dates between such
        days."""
        from velmora.analysis.neutralize import _label_codes

        ids = list(order_book_ids)
        dates = pd.DatetimeIndex(dates)
        if not len(dates):
            return np.empty((0, len(ids)), dtype=np.intp), np.empty(0, dtype=object)
        if self._industry_source == "citics_2019":
            records = tessavo.client.get_client().execute("__internal__zx2019_industry")
            listing = tessavo.all_instruments()
            bounds = [d for column in ("listed_date", "de_listed_date") for d in listing[column]
                      if d not in ("0000-00-00", "2999-12-31")]
            points = np.unique(np.concatenate([
                pd.DatetimeIndex([r["start_date"] for r in records]).as_unit("ns").asi8,
                pd.to_datetime(pd.Index(bounds, dtype=object), format="%Y-%m-%d").as_unit("ns").asi8]))
            stretch = np.searchsorted(points, dates.as_unit("ns").asi8, "right")
        else:
            # records of another classification: asked on every date
            stretch = np.arange(len(dates))
        starts = np.unique(stretch)
        answers = [self.get_industry_tag(ids, dates[np.argmax(stretch == k)]).reindex(ids)
                   for k in starts]
        flat, labels = _label_codes(np.concatenate([a.to_numpy(dtype=object) for a in answers]))
        codes = flat.reshape(len(starts), len(ids))[np.searchsorted(starts, stretch)]
        return codes, np.array(labels, dtype=object)

    def __getattr__(self, item):
        return getattr(tessavo, item)
