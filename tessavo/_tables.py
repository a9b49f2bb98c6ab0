"""What every kind of store shares (the demo market, the Parquet store): its
axes, its tables kept once built, and the listing bounds."""
import threading
import weakref

import numpy as np
import pandas as pd

from tessavo import _hooks
from tessavo._dates import text_day


class _Store:
    """Panel store: every daily table is a (days x instruments) array.

    Subclasses fill ``calendar``, ``days``, ``ids``, ``instruments`` and the
    ``_load_*`` hooks; results are cached here under a lock.
    """

    today = None         # the day the store was built for (demo market only)
    calendar = None      # every trading day, datetime64[D]
    days = None          # days with data, datetime64[D]
    ids = None           # order_book_ids, object array
    instruments = None   # DataFrame, one row per id, same order as ``ids``

    def __init__(self):
        self._lock = threading.RLock()
        self._cache = {}
        _stores.add(self)

    def _cached(self, key, build):
        value = self._cache.get(key)
        if value is None:
            with self._lock:
                value = self._cache.get(key)
                if value is None:
                    value = build()
                    self._cache[key] = value
        return value

    def _finish_axes(self):
        self.pos = {code: k for k, code in enumerate(self.ids)}
        self.day_index = pd.DatetimeIndex(self.days)
        inst = self.instruments
        first = self._listing_dates("listed_date", "2999-12-31")
        last = self._listing_dates("de_listed_date", "0000-00-00")
        d = self.days[:, None]
        listed = (d >= first[None, :])
        last_ok = np.where(np.isnat(last), np.datetime64("2262-01-01", "D"), last)
        self._listed = listed & (d < last_ok[None, :])
        self._bounds = (first, last_ok)

    def _file(self, table):
        return table

    def _listing_dates(self, column, none_text):
        values = self.instruments[column]
        dates, bad = _parse_dates(values, none_text)
        if bad:
            k = bad[0]
            raise ValueError(f"{self._file('instruments')}: column {column!r} holds "
                             f"{values.iat[k]!r}, not a date, for order_book_id "
                             f"{self.ids[k]!r} ({_count(len(bad), 'row')})")
        return dates

    # tables -------------------------------------------------------------
    def listing_bounds(self):
        """(first day, day after the last) of each instrument, datetime64[D]."""
        return self._bounds

    def explain_unknown_factor(self, error):
        """Raise a clearer error than ``error`` when the store knows one."""

    def factor_names(self):
        from tessavo._fields import ALL_FIELDS
        return frozenset(ALL_FIELDS)

    def listed(self):
        """(days x ids) bool: the instrument is listed and not yet de-listed."""
        return self._listed

    def bar(self, field):
        """Unadjusted daily bar field, NaN where the instrument has no bar."""
        return self._cached(("bar", field), lambda: self._load_bar(field))

    def adj_factor(self):
        """Post-adjustment factor: post-adjusted price = unadjusted x factor."""
        return self._cached(("adj",), self._load_adj_factor)

    def factor(self, name):
        return self._cached(("factor", name), lambda: self._load_factor(name))

    def style(self, name):
        return self._cached(("style", name), lambda: self._load_style(name))

    def st(self):
        return self._cached(("st",), self._load_st)

    def suspended(self):
        return self._cached(("suspended",), self._load_suspended)

    def industry_records(self, source):
        return self._cached(("industry", source), lambda: self._load_industry(source))

    def index_compositions(self, code):
        """(effective dates, list of member-id arrays) of an index, or None."""
        if not isinstance(code, str):
            raise TypeError(f"an index is named by its code, a str such as '000300.XSHG', got {code!r}")
        return self._cached(("index", code), lambda: self._load_index(code) or False) or None


def _count(n, noun):
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _parse_dates(values, none_text):
    """The dates, and the positions of the values that are no date (a text that
    names no one day among them)."""
    out = np.full(len(values), np.datetime64("NaT"), dtype="datetime64[D]")
    bad = []
    for k, v in enumerate(values):
        if v is None or v == none_text or (isinstance(v, float) and np.isnan(v)):
            continue
        if isinstance(v, str):
            day = text_day(v)
            if day is None:
                bad.append(k)
            else:
                out[k] = day
            continue
        try:
            out[k] = np.datetime64(pd.Timestamp(v).date(), "D")
        except (ValueError, TypeError, OverflowError):
            bad.append(k)
    if none_text == "2999-12-31":
        out[np.isnat(out)] = np.datetime64("2262-01-01", "D")
    return out, bad


# every store built, so that a forked child can renew their locks
_stores = weakref.WeakSet()


@_hooks.in_child
def _renew_locks():
    # the stores' tables stay (each is stored whole, once built)
    for store in list(_stores):
        store._lock = threading.RLock()
