"""CachedExecContext's cache: the frames an ``init`` fills, what they cover of
one evaluation, and the one warning naming what they lack.

An evaluation takes the cache as it is when it starts (an ``init`` puts a new
one in place) and asks it, leaf by leaf and for the universe mask, whether it
holds the evaluation's codes over its dates; a cache filled under another
store than the one the evaluation reads holds none of its data. What it lacks
is read from the data client, and the evaluation says so once, naming each
leaf and mask read from the client and what the cache lacks of it.
"""
from warnings import warn

import pandas as pd


class _Cache(dict):
    """CachedExecContext's cache: name -> frame over the dates of its ``init``,
    with the codes each frame was filled for (``codes``) and the stamp of the
    store that filled them (``stamp``). An ``init`` puts a new one in place, so
    that an evaluation reads the one it started with."""

    __slots__ = ("codes", "stamp")

    def __init__(self, entries=(), stamp=None):
        super().__init__(entries)
        self.codes = dict(getattr(entries, "codes", {}))
        self.stamp = stamp


def _store_of(stamp):
    """What of a store stamp names the store's data: its count of switches. A
    demo market built again for a new day (the stamp's day) answers the past
    alike, so a cache it filled the day before still holds its data."""
    return stamp[0]


def _holds(cache, name):
    """Whether ``cache`` has an entry ``name``; a name that cannot be a key (a
    list given as the universe) has none."""
    try:
        return name in cache
    except TypeError:
        return False


# what a cache filled under another store lacks of each of its entries
_OTHER_STORE = ("the data of the store this evaluation reads (it was filled under another store)",)


def _day(date):
    return date.strftime("%Y-%m-%d")


def _holds_dates(rows, index):
    """Whether ``rows`` (a cached frame's dates) reach from ``index``'s first
    date to its last."""
    if not len(index):
        return True
    if not len(rows):
        return False
    if type(rows) is pd.DatetimeIndex and type(index) is pd.DatetimeIndex and rows.dtype == index.dtype:
        # no Timestamps made on every evaluation
        have, need = rows.asi8, index.asi8
        return bool(have[0] <= need[0] and need[-1] <= have[-1])
    return bool(rows[0] <= index[0] and index[-1] <= rows[-1])


def _lack(cache, name, order_book_ids, index, missing):
    """What the cached frame of ``name`` lacks of these codes over these dates:
    a tuple of descriptions, empty when it holds them all. ``missing``: the
    codes found lacking, kept per (codes cached, codes asked) by the caller,
    since the names of one init share their codes."""
    frame = cache[name]
    if not isinstance(frame, pd.DataFrame):
        return ()
    lacking = []
    rows = frame.index
    if not _holds_dates(rows, index):
        if not len(rows):
            lacking.append("the days {} to {} (it holds no day)".format(_day(index[0]), _day(index[-1])))
        else:
            if index[0] < rows[0]:
                before = index[index < rows[0]]
                lacking.append("the days {} to {} (the data must start on {}, the look-back included; "
                               "the cache starts on {})".format(_day(before[0]), _day(before[-1]),
                                                               _day(index[0]), _day(rows[0])))
            if index[-1] > rows[-1]:
                after = index[index > rows[-1]]
                lacking.append("the days {} to {} (the cache ends on {})".format(
                    _day(after[0]), _day(after[-1]), _day(rows[-1])))
    known = cache.codes.get(name) if isinstance(cache, _Cache) else None
    if known is None:
        known = frame.columns
    key = (id(known), id(order_book_ids))
    seen = missing.get(key)
    if seen is None:
        # the two kept with the answer, so that their ids stay theirs
        seen = missing[key] = (known, order_book_ids,
                               [code for code in dict.fromkeys(order_book_ids) if code not in known])
    codes = seen[2]
    if codes:
        shown = ", ".join(str(code) for code in codes[:5])
        if len(codes) > 5:
            shown += " and {} more".format(len(codes) - 5)
        lacking.append("{} of its codes ({})".format(len(codes), shown))
    return tuple(lacking)


class _Coverage:
    """What one evaluation's cache (``cache``, taken when it started) holds of
    its dates (``index``) in the store it reads (``stamp``), and what it lacks
    of each leaf and universe mask read from the client instead."""

    def __init__(self, cache, index, stamp):
        self.cache = cache
        self.index = index
        filled = getattr(cache, "stamp", None)
        self._other_store = filled is not None and _store_of(filled) != _store_of(stamp)
        self._lacking = {}  # (whether a mask, name) -> what the cache lacks of it
        self._missing = {}  # see _lack
        self._told = False

    def covers(self, name, order_book_ids, mask=False):
        """Whether the cache holds the leaf (or with ``mask`` the universe mask)
        ``name`` over these codes and the dates; what it lacks of one it holds
        is kept for the warning."""
        if not _holds(self.cache, name):
            return False
        if self._other_store:
            lack = _OTHER_STORE
        else:
            lack = _lack(self.cache, name, order_book_ids, self.index, self._missing)
        if lack:
            self._lacking[mask, name] = lack
            return False
        return True

    def tell(self, stacklevel):
        """The one warning naming what the cache lacks, at most once;
        ``stacklevel`` as for ``warn`` from the caller."""
        if self._told or not self._lacking:
            return
        self._told = True
        warn(_lacking_message(self._lacking), stacklevel=stacklevel + 1)


def _lacking_message(lacking):
    # the leaves by name, then the mask; those lacking the same things together
    groups = {}
    for mask, name in sorted(lacking):
        groups.setdefault(lacking[mask, name], []).append("the universe mask {}".format(name) if mask else name)
    if set(groups) == {_OTHER_STORE}:
        advice = "init the cache again under the store that serves now"
    else:
        advice = "init the cache over the evaluation's codes, from the date its data must start on"
    return ("CachedExecContext's cache does not cover this evaluation, it lacks {} read from the data client "
            "instead ({})".format("; and it lacks ".join("{}: {}".format("; ".join(lack), ", ".join(names))
                                                         for lack, names in groups.items()), advice))
