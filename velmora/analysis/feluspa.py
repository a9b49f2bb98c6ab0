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

    def __getattr__(self, item):
        return getattr(tessavo, item)
